// Identifiers and fitness rules for certificates, shared by every signer.
#pragma once

#include <string>

#include "x509/certificate.h"

namespace corvelle::signer {

// SHA-256 of the certificate's complete DER encoding as 64 lower-case
// hexadecimal digits.
std::string FingerprintID(const x509::Certificate& cert);

// Why a certificate is not meant for signing documents, the first reason
// in the order IsSigningCertificate weighs them.
enum class Unfitness {
  kNone,          // fit for signing documents
  kCA,            // a certification authority
  kKeyUsage,      // a key usage that allows no signatures
  kOtherPurpose,  // an extended key usage confined to other purposes
};

Unfitness SigningUnfitness(const x509::Certificate& cert);

// Whether the certificate is meant for signing documents: not a CA, a key
// usage that allows signatures, and an extended key usage that does not
// confine it to other purposes such as TLS servers or code.
bool IsSigningCertificate(const x509::Certificate& cert);

}  // namespace corvelle::signer
