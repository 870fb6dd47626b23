/*
 * Makes a signer that lives in memory: a new P-256 key and a self-signed certificate for it.
 * NewMemorySigner generates key and serial, has createCertificate build and sign the DER, and
 * parses that back into the Leaf that List hands out. Sign compares the requested ID with that of
 * the one certificate and passes the digest to ecdsaSign unhashed. A failure while the signer is
 * being made ends the work and returns an error naming the step.
 */
#include "signer/mock.h"

#include <chrono>
#include <utility>

#include <openssl/x509v3.h>

#include "signer/internal.h"

namespace corvelle::signer {
namespace {

using namespace std::chrono;

const Error errHashLength = NewError("ecdsa: hash length does not match hash function");

constexpr std::string_view testCertificateID = "memory-test-cert";
constexpr std::string_view testOrganization =
    "Corvelle (certificado de teste - NAO USAR EM PRODUCAO)";

template <class T, auto Free>
using owned = std::unique_ptr<T, x509::OpenSSLDeleter<Free>>;

std::size_t digestSize(HashFunction hash) {
  switch (hash) {
    case HashFunction::kSHA256:
      return 32;
    case HashFunction::kSHA384:
      return 48;
    case HashFunction::kSHA512:
      return 64;
  }
  return 0;
}

// DER ECDSA signature over digest; the digest must fit the named hash.
Result<x509::Bytes> ecdsaSign(EVP_PKEY* key, std::span<const std::uint8_t> digest,
                              HashFunction hash) {
  // No hash is set on the context, so OpenSSL would not check the length itself; a 20-byte digest
  // named kSHA256 stops here, since 32 are needed.
  if (digest.size() != digestSize(hash)) return Fail(errHashLength);
  x509::EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // EVP_PKEY_get_size is an upper bound, as the DER of an ECDSA signature varies in length.
  // EVP_PKEY_sign reads length as the room available and writes back the bytes used, to which the
  // buffer is then cut.
  x509::Bytes signature(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  std::size_t length = signature.size();
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) <= 0) {
    return Fail(x509::OpenSSLError("ecdsa: sign"));
  }
  signature.resize(length);
  return signature;
}

bool addName(X509_NAME* name, int nid, std::string_view value) {
  // Set as UTF8String directly: the table-driven path would refuse names
  // longer than 64 characters, and any name is to be accepted.
  return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

bool setTime(ASN1_TIME* field, sys_seconds t) {
  return ASN1_TIME_set(field, static_cast<time_t>(t.time_since_epoch().count())) != nullptr;
}

// X509_add1_ext_i2d stores an encoded copy, so the owned values can be freed on return. The 1
// before the flags marks key usage and basic constraints as critical; extended key usage gets 0.
bool addExtensions(X509* cert) {
  owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> keyUsage(ASN1_BIT_STRING_new());
  owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> extKeyUsage(sk_ASN1_OBJECT_new_null());
  owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> constraints(BASIC_CONSTRAINTS_new());
  return keyUsage && extKeyUsage && constraints &&
         ASN1_BIT_STRING_set_bit(keyUsage.get(), 0, 1) &&  // digitalSignature
         ASN1_BIT_STRING_set_bit(keyUsage.get(), 1, 1) &&  // nonRepudiation
         sk_ASN1_OBJECT_push(extKeyUsage.get(), OBJ_nid2obj(NID_email_protect)) > 0 &&
         X509_add1_ext_i2d(cert, NID_key_usage, keyUsage.get(), 1, X509V3_ADD_DEFAULT) == 1 &&
         X509_add1_ext_i2d(cert, NID_ext_key_usage, extKeyUsage.get(), 0, X509V3_ADD_DEFAULT) ==
             1 &&
         // cA false is the default and so is left out of the encoding.
         X509_add1_ext_i2d(cert, NID_basic_constraints, constraints.get(), 1,
                           X509V3_ADD_DEFAULT) == 1;
}

// The self-signed test certificate for key, as DER.
Result<x509::Bytes> createCertificate(std::string_view name, EVP_PKEY* key, const BIGNUM* serial) {
  // From here ok short-circuits: after the first failure no later step runs, so none meets a null
  // cert and one check covers them all.
  x509::X509Ptr cert(X509_new());
  bool ok = cert && X509_set_version(cert.get(), X509_VERSION_3) &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
  X509_NAME* subject = cert ? X509_get_subject_name(cert.get()) : nullptr;
  ok = ok && addName(subject, NID_organizationName, testOrganization);
  // An empty common name is not encodable as a name attribute; leave it out.
  ok = ok && (name.empty() || addName(subject, NID_commonName, name));
  // The name is copied, so the subject must be complete by now for issuer and subject to match.
  ok = ok && X509_set_issuer_name(cert.get(), subject);
  // Two clock readings, not-before first.
  ok = ok && setTime(X509_getm_notBefore(cert.get()),
                     floor<seconds>(system_clock::now()) - hours(1));
  ok = ok && setTime(X509_getm_notAfter(cert.get()),
                     addCalendarYear(floor<seconds>(system_clock::now())));
  // Signing comes last because the signature covers the fields set above.
  ok = ok && X509_set_pubkey(cert.get(), key) && addExtensions(cert.get()) &&
       X509_sign(cert.get(), key, EVP_sha256()) > 0;
  if (!ok) return Fail(x509::OpenSSLError("x509"));

  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer, which is freed once copied.
  const int length = i2d_X509(cert.get(), &der);
  if (length <= 0) return Fail(x509::OpenSSLError("x509: encode"));
  x509::Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Splits t into midnight and time of day, moves the date, then adds the time back. 2024-02-29
// 10:00 gives 2025-02-01 plus 28 days, which is 2025-03-01 10:00.
sys_seconds addCalendarYear(sys_seconds t) {
  const sys_days midnight = floor<days>(t);
  const year_month_day date{midnight};
  // Counting days from the first of the month turns a missing 29 February
  // into 1 March.
  const sys_days nextYear =
      sys_days{(date.year() + years{1}) / date.month() / 1} + (date.day() - day{1});
  return nextYear + (t - midnight);
}

MemorySigner::MemorySigner(Certificate cert, x509::EVPPKeyPtr key)
    : cert(std::move(cert)), key(std::move(key)) {}

Result<std::vector<Certificate>> MemorySigner::List(const RequestContext&) const {
  return std::vector<Certificate>{cert};
}

Result<x509::Bytes> MemorySigner::Sign(const RequestContext&, std::string_view certID,
                                       std::span<const std::uint8_t> digest,
                                       HashFunction hash) const {
  if (certID != cert.ID) return Fail(ErrCertificateNotFound);
  return ecdsaSign(key.get(), digest, hash);
}

Result<std::shared_ptr<MemorySigner>> NewMemorySigner(std::string_view name) {
  x509::EVPPKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail(Wrap(x509::OpenSSLError("P-256"), "signer: generate test key"));

  x509::BignumPtr serial(BN_new());
  // Up to 128 random bits; BN_RAND_TOP_ANY lets the leading bits be zero, so the number may be
  // shorter.
  if (!serial || !BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY)) {
    return Fail(Wrap(x509::OpenSSLError("random"), "signer: generate serial"));
  }

  auto der = createCertificate(name, key.get(), serial.get());
  if (!der) return Fail(Wrap(der.error(), "signer: create test certificate"));

  auto leaf = x509::Certificate::Parse(*der);
  if (!leaf) return Fail(Wrap(leaf.error(), "signer: parse test certificate"));

  Certificate cert{.ID = std::string(testCertificateID), .Leaf = *leaf, .Kind = "A1"};
  // The key is moved only here: createCertificate borrowed it through a raw pointer, and from now
  // on the signer owns it.
  return std::shared_ptr<MemorySigner>(new MemorySigner(std::move(cert), std::move(key)));
}

}  // namespace corvelle::signer
