/*
 * Verifies a finished signature with OpenSSL against a certificate's public key. CheckSignature
 * turns away unsupported key types and hashes, sets up a verify context, and reports a failed
 * verification as ErrSignatureMismatch, so a caller can tell it from a check that could not be set
 * up.
 */
#include "signer/signaturecheck.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "signer/internal.h"
#include "x509/openssl.h"

namespace corvelle::signer {
namespace {

// Null answers a value outside the enumerators, which a cast can produce.
const EVP_MD* messageDigest(HashFunction hash) {
  switch (hash) {
    case HashFunction::kSHA256: return EVP_sha256();
    case HashFunction::kSHA384: return EVP_sha384();
    case HashFunction::kSHA512: return EVP_sha512();
  }
  return nullptr;
}

}  // namespace

const Error ErrSignatureMismatch = NewError("signer: signature does not verify with the certificate's public key");

Error CheckSignature(const x509::Certificate& leaf, std::span<const std::uint8_t> digest,
                     std::span<const std::uint8_t> signature, HashFunction hash) {
  const x509::KeyAlgorithm algorithm = leaf.PublicKeyAlgorithm();
  if (algorithm != x509::KeyAlgorithm::kRSA && algorithm != x509::KeyAlgorithm::kECDSA) {
    return NewError("signer: check signature: unsupported public key type");
  }
  const EVP_MD* md = messageDigest(hash);
  if (md == nullptr) return NewError(fmt::format("signer: check signature: unsupported hash {}", hashName(hash)));
  x509::EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, leaf.PublicKey(), nullptr));
  // Setting the digest type hashes nothing: it tells OpenSSL which hash the given digest came
  // from. The padding call is for RSA only, as it would fail on an EC key.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 ||
      (algorithm == x509::KeyAlgorithm::kRSA && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)) {
    return x509::OpenSSLError("signer: check signature");
  }
  // The result is 1 for a match and 0 or negative otherwise; both of the latter become the
  // mismatch error.
  const int verified =
      EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size());
  // A malformed signature is as much a mismatch as a wrong one; its reason
  // in OpenSSL's queue is of no use to anyone.
  ERR_clear_error();
  return verified == 1 ? Error() : ErrSignatureMismatch;
}

}  // namespace corvelle::signer
