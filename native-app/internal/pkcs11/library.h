// The PKCS#11 modules whose tokens the user's browsers see on Linux: those
// registered with p11-kit, NSS's software token over the user's NSS
// database and the databases of the Firefox profiles in use, and the
// modules added to those databases.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/error.h"
#include "firefox/profiles.h"
#include "pkcs11/guard.h"
#include "pkcs11/pkcs11.h"

namespace corvelle::pkcs11 {

// One database of NSS's software token, and the slot that shows it.
struct Database {
  CK_SLOT_ID slot = 0;
  std::string dir;
  // The Firefox profile whose database it is; empty for ~/.pki/nssdb.
  std::string firefoxProfile;
  // A profile of the Snap's or the Flatpak's Firefox: the sandbox may write
  // its folder.
  bool sandboxed = false;
};

// How a module came to be loaded.
enum class Origin {
  kSoftwareToken,  // NSS's own, for the user's and Firefox's databases
  kP11Kit,         // registered with p11-kit
  kModuleList,     // listed in a database's pkcs11.txt
  kKnownPath,      // found only at the path its maker installs it to
};

struct Module {
  std::string name;  // as registered; for messages and for modules without a file
  std::string path;  // the library's real path; empty for a module without a file
  CK_FUNCTION_LIST* functions = nullptr;
  // NSS's software token: its keys are files in the user's profile, not a
  // token's hardware.
  bool softwareStore = false;
  // The software token's databases, one a slot.
  std::vector<Database> databases{};
  // The pkcs11.txt that lists the module; empty for the others.
  std::string listedIn{};
  Origin origin = Origin::kP11Kit;
  // Every call into functions goes through it; a Library gives each module
  // that comes without one its own.
  std::shared_ptr<const Calls> calls = nullptr;
};

// Where Load looks for modules.
struct Places {
  std::string home;
  // The folder the makers' module paths are taken under, and the owner
  // their files and folders must have: what a user cannot write to. Only
  // tests change them.
  std::string systemRoot = "/";
  uid_t systemOwner = 0;
};

// Loaded and initialised modules, in the order their tokens are searched.
class Library {
 public:
  Library() = default;
  // Modules that someone else loaded and keeps initialised, as tests build.
  Library(std::vector<Module> modules, std::vector<Error> errors);
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) = delete;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  // Finalises the modules it initialised, but for those given up.
  ~Library();

  // Loads, in this order: the modules registered with p11-kit (leaving out
  // trust-policy modules and p11-kit's proxy); NSS's software token over
  // `home`/.pki/nssdb when that holds a cert9.db and over the database of
  // every Firefox profile in use that holds one (firefox::FindProfiles, in
  // the folders of firefox::ProfileFolders for `home` and this process's
  // XDG_CONFIG_HOME); the modules listed in those databases' pkcs11.txt;
  // and the token makers' modules found at the paths they install them to.
  // A module file is loaded once, whatever lists it and by whatever path.
  //
  // NSS's software token runs in this process. Every other module runs in
  // a process of its own, through p11-kit's remoting, so that whatever its
  // code does (blocks in its library constructor, crashes, writes to
  // standard output) costs that module alone; they start side by side. A
  // module that fails or does not initialise within kCallDeadline is
  // skipped, its error kept in Errors().
  //
  // The pkcs11.txt of a sandboxed Firefox (the Snap's, the Flatpak's) is
  // the sandbox's to write: only its modules whose files and folders are
  // root's and writable by no one else are loaded.
  static Library Load(const Places& places);
  static Library Load(const std::string& home) { return Load(Places{.home = home}); }

  const std::vector<Module>& Modules() const { return modules_; }
  // One per module that failed to load or initialise.
  const std::vector<Error>& Errors() const { return errors_; }
  // The Firefox profiles found, whether their databases loaded or not.
  const firefox::Profiles& FirefoxProfiles() const { return firefox_; }

 private:
  friend class loader;

  std::vector<Module> modules_;
  std::vector<Error> errors_;
  firefox::Profiles firefox_;
  std::vector<std::function<void()>> unload_;  // run last to first
};

// The modules of the user who runs this process, loaded on the first call
// and kept for the life of the process: loading OpenSC or a token maker's
// module costs more than a whole request.
const Library& SystemLibrary();

// Whether this process must end with _exit, running no destructor of static
// objects: a call into some module was given up while it ran (CallStuck),
// or p11-kit's client is loaded, whose unloading at exit waits some 100 ms
// for each module's process to end, one after the other.
bool EndWithExit();

}  // namespace corvelle::pkcs11
