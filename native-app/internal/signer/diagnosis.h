// What a key store shows this user now, for the host's diagnostic mode:
// where keys come from, the tokens present, and every certificate found,
// with whether List offers it and, when not, why.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "signer/signer.h"

namespace corvelle::signer {

// How a module was found.
enum class Found {
  kOther,       // a keychain, NSS's own software token, a test's
  kRegistered,  // registered with the system (p11-kit)
  kModuleList,  // listed in a browser's module list: ListedIn
  kKnownPath,   // only at the path its maker installs it to
};

// A module, a keychain or another origin of keys; Err says why it gave none.
struct KeySource {
  std::string Name;
  std::string Path;  // its library, when it has one
  Error Err;
  std::string ListedIn{};  // the browser's module list that named it (a pkcs11.txt), if one did
  Found FoundBy = Found::kOther;
};

// A Firefox profile in use, and what became of its certificate database.
struct FirefoxProfile {
  std::string Name;
  std::string Dir;
  bool Database = false;  // the folder holds one (cert9.db)
  std::string Token;      // the token that shows it; empty when it did not load
  bool Opened = false;    // the token could open the database
};

// One profiles.ini and the profiles in use it names.
struct FirefoxProfiles {
  std::string Config;
  std::vector<FirefoxProfile> InUse;
  std::vector<std::string> Cut{};  // its files too large to be read whole
};

struct TokenPresent {
  std::string Label;
  std::string Source;  // the KeySource that shows it
  // A blank token, as a new card or SoftHSM's spare slot: nothing to search.
  bool Initialized = true;
  Error Err;  // why its certificates could not be searched
};

// Why List leaves a certificate out. Dates are no reason: an expired
// certificate is listed, and the page decides.
enum class Omission {
  kNone,           // listed
  kNoPrivateKey,   // no private key is its key, nor may be once the token is logged in to
  kAmbiguousKey,   // two private keys could be its key and nothing tells which
  kNotForSigning,  // SigningUnfitness says why
  kUnreadable,     // its bytes could not be read or parsed; Err says why
  kDuplicate,      // listed already from another token
};

struct FoundCertificate {
  Certificate Cert;   // as List would offer it; Leaf is null when unreadable
  std::string Token;  // the label of the token it is on; empty for a keychain
  Omission Omitted = Omission::kNone;
  Error Err;
};

struct KeyStoreReport {
  std::vector<KeySource> Sources;
  std::vector<TokenPresent> Tokens;
  std::vector<FoundCertificate> Certificates;
  // The folders searched for Firefox's profiles.ini, and what was found;
  // none searched where the key store does not read Firefox's databases.
  std::vector<std::string> FirefoxSearched{};
  std::vector<FirefoxProfiles> Firefox{};
};

// The report of a key store that names no reasons: one source, and the
// certificates signer lists, all of them listed.
KeyStoreReport ReportListed(const Signer& signer, std::string source);

}  // namespace corvelle::signer
