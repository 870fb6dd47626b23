#include "signer/pkcs11_login.h"

#include <fmt/format.h>

#include "pkcs11/token.h"

namespace corvelle::signer {
namespace {

using pkcs11::Session;
using pkcs11::Token;

constexpr int maxPINAttempts = 3;

const Error errPINIncorrect =
    NewError(fmt::format("signer: pkcs11: PIN incorrect {} times (CKR_PIN_INCORRECT)", maxPINAttempts));
const Error errPINLocked = NewError("signer: pkcs11: PIN blocked (CKR_PIN_LOCKED)");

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

Result<confirm::PIN> askPINFor(const RequestContext& ctx, const tokenIdentity& id, const PINFunc& askPIN,
                               std::string warning, bool forSignature) {
  const confirm::PINRequest request{.TokenLabel = pkcs11::Label(id.token.info),
                                    .CertificateLabel = id.cert.Leaf->SubjectCommonName(),
                                    .Origin = originFromContext(ctx),
                                    .Warning = std::move(warning),
                                    .ForSignature = forSignature,
                                    .DocumentHint = forSignature ? documentHintFromContext(ctx) : "",
                                    .FirefoxProfile = firefoxProfileOf(id.token)};
  auto typed = askPIN(ctx, request);
  if (!typed) return Fail(Wrap(typed.error(), "signer: pkcs11: ask for PIN"));
  if (!*typed) return Fail(ErrUserCancelled);
  return std::move(**typed);
}

}  // namespace

Error pkcs11Error(const Error& err) { return Wrap(err, "signer: pkcs11"); }

Result<const Session*> tokenLogin::sessionOn(const Token& token) {
  if (on(token) && session->LoggedIn().has_value()) return &*session;
  end();
  auto opened = Session::Open(token);
  if (!opened) return Fail(opened.error());
  session = std::move(*opened);
  return &*session;
}

void tokenLogin::end() {
  if (session && loggedIn) session->Logout();
  session.reset();
  loggedIn = false;
}

bool tokenLogin::on(const Token& token) const {
  return session && session->token().module == token.module && session->token().slot == token.slot;
}

Error tokenLogin::logIn(const RequestContext& ctx, const tokenIdentity& id, const PINFunc& askPIN,
                        CK_USER_TYPE user) {
  if (refused_) return refused_;
  Error err = tryLogIn(ctx, id, askPIN, user);
  if (err == ErrUserCancelled || err == errPINIncorrect || err == errPINLocked) refused_ = err;
  return err;
}

Error tokenLogin::tryLogIn(const RequestContext& ctx, const tokenIdentity& id, const PINFunc& askPIN,
                           CK_USER_TYPE user) {
  bool incorrect = false;
  for (int attempts = 0;; ++attempts) {
    const CK_FLAGS flags = pkcs11::CurrentInfo(id.token).value_or(id.token.info).flags;
    if ((flags & CKF_USER_PIN_LOCKED) != 0) return errPINLocked;
    if (attempts == maxPINAttempts) return errPINIncorrect;
    const bool pinPad = (flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    std::optional<confirm::PIN> pin;
    if (!pinPad) {
      auto typed = askPINFor(ctx, id, askPIN, pinWarning(flags, incorrect, !firefoxProfileOf(id.token).empty()),
                             user == CKU_CONTEXT_SPECIFIC);
      if (!typed) return typed.error();
      pin = std::move(*typed);
    }
    const CK_RV rv = session->Login(user, pin ? std::optional(pin->view()) : std::nullopt);
    if (rv == CKR_OK || (rv == CKR_USER_ALREADY_LOGGED_IN && user == CKU_USER)) {
      if (user == CKU_USER) loggedIn = true;
      return {};
    }
    if (rv == CKR_PIN_LOCKED) return errPINLocked;
    if (rv != CKR_PIN_INCORRECT) return pkcs11Error(pkcs11::CallError("C_Login", rv));
    incorrect = true;
  }
}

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

}  // namespace corvelle::signer
