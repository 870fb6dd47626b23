// Whatever a server behind a certificate URL returns: the content is read as
// PEM, DER or PKCS#7, every certificate found renders its names, re-reads
// from its own DER, and can be the leaf of a chain built from the same
// content. The input is also read as a bare distinguished name.
#include <cstdint>
#include <cstdlib>
#include <span>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "chain/chain.h"
#include "chain/internal.h"
#include "x509/text.h"

using namespace corvelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::vector<x509::CertificatePtr> certs = chain::parseCertificates(bytes);
  for (const x509::CertificatePtr& cert : certs) {
    if (!cert) std::abort();
    x509::SubjectText(*cert);
    x509::IssuerText(*cert);
    if (!x509::Certificate::Parse(cert->Der())) std::abort();
  }
  if (!certs.empty()) {
    // Every URL serves the same content, so the chain climbs through it.
    auto builder = chain::NewBuilder(
        [bytes](const context::Context&, const std::string&) -> Result<x509::Bytes> {
          return x509::Bytes(bytes.begin(), bytes.end());
        });
    if (builder->Build(context::Context::Background(), certs.front()).size() > chain::maxIssuers) {
      std::abort();
    }
  }

  const unsigned char* p = data;
  if (X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(size))) {
    x509::NameText(name);
    X509_NAME_free(name);
  }
  ERR_clear_error();
  return 0;
}
