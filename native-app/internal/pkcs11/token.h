// Slots with a token in them, and how a token is named.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "pkcs11/library.h"

namespace corvelle::pkcs11 {

struct Token {
  const Module* module = nullptr;
  CK_SLOT_ID slot = 0;
  CK_TOKEN_INFO info{};
};

// The slots of module that hold a token now, in the module's order; cards
// come and go, so callers ask again for every request. A slot whose token
// goes while it is read is left out.
Result<std::vector<Token>> Tokens(const Module& module);

// The token's information as it is now: its flags tell how many PIN
// attempts are left.
Result<CK_TOKEN_INFO> CurrentInfo(const Token& token);

// The token's label without the blank padding of its fixed-size field.
std::string Label(const CK_TOKEN_INFO& info);

// The token's PKCS#11 URI (RFC 7512) in the form p11-kit writes:
// pkcs11:model=...;manufacturer=...;serial=...;token=...
std::string URI(const CK_TOKEN_INFO& info);

}  // namespace corvelle::pkcs11
