#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "signer/darwin_keychain.h"
#include "signer/factory.h"

#ifndef __APPLE__
#include "darwin_standin/keychain.h"
#endif

namespace corvelle::signer {
namespace {

#ifndef __APPLE__
// Without the Security framework the keychain is our stand-in, empty unless
// CORVELLE_KEYCHAIN_DIR names a folder of identities to fill it with.
void fillStandinKeychain() {
  const char* dir = std::getenv("CORVELLE_KEYCHAIN_DIR");
  if (dir == nullptr) return;
  for (const std::string& note : darwin_standin::LoadIdentityFolder(dir)) {
    fmt::print(stderr, "signer: keychain folder: {}\n", note);
  }
}
#endif

}  // namespace

std::shared_ptr<Signer> NewPlatformSigner() {
#ifndef __APPLE__
  fillStandinKeychain();
#endif
  return std::make_shared<DarwinKeychainSigner>();
}

// The keychain names no reasons: what List leaves out is not seen here.
KeyStoreReport DiagnosePlatformSigner() { return ReportListed(*NewPlatformSigner(), "keychain"); }

// The Security framework's calls are the system's own and end with the
// process as usual.
void StopPlatformSigner() {}

bool PlatformSignerEndsWithExit() { return false; }

}  // namespace corvelle::signer
