#include "chain/chain.h"

#include <optional>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include "chain/internal.h"
#include "x509/issuer.h"
#include "x509/openssl.h"

namespace corvelle::chain {
namespace {

using x509::Bytes;
using x509::CertificatePtr;

// The decoded content of the first well-formed PEM block, whatever its type.
std::optional<Bytes> firstPEMBlock(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<BIO, x509::OpenSSLDeleter<BIO_free>> bio(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (!bio || !PEM_read_bio(bio.get(), &name, &header, &data, &length)) return std::nullopt;
  Bytes block(data, data + length);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

// All of `bytes` as DER certificates one after the other; none at all is an
// empty list.
std::optional<std::vector<CertificatePtr>> parseDER(std::span<const std::uint8_t> bytes) {
  std::vector<CertificatePtr> certs;
  while (!bytes.empty()) {
    // OpenSSL finds where the first certificate ends; Parse then reads
    // exactly that much.
    const unsigned char* end = bytes.data();
    x509::X509Ptr x(d2i_X509(nullptr, &end, static_cast<long>(bytes.size())));
    if (!x) return std::nullopt;
    auto cert = x509::Certificate::Parse(bytes.first(static_cast<std::size_t>(end - bytes.data())));
    if (!cert) return std::nullopt;
    certs.push_back(*std::move(cert));
    bytes = bytes.subspan(static_cast<std::size_t>(end - bytes.data()));
  }
  return certs;
}

// The certificates field of a PKCS#7 SignedData structure, in BER or DER.
std::optional<std::vector<CertificatePtr>> parsePKCS7(std::span<const std::uint8_t> bytes) {
  const unsigned char* p = bytes.data();
  std::unique_ptr<PKCS7, x509::OpenSSLDeleter<PKCS7_free>> p7(
      d2i_PKCS7(nullptr, &p, static_cast<long>(bytes.size())));
  if (!p7) return std::nullopt;
  std::vector<CertificatePtr> certs;
  const STACK_OF(X509)* stack = PKCS7_type_is_signed(p7.get()) ? p7->d.sign->cert : nullptr;
  for (int i = 0; i < sk_X509_num(stack); ++i) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(sk_X509_value(stack, i), &der);
    if (length <= 0) return std::nullopt;
    auto cert = x509::Certificate::Parse(
        std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
    OPENSSL_free(der);
    if (!cert) return std::nullopt;
    certs.push_back(*std::move(cert));
  }
  return certs;
}

}  // namespace

CertificatePtr findIssuerIn(const std::vector<CertificatePtr>& list,
                            const x509::Certificate& cert) {
  for (const CertificatePtr& candidate : list) {
    if (x509::isIssuerOf(cert, *candidate)) return candidate;
  }
  return nullptr;
}

std::vector<CertificatePtr> parseCertificates(std::span<const std::uint8_t> bytes) {
  const std::optional<Bytes> pem = firstPEMBlock(bytes);
  if (pem) bytes = *pem;
  auto certs = parseDER(bytes);
  if (!certs) certs = parsePKCS7(bytes);
  // The readers that failed left their reasons queued on this thread.
  ERR_clear_error();
  return certs ? *std::move(certs) : std::vector<CertificatePtr>{};
}

std::shared_ptr<Builder> NewBuilder(Fetcher fetch) {
  return std::shared_ptr<Builder>(new Builder(std::move(fetch)));
}

Chain Builder::Build(const context::Context& ctx, const CertificatePtr& leaf) {
  Chain chain;
  // Everything downloaded or taken from the cache during this call, so that
  // a bundle holding several levels serves all of them.
  std::vector<CertificatePtr> pool;
  CertificatePtr current = leaf;
  // The length limit is also what stops certificates that name each other
  // as issuers.
  while (chain.size() < maxIssuers && !x509::isSelfSigned(*current)) {
    CertificatePtr issuer = findIssuerIn(pool, *current);
    if (!issuer) issuer = findIssuerViaAIA(ctx, *current, pool);
    if (!issuer) break;
    chain.push_back(issuer);
    current = std::move(issuer);
  }
  return chain;
}

CertificatePtr Builder::findIssuerViaAIA(const context::Context& ctx, const x509::Certificate& cert,
                                         std::vector<CertificatePtr>& pool) {
  for (const std::string& url : cert.IssuingCertificateURLs()) {
    const std::vector<CertificatePtr> found = certificatesAt(ctx, url);
    pool.insert(pool.end(), found.begin(), found.end());
    if (CertificatePtr issuer = findIssuerIn(found, cert)) return issuer;
  }
  return nullptr;
}

std::vector<CertificatePtr> Builder::certificatesAt(const context::Context& ctx,
                                                    const std::string& url) {
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(url); it != cache_.end()) return it->second;
  }
  // Another thread may download the same URL meanwhile; the later store wins,
  // which is harmless as both hold what the URL served.
  auto bytes = fetch_(ctx, url);
  if (!bytes) return {};
  std::vector<CertificatePtr> certs = parseCertificates(*bytes);
  std::lock_guard lock(mu_);
  cache_.insert_or_assign(url, certs);
  return certs;
}

}  // namespace corvelle::chain
