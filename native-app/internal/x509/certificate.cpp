/*
 * Turns one DER encoding into a Certificate whose fields are filled before a caller sees it. Parse
 * lets OpenSSL decode the bytes, insists that they are used up, keeps the X509 object with a copy
 * of the encoding, and then has load() copy out the fields. The helpers above them convert
 * OpenSSL's names, times and extensions into plain values. The first failure ends the parse, and
 * the half-filled object is dropped with it.
 */
#include "x509/certificate.h"

#include <ctime>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

namespace corvelle::x509 {
namespace {

const Error errTrailingData = NewError("x509: trailing data after certificate");

Bytes copyBytes(const unsigned char* data, int length) { return Bytes(data, data + length); }

// OpenSSL lends a pointer into the name's own encoding, so the bytes are copied and nothing is
// freed. A name without an encoding gives an empty result, not an error.
Bytes nameDer(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t length = 0;
  if (!X509_NAME_get0_der(name, &der, &length)) return {};
  return Bytes(der, der + length);
}

// ASN1_TIME_to_tm reads both UTCTime and GeneralizedTime and yields UTC, so the sum is done with
// calendar types and never touches the local time zone. tm_year counts from 1900 and tm_mon from
// 0: 2 January 2020 arrives as 120 and 0.
Result<std::chrono::sys_seconds> toTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (!ASN1_TIME_to_tm(t, &tm)) return Fail(OpenSSLError("x509: malformed validity time"));
  using namespace std::chrono;
  const year_month_day date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                            day{static_cast<unsigned>(tm.tm_mday)}};
  return sys_days{date} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

// The decoded extension `nid`, null when the certificate has none. A repeated
// or undecodable extension is an error rather than "absent": treating it as
// absent could loosen what a caller checks.
template <class T, auto Free>
Result<std::unique_ptr<T, OpenSSLDeleter<Free>>> extension(const X509* x, int nid) {
  int critical = 0;
  std::unique_ptr<T, OpenSSLDeleter<Free>> ext(
      static_cast<T*>(X509_get_ext_d2i(x, nid, &critical, nullptr)));
  // With a null result, `critical` tells the reasons apart: -1 means absent, -2 means present more
  // than once, and 0 or 1 means present but not decodable. Only absence is passed on as a
  // successful null.
  if (ext || critical == -1) return ext;
  const char* what = critical == -2 ? "duplicate" : "malformed";
  return Fail(NewError(fmt::format("x509: {} {} extension", what, OBJ_nid2ln(nid))));
}

// The last common-name attribute of `name` as UTF-8; empty without one.
Result<std::string> lastCommonName(const X509_NAME* name, const char* what) {
  const X509_NAME_ENTRY* commonName = nullptr;
  // Runs to the end without stopping at a match, so a later common name replaces an earlier one.
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) == NID_commonName) commonName = entry;
  }
  if (!commonName) return std::string();
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the UTF-8 buffer, which has to be released here after the copy. The text is
  // taken by its length, so an embedded zero byte does not cut it short.
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(commonName));
  if (n < 0) return Fail(OpenSSLError(fmt::format("x509: malformed {} common name", what)));
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return text;
}

KeyAlgorithm keyAlgorithm(const EVP_PKEY* key) {
  // A null key becomes EVP_PKEY_NONE and so ends in kUnknown, as does a key type without a case
  // below.
  switch (key ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE) {
    case EVP_PKEY_RSA:
      return KeyAlgorithm::kRSA;
    case EVP_PKEY_EC:
      return KeyAlgorithm::kECDSA;
    case EVP_PKEY_ED25519:
      return KeyAlgorithm::kEd25519;
    default:
      return KeyAlgorithm::kUnknown;
  }
}

}  // namespace

Result<std::shared_ptr<const Certificate>> Certificate::Parse(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  // d2i_X509 moves `p` past what it decoded and leaves der.data() alone. For a 500-byte
  // certificate followed by one extra byte, `p` stops at 500 of 501 and the next check but one
  // refuses the input.
  X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x509) return Fail(OpenSSLError("x509: malformed certificate"));
  if (p != der.data() + der.size()) return Fail(errTrailingData);

  // The constructor is private, which rules out make_shared. The pointer is non-const only until
  // it is returned, so that load() can write the fields.
  std::shared_ptr<Certificate> cert(new Certificate());
  cert->x509_ = std::move(x509);
  cert->der_.assign(der.begin(), der.end());
  if (Error err = cert->load()) return Fail(err);
  return cert;
}

// Needs x509_ to be set already. Each step returns its error at once, leaving the later fields at
// their defaults, so the object may be used only after an empty Error.
Error Certificate::load() {
  const X509* x = x509_.get();
  // The encoded version counts from zero: 2 in the certificate is version 3 here.
  version_ = static_cast<int>(X509_get_version(x)) + 1;
  rawSubject_ = nameDer(X509_get_subject_name(x));
  rawIssuer_ = nameDer(X509_get_issuer_name(x));

  auto subjectCommonName = lastCommonName(X509_get_subject_name(x), "subject");
  if (!subjectCommonName) return subjectCommonName.error();
  subjectCommonName_ = std::move(*subjectCommonName);
  auto issuerCommonName = lastCommonName(X509_get_issuer_name(x), "issuer");
  if (!issuerCommonName) return issuerCommonName.error();
  issuerCommonName_ = std::move(*issuerCommonName);

  auto notBefore = toTime(X509_get0_notBefore(x));
  if (!notBefore) return notBefore.error();
  auto notAfter = toTime(X509_get0_notAfter(x));
  if (!notAfter) return notAfter.error();
  notBefore_ = *notBefore;
  notAfter_ = *notAfter;

  auto keyUsage = extension<ASN1_BIT_STRING, ASN1_BIT_STRING_free>(x, NID_key_usage);
  if (!keyUsage) return keyUsage.error();
  // The loop is skipped when the extension is absent. Bits past the end of a short bit string read
  // as 0, so all nine positions can be asked for. Bits 0 and 1 set give 1 | 2 = 3.
  for (int bit = 0; *keyUsage && bit <= 8; ++bit) {
    if (ASN1_BIT_STRING_get_bit(keyUsage->get(), bit)) keyUsage_ |= 1u << bit;
  }

  auto extKeyUsage = extension<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>(x, NID_ext_key_usage);
  if (!extKeyUsage) return extKeyUsage.error();
  for (int i = 0; *extKeyUsage && i < sk_ASN1_OBJECT_num(extKeyUsage->get()); ++i) {
    extKeyUsages_.push_back(OIDText(sk_ASN1_OBJECT_value(extKeyUsage->get(), i)));
  }

  auto constraints = extension<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>(x, NID_basic_constraints);
  if (!constraints) return constraints.error();
  basicConstraintsValid_ = *constraints != nullptr;
  // The validity flag is tested first because the pointer is null when the extension is absent.
  isCA_ = basicConstraintsValid_ && (*constraints)->ca != 0;

  auto access = extension<AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS_free>(x, NID_info_access);
  if (!access) return access.error();
  for (int i = 0; *access && i < sk_ACCESS_DESCRIPTION_num(access->get()); ++i) {
    const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(access->get(), i);
    // The location is a union, so its type has to be known to be a URI before the URI member is
    // read. Other methods, such as OCSP, are passed over.
    if (OBJ_obj2nid(ad->method) != NID_ad_ca_issuers || ad->location->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
    caIssuers_.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                            static_cast<std::size_t>(ASN1_STRING_length(uri)));
  }

  // Borrowed from x509_, hence neither freed here nor usable after the certificate is gone.
  publicKey_ = X509_get0_pubkey(x);
  // A key of an algorithm OpenSSL does not know is not a parse error, but it
  // leaves a complaint queued that must not surface in a later message.
  if (!publicKey_) ERR_clear_error();
  publicKeyAlgorithm_ = keyAlgorithm(publicKey_);

  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* algorithm = nullptr;
  // Both results point into the X509 object. The identifier and the signature bytes are copied out
  // of it below.
  X509_get0_signature(&signature, &algorithm, x);
  const ASN1_OBJECT* algorithmOid = nullptr;
  X509_ALGOR_get0(&algorithmOid, nullptr, nullptr, algorithm);
  signatureAlgorithm_ = OIDText(algorithmOid);
  signature_ = copyBytes(ASN1_STRING_get0_data(signature), ASN1_STRING_length(signature));
  return {};
}

}  // namespace corvelle::x509
