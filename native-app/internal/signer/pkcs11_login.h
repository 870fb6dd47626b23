// Logging in to a token for a request: the session a request keeps, the
// PIN prompt, and what a token's answer to a PIN means to the person.
// Nothing outside this package uses it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkcs11/session.h"
#include "signer/internal.h"
#include "signer/pkcs11_identities.h"
#include "signer/pkcs11_signer.h"

namespace corvelle::signer {

// One request's login to the token of the identity it signs with: the
// session it was made on. Ending it logs the token out. No PIN is kept: a
// PIN goes to the one login it was typed for.
class tokenLogin final : public requestState {
 public:
  ~tokenLogin() override { end(); }

  // The request's session when it is still open on this token, else a new
  // one, ending the login on any other.
  Result<const pkcs11::Session*> sessionOn(const pkcs11::Token& token);
  void end();
  bool on(const pkcs11::Token& token) const;

  // Logs in as `user` on the identity's token through the token's PIN pad
  // or with a PIN asked for now, a few times at most. A key that wants its
  // PIN for every signature (CKU_CONTEXT_SPECIFIC) gets one typed for it:
  // the token's own PIN may not be the signature PIN, and sending it unasked
  // spends the user's attempts behind their back.
  Error logIn(const RequestContext& ctx, const tokenIdentity& id, const PINFunc& askPIN, CK_USER_TYPE user);

  std::optional<pkcs11::Session> session;
  bool loggedIn = false;

 private:
  Error tryLogIn(const RequestContext& ctx, const tokenIdentity& id, const PINFunc& askPIN, CK_USER_TYPE user);

  // A PIN outcome that ends the request's signing on this token: the user
  // cancelled, or ran out of attempts, or the PIN is blocked. Later
  // signatures of the request fail alike without asking again.
  Error refused_;
};

// The request's login when the context opened a request scope; else one
// that lasts for this signature only, kept in `own`.
tokenLogin& requestLogin(const RequestContext& ctx, std::unique_ptr<tokenLogin>& own);

Error pkcs11Error(const Error& err);

}  // namespace corvelle::signer
