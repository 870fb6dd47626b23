#include "x509/issuer.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

namespace corvelle::x509 {
namespace {

bool mayIssueCertificates(const Certificate& candidate) {
  if (candidate.Version() == 3 && !candidate.BasicConstraintsValid()) return false;
  if (candidate.BasicConstraintsValid() && !candidate.IsCA()) return false;
  if (candidate.KeyUsageBits() != 0 && !(candidate.KeyUsageBits() & kKeyUsageCertSign)) {
    return false;
  }
  return candidate.PublicKeyAlgorithm() != KeyAlgorithm::kUnknown;
}

// Whether the hash under the signature is one a forger cannot choose
// collisions for. The hash of an RSA-PSS signature sits in its parameters,
// which OpenSSL reads out for us. An algorithm OpenSSL cannot describe is
// refused: its hash is unknown.
bool hasAcceptedHash(const Certificate& cert) {
  int digest = NID_undef;
  if (!X509_get_signature_info(cert.Native(), &digest, nullptr, nullptr, nullptr)) {
    ERR_clear_error();
    return false;
  }
  return digest != NID_md2 && digest != NID_md5 && digest != NID_sha1;
}

}  // namespace

bool isIssuerOf(const Certificate& child, const Certificate& candidate) {
  if (child.RawIssuer() != candidate.RawSubject()) return false;
  if (!mayIssueCertificates(candidate) || !hasAcceptedHash(child)) return false;
  const bool verified = X509_verify(child.Native(), candidate.PublicKey()) == 1;
  // A failed check leaves its reasons queued on this thread; they must not be
  // blamed on a later, unrelated OpenSSL call.
  if (!verified) ERR_clear_error();
  return verified;
}

bool isSelfSigned(const Certificate& cert) { return isIssuerOf(cert, cert); }

}  // namespace corvelle::x509
