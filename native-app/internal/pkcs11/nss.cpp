// The user's NSS database, where Chrome and Chromium on Linux keep the
// identities imported from .p12 files, and the modules the user added to it
// for the browser.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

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

// An opened module, initialised.
struct initialized {
  CK_FUNCTION_LIST* functions = nullptr;
  std::shared_ptr<const Calls> calls;
};

// Initialises an opened module; it stays loaded for the life of the process.
// reserved is copied: the module may still read it after the deadline.
Result<initialized> initialize(loader& l, const openedFile& file,
                               std::optional<std::string> reserved) {
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(file.handle, "C_GetFunctionList"));
  if (getFunctionList == nullptr) return Fail(NewError(dlerror()));
  struct outcome {
    CK_RV rv = CKR_OK;
    const char* function = "C_GetFunctionList";
    CK_FUNCTION_LIST* functions = nullptr;
  };
  auto calls = std::make_shared<const Calls>();
  auto done = calls->Run<outcome>("C_Initialize", [getFunctionList, reserved = std::move(reserved)] {
    outcome o;
    if (o.rv = getFunctionList(&o.functions); o.rv != CKR_OK || o.functions == nullptr) return o;
    o.function = "C_Initialize";
    CK_C_INITIALIZE_ARGS args = initializeArgs(reserved ? reserved->c_str() : nullptr);
    o.rv = o.functions->C_Initialize(&args);
    return o;
  });
  if (!done) return Fail(done.error());
  if (done->functions == nullptr || (done->rv != CKR_OK && done->rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)) {
    return Fail(CallError(done->function, done->rv));
  }
  CK_FUNCTION_LIST* functions = done->functions;
  // Already initialised: someone else's to finalise.
  if (done->rv == CKR_OK) {
    l.onUnload([functions, calls] {
      (void)calls->Run<CK_RV>("C_Finalize", [functions] { return functions->C_Finalize(nullptr); });
    });
  }
  return initialized{.functions = functions, .calls = std::move(calls)};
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
  auto done = initialize(l, *file, params);
  if (!done) {
    l.fail(Errorf(done.error(), "pkcs11: module {} ({}): {}", softTokenName, file->path, done.error().text()));
    return;
  }
  l.add(Module{.name = softTokenName,
               .path = file->path,
               .functions = done->functions,
               .softwareStore = true,
               .calls = done->calls});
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
  auto done = initialize(l, *file,
                         listed.parameters.empty() ? std::nullopt : std::optional(listed.parameters));
  if (!done) {
    l.fail(Errorf(done.error(), "pkcs11: module {} ({}): {}", listed.name, file->path, done.error().text()));
    return;
  }
  l.add(Module{.name = listed.name,
               .path = file->path,
               .functions = done->functions,
               .softwareStore = false,
               .calls = done->calls});
}

}  // namespace

void loadNSSDatabase(loader& l, const std::string& dir) {
  if (!std::filesystem::exists(dir + "/cert9.db")) return;
  loadSoftToken(l, dir);
  for (const listedModule& listed : readModuleList(dir + "/pkcs11.txt")) loadListedModule(l, listed);
}

}  // namespace corvelle::pkcs11
