/*
 * Builds certificates for tests from templates and writes them, or their keys, in the formats a
 * consumer would read. Issue fills an X509 object, signs it last, encodes it and hands the bytes
 * to Certificate::Parse, so tests hold the same kind of object as other callers. The exporters
 * work from the stored DER. A failed OpenSSL call goes through check, which throws with the queued
 * reason.
 */
#include "x509/testcerts.h"

#include <stdexcept>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

namespace corvelle::x509::testcerts {
namespace {

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(OpenSSLError("testcerts: " + what).text());
}

// Takes over the key's ownership. The null check comes first so that a failed generation throws
// instead of yielding an empty Key.
Key adopt(EVP_PKEY* key, const char* what) {
  check(key != nullptr, what);
  return Key(key, EVP_PKEY_free);
}

// X509_add_ext stores a copy, so the extension made here is freed in either case, and before the
// check that may throw.
void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  if (value.empty()) return;
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value.c_str());
  check(ext != nullptr, "extension " + value);
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(added == 1, "add extension " + value);
}

void setTime(ASN1_TIME* field, std::chrono::sys_seconds t) {
  check(ASN1_TIME_set(field, static_cast<time_t>(t.time_since_epoch().count())) != nullptr, "time");
}

}  // namespace

Key NewECKey() { return adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "EC key"); }

Key NewRSAKey(int bits) {
  return adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), "RSA key");
}

Key NewKey(const char* algorithm) {
  return adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm), algorithm);
}

Issued Issue(const Template& tmpl, const Issued* issuer) {
  // A key from the template is shared, not copied, which lets several certificates carry the same
  // one.
  Issued out{nullptr, tmpl.key ? tmpl.key : NewECKey()};
  X509Ptr cert(X509_new());
  // OpenSSL takes the encoded, zero-based version: 3 in the template is stored as 2.
  check(cert && X509_set_version(cert.get(), tmpl.version - 1), "version");

  BignumPtr serial(BN_new());
  // 63 random bits keep the serial non-negative and within eight bytes.
  check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "serial");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");

  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The first -1 has OpenSSL measure the text and the second appends the attribute, so the
  // template's order, repeats included, is kept in the name.
  for (const auto& [type, value] : tmpl.subject) {
    check(X509_NAME_add_entry_by_txt(subject, type.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                     0),
          "subject " + type);
  }
  // Rebuilds the name from the issuer's encoded subject so that the bytes agree, as isIssuerOf
  // compares them exactly. X509_set_issuer_name copies the name, hence the free afterwards.
  if (issuer) {
    const Bytes& raw = issuer->cert->RawSubject();
    const unsigned char* p = raw.data();
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(raw.size()));
    check(name && X509_set_issuer_name(cert.get(), name), "issuer name");
    X509_NAME_free(name);
  } else {
    // Copies the subject as it stands, so the attributes must have been added before this point.
    check(X509_set_issuer_name(cert.get(), subject), "issuer name");
  }

  setTime(X509_getm_notBefore(cert.get()), tmpl.notBefore);
  setTime(X509_getm_notAfter(cert.get()), tmpl.notAfter);
  check(X509_set_pubkey(cert.get(), out.key.get()), "public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, nullptr, cert.get(), nullptr, nullptr, 0);
  addExtension(cert.get(), &ctx, NID_basic_constraints, tmpl.basicConstraints);
  addExtension(cert.get(), &ctx, NID_key_usage, tmpl.keyUsage);
  addExtension(cert.get(), &ctx, NID_ext_key_usage, tmpl.extKeyUsage);
  addExtension(cert.get(), &ctx, NID_info_access, tmpl.authorityInfoAccess);

  // Signing has to follow every other change, because the signature covers all that was set above.
  // The key is the issuer's, but the digest comes from the template of the certificate being
  // signed.
  EVP_PKEY* signingKey = issuer ? issuer->key.get() : out.key.get();
  check(X509_sign(cert.get(), signingKey, tmpl.digest) > 0, "sign");

  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself. Parse keeps its own copy of the
  // bytes, so the buffer is released before the result is looked at and a throw does not leak it.
  const int length = i2d_X509(cert.get(), &der);
  check(length > 0, "encode");
  auto parsed = Certificate::Parse(std::span<const std::uint8_t>(der, static_cast<size_t>(length)));
  OPENSSL_free(der);
  if (!parsed) throw std::runtime_error(parsed.error().text());
  out.cert = *parsed;
  return out;
}

namespace {

// Decodes a separate object instead of using Native(), which must not be changed, while
// PKCS7_add_certificate takes a non-const pointer and keeps a reference.
X509Ptr toX509(const Certificate& cert) {
  const unsigned char* p = cert.Der().data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(cert.Der().size())));
  check(x != nullptr, "decode");
  return x;
}

}  // namespace

std::string PEM(const Certificate& cert) {
  std::unique_ptr<BIO, OpenSSLDeleter<BIO_free>> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), toX509(cert).get()), "PEM");
  char* data = nullptr;
  // The memory belongs to the BIO and has no terminator, so it is copied by length before `bio`
  // goes out of scope.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string PrivateKeyPEM(const Key& key) {
  std::unique_ptr<BIO, OpenSSLDeleter<BIO_free>> bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase callback are passed, which makes OpenSSL write the key
  // unencrypted.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                        nullptr),
        "PEM key");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// A SignedData structure with an empty data content and no signers, serving only to carry
// certificates. An empty list gives a bundle without any.
Bytes PKCS7Bundle(const std::vector<CertificatePtr>& certs) {
  std::unique_ptr<PKCS7, OpenSSLDeleter<PKCS7_free>> p7(PKCS7_new());
  check(p7 && PKCS7_set_type(p7.get(), NID_pkcs7_signed) &&
            PKCS7_content_new(p7.get(), NID_pkcs7_data),
        "PKCS#7");
  for (const CertificatePtr& cert : certs) {
    // The bundle takes its own reference, so the temporary handle may release its one at the end
    // of the statement.
    check(PKCS7_add_certificate(p7.get(), toX509(*cert).get()), "PKCS#7 certificate");
  }
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(p7.get(), &der);
  check(length > 0, "PKCS#7 encode");
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

}  // namespace corvelle::x509::testcerts
