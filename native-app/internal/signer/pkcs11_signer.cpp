#include "signer/pkcs11_signer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "base/quote.h"
#include "pkcs11/session.h"
#include "pkcs11/token.h"
#include "signer/certinfo.h"
#include "signer/internal.h"
#include "signer/signaturecheck.h"
#include "x509/openssl.h"

namespace corvelle::signer {
namespace {

using pkcs11::Bytes;
using pkcs11::Session;
using pkcs11::Token;

constexpr std::size_t sha256Size = 32;
constexpr int maxPINAttempts = 3;

// The DER prefix of a SHA-256 DigestInfo (PKCS #1, RFC 8017 section 9.2):
// CKM_RSA_PKCS pads and signs exactly the bytes it is given.
constexpr std::array<std::uint8_t, 19> sha256DigestInfoPrefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                                 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                                 0x01, 0x05, 0x00, 0x04, 0x20};

const Error errPINIncorrect =
    NewError(fmt::format("signer: pkcs11: PIN incorrect {} times (CKR_PIN_INCORRECT)", maxPINAttempts));
const Error errPINLocked = NewError("signer: pkcs11: PIN blocked (CKR_PIN_LOCKED)");

// What a token shows of one key object: enough to tell whether it is the
// key of a given certificate.
struct keyObject {
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  Bytes id;                    // CKA_ID; empty when the token gives none
  CK_KEY_TYPE type = CKK_VENDOR_DEFINED;
  Bytes ecParams;              // CKA_EC_PARAMS of an EC key, when readable
  x509::EVPPKeyPtr publicKey;  // null when the object does not give its public half
};

// The key objects that a session sees now.
struct tokenKeys {
  std::vector<keyObject> privateKeys;
  std::vector<keyObject> publicKeys;
  // The token keeps its private objects from view until login: a key that
  // is not seen may still be there.
  bool hidden = false;
};

// How strongly a token says it holds a certificate's key, weakest first.
enum class keyEvidence {
  kNone,       // it does not: every key is in view and none is the certificate's
  kAmbiguous,  // two keys could be the certificate's and nothing tells them apart
  kMaybe,      // the private keys hide until login and the certificate has a CKA_ID
  kPublicKey,  // the private keys hide, but the certificate's public key is there
  kKey,        // a key in view is the certificate's
};

// A certificate on a token, and what the token says of its key.
struct tokenIdentity {
  Token token;
  Certificate cert;
  Bytes certID;  // the certificate's CKA_ID
  keyEvidence evidence = keyEvidence::kNone;
};

// The mechanism that signs with the key, and exactly the bytes it signs.
struct signingInput {
  CK_MECHANISM_TYPE mechanism;
  Bytes payload;
};

// One request's login to the token of the identity it signs with: the
// session it was made on. Ending it logs the token out. No PIN is kept: a
// PIN goes to the one login it was typed for.
class tokenLogin final : public requestState {
 public:
  ~tokenLogin() override { end(); }

  // The request's session when it is still open on this token, else a new
  // one, ending the login on any other.
  Result<const Session*> sessionOn(const Token& token) {
    if (on(token) && session->LoggedIn().has_value()) return &*session;
    end();
    auto opened = Session::Open(token);
    if (!opened) return Fail(opened.error());
    session = std::move(*opened);
    return &*session;
  }

  void end() {
    if (session && loggedIn) session->Logout();
    session.reset();
    loggedIn = false;
  }

  bool on(const Token& token) const {
    return session && session->token().module == token.module && session->token().slot == token.slot;
  }

  std::optional<Session> session;
  bool loggedIn = false;
  // A PIN outcome that ends the request's signing on this token: the user
  // cancelled, or ran out of attempts, or the PIN is blocked. Later
  // signatures of the request fail alike without asking again.
  Error refused;
};

// The request's login when the context opened a request scope; else one
// that lasts for this signature only.
tokenLogin& requestLogin(const RequestContext& ctx, std::unique_ptr<tokenLogin>& own) {
  std::unique_ptr<requestState>* slot = requestStateFromContext(ctx);
  if (slot == nullptr) {
    own = std::make_unique<tokenLogin>();
    return *own;
  }
  if (auto* login = dynamic_cast<tokenLogin*>(slot->get())) return *login;
  auto login = std::make_unique<tokenLogin>();
  tokenLogin& ref = *login;
  *slot = std::move(login);
  return ref;
}

template <class T>
CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, T& value) {
  return CK_ATTRIBUTE{.type = type, .pValue = &value, .ulValueLen = sizeof value};
}

template <class T>
std::optional<T> scalarAttribute(const Session& s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  auto value = s.Attribute(object, type);
  if (!value || value->size() != sizeof(T)) return std::nullopt;
  T out;
  std::memcpy(&out, value->data(), sizeof out);
  return out;
}

// An RSA public key from the modulus and public exponent a token gives.
x509::EVPPKeyPtr rsaPublicKey(const Bytes& modulus, const Bytes& exponent) {
  // Far beyond any RSA key in use; BN_bin2bn takes an int.
  constexpr std::size_t maxSize = 64 * 1024;
  if (modulus.empty() || exponent.empty() || modulus.size() > maxSize || exponent.size() > maxSize) return nullptr;
  x509::BignumPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  x509::BignumPtr e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, x509::OpenSSLDeleter<OSSL_PARAM_BLD_free>> build(OSSL_PARAM_BLD_new());
  if (!n || !e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, x509::OpenSSLDeleter<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(build.get()));
  x509::EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return x509::EVPPKeyPtr(key);
}

// A DER element: tag, definite length, content.
Bytes der(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    Bytes length;
    for (std::size_t n = content.size(); n > 0; n >>= 8) length.insert(length.begin(), n & 0xff);
    out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// CKA_EC_POINT holds the point inside a DER OCTET STRING; some modules give
// the bare point.
Bytes ecPointOctets(const Bytes& value) {
  const unsigned char* in = value.data();
  std::unique_ptr<ASN1_OCTET_STRING, x509::OpenSSLDeleter<ASN1_OCTET_STRING_free>> octets(
      d2i_ASN1_OCTET_STRING(nullptr, &in, static_cast<long>(value.size())));
  ERR_clear_error();
  if (!octets || in != value.data() + value.size()) return value;
  const unsigned char* data = ASN1_STRING_get0_data(octets.get());
  return Bytes(data, data + ASN1_STRING_length(octets.get()));
}

// An EC public key from the curve and point a token gives, through the
// SubjectPublicKeyInfo a certificate would hold, so that OpenSSL checks the
// point is on the curve.
x509::EVPPKeyPtr ecPublicKey(const Bytes& params, const Bytes& point) {
  constexpr std::size_t maxSize = 64 * 1024;
  if (params.empty() || point.empty() || params.size() > maxSize || point.size() > maxSize) return nullptr;
  Bytes algorithm{0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};  // id-ecPublicKey
  algorithm.insert(algorithm.end(), params.begin(), params.end());
  Bytes bits{0x00};
  const Bytes octets = ecPointOctets(point);
  bits.insert(bits.end(), octets.begin(), octets.end());
  Bytes info = der(0x30, algorithm);
  const Bytes bitString = der(0x03, bits);
  info.insert(info.end(), bitString.begin(), bitString.end());
  const Bytes spki = der(0x30, info);
  const unsigned char* in = spki.data();
  x509::EVPPKeyPtr key(d2i_PUBKEY(nullptr, &in, static_cast<long>(spki.size())));
  ERR_clear_error();
  return key;
}

// The key objects of one class in view on the session, with their public
// halves where the token gives them.
std::vector<keyObject> keyObjects(const Session& s, CK_OBJECT_CLASS keyClass) {
  const std::array match = {attribute(CKA_CLASS, keyClass)};
  std::vector<keyObject> keys;
  auto handles = s.Find(match);
  if (!handles) return keys;
  for (CK_OBJECT_HANDLE handle : *handles) {
    keyObject key{.handle = handle, .id = s.Attribute(handle, CKA_ID).value_or(Bytes()), .ecParams = {},
                  .publicKey = nullptr};
    key.type = scalarAttribute<CK_KEY_TYPE>(s, handle, CKA_KEY_TYPE).value_or(CKK_VENDOR_DEFINED);
    if (key.type == CKK_RSA) {
      auto modulus = s.Attribute(handle, CKA_MODULUS);
      auto exponent = s.Attribute(handle, CKA_PUBLIC_EXPONENT);
      if (modulus && exponent) key.publicKey = rsaPublicKey(*modulus, *exponent);
    } else if (key.type == CKK_EC) {
      key.ecParams = s.Attribute(handle, CKA_EC_PARAMS).value_or(Bytes());
      auto point = s.Attribute(handle, CKA_EC_POINT);
      if (point) key.publicKey = ecPublicKey(key.ecParams, *point);
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

tokenKeys keysInView(const Session& s) {
  const bool loginRequired = (s.token().info.flags & CKF_LOGIN_REQUIRED) != 0;
  return tokenKeys{.privateKeys = keyObjects(s, CKO_PRIVATE_KEY),
                   .publicKeys = keyObjects(s, CKO_PUBLIC_KEY),
                   .hidden = loginRequired && !s.LoggedIn().value_or(false)};
}

bool samePublicKey(const EVP_PKEY* a, const EVP_PKEY* b) { return a && b && EVP_PKEY_eq(a, b) == 1; }

// The public half of a private key: its own, or that of the public-key
// objects with its CKA_ID when they all agree.
const EVP_PKEY* publicHalf(const keyObject& key, const tokenKeys& keys) {
  if (key.publicKey) return key.publicKey.get();
  if (key.id.empty()) return nullptr;
  const EVP_PKEY* found = nullptr;
  for (const keyObject& pub : keys.publicKeys) {
    if (pub.id != key.id || !pub.publicKey) continue;
    if (found && !samePublicKey(found, pub.publicKey.get())) return nullptr;
    found = pub.publicKey.get();
  }
  return found;
}

// The certificate's EC domain parameters as DER, as CKA_EC_PARAMS holds them.
Bytes ecParamsOf(const x509::Certificate& cert) {
  X509_ALGOR* algorithm = nullptr;
  if (X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algorithm, X509_get_X509_PUBKEY(cert.Native())) != 1) {
    return {};
  }
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(nullptr, &type, &value, algorithm);
  if (type == V_ASN1_OBJECT) {
    const auto* oid = static_cast<const ASN1_OBJECT*>(value);
    unsigned char* out = nullptr;
    const int size = i2d_ASN1_OBJECT(oid, &out);
    if (size <= 0) return {};
    Bytes params(out, out + size);
    OPENSSL_free(out);
    return params;
  }
  if (type == V_ASN1_SEQUENCE) {  // explicit parameters, already DER
    const auto* sequence = static_cast<const ASN1_STRING*>(value);
    const unsigned char* data = ASN1_STRING_get0_data(sequence);
    return Bytes(data, data + ASN1_STRING_length(sequence));
  }
  return {};
}

enum class keyMatch { kNo, kUnknown, kYes };

// Whether key is cert's key: by public key when the token tells it; else
// only whether it could be, by type and curve.
keyMatch matches(const keyObject& key, const tokenKeys& keys, const x509::Certificate& cert) {
  if (const EVP_PKEY* pub = publicHalf(key, keys)) {
    return samePublicKey(pub, cert.PublicKey()) ? keyMatch::kYes : keyMatch::kNo;
  }
  switch (cert.PublicKeyAlgorithm()) {
    case x509::KeyAlgorithm::kRSA: return key.type == CKK_RSA ? keyMatch::kUnknown : keyMatch::kNo;
    case x509::KeyAlgorithm::kECDSA:
      if (key.type != CKK_EC) return keyMatch::kNo;
      return key.ecParams.empty() || key.ecParams == ecParamsOf(cert) ? keyMatch::kUnknown : keyMatch::kNo;
    default: return keyMatch::kNo;
  }
}

// The certificate's private key among those in view: the first whose public
// key is the certificate's; failing that, the one key that could be it and
// shares the certificate's CKA_ID. Two such keys cannot be told apart.
struct keyChoice {
  keyEvidence evidence = keyEvidence::kNone;  // kKey, kAmbiguous or kNone
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
};

keyChoice chooseKey(const tokenKeys& keys, const x509::Certificate& cert, const Bytes& certID) {
  std::vector<CK_OBJECT_HANDLE> couldBe;
  for (const keyObject& key : keys.privateKeys) {
    switch (matches(key, keys, cert)) {
      case keyMatch::kYes: return {.evidence = keyEvidence::kKey, .key = key.handle};
      case keyMatch::kUnknown:
        if (!certID.empty() && key.id == certID) couldBe.push_back(key.handle);
        break;
      case keyMatch::kNo: break;
    }
  }
  if (couldBe.size() == 1) return {.evidence = keyEvidence::kKey, .key = couldBe[0]};
  return {.evidence = couldBe.empty() ? keyEvidence::kNone : keyEvidence::kAmbiguous, .key = CK_INVALID_HANDLE};
}

// What the token says of the certificate's key before anyone logs in.
keyEvidence evidenceFor(const tokenKeys& keys, const x509::Certificate& cert, const Bytes& certID) {
  const keyChoice choice = chooseKey(keys, cert, certID);
  if (choice.evidence != keyEvidence::kNone || !keys.hidden) return choice.evidence;
  for (const keyObject& pub : keys.publicKeys) {
    if (samePublicKey(pub.publicKey.get(), cert.PublicKey())) return keyEvidence::kPublicKey;
  }
  return certID.empty() ? keyEvidence::kNone : keyEvidence::kMaybe;
}

Certificate certificateOn(const Token& token, x509::CertificatePtr leaf) {
  const bool software = token.module->softwareStore;
  return Certificate{.ID = FingerprintID(*leaf),
                     .Leaf = std::move(leaf),
                     .Chain = {},
                     .Kind = software ? "A1" : "A3",
                     .KeyProvider = software ? "" : pkcs11::URI(token.info)};
}

// One certificate object of a token as the listing judges it.
struct examined {
  tokenIdentity id;  // id.cert.Leaf is null when the certificate was not read
  Omission omitted = Omission::kNone;
  Error err;  // why it could not be read
};

Omission omissionFor(keyEvidence evidence) {
  switch (evidence) {
    case keyEvidence::kNone: return Omission::kNoPrivateKey;
    case keyEvidence::kAmbiguous: return Omission::kAmbiguousKey;
    case keyEvidence::kMaybe:
    case keyEvidence::kPublicKey:
    case keyEvidence::kKey: return Omission::kNone;
  }
  return Omission::kNoPrivateKey;
}

// The token's certificate objects, judged in the listing's order: a private
// key that is the certificate's (or, while the token hides its keys, may
// be), readable bytes, fit for signing documents.
Result<std::vector<examined>> examineToken(const Token& token) {
  auto session = Session::Open(token);
  if (!session) return Fail(session.error());
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE certType = CKC_X_509;
  const std::array match = {attribute(CKA_CLASS, certClass), attribute(CKA_CERTIFICATE_TYPE, certType)};
  auto certs = session->Find(match);
  if (!certs) return Fail(certs.error());
  const tokenKeys keys = keysInView(*session);
  std::vector<examined> found;
  for (CK_OBJECT_HANDLE object : *certs) {
    examined e{.id = {.token = token, .cert = {}, .certID = session->Attribute(object, CKA_ID).value_or(Bytes())},
               .omitted = Omission::kNone,
               .err = {}};
    auto value = session->Attribute(object, CKA_VALUE);
    auto leaf = value ? x509::Certificate::Parse(*value) : Fail(value.error());
    if (!leaf) {
      e.omitted = Omission::kUnreadable;
      e.err = leaf.error();
      found.push_back(std::move(e));
      continue;
    }
    e.id.evidence = evidenceFor(keys, **leaf, e.id.certID);
    e.omitted = omissionFor(e.id.evidence);
    if (e.omitted == Omission::kNone && !IsSigningCertificate(**leaf)) e.omitted = Omission::kNotForSigning;
    e.id.cert = certificateOn(token, std::move(*leaf));
    found.push_back(std::move(e));
  }
  return found;
}

// Every certificate on the tokens present now that List would offer, in
// module, slot and object order, the same certificate once per token.
std::vector<tokenIdentity> identities(const pkcs11::Library& lib) {
  std::vector<tokenIdentity> all;
  for (const pkcs11::Module& module : lib.Modules()) {
    auto tokens = pkcs11::Tokens(module);
    if (!tokens) continue;
    for (const Token& token : *tokens) {
      auto examinedHere = examineToken(token);
      if (!examinedHere) continue;
      for (examined& e : *examinedHere) {
        if (e.omitted == Omission::kNone) all.push_back(std::move(e.id));
      }
    }
  }
  return all;
}

// The tokens that hold the certificate, the one that says most surely that
// it holds its key first; among equals, the token the request is logged in
// to already, then the listing's order.
std::vector<tokenIdentity> candidates(const pkcs11::Library& lib, std::string_view certID,
                                      const tokenLogin& login) {
  std::vector<tokenIdentity> found;
  for (tokenIdentity& id : identities(lib)) {
    if (id.cert.ID == certID) found.push_back(std::move(id));
  }
  std::stable_sort(found.begin(), found.end(), [&](const tokenIdentity& a, const tokenIdentity& b) {
    if (a.evidence != b.evidence) return a.evidence > b.evidence;
    return login.on(a.token) && !login.on(b.token);
  });
  return found;
}

Result<signingInput> signingInputFor(const x509::Certificate& leaf, std::span<const std::uint8_t> digest) {
  switch (leaf.PublicKeyAlgorithm()) {
    case x509::KeyAlgorithm::kECDSA: return signingInput{CKM_ECDSA, Bytes(digest.begin(), digest.end())};
    case x509::KeyAlgorithm::kRSA: {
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

// CKM_ECDSA gives r and s side by side; the page, like OpenSSL, wants the
// DER SEQUENCE of the two INTEGERs.
Result<x509::Bytes> ecdsaDER(const Bytes& raw) {
  if (raw.empty() || raw.size() % 2 != 0) {
    return Fail(NewError(fmt::format("signer: pkcs11: ECDSA signature of {} bytes", raw.size())));
  }
  const int half = static_cast<int>(raw.size() / 2);
  std::unique_ptr<ECDSA_SIG, x509::OpenSSLDeleter<ECDSA_SIG_free>> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), half, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + half, half, nullptr);
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return Fail(x509::OpenSSLError("signer: pkcs11: encode ECDSA signature"));
  }
  const int size = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (size <= 0) return Fail(x509::OpenSSLError("signer: pkcs11: encode ECDSA signature"));
  x509::Bytes der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  i2d_ECDSA_SIG(sig.get(), &out);
  return der;
}

// The Firefox profile whose certificate database the token is; empty for
// every other token.
std::string firefoxProfileOf(const Token& token) {
  for (const pkcs11::Database& db : token.module->databases) {
    if (db.slot == token.slot) return db.firefoxProfile;
  }
  return "";
}

// The warning line of a PIN prompt: a wrong PIN before, and how many
// attempts the token says are left. A Firefox database counts no attempts.
std::string pinWarning(CK_FLAGS flags, bool incorrect, bool firefox) {
  if (firefox) return incorrect ? "Senha incorreta" : "";
  const bool finalTry = (flags & CKF_USER_PIN_FINAL_TRY) != 0;
  const bool fewLeft = (flags & CKF_USER_PIN_COUNT_LOW) != 0;
  if (!incorrect) {
    return finalTry ? "Ultima tentativa antes do bloqueio" : fewLeft ? "Poucas tentativas restantes" : "";
  }
  return finalTry  ? "PIN incorreto; ultima tentativa antes do bloqueio"
         : fewLeft ? "PIN incorreto; poucas tentativas restantes"
                   : "PIN incorreto";
}

Error pkcs11Error(const Error& err) { return Wrap(err, "signer: pkcs11"); }

// One signature: the identity, the request's login to its token, and the
// way to ask for the PIN.
class signing {
 public:
  signing(const RequestContext& ctx, const tokenIdentity& id, tokenLogin& login, const PINFunc& askPIN)
      : ctx_(ctx), id_(id), login_(login), askPIN_(askPIN) {}

  // ErrCertificateNotFound when the token, once logged in, shows no key
  // of the certificate.
  Result<x509::Bytes> sign(const signingInput& input, std::span<const std::uint8_t> digest) {
    auto session = login_.sessionOn(id_.token);
    if (!session) return Fail(pkcs11Error(session.error()));
    const Session& s = **session;
    if (Error err = logInIfNeeded(s)) return Fail(err);
    auto key = privateKey(s);
    if (!key) return Fail(key.error());
    if (ctx_.Done()) return Fail(pkcs11Error(ctx_.Err()));
    if (Error err = s.SignInit(input.mechanism, *key)) return Fail(pkcs11Error(err));
    if (alwaysAuthenticate(s, *key)) {
      if (Error err = logIn(s, CKU_CONTEXT_SPECIFIC)) {
        login_.end();  // the operation SignInit started is still open on the session
        return Fail(err);
      }
    }
    auto raw = s.Sign(input.payload);
    if (!raw) return Fail(pkcs11Error(raw.error()));
    auto signature = input.mechanism == CKM_ECDSA ? ecdsaDER(*raw) : Result<x509::Bytes>(std::move(*raw));
    if (!signature) return signature;
    if (Error err = CheckSignature(*id_.cert.Leaf, digest, *signature, HashFunction::kSHA256)) {
      return Fail(Errorf(err, "signer: pkcs11: token {} signed with a key that is not the certificate's: {}",
                         Quote(pkcs11::Label(id_.token.info)), err.text()));
    }
    return signature;
  }

 private:
  Error logInIfNeeded(const Session& s) {
    if ((id_.token.info.flags & CKF_LOGIN_REQUIRED) == 0) return {};
    auto in = s.LoggedIn();
    if (!in) return pkcs11Error(in.error());
    return *in ? Error() : logIn(s, CKU_USER);
  }

  // Logs in as `user` through the token's PIN pad or with a PIN asked for
  // now, at most maxPINAttempts times. A key that wants its PIN for every
  // signature (CKU_CONTEXT_SPECIFIC) gets one typed for it: the token's own
  // PIN may not be the signature PIN, and sending it unasked spends the
  // user's attempts behind their back.
  Error logIn(const Session& s, CK_USER_TYPE user) {
    if (login_.refused) return login_.refused;
    Error err = tryLogIn(s, user);
    if (err == ErrUserCancelled || err == errPINIncorrect || err == errPINLocked) login_.refused = err;
    return err;
  }

  Error tryLogIn(const Session& s, CK_USER_TYPE user) {
    bool incorrect = false;
    for (int attempts = 0;; ++attempts) {
      const CK_FLAGS flags = pkcs11::CurrentInfo(id_.token).value_or(id_.token.info).flags;
      if ((flags & CKF_USER_PIN_LOCKED) != 0) return errPINLocked;
      if (attempts == maxPINAttempts) return errPINIncorrect;
      const bool pinPad = (flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
      std::optional<confirm::PIN> pin;
      if (!pinPad) {
        auto typed = askPIN(pinWarning(flags, incorrect, !firefoxProfileOf(id_.token).empty()),
                            user == CKU_CONTEXT_SPECIFIC);
        if (!typed) return typed.error();
        pin = std::move(*typed);
      }
      const CK_RV rv = s.Login(user, pin ? std::optional(pin->view()) : std::nullopt);
      if (rv == CKR_OK || (rv == CKR_USER_ALREADY_LOGGED_IN && user == CKU_USER)) {
        if (user == CKU_USER) login_.loggedIn = true;
        return {};
      }
      if (rv == CKR_PIN_LOCKED) return errPINLocked;
      if (rv != CKR_PIN_INCORRECT) return pkcs11Error(pkcs11::CallError("C_Login", rv));
      incorrect = true;
    }
  }

  Result<confirm::PIN> askPIN(std::string warning, bool forSignature) {
    const confirm::PINRequest request{.TokenLabel = pkcs11::Label(id_.token.info),
                                      .CertificateLabel = id_.cert.Leaf->SubjectCommonName(),
                                      .Origin = originFromContext(ctx_),
                                      .Warning = std::move(warning),
                                      .ForSignature = forSignature,
                                      .DocumentHint = forSignature ? documentHintFromContext(ctx_) : "",
                                      .FirefoxProfile = firefoxProfileOf(id_.token)};
    auto typed = askPIN_(ctx_, request);
    if (!typed) return Fail(Wrap(typed.error(), "signer: pkcs11: ask for PIN"));
    if (!*typed) return Fail(ErrUserCancelled);
    return std::move(**typed);
  }

  // The certificate's own key, as the token shows it after login.
  Result<CK_OBJECT_HANDLE> privateKey(const Session& s) const {
    const keyChoice choice = chooseKey(keysInView(s), *id_.cert.Leaf, id_.certID);
    switch (choice.evidence) {
      case keyEvidence::kKey: return choice.key;
      case keyEvidence::kAmbiguous:
        return Fail(NewError(fmt::format(
            "signer: pkcs11: token {} holds more than one key that could be the certificate's and "
            "does not say which: refusing to guess",
            Quote(pkcs11::Label(id_.token.info)))));
      default: return Fail(ErrCertificateNotFound);
    }
  }

  static bool alwaysAuthenticate(const Session& s, CK_OBJECT_HANDLE key) {
    auto value = s.Attribute(key, CKA_ALWAYS_AUTHENTICATE);
    return value && value->size() == sizeof(CK_BBOOL) && (*value)[0] == CK_TRUE;
  }

  const RequestContext& ctx_;
  const tokenIdentity& id_;
  tokenLogin& login_;
  const PINFunc& askPIN_;
};

// Which of several copies of one certificate the listing offers: for each
// ID, the copy on the token that says most surely that it holds the key,
// the first of equals; its place is the first copy's.
std::vector<std::size_t> offeredCopies(const std::vector<const tokenIdentity*>& ids) {
  std::vector<std::size_t> offered;
  std::map<std::string_view, std::size_t> at;  // ID -> index into offered
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto [it, first] = at.try_emplace(ids[i]->cert.ID, offered.size());
    if (first) {
      offered.push_back(i);
    } else if (ids[i]->evidence > ids[offered[it->second]]->evidence) {
      offered[it->second] = i;
    }
  }
  return offered;
}

// A folder by its real path: a profile may be reached through a link.
std::string realDir(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(dir, ec);
  return ec ? dir : real.string();
}

// What the software token's tokens say of themselves, by the real path of
// the database each shows.
std::map<std::string, CK_TOKEN_INFO> databaseTokens(const pkcs11::Module& module,
                                                    const std::vector<Token>& tokens) {
  std::map<std::string, CK_TOKEN_INFO> byDir;
  for (const pkcs11::Database& db : module.databases) {
    for (const Token& token : tokens) {
      if (token.slot == db.slot) byDir[realDir(db.dir)] = token.info;
    }
  }
  return byDir;
}

// The Firefox profiles found and the tokens their databases show as.
void reportFirefox(KeyStoreReport& report, const firefox::Profiles& found,
                   const std::map<std::string, CK_TOKEN_INFO>& tokens) {
  report.FirefoxSearched = found.Searched;
  for (const firefox::ProfileList& list : found.Lists) {
    FirefoxProfiles& listed = report.Firefox.emplace_back(FirefoxProfiles{.Config = list.Path, .InUse = {}});
    for (const firefox::Profile& p : list.InUse) {
      auto token = tokens.find(realDir(p.Dir));
      const bool loaded = token != tokens.end();
      listed.InUse.push_back(FirefoxProfile{
          .Name = p.Name,
          .Dir = p.Dir,
          .Database = p.Database,
          .Token = loaded ? pkcs11::Label(token->second) : "",
          // A database NSS could not open leaves its slot without a user.
          .Opened = loaded && (token->second.flags & CKF_USER_PIN_INITIALIZED) != 0});
    }
  }
}

Found foundBy(pkcs11::Origin origin) {
  switch (origin) {
    case pkcs11::Origin::kP11Kit: return Found::kRegistered;
    case pkcs11::Origin::kModuleList: return Found::kModuleList;
    case pkcs11::Origin::kKnownPath: return Found::kKnownPath;
    case pkcs11::Origin::kSoftwareToken: break;
  }
  return Found::kOther;
}

}  // namespace

KeyStoreReport ExamineTokens(const pkcs11::Library& lib) {
  KeyStoreReport report;
  std::vector<examined> all;  // beside report.Certificates, one for one
  std::map<std::string, CK_TOKEN_INFO> databases;  // by folder
  for (const pkcs11::Module& module : lib.Modules()) {
    auto tokens = pkcs11::Tokens(module);
    report.Sources.push_back(KeySource{
        .Name = module.name,
        .Path = module.path,
        .Err = tokens ? Error()
                      : Errorf(tokens.error(), "pkcs11: module {}: {}", module.name, tokens.error().text()),
        .ListedIn = module.listedIn,
        .FoundBy = foundBy(module.origin)});
    if (!tokens) continue;
    if (module.softwareStore) databases.merge(databaseTokens(module, *tokens));
    for (const Token& token : *tokens) {
      TokenPresent present{.Label = pkcs11::Label(token.info),
                           .Source = module.name,
                           .Initialized = (token.info.flags & CKF_TOKEN_INITIALIZED) != 0,
                           .Err = {}};
      if (!present.Initialized) {
        report.Tokens.push_back(std::move(present));
        continue;
      }
      auto found = examineToken(token);
      if (!found) present.Err = pkcs11Error(found.error());
      const std::string label = present.Label;
      report.Tokens.push_back(std::move(present));
      if (!found) continue;
      for (examined& e : *found) {
        report.Certificates.push_back(
            FoundCertificate{.Cert = e.id.cert, .Token = label, .Omitted = e.omitted, .Err = e.err});
        all.push_back(std::move(e));
      }
    }
  }
  std::vector<const tokenIdentity*> listed;
  std::vector<std::size_t> where;  // index into all
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].omitted != Omission::kNone) continue;
    listed.push_back(&all[i].id);
    where.push_back(i);
    report.Certificates[i].Omitted = Omission::kDuplicate;
  }
  for (std::size_t offered : offeredCopies(listed)) report.Certificates[where[offered]].Omitted = Omission::kNone;
  for (const Error& err : lib.Errors()) report.Sources.push_back(KeySource{.Name = "", .Path = "", .Err = err});
  reportFirefox(report, lib.FirefoxProfiles(), databases);
  return report;
}

PKCS11Signer::PKCS11Signer(LibraryFunc library, PINFunc askPIN)
    : library_(std::move(library)), askPIN_(std::move(askPIN)) {}

Result<std::vector<Certificate>> PKCS11Signer::List(const RequestContext&) const {
  const std::vector<tokenIdentity> all = identities(library_());
  std::vector<const tokenIdentity*> ids;
  for (const tokenIdentity& id : all) ids.push_back(&id);
  std::vector<Certificate> certs;
  for (std::size_t i : offeredCopies(ids)) certs.push_back(all[i].cert);
  return certs;
}

Result<x509::Bytes> PKCS11Signer::Sign(const RequestContext& ctx, std::string_view certID,
                                       std::span<const std::uint8_t> digest, HashFunction hash) const {
  if (hash != HashFunction::kSHA256) {
    return Fail(NewError(
        fmt::format("signer: unsupported hash algorithm {} (only SHA-256 implemented for PKCS#11 tokens)",
                    hashName(hash))));
  }
  if (digest.size() != sha256Size) {
    return Fail(
        NewError(fmt::format("signer: SHA-256 digest must be {} bytes, got {}", sha256Size, digest.size())));
  }
  if (ctx.Done()) return Fail(pkcs11Error(ctx.Err()));
  std::unique_ptr<tokenLogin> own;
  tokenLogin& login = requestLogin(ctx, own);
  // A certificate on several tokens signs on the one with its key: a token
  // that shows no key is asked no PIN while another shows one. Only a token
  // that hides its keys, with nothing better in sight, is logged in to look.
  const std::vector<tokenIdentity> tokens = candidates(library_(), certID, login);
  if (tokens.empty()) return Fail(ErrCertificateNotFound);
  auto input = signingInputFor(*tokens.front().cert.Leaf, digest);
  if (!input) return Fail(input.error());
  for (const tokenIdentity& id : tokens) {
    auto signature = signing(ctx, id, login, askPIN_).sign(*input, digest);
    if (signature || signature.error() != ErrCertificateNotFound) return signature;
  }
  return Fail(ErrCertificateNotFound);
}

}  // namespace corvelle::signer
