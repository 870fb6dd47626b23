#include "pkcs11/library.h"

#include <cstdlib>
#include <filesystem>
#include <utility>

#include <pwd.h>
#include <unistd.h>

#include "pkcs11/internal.h"

namespace corvelle::pkcs11 {
namespace {

std::string homeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  const passwd* pw = getpwuid(getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

}  // namespace

void loader::add(Module module) {
  if (!module.calls) module.calls = std::make_shared<const Calls>();
  if (module.path.empty()) {
    names_.insert(module.name);
  } else {
    paths_.insert(module.path);
  }
  lib_.modules_.push_back(std::move(module));
}

bool loader::loaded(const std::string& path, const std::string& name) const {
  return paths_.contains(path) || names_.contains(name);
}

std::string realPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  return ec ? path : real.string();
}

bool isP11KitProxy(const std::string& path) {
  const std::string file = std::filesystem::path(path).filename().string();
  const std::string real = std::filesystem::path(realPath(path)).filename().string();
  return file == "p11-kit-proxy.so" || real.starts_with("libp11-kit.so");
}

CK_C_INITIALIZE_ARGS initializeArgs(const char* reserved) {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  args.pReserved = const_cast<char*>(reserved);
  return args;
}

Library::Library(std::vector<Module> modules, std::vector<Error> errors)
    : modules_(std::move(modules)), errors_(std::move(errors)) {
  for (Module& m : modules_) {
    if (!m.calls) m.calls = std::make_shared<const Calls>();
  }
}

Library::Library(Library&& other) noexcept
    : modules_(std::move(other.modules_)),
      errors_(std::move(other.errors_)),
      firefox_(std::move(other.firefox_)),
      unload_(std::exchange(other.unload_, {})) {}

Library::~Library() {
  // A thread may still be inside a module, and finalising any module
  // (p11-kit shares its lock among them) could meet it there.
  if (CallStuck()) return;
  for (auto it = unload_.rbegin(); it != unload_.rend(); ++it) (*it)();
}

Library Library::Load(const std::string& home) {
  Library lib;
  loader l(lib);
  loadP11KitModules(l);
  lib.firefox_ = firefox::FindProfiles(firefox::ProfileFolders(home, std::getenv("XDG_CONFIG_HOME")));
  loadNSSDatabases(l, home + "/.pki/nssdb", lib.firefox_);
  return lib;
}

const Library& SystemLibrary() {
  // Never destroyed: modules stay loaded until the process ends.
  static const Library* const library = new Library(Library::Load(homeDir()));
  return *library;
}

}  // namespace corvelle::pkcs11
