/*
 * Makes one signature with a private key held on a PKCS #11 token. signingInputFor turns a digest
 * and the certificate's key type into a mechanism and the bytes to sign; signOn takes them to the
 * token through the request's login and brings an ECDSA result into DER. The order in signOn
 * matters: keys are looked up after login, and a key's own login falls between SignInit and Sign.
 * No signature is returned until CheckSignature has verified it with the certificate.
 */
#include "signer/pkcs11_signing.h"

#include <array>

#include <fmt/format.h>
#include <openssl/ecdsa.h>

#include "base/quote.h"
#include "pkcs11/token.h"
#include "signer/signaturecheck.h"
#include "x509/openssl.h"

namespace corvelle::signer {
namespace {

using pkcs11::Bytes;
using pkcs11::Session;

// The DER prefix of a SHA-256 DigestInfo (PKCS #1, RFC 8017 section 9.2):
// CKM_RSA_PKCS pads and signs exactly the bytes it is given.
constexpr std::array<std::uint8_t, 19> sha256DigestInfoPrefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                                 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                                 0x01, 0x05, 0x00, 0x04, 0x20};

// CKM_ECDSA gives r and s side by side; the page, like OpenSSL, wants the
// DER SEQUENCE of the two INTEGERs.
Result<x509::Bytes> ecdsaDER(const Bytes& raw) {
  // r and s each fill exactly half, so 64 bytes split into 32 and 32, while 63 have no middle and
  // are refused.
  if (raw.empty() || raw.size() % 2 != 0) {
    return Fail(NewError(fmt::format("signer: pkcs11: ECDSA signature of {} bytes", raw.size())));
  }
  const int half = static_cast<int>(raw.size() / 2);
  std::unique_ptr<ECDSA_SIG, x509::OpenSSLDeleter<ECDSA_SIG_free>> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), half, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + half, half, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds, so on every way into this branch both
  // are still ours to free. BN_free accepts null.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return Fail(x509::OpenSSLError("signer: pkcs11: encode ECDSA signature"));
  }
  // The first call only measures. The second writes and moves the pointer it is given past the
  // last byte, which is why it gets a separate variable.
  const int size = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (size <= 0) return Fail(x509::OpenSSLError("signer: pkcs11: encode ECDSA signature"));
  x509::Bytes der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  i2d_ECDSA_SIG(sig.get(), &out);
  return der;
}

// The certificate's own key, as the token shows it after login.
Result<CK_OBJECT_HANDLE> privateKey(const Session& s, const tokenIdentity& id) {
  const keyChoice choice = chooseKey(keysInView(s), *id.cert.Leaf, id.certID);
  switch (choice.evidence) {
    case keyEvidence::kKey: return choice.key;
    case keyEvidence::kAmbiguous:
      return Fail(NewError(fmt::format(
          "signer: pkcs11: token {} holds more than one key that could be the certificate's and "
          "does not say which: refusing to guess",
          Quote(pkcs11::Label(id.token.info)))));
    // Any other evidence reads as no key at all, so callers can match the fixed error; ambiguity
    // above keeps a message of its own.
    default: return Fail(ErrCertificateNotFound);
  }
}

// An attribute that cannot be read, or has another size than CK_BBOOL, counts as false: no second
// login is then made for the key.
bool alwaysAuthenticate(const Session& s, CK_OBJECT_HANDLE key) {
  auto value = s.Attribute(key, CKA_ALWAYS_AUTHENTICATE);
  return value && value->size() == sizeof(CK_BBOOL) && (*value)[0] == CK_TRUE;
}

Error logInIfNeeded(const RequestContext& ctx, const tokenIdentity& id, tokenLogin& login, const PINFunc& askPIN,
                    const Session& s) {
  if ((id.token.info.flags & CKF_LOGIN_REQUIRED) == 0) return {};
  // The session itself is asked, so a login already in place is not repeated and askPIN is not
  // called for it.
  auto in = s.LoggedIn();
  if (!in) return pkcs11Error(in.error());
  return *in ? Error() : login.logIn(ctx, id, askPIN, CKU_USER);
}

}  // namespace

Result<signingInput> signingInputFor(const x509::Certificate& leaf, std::span<const std::uint8_t> digest) {
  switch (leaf.PublicKeyAlgorithm()) {
    // CKM_ECDSA does no hashing, so the digest goes in as it is.
    case x509::KeyAlgorithm::kECDSA: return signingInput{CKM_ECDSA, Bytes(digest.begin(), digest.end())};
    case x509::KeyAlgorithm::kRSA: {
      // For a 32-byte digest the payload is 19 + 32 = 51 bytes. The prefix is fixed to SHA-256, so
      // a digest of another hash must not come here.
      Bytes digestInfo(sha256DigestInfoPrefix.begin(), sha256DigestInfoPrefix.end());
      digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());
      return signingInput{CKM_RSA_PKCS, std::move(digestInfo)};
    }
    default: {
      const char* name = leaf.PublicKey() ? EVP_PKEY_get0_type_name(leaf.PublicKey()) : nullptr;
      return Fail(NewError(fmt::format("signer: unsupported public key type {}", name ? name : "unknown")));
    }
  }
}

Result<x509::Bytes> signOn(const RequestContext& ctx, const tokenIdentity& id, tokenLogin& login,
                           const PINFunc& askPIN, const signingInput& input, std::span<const std::uint8_t> digest) {
  auto session = login.sessionOn(id.token);
  if (!session) return Fail(pkcs11Error(session.error()));
  const Session& s = **session;
  if (Error err = logInIfNeeded(ctx, id, login, askPIN, s)) return Fail(err);
  auto key = privateKey(s, id);
  if (!key) return Fail(key.error());
  // Login may have waited for the user, so cancellation is looked at here, before SignInit opens
  // an operation that would have to be finished or dropped.
  if (ctx.Done()) return Fail(pkcs11Error(ctx.Err()));
  if (Error err = s.SignInit(input.mechanism, *key)) return Fail(pkcs11Error(err));
  // PKCS #11 ties a CKU_CONTEXT_SPECIFIC login to the operation in progress, so it cannot be moved
  // before SignInit or after Sign.
  if (alwaysAuthenticate(s, *key)) {
    if (Error err = login.logIn(ctx, id, askPIN, CKU_CONTEXT_SPECIFIC)) {
      login.end();  // the operation SignInit started is still open on the session
      return Fail(err);
    }
  }
  auto raw = s.Sign(input.payload);
  if (!raw) return Fail(pkcs11Error(raw.error()));
  auto signature = input.mechanism == CKM_ECDSA ? ecdsaDER(*raw) : Result<x509::Bytes>(std::move(*raw));
  if (!signature) return signature;
  // This checks the digest, not input.payload, since for RSA the verifier builds the DigestInfo
  // itself.
  if (Error err = CheckSignature(*id.cert.Leaf, digest, *signature, HashFunction::kSHA256)) {
    return Fail(Errorf(err, "signer: pkcs11: token {} signed with a key that is not the certificate's: {}",
                       Quote(pkcs11::Label(id.token.info)), err.text()));
  }
  return signature;
}

}  // namespace corvelle::signer
