// Shared by the loading units of this package; nothing outside it uses these.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "pkcs11/library.h"

namespace corvelle::pkcs11 {

// Fills a Library module by module, remembering what is loaded so that a
// module registered twice is loaded once.
class loader {
 public:
  explicit loader(Library& lib) : lib_(lib) {}

  void add(Module module);
  // Runs when the Library goes, after the unload steps added later.
  void onUnload(std::function<void()> step) { lib_.unload_.push_back(std::move(step)); }
  void fail(Error err) { lib_.errors_.push_back(std::move(err)); }
  // Whether a module with this real path, or for a module without a file
  // this name, is loaded already.
  bool loaded(const std::string& path, const std::string& name) const;

 private:
  Library& lib_;
  std::set<std::string> paths_;
  std::set<std::string> names_;
};

// The modules registered with p11-kit, through libp11-kit loaded at run time.
void loadP11KitModules(loader& l);
// NSS's software token over the user's database in dir and the databases
// of the Firefox profiles, those of them that exist, then the modules
// listed in their pkcs11.txt.
void loadNSSDatabases(loader& l, const std::string& dir, const firefox::Profiles& firefox);

// The file's real path, or the path itself when it cannot be resolved.
std::string realPath(const std::string& path);
// p11-kit's proxy module re-exports every p11-kit token under other slot
// IDs, so it is never loaded beside them.
bool isP11KitProxy(const std::string& path);

// The arguments every module is initialised with: the module may use the
// system's locks, and reserved is for NSS's software token.
CK_C_INITIALIZE_ARGS initializeArgs(const char* reserved);

}  // namespace corvelle::pkcs11
