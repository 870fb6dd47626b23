#include "signer/pkcs11_signer.h"

#include <array>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <openssl/ecdsa.h>

#include "pkcs11/session.h"
#include "pkcs11/token.h"
#include "signer/certinfo.h"
#include "signer/internal.h"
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

// A certificate on a token with the CKA_ID that pairs it with its key.
struct tokenIdentity {
  Token token;
  Certificate cert;
  Bytes keyID;
};

// The mechanism that signs with the key, and exactly the bytes it signs.
struct signingInput {
  CK_MECHANISM_TYPE mechanism;
  Bytes payload;
};

// One request's login to the token of the identity it signs with: the
// session it was made on and the PIN typed for it. Ending it logs the
// token out and wipes the PIN.
class tokenLogin final : public requestState {
 public:
  ~tokenLogin() override { end(); }

  // The request's session when it is still open on this token, else a new
  // one, ending the login on any other.
  Result<const Session*> sessionOn(const Token& token) {
    const bool same =
        session && session->token().module == token.module && session->token().slot == token.slot;
    if (same && session->LoggedIn().has_value()) return &*session;
    end();
    auto opened = Session::Open(token);
    if (!opened) return Fail(opened.error());
    session = std::move(*opened);
    return &*session;
  }

  void end() {
    if (session && loggedIn) session->Logout();
    session.reset();
    pin.reset();
    loggedIn = false;
  }

  std::optional<Session> session;
  std::optional<confirm::PIN> pin;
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

std::set<Bytes> privateKeyIDs(const Session& session) {
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  const std::array match = {attribute(CKA_CLASS, keyClass)};
  std::set<Bytes> ids;
  auto keys = session.Find(match);
  if (!keys) return ids;
  for (CK_OBJECT_HANDLE key : *keys) {
    if (auto id = session.Attribute(key, CKA_ID)) ids.insert(std::move(*id));
  }
  return ids;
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

// The token's certificate objects, judged in the listing's order: a private
// key with the same CKA_ID, readable bytes, fit for signing documents. A
// token that hides its private keys until login shows every certificate
// with a CKA_ID; signing finds out whether its key is there. Those without
// a key are read, to be named, only when readKeyless is set: the listing
// does not spend the time.
Result<std::vector<examined>> examineToken(const Token& token, bool readKeyless) {
  auto session = Session::Open(token);
  if (!session) return Fail(session.error());
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE certType = CKC_X_509;
  const std::array match = {attribute(CKA_CLASS, certClass), attribute(CKA_CERTIFICATE_TYPE, certType)};
  auto certs = session->Find(match);
  if (!certs) return Fail(certs.error());
  const std::set<Bytes> keyIDs = privateKeyIDs(*session);
  const bool keysHidden =
      (token.info.flags & CKF_LOGIN_REQUIRED) != 0 && !session->LoggedIn().value_or(false);
  std::vector<examined> found;
  for (CK_OBJECT_HANDLE object : *certs) {
    examined e{.id = {.token = token, .cert = {}, .keyID = {}}, .omitted = Omission::kNone, .err = {}};
    auto id = session->Attribute(object, CKA_ID);
    if (id) e.id.keyID = std::move(*id);
    if (e.id.keyID.empty() || !(keysHidden || keyIDs.contains(e.id.keyID))) {
      if (!readKeyless) continue;
      e.omitted = Omission::kNoPrivateKey;
    }
    auto der = session->Attribute(object, CKA_VALUE);
    auto leaf = der ? x509::Certificate::Parse(*der) : Fail(der.error());
    if (!leaf) {
      e.omitted = Omission::kUnreadable;
      e.err = leaf.error();
    } else {
      if (e.omitted == Omission::kNone && !IsSigningCertificate(**leaf)) e.omitted = Omission::kNotForSigning;
      e.id.cert = certificateOn(token, std::move(*leaf));
    }
    found.push_back(std::move(e));
  }
  return found;
}

// The token's certificates that List offers.
std::vector<tokenIdentity> tokenIdentities(const Token& token) {
  auto all = examineToken(token, false);
  if (!all) return {};
  std::vector<tokenIdentity> listed;
  for (examined& e : *all) {
    if (e.omitted == Omission::kNone) listed.push_back(std::move(e.id));
  }
  return listed;
}

// Every identity on the tokens present now, the first of each ID only.
std::vector<tokenIdentity> identities(const pkcs11::Library& lib) {
  std::vector<tokenIdentity> all;
  std::set<std::string> seen;
  for (const pkcs11::Module& module : lib.Modules()) {
    auto tokens = pkcs11::Tokens(module);
    if (!tokens) continue;
    for (const Token& token : *tokens) {
      for (tokenIdentity& id : tokenIdentities(token)) {
        if (seen.insert(id.cert.ID).second) all.push_back(std::move(id));
      }
    }
  }
  return all;
}

Result<tokenIdentity> findIdentity(const pkcs11::Library& lib, std::string_view certID) {
  for (tokenIdentity& id : identities(lib)) {
    if (id.cert.ID == certID) return std::move(id);
  }
  return Fail(ErrCertificateNotFound);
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

// The warning line of a PIN prompt: a wrong PIN before, and how many
// attempts the token says are left.
std::string pinWarning(CK_FLAGS flags, bool incorrect) {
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

  Result<x509::Bytes> sign(const signingInput& input) {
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
    auto signature = s.Sign(input.payload);
    if (!signature) return Fail(pkcs11Error(signature.error()));
    if (input.mechanism == CKM_ECDSA) return ecdsaDER(*signature);
    return std::move(*signature);
  }

 private:
  Error logInIfNeeded(const Session& s) {
    if ((id_.token.info.flags & CKF_LOGIN_REQUIRED) == 0) return {};
    auto in = s.LoggedIn();
    if (!in) return pkcs11Error(in.error());
    return *in ? Error() : logIn(s, CKU_USER);
  }

  // Logs in as `user` with the PIN typed earlier in the request, or the
  // token's PIN pad, or a PIN asked for now, at most maxPINAttempts times.
  Error logIn(const Session& s, CK_USER_TYPE user) {
    if (login_.refused) return login_.refused;
    Error err = tryLogIn(s, user);
    if (err == ErrUserCancelled || err == errPINIncorrect || err == errPINLocked) login_.refused = err;
    return err;
  }

  Error tryLogIn(const Session& s, CK_USER_TYPE user) {
    bool incorrect = false;
    for (int attempts = 0;;) {
      const CK_FLAGS flags = pkcs11::CurrentInfo(id_.token).value_or(id_.token.info).flags;
      if ((flags & CKF_USER_PIN_LOCKED) != 0) return errPINLocked;
      const bool pinPad = (flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
      if (pinPad || !login_.pin) {
        if (attempts == maxPINAttempts) return errPINIncorrect;
        ++attempts;
        if (!pinPad) {
          if (Error err = askPIN(pinWarning(flags, incorrect))) return err;
        }
      }
      const CK_RV rv = s.Login(user, pinPad ? std::nullopt : std::optional(login_.pin->view()));
      if (rv == CKR_OK || (rv == CKR_USER_ALREADY_LOGGED_IN && user == CKU_USER)) {
        if (user == CKU_USER) login_.loggedIn = true;
        return {};
      }
      if (rv == CKR_PIN_LOCKED) return errPINLocked;
      if (rv != CKR_PIN_INCORRECT) return pkcs11Error(pkcs11::CallError("C_Login", rv));
      login_.pin.reset();
      incorrect = true;
    }
  }

  Error askPIN(std::string warning) {
    const confirm::PINRequest request{.TokenLabel = pkcs11::Label(id_.token.info),
                                      .CertificateLabel = id_.cert.Leaf->SubjectCommonName(),
                                      .Origin = originFromContext(ctx_),
                                      .Warning = std::move(warning)};
    auto typed = askPIN_(ctx_, request);
    if (!typed) return Wrap(typed.error(), "signer: pkcs11: ask for PIN");
    if (!*typed) return ErrUserCancelled;
    login_.pin = std::move(**typed);
    return {};
  }

  Result<CK_OBJECT_HANDLE> privateKey(const Session& s) const {
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    const std::array match = {attribute(CKA_CLASS, keyClass),
                              CK_ATTRIBUTE{.type = CKA_ID,
                                           .pValue = const_cast<std::uint8_t*>(id_.keyID.data()),
                                           .ulValueLen = id_.keyID.size()}};
    auto keys = s.Find(match);
    if (!keys) return Fail(pkcs11Error(keys.error()));
    if (keys->empty()) return Fail(ErrCertificateNotFound);
    return keys->front();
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

}  // namespace

KeyStoreReport ExamineTokens(const pkcs11::Library& lib) {
  KeyStoreReport report;
  std::set<std::string> seen;
  for (const pkcs11::Module& module : lib.Modules()) {
    auto tokens = pkcs11::Tokens(module);
    report.Sources.push_back(KeySource{
        .Name = module.name,
        .Path = module.path,
        .Err = tokens ? Error()
                      : Errorf(tokens.error(), "pkcs11: module {}: {}", module.name, tokens.error().text())});
    if (!tokens) continue;
    for (const Token& token : *tokens) {
      TokenPresent present{.Label = pkcs11::Label(token.info),
                           .Source = module.name,
                           .Initialized = (token.info.flags & CKF_TOKEN_INITIALIZED) != 0,
                           .Err = {}};
      if (!present.Initialized) {
        report.Tokens.push_back(std::move(present));
        continue;
      }
      auto found = examineToken(token, true);
      if (!found) present.Err = pkcs11Error(found.error());
      const std::string label = present.Label;
      report.Tokens.push_back(std::move(present));
      if (!found) continue;
      for (examined& e : *found) {
        if (e.omitted == Omission::kNone && !seen.insert(e.id.cert.ID).second) e.omitted = Omission::kDuplicate;
        report.Certificates.push_back(
            FoundCertificate{.Cert = std::move(e.id.cert), .Token = label, .Omitted = e.omitted, .Err = e.err});
      }
    }
  }
  for (const Error& err : lib.Errors()) report.Sources.push_back(KeySource{.Name = "", .Path = "", .Err = err});
  return report;
}

PKCS11Signer::PKCS11Signer(LibraryFunc library, PINFunc askPIN)
    : library_(std::move(library)), askPIN_(std::move(askPIN)) {}

Result<std::vector<Certificate>> PKCS11Signer::List(const RequestContext&) const {
  std::vector<Certificate> certs;
  for (tokenIdentity& id : identities(library_())) certs.push_back(std::move(id.cert));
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
  auto id = findIdentity(library_(), certID);
  if (!id) return Fail(id.error());
  auto input = signingInputFor(*id->cert.Leaf, digest);
  if (!input) return Fail(input.error());
  std::unique_ptr<tokenLogin> own;
  return signing(ctx, *id, requestLogin(ctx, own), askPIN_).sign(*input);
}

}  // namespace corvelle::signer
