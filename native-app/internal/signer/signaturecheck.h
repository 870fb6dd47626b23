// The last look at a signature before it leaves the host: whatever a key
// store did, what goes back to the page verifies with the certificate the
// user approved.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "signer/signer.h"
#include "x509/certificate.h"

namespace corvelle::signer {

// Fixed: the signature was made, but not with the certificate's key.
extern const Error ErrSignatureMismatch;

// Checks signature over digest against leaf's public key, as the page's
// verifier will: RSASSA-PKCS1-v1_5 over the DigestInfo of hash for RSA, a
// DER ECDSA-Sig-Value for EC. ErrSignatureMismatch when it does not verify;
// another error when the key or hash is one this check does not know.
Error CheckSignature(const x509::Certificate& leaf, std::span<const std::uint8_t> digest,
                     std::span<const std::uint8_t> signature, HashFunction hash);

}  // namespace corvelle::signer
