// One signature with a token's key: the mechanism and bytes it signs, the
// login it needs, and the check that the key was the certificate's.
// Nothing outside this package uses it.
#pragma once

#include <span>

#include "signer/pkcs11_identities.h"
#include "signer/pkcs11_login.h"

namespace corvelle::signer {

// The mechanism that signs with the key, and exactly the bytes it signs.
struct signingInput {
  CK_MECHANISM_TYPE mechanism;
  pkcs11::Bytes payload;
};

// What signs a SHA-256 digest with the key of leaf.
Result<signingInput> signingInputFor(const x509::Certificate& leaf, std::span<const std::uint8_t> digest);

// Signs on the identity's token through the request's login, logging in
// when the token or the key wants it. ErrCertificateNotFound when the
// token, once logged in, shows no key of the certificate.
Result<x509::Bytes> signOn(const RequestContext& ctx, const tokenIdentity& id, tokenLogin& login,
                           const PINFunc& askPIN, const signingInput& input, std::span<const std::uint8_t> digest);

}  // namespace corvelle::signer
