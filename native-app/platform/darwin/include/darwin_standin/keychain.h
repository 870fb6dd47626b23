// Control of the in-process keychain that stands in for the Security
// framework where it does not exist: what identities it holds, which calls
// fail and how, what was called, and the ledger of every CoreFoundation
// object handed out with its retains and releases.
//
// The stand-in is process-wide and single-threaded, like the signer that
// calls it. Everything here is for tests and for filling the keychain at
// start-up; the signer itself sees only the C interface.
#pragma once

#include <Security/Security.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <openssl/evp.h>

namespace corvelle::darwin_standin {

using Bytes = std::vector<std::uint8_t>;

// The signing algorithms the stand-in implements.
enum class Algorithm { kECDSADigestX962, kRSADigestPKCS1v15Raw, kRSADigestPKCS1v15SHA256 };

// The kSecAttrTokenID attribute as a CFString, a CFNumber or a CFData.
using AttributeValue = std::variant<std::string, long long, Bytes>;

// How SecKeyCreateSignature fails for one algorithm of one key.
struct SignatureFailure {
  bool withError = true;  // false: no signature and no CFError either
  std::string domain{};
  CFIndex code = 0;
  std::string description{};  // empty: a text naming the domain and the code
};

struct Identity {
  Bytes certificateDER{};  // returned as it is; never parsed here
  std::shared_ptr<EVP_PKEY> privateKey{};
  std::optional<AttributeValue> tokenID{};  // makes the key a token key
  OSStatus copyCertificateStatus = errSecSuccess;
  OSStatus copyPrivateKeyStatus = errSecSuccess;
  bool withoutAttributes = false;  // SecKeyCopyAttributes answers NULL
  // Algorithms the key refuses although its type would allow them.
  std::vector<Algorithm> unsupported{};
  std::map<Algorithm, SignatureFailure> failures{};
};

// Replaces the keychain's identities; queries answer them in this order.
void SetIdentities(std::vector<Identity> identities);
void AddIdentity(Identity identity);

// Makes SecItemCopyMatching answer this status without a result;
// errSecSuccess restores the normal answer.
void ForceQueryStatus(OSStatus status);

// One call of a Security function, in the order made. `algorithm` and
// `input` are filled for the two signing calls.
struct Call {
  std::string function;
  std::optional<Algorithm> algorithm{};
  Bytes input{};
};
std::vector<Call> Calls();

// What the ledger knows of one object.
struct ObjectRecord {
  std::string type;    // "CFString", "SecIdentity", ...
  std::string label;   // its content in short, for messages
  std::string origin;  // the function that made it
  int retains = 0;     // CFRetain calls on it
  int releases = 0;    // CFRelease calls on it
  bool alive = false;
};

// Every object made since the last Reset, oldest first; constants excluded.
std::vector<ObjectRecord> Objects();

// Every misuse seen since the last Reset (a release with no reference left, a
// call on a released, unknown or wrongly typed object, NULL where an object
// is required, a query other than the identity query), followed by one line
// for each object that is still alive now. Empty when all is well.
std::vector<std::string> LedgerProblems();

// Empties the keychain, the forced statuses, the call log and the ledger.
void Reset();

// Fills the keychain from a folder of identities: each `NAME.pem` holds one
// certificate and its private key; `NAME.token` beside it, when present,
// holds the token identifier text. Files load in name order. A file that is
// open to group or others, unreadable or malformed is skipped; the returned
// lines say which and why.
std::vector<std::string> LoadIdentityFolder(const std::string& dir);

std::string AlgorithmName(Algorithm algorithm);

}  // namespace corvelle::darwin_standin
