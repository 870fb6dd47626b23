// Shared by the loading units of this package; nothing outside it uses these.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkcs11/library.h"

namespace corvelle::pkcs11 {

// Fills a Library module by module.
class loader {
 public:
  explicit loader(Library& lib) : lib_(lib) {}

  void add(Module module);
  // Runs when the Library goes, after the unload steps added later.
  void onUnload(std::function<void()> step) { lib_.unload_.push_back(std::move(step)); }
  void fail(Error err) { lib_.errors_.push_back(std::move(err)); }

 private:
  Library& lib_;
};

// A module to run in a process of its own.
struct foreignModule {
  std::string name;
  std::string path;    // the library's real path; empty when remote says how to reach it
  std::string remote;  // p11-kit's remote command for a module registered so
  Origin origin = Origin::kP11Kit;
  std::string listedIn{};
  // What NSS would hand the module as C_Initialize's reserved argument.
  std::optional<std::string> parameters{};
};

// The modules registered with p11-kit, from its configuration files, in
// p11-kit's order; nothing is loaded.
std::vector<foreignModule> registeredModules(loader& l, const std::string& home);

// NSS's software token over the user's database and the databases of the
// Firefox profiles, those of them that exist; added to l when it loads.
// Returns the modules listed in the databases' pkcs11.txt.
std::vector<foreignModule> loadNSSDatabases(loader& l, const Places& places, const firefox::Profiles& firefox);

// The token makers' modules at the paths their installers put them, those
// that are there and may be trusted.
std::vector<foreignModule> knownModules(loader& l, const Places& places);

// Why the file at path may not be loaded into an unconfined process on the
// word of someone else: it, or a folder above it up to places.systemRoot,
// is not owned by places.systemOwner or may be written by others. Null when
// it may.
Error untrustedFile(const std::string& path, const Places& places);

// Starts every module in a process of its own, all at once, and initialises
// it; returns, one for one, each module or why it could not start.
std::vector<Result<Module>> startForeign(const std::vector<foreignModule>& modules);

// The file's real path, or the path itself when it cannot be resolved.
std::string realPath(const std::string& path);
// p11-kit's proxy module re-exports every p11-kit token under other slot
// IDs, so it is never loaded beside them.
bool isP11KitProxy(const std::string& path);

// The arguments every module is initialised with: the module may use the
// system's locks, and reserved is for NSS's software token.
CK_C_INITIALIZE_ARGS initializeArgs(const char* reserved);

}  // namespace corvelle::pkcs11
