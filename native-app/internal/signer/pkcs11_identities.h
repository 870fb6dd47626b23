// The identities on the tokens present now, as the PKCS#11 signer lists
// them, and which token a certificate is signed on. Nothing outside this
// package uses it.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "pkcs11/library.h"
#include "pkcs11/token.h"
#include "signer/diagnosis.h"
#include "signer/pkcs11_keybinding.h"

namespace corvelle::signer {

// A certificate on a token, and what the token says of its key.
struct tokenIdentity {
  pkcs11::Token token;
  Certificate cert;
  pkcs11::Bytes certID;  // the certificate's CKA_ID
  keyEvidence evidence = keyEvidence::kNone;
};

// One certificate object of a token as the listing judges it.
struct examined {
  tokenIdentity id;  // id.cert.Leaf is null when the certificate was not read
  Omission omitted = Omission::kNone;
  Error err;  // why it could not be read
};

// The token's certificate objects, judged in the listing's order: a private
// key that is the certificate's (or, while the token hides its keys, may
// be), readable bytes, fit for signing documents.
Result<std::vector<examined>> examineToken(const pkcs11::Token& token);

// Every certificate on the tokens present now that List would offer, in
// module, slot and object order, the same certificate once per token.
std::vector<tokenIdentity> identities(const pkcs11::Library& lib);

// Which of several copies of one certificate the listing offers: for each
// ID, the copy on the token that says most surely that it holds the key,
// the first of equals; its place is the first copy's.
std::vector<std::size_t> offeredCopies(const std::vector<const tokenIdentity*>& ids);

// The tokens that hold the certificate, the one that says most surely that
// it holds its key first; among equals, a token `preferred` names (the one
// the request is logged in to already), then the listing's order.
std::vector<tokenIdentity> candidates(const pkcs11::Library& lib, std::string_view certID,
                                      const std::function<bool(const pkcs11::Token&)>& preferred);

}  // namespace corvelle::signer
