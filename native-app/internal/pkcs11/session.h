// A session with one token: object search, login and signing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkcs11/token.h"

namespace corvelle::pkcs11 {

using Bytes = std::vector<std::uint8_t>;

// A read-only session, closed when the object goes. Closing a token's last
// session also ends its login. Every call goes through the module's Calls:
// a module given up fails every one at once, and what it returns is checked
// against kMaxValueSize and kMaxObjects before anything is allocated.
class Session {
 public:
  static Result<Session> Open(const Token& token);

  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  const Token& token() const { return token_; }

  // The objects that match every attribute of `match`, in the token's order.
  Result<std::vector<CK_OBJECT_HANDLE>> Find(std::span<const CK_ATTRIBUTE> match) const;
  // The attribute's bytes; an error when the object has no such attribute
  // or keeps it secret.
  Result<Bytes> Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;

  // Whether a user is logged in on the token for this application.
  Result<bool> LoggedIn() const;
  // The module's answer as it is: callers tell a wrong PIN from a failure.
  // No PIN is for a token that reads it on its own PIN pad.
  CK_RV Login(CK_USER_TYPE user, std::optional<std::string_view> pin) const;
  void Logout() const;

  Error SignInit(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key) const;
  // Completes the operation that SignInit started.
  Result<Bytes> Sign(std::span<const std::uint8_t> data) const;

 private:
  Session(const Token& token, CK_SESSION_HANDLE handle) : token_(token), handle_(handle) {}
  CK_FUNCTION_LIST* f() const { return token_.module->functions; }
  const Calls& calls() const { return *token_.module->calls; }
  void close();

  Token token_;
  CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
};

}  // namespace corvelle::pkcs11
