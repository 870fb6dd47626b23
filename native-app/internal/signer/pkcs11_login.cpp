#include "signer/pkcs11_login.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "pkcs11/token.h"

namespace corvelle::signer {
namespace {

using pkcs11::Session;
using pkcs11::Token;

constexpr int maxPINAttempts = 3;

// What the token's PIN answers mean to the person, who reads them on the
// page: never the module's return-value names.
const Error errPINIncorrect = NewError(fmt::format("signer: pkcs11: PIN incorreto {} vezes", maxPINAttempts));
const Error errPINInvalid = NewError("signer: pkcs11: PIN invalido para este token");
const Error errPINLocked = NewError(
    "signer: pkcs11: PIN bloqueado: desbloqueie-o com o PUK na ferramenta do fabricante do token "
    "e tente de novo");
const Error errPINExpired = NewError(
    "signer: pkcs11: PIN expirado: troque-o na ferramenta do fabricante do token e tente de novo");

// The Firefox profile whose certificate database the token is; empty for
// every other token.
std::string firefoxProfileOf(const Token& token) {
  for (const pkcs11::Database& db : token.module->databases) {
    if (db.slot == token.slot) return db.firefoxProfile;
  }
  return "";
}

// How the token took the PIN typed before.
enum class pinAnswer { kNone, kIncorrect, kInvalid };

// The warning line of a PIN prompt: a wrong PIN before, and how many
// attempts the token says are left. A Firefox database counts no attempts.
std::string pinWarning(CK_FLAGS flags, pinAnswer before, bool firefox) {
  // The token refused the PIN's length or characters before checking it: no
  // attempt was spent.
  if (before == pinAnswer::kInvalid) return "PIN invalido para este token";
  const bool incorrect = before == pinAnswer::kIncorrect;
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

confirm::PINRequest pinRequest(const RequestContext& ctx, const tokenIdentity& id, std::string warning,
                               bool forSignature) {
  return {.TokenLabel = pkcs11::Label(id.token.info),
          .CertificateLabel = id.cert.Leaf->SubjectCommonName(),
          .Origin = originFromContext(ctx),
          .Warning = std::move(warning),
          .ForSignature = forSignature,
          .DocumentHint = forSignature ? documentHintFromContext(ctx) : "",
          .FirefoxProfile = firefoxProfileOf(id.token)};
}

Result<confirm::PIN> askPINFor(const RequestContext& ctx, const tokenIdentity& id, const PINFunc& askPIN,
                               std::string warning, bool forSignature) {
  auto typed = askPIN(ctx, pinRequest(ctx, id, std::move(warning), forSignature));
  if (!typed) return Fail(Wrap(typed.error(), "signer: pkcs11: ask for PIN"));
  if (!*typed) return Fail(ErrUserCancelled);
  return std::move(**typed);
}

// A login the token refused for another reason; the return value stays
// with the error for the diagnosis, out of its text.
Error loginFailed(const tokenIdentity& id, CK_RV rv) {
  return Errorf(pkcs11::CallError("C_Login", rv), "signer: pkcs11: o token {} recusou o login",
                Quote(pkcs11::Label(id.token.info)));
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
  if (err == ErrUserCancelled || err == errPINIncorrect || err == errPINInvalid || err == errPINLocked ||
      err == errPINExpired) {
    refused_ = err;
  }
  return err;
}

Error tokenLogin::tryLogIn(const RequestContext& ctx, const tokenIdentity& id, const PINFunc& askPIN,
                           CK_USER_TYPE user) {
  pinAnswer before = pinAnswer::kNone;
  for (int attempts = 0;; ++attempts) {
    const CK_FLAGS flags = pkcs11::CurrentInfo(id.token).value_or(id.token.info).flags;
    if ((flags & CKF_USER_PIN_LOCKED) != 0) return errPINLocked;
    if (attempts == maxPINAttempts) return before == pinAnswer::kInvalid ? errPINInvalid : errPINIncorrect;
    const bool pinPad = (flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    std::optional<confirm::PIN> pin;
    // The reader waits for the PIN on its own keys: the person is told so
    // for as long as the login takes.
    std::optional<confirm::PINPadNotice> pinPadNotice;
    if (pinPad) {
      pinPadNotice.emplace(ctx, pinRequest(ctx, id, "", user == CKU_CONTEXT_SPECIFIC));
    } else {
      auto typed = askPINFor(ctx, id, askPIN, pinWarning(flags, before, !firefoxProfileOf(id.token).empty()),
                             user == CKU_CONTEXT_SPECIFIC);
      if (!typed) return typed.error();
      pin = std::move(*typed);
    }
    const CK_RV rv = session->Login(user, pin ? std::optional(pin->view()) : std::nullopt);
    switch (rv) {
      case CKR_OK: break;
      case CKR_USER_ALREADY_LOGGED_IN:
        if (user == CKU_USER) break;
        return loginFailed(id, rv);
      case CKR_PIN_INCORRECT: before = pinAnswer::kIncorrect; continue;
      case CKR_PIN_INVALID:
      case CKR_PIN_LEN_RANGE: before = pinAnswer::kInvalid; continue;
      case CKR_PIN_LOCKED: return errPINLocked;
      case CKR_PIN_EXPIRED: return errPINExpired;
      default: return loginFailed(id, rv);
    }
    if (user == CKU_USER) loggedIn = true;
    return {};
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
