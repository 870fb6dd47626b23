// The user's NSS database, where Chrome and Chromium on Linux keep the
// identities imported from .p12 files, and the modules the user added to it
// for the browser.
#include <filesystem>
#include <fstream>

#include <dlfcn.h>
#include <fmt/format.h>
#include <link.h>

#include "pkcs11/internal.h"

namespace corvelle::pkcs11 {
namespace {

constexpr const char* softTokenLibrary = "libsoftokn3.so";
constexpr const char* softTokenName = "NSS software token";

// One module entry of pkcs11.txt, as modutil writes them.
struct listedModule {
  std::string name;
  std::string library;
  std::string parameters;
};

// A module file opened with the system's loader.
struct openedFile {
  void* handle = nullptr;
  std::string path;  // real path of the file the loader found
};

Result<openedFile> openFile(const std::string& file) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail(NewError(dlerror()));
  link_map* map = nullptr;
  std::string path = file;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
    path = map->l_name;
  }
  return openedFile{.handle = handle, .path = realPath(path)};
}

// Initialises an opened module; it stays loaded for the life of the process.
Result<CK_FUNCTION_LIST*> initialize(loader& l, const openedFile& file, const char* reserved) {
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(file.handle, "C_GetFunctionList"));
  if (getFunctionList == nullptr) return Fail(NewError(dlerror()));
  CK_FUNCTION_LIST* functions = nullptr;
  if (CK_RV rv = getFunctionList(&functions); rv != CKR_OK || functions == nullptr) {
    return Fail(CallError("C_GetFunctionList", rv));
  }
  CK_C_INITIALIZE_ARGS args = initializeArgs(reserved);
  CK_RV rv = functions->C_Initialize(&args);
  if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) return functions;  // someone else's to finalise
  if (rv != CKR_OK) return Fail(CallError("C_Initialize", rv));
  l.onUnload([functions] { functions->C_Finalize(nullptr); });
  return functions;
}

// A value for NSS's parameter string: in single quotes, with a backslash
// before each quote and backslash inside, which NSS's parser takes away again.
// Without it a folder with a quote in its name (a HOME of /home/o'brien) ends
// the value early, and the rest reads as parameters of its own.
std::string quoteParameter(std::string_view value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

void loadSoftToken(loader& l, const std::string& dir) {
  // Without these parameters the software token refuses to initialise.
  const std::string params =
      fmt::format("configdir={} certPrefix='' keyPrefix='' secmod='secmod.db' flags=readOnly",
                  quoteParameter("sql:" + dir));
  auto file = openFile(softTokenLibrary);
  if (!file) {
    l.fail(Errorf(file.error(), "pkcs11: module {}: {}", softTokenName, file.error().text()));
    return;
  }
  auto functions = initialize(l, *file, params.c_str());
  if (!functions) {
    l.fail(Errorf(functions.error(), "pkcs11: module {} ({}): {}", softTokenName, file->path,
                  functions.error().text()));
    return;
  }
  l.add(Module{.name = softTokenName, .path = file->path, .functions = *functions, .softwareStore = true});
}

std::vector<listedModule> readModuleList(const std::string& path) {
  std::vector<listedModule> modules;
  std::ifstream in(path);
  listedModule entry;
  auto flush = [&] {
    if (!entry.library.empty()) modules.push_back(entry);
    entry = {};
  };
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "library") entry.library = std::move(value);
    if (key == "name") entry.name = std::move(value);
    if (key == "parameters") entry.parameters = std::move(value);
  }
  flush();
  return modules;
}

void loadListedModule(loader& l, const listedModule& listed) {
  if (isP11KitProxy(listed.library)) return;
  auto file = openFile(listed.library);
  if (!file) {
    l.fail(
        Errorf(file.error(), "pkcs11: module {} ({}): {}", listed.name, listed.library, file.error().text()));
    return;
  }
  if (isP11KitProxy(file->path) || l.loaded(file->path, listed.name)) {
    dlclose(file->handle);
    return;
  }
  // NSS hands a listed module its parameters as the reserved argument.
  auto functions = initialize(l, *file, listed.parameters.empty() ? nullptr : listed.parameters.c_str());
  if (!functions) {
    l.fail(Errorf(functions.error(), "pkcs11: module {} ({}): {}", listed.name, file->path,
                  functions.error().text()));
    return;
  }
  l.add(Module{.name = listed.name, .path = file->path, .functions = *functions, .softwareStore = false});
}

}  // namespace

void loadNSSDatabase(loader& l, const std::string& dir) {
  if (!std::filesystem::exists(dir + "/cert9.db")) return;
  loadSoftToken(l, dir);
  for (const listedModule& listed : readModuleList(dir + "/pkcs11.txt")) loadListedModule(l, listed);
}

}  // namespace corvelle::pkcs11
