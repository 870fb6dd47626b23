#include "signer/certinfo.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include <openssl/evp.h>

namespace corvelle::signer {
namespace {

// Purposes that name document signing outright.
constexpr std::array<std::string_view, 3> documentSigningOIDs = {
    "1.3.6.1.5.5.7.3.36",       // id-kp-documentSigning (RFC 9336)
    "1.3.6.1.4.1.311.10.3.12",  // Microsoft document signing
    "1.2.840.113583.1.1.5",     // Adobe Authentic Documents Trust
};

// Purposes general enough to cover signing documents.
constexpr std::array<std::string_view, 3> generalSigningOIDs = {
    "2.5.29.37.0",        // anyExtendedKeyUsage
    "1.3.6.1.5.5.7.3.2",  // id-kp-clientAuth
    "1.3.6.1.5.5.7.3.4",  // id-kp-emailProtection
};

bool allowsDocumentSigning(const x509::Certificate& cert) {
  const auto& purposes = cert.ExtKeyUsages();
  if (purposes.empty()) return true;
  auto listed = [&](std::string_view oid) {
    return std::find(purposes.begin(), purposes.end(), oid) != purposes.end();
  };
  // Dotted-decimal texts are equal exactly when every arc is.
  return std::any_of(generalSigningOIDs.begin(), generalSigningOIDs.end(), listed) ||
         std::any_of(documentSigningOIDs.begin(), documentSigningOIDs.end(), listed);
}

}  // namespace

std::string FingerprintID(const x509::Certificate& cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 over bytes in memory fails only when memory runs out, and an
  // identifier shared by every certificate would be worse than stopping.
  if (!EVP_Digest(cert.Der().data(), cert.Der().size(), digest, &length, EVP_sha256(), nullptr)) {
    std::abort();
  }
  constexpr std::string_view hex = "0123456789abcdef";
  std::string id;
  id.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    id.push_back(hex[digest[i] >> 4]);
    id.push_back(hex[digest[i] & 0x0f]);
  }
  return id;
}

Unfitness SigningUnfitness(const x509::Certificate& cert) {
  if (cert.IsCA()) return Unfitness::kCA;
  constexpr std::uint32_t signingBits =
      x509::kKeyUsageDigitalSignature | x509::kKeyUsageContentCommitment;
  if ((cert.KeyUsageBits() & signingBits) == 0) return Unfitness::kKeyUsage;
  return allowsDocumentSigning(cert) ? Unfitness::kNone : Unfitness::kOtherPurpose;
}

bool IsSigningCertificate(const x509::Certificate& cert) {
  return SigningUnfitness(cert) == Unfitness::kNone;
}

}  // namespace corvelle::signer
