// A parsed X.509 certificate: immutable once made and shared by every record,
// chain and cache that refers to it, so a certificate is parsed once and read
// from any thread without locking. Everything is read out of the DER at parse
// time; nothing is decoded lazily.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "base/error.h"
#include "x509/openssl.h"

namespace corvelle::x509 {

using Bytes = std::vector<std::uint8_t>;

// Key usage bits, bit n of the KeyUsage BIT STRING as 1 << n.
enum KeyUsage : std::uint32_t {
  kKeyUsageDigitalSignature = 1u << 0,
  kKeyUsageContentCommitment = 1u << 1,  // also called nonRepudiation
  kKeyUsageKeyEncipherment = 1u << 2,
  kKeyUsageDataEncipherment = 1u << 3,
  kKeyUsageKeyAgreement = 1u << 4,
  kKeyUsageCertSign = 1u << 5,
  kKeyUsageCRLSign = 1u << 6,
  kKeyUsageEncipherOnly = 1u << 7,
  kKeyUsageDecipherOnly = 1u << 8,
};

enum class KeyAlgorithm { kUnknown, kRSA, kECDSA, kEd25519 };

class Certificate {
 public:
  // Parses exactly one DER certificate; bytes after it are an error.
  static Result<std::shared_ptr<const Certificate>> Parse(std::span<const std::uint8_t> der);

  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // The complete encoding, signature included.
  const Bytes& Der() const { return der_; }
  // The names exactly as encoded, for byte-wise comparison.
  const Bytes& RawSubject() const { return rawSubject_; }
  const Bytes& RawIssuer() const { return rawIssuer_; }
  // The last common-name attribute of the subject as UTF-8; empty without one.
  const std::string& SubjectCommonName() const { return subjectCommonName_; }
  // The same of the issuer's name.
  const std::string& IssuerCommonName() const { return issuerCommonName_; }

  int Version() const { return version_; }  // 1, 2 or 3
  std::chrono::sys_seconds NotBefore() const { return notBefore_; }
  std::chrono::sys_seconds NotAfter() const { return notAfter_; }

  // KeyUsage bits; 0 when the extension is absent.
  std::uint32_t KeyUsageBits() const { return keyUsage_; }
  // The purposes of the extended key usage extension as dotted-decimal object
  // identifiers, in their order; empty when the extension is absent.
  const std::vector<std::string>& ExtKeyUsages() const { return extKeyUsages_; }
  bool BasicConstraintsValid() const { return basicConstraintsValid_; }
  bool IsCA() const { return isCA_; }
  // The URIs of the CA Issuers access descriptions of the Authority
  // Information Access extension, in their order.
  const std::vector<std::string>& IssuingCertificateURLs() const { return caIssuers_; }

  KeyAlgorithm PublicKeyAlgorithm() const { return publicKeyAlgorithm_; }
  // Borrowed from this certificate, which lives at least as long as the
  // caller's reference to it; never to be changed. Null when OpenSSL does not
  // know the key's algorithm.
  EVP_PKEY* PublicKey() const { return publicKey_; }
  // The signature algorithm as a dotted-decimal object identifier.
  const std::string& SignatureAlgorithm() const { return signatureAlgorithm_; }
  const Bytes& Signature() const { return signature_; }

  // The OpenSSL object, for OpenSSL calls that only read it; several of them
  // take a non-const pointer all the same. Never to be changed.
  X509* Native() const { return x509_.get(); }

 private:
  Certificate() = default;
  Error load();

  X509Ptr x509_;
  Bytes der_;
  Bytes rawSubject_;
  Bytes rawIssuer_;
  std::string subjectCommonName_;
  std::string issuerCommonName_;
  int version_ = 0;
  std::chrono::sys_seconds notBefore_{};
  std::chrono::sys_seconds notAfter_{};
  std::uint32_t keyUsage_ = 0;
  std::vector<std::string> extKeyUsages_;
  bool basicConstraintsValid_ = false;
  bool isCA_ = false;
  std::vector<std::string> caIssuers_;
  KeyAlgorithm publicKeyAlgorithm_ = KeyAlgorithm::kUnknown;
  EVP_PKEY* publicKey_ = nullptr;
  std::string signatureAlgorithm_;
  Bytes signature_;
};

using CertificatePtr = std::shared_ptr<const Certificate>;

}  // namespace corvelle::x509
