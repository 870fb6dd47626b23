// The identities on the tokens present now, as the PKCS#11 signer lists
// them, and which token a certificate is signed on. Nothing outside this
// package uses it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkcs11/library.h"
#include "pkcs11/session.h"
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

// A certificate object as read: its CKA_ID and the certificate, or why it
// could not be read (cert.Leaf null).
struct certObject {
  pkcs11::Bytes id;
  Certificate cert;
  Error err;
};

// What was read of one token's objects, by handle. A handle names the same
// object only while a session that saw it stays open, so the session is
// kept with them; an object's value and key material cannot change while
// it exists.
struct tokenMemo {
  std::optional<pkcs11::Session> session{};
  keyMemo keys{};
  std::map<CK_OBJECT_HANDLE, certObject> certs{};
};

// The token's certificate objects, judged in the listing's order: a private
// key that is the certificate's (or, while the token hides its keys, may
// be), readable bytes, fit for signing documents. Objects in memo, when
// there is one, are taken as read before; those read now are kept there.
Result<std::vector<examined>> examineToken(const pkcs11::Token& token, tokenMemo* memo = nullptr);

// What the listing read of the tokens present at its last walk, kept for
// the next walk of the same process. A token is known again by its module,
// slot, label, maker, model and serial number; one that left its slot is
// forgotten. Which objects a token shows, and whether its keys hide until
// login, are asked anew on every walk.
class listingMemory {
 private:
  friend std::vector<tokenIdentity> identities(const pkcs11::Library& lib, listingMemory& memory);
  static std::string keyOf(const pkcs11::Token& token);

  std::mutex mu_;  // one walk at a time
  std::map<std::string, tokenMemo> tokens_;
};

// Every certificate on the tokens present now that List would offer, in
// module, slot and object order, the same certificate once per token.
std::vector<tokenIdentity> identities(const pkcs11::Library& lib, listingMemory& memory);

// Which of several copies of one certificate the listing offers: for each
// ID, the copy on the token that says most surely that it holds the key,
// the first of equals; its place is the first copy's.
std::vector<std::size_t> offeredCopies(const std::vector<const tokenIdentity*>& ids);

// The tokens that hold the certificate, the one that says most surely that
// it holds its key first; among equals, a token `preferred` names (the one
// the request is logged in to already), then the listing's order.
std::vector<tokenIdentity> candidates(const pkcs11::Library& lib, listingMemory& memory, std::string_view certID,
                                      const std::function<bool(const pkcs11::Token&)>& preferred);

}  // namespace corvelle::signer
