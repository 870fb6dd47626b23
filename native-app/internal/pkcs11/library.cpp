#include "pkcs11/library.h"

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <set>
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
  lib_.modules_.push_back(std::move(module));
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
  // A module given up fails its C_Finalize at once; the others share no
  // code with it here but p11-kit's client, which locks each module apart.
  for (auto it = unload_.rbegin(); it != unload_.rend(); ++it) (*it)();
}

Library Library::Load(const Places& places) {
  Library lib;
  loader l(lib);
  std::vector<foreignModule> foreign = registeredModules(l, places.home);
  const std::size_t registered = foreign.size();
  lib.firefox_ = firefox::FindProfiles(firefox::ProfileFolders(places.home, std::getenv("XDG_CONFIG_HOME")));
  // The software token is added as it loads, after p11-kit's modules: they
  // come first in what is searched.
  std::vector<foreignModule> listed = loadNSSDatabases(l, places, lib.firefox_);
  std::vector<Module> softToken(std::make_move_iterator(lib.modules_.begin()),
                                std::make_move_iterator(lib.modules_.end()));
  lib.modules_.clear();
  std::vector<foreignModule> known = knownModules(l, places);
  foreign.insert(foreign.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  foreign.insert(foreign.end(), std::make_move_iterator(known.begin()), std::make_move_iterator(known.end()));

  // Each file once, whatever lists it and by whatever path: a second
  // C_Initialize could meet the first one still running.
  std::set<std::string> taken;
  for (const Module& m : softToken) taken.insert(m.path);
  std::vector<foreignModule> unique;
  std::vector<std::size_t> order;  // where each of unique came in foreign
  for (std::size_t i = 0; i < foreign.size(); ++i) {
    const std::string key = foreign[i].path.empty() ? "remote:" + foreign[i].name : foreign[i].path;
    if (!taken.insert(key).second) continue;
    unique.push_back(std::move(foreign[i]));
    order.push_back(i);
  }
  std::vector<Result<Module>> started = startForeign(unique);

  auto add = [&](Result<Module>& m) {
    if (!m) {
      l.fail(m.error());
      return;
    }
    l.onUnload([functions = m->functions, calls = m->calls] {
      (void)calls->Run<CK_RV>("C_Finalize", [functions] { return functions->C_Finalize(nullptr); });
    });
    l.add(std::move(*m));
  };
  std::size_t next = 0;
  for (; next < started.size() && order[next] < registered; ++next) add(started[next]);
  for (Module& m : softToken) l.add(std::move(m));
  for (; next < started.size(); ++next) add(started[next]);
  return lib;
}

const Library& SystemLibrary() {
  // Never destroyed: modules stay loaded until the process ends.
  static const Library* const library = new Library(Library::Load(homeDir()));
  return *library;
}

}  // namespace corvelle::pkcs11
