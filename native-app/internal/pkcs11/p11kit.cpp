// The modules registered with p11-kit. libp11-kit is opened at run time,
// on the first certificate or signing request, so that starting the host
// for a VERSION request costs what it did before tokens existed.
#include <cstdlib>
#include <memory>
#include <optional>

#include <dlfcn.h>
#include <fmt/format.h>
#include <p11-kit/p11-kit.h>

#include "pkcs11/internal.h"

namespace corvelle::pkcs11 {
namespace {

constexpr const char* p11KitLibrary = "libp11-kit.so.0";

// The part of libp11-kit that loading calls.
struct p11Kit {
  decltype(&p11_kit_modules_load) modulesLoad = nullptr;
  decltype(&p11_kit_modules_release) modulesRelease = nullptr;
  decltype(&p11_kit_module_initialize) moduleInitialize = nullptr;
  decltype(&p11_kit_module_finalize) moduleFinalize = nullptr;
  decltype(&p11_kit_module_get_name) moduleGetName = nullptr;
  decltype(&p11_kit_module_get_filename) moduleGetFilename = nullptr;
  decltype(&p11_kit_config_option) configOption = nullptr;
};

template <class F>
bool resolve(void* handle, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
  return fn != nullptr;
}

// Opened once and never closed: the modules it loads live in it.
Result<p11Kit> openP11Kit() {
  void* handle = dlopen(p11KitLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail(NewError(fmt::format("pkcs11: p11-kit: {}", dlerror())));
  p11Kit kit;
  if (!resolve(handle, "p11_kit_modules_load", kit.modulesLoad) ||
      !resolve(handle, "p11_kit_modules_release", kit.modulesRelease) ||
      !resolve(handle, "p11_kit_module_initialize", kit.moduleInitialize) ||
      !resolve(handle, "p11_kit_module_finalize", kit.moduleFinalize) ||
      !resolve(handle, "p11_kit_module_get_name", kit.moduleGetName) ||
      !resolve(handle, "p11_kit_module_get_filename", kit.moduleGetFilename) ||
      !resolve(handle, "p11_kit_config_option", kit.configOption)) {
    return Fail(NewError(fmt::format("pkcs11: p11-kit: {}", dlerror())));
  }
  return kit;
}

// Takes over a string that p11-kit allocated.
std::optional<std::string> owned(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  std::free(text);
  return copy;
}

// p11-kit resolves a module file named without a folder in its own module
// folder.
std::string modulePath(const std::string& file) {
  if (file.starts_with('/')) return realPath(file);
  return realPath(std::string(CORVELLE_P11_MODULE_PATH) + "/" + file);
}

// The trust module offers CA certificates and no keys, and its first search
// alone costs tens of milliseconds.
bool isTrustPolicy(const p11Kit& kit, CK_FUNCTION_LIST* module) {
  return owned(kit.configOption(module, "trust-policy")) == "yes";
}

void initializeModule(loader& l, const p11Kit& kit, CK_FUNCTION_LIST* module) {
  if (isTrustPolicy(kit, module)) return;
  const std::string name = owned(kit.moduleGetName(module)).value_or("");
  const std::optional<std::string> file = owned(kit.moduleGetFilename(module));
  if (file && isP11KitProxy(modulePath(*file))) return;
  const std::string path = file ? modulePath(*file) : "";
  if (l.loaded(path, name)) return;
  auto calls = std::make_shared<const Calls>();
  Result<CK_RV> rv =
      calls->Run<CK_RV>("C_Initialize", [init = kit.moduleInitialize, module] { return init(module); });
  if (!rv || *rv != CKR_OK) {
    Error err = rv ? CallError("C_Initialize", *rv) : rv.error();
    l.fail(Errorf(err, "pkcs11: module {} ({}): {}", name, path, err.text()));
    return;
  }
  l.add(Module{.name = name,
               .path = path,
               .functions = module,
               .softwareStore = false,
               .databases = {},
               .listedIn = "",
               .calls = calls});
  // Through p11-kit, which finalises the module only when no other user in
  // the process still has it.
  l.onUnload([finalize = kit.moduleFinalize, module, calls] {
    (void)calls->Run<CK_RV>("C_Finalize", [finalize, module] { return finalize(module); });
  });
}

}  // namespace

void loadP11KitModules(loader& l) {
  static const Result<p11Kit> kit = openP11Kit();
  if (!kit) {
    l.fail(kit.error());
    return;
  }
  // Loading runs each module's library constructors and C_GetFunctionList.
  static const Calls* const loading = new Calls;  // never joined: it may be stuck
  Result<CK_FUNCTION_LIST**> loaded =
      loading->Run<CK_FUNCTION_LIST**>("p11_kit_modules_load", [load = kit->modulesLoad] { return load(nullptr, 0); });
  if (!loaded) {
    l.fail(loaded.error());
    return;
  }
  CK_FUNCTION_LIST** modules = *loaded;
  if (modules == nullptr) {
    l.fail(NewError("pkcs11: p11-kit: the registered modules could not be loaded"));
    return;
  }
  // Released after every module initialised below is finalised.
  l.onUnload([release = kit->modulesRelease, modules] { release(modules); });
  for (CK_FUNCTION_LIST** m = modules; *m != nullptr; ++m) initializeModule(l, *kit, *m);
}

}  // namespace corvelle::pkcs11
