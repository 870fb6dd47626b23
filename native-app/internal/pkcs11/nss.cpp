// The user's NSS database, where Chrome and Chromium on Linux keep the
// identities imported from .p12 files, the databases of the Firefox profiles
// in use, where Firefox keeps its own, and the modules the user added to
// them for the browser.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

#include <dlfcn.h>
#include <fmt/format.h>
#include <link.h>

#include "base/utf8.h"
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

// A list nested in NSS's parameter string (`0x4=[...]`, `tokens=<...>`):
// NSS takes it up to the first closing character without a backslash before
// it, then takes one backslash away from each pair, so each backslash and
// each closing character gets one more.
std::string escapeNested(std::string_view text, char close) {
  std::string escaped;
  for (char c : text) {
    if (c == close || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// NSS numbers its default database's slot 2, and takes slots 4 to 100 for
// databases of its users' own.
constexpr CK_SLOT_ID userDatabaseSlot = 2;
constexpr CK_SLOT_ID firstExtraSlot = 4;
constexpr CK_SLOT_ID lastExtraSlot = 100;

// "Firefox NAME", cut on a character boundary to the 32 bytes of a token's
// label: it names the database in the PIN prompt and the diagnosis.
std::string firefoxLabel(std::string_view profile) {
  constexpr std::size_t labelSize = sizeof(CK_TOKEN_INFO{}.label);
  const std::string label = fmt::format("Firefox {}", profile);
  std::size_t end = 0;
  while (end < label.size()) {
    const std::size_t next = end + utf8::DecodeRune(std::string_view(label).substr(end)).width;
    if (next > labelSize) break;
    end = next;
  }
  return label.substr(0, end);
}

// The software token's parameters. The user's database alone is opened as
// it always was. Beside Firefox's databases, every database is a slot of
// its own in the one C_Initialize the library allows a process: NSS's
// `tokens=` list, each slot with its folder and label. (A separate copy of
// the library for each database, through dlmopen, works too, but each copy
// brings its own C library, NSPR and SQLite: measured, 4.7 MiB of memory
// and some 5 ms more for each database, against 0.3 MiB and 1-2 ms here;
// and glibc has room for 16 copies at most.) A database that cannot be
// opened (forceOpen) leaves its slot empty instead of failing the others.
std::string softTokenParameters(const std::vector<Database>& dbs) {
  if (dbs.size() == 1 && dbs[0].firefoxProfile.empty()) {
    // Without these parameters the software token refuses to initialise.
    return fmt::format("configdir={} certPrefix='' keyPrefix='' secmod='secmod.db' flags=readOnly,forceOpen",
                       quoteParameter("sql:" + dbs[0].dir));
  }
  std::string slots = "0x1=[flags=noCertDB,noKeyDB]";  // the crypto slot, as NSS always has it
  for (const Database& db : dbs) {
    std::string spec = "configdir=" + quoteParameter("sql:" + db.dir);
    if (!db.firefoxProfile.empty()) spec += " tokenDescription=" + quoteParameter(firefoxLabel(db.firefoxProfile));
    spec += " flags=readOnly,forceOpen";
    slots += fmt::format(" 0x{:x}=[{}]", db.slot, escapeNested(spec, ']'));
  }
  return "tokens=<" + escapeNested(slots, '>') + ">";
}

// The databases to open: the user's, then each Firefox profile's, each
// folder once.
std::vector<Database> databases(loader& l, const std::string& dir, const firefox::Profiles& firefox) {
  std::vector<Database> dbs;
  std::set<std::string> seen;
  if (std::filesystem::exists(dir + "/cert9.db")) {
    dbs.push_back(Database{.slot = userDatabaseSlot, .dir = dir, .firefoxProfile = ""});
    seen.insert(realPath(dir));
  }
  CK_SLOT_ID slot = firstExtraSlot;
  for (const firefox::ProfileList& list : firefox.Lists) {
    for (const firefox::Profile& profile : list.InUse) {
      if (!profile.Database || !seen.insert(realPath(profile.Dir)).second) continue;
      if (slot > lastExtraSlot) {
        l.fail(NewError(fmt::format("pkcs11: Firefox: more than {} profiles in use; profile {} left out",
                                    lastExtraSlot - firstExtraSlot + 1, profile.Dir)));
        continue;
      }
      // A profile is never nameless in what Firefox writes; its folder names it else.
      const std::string name =
          profile.Name.empty() ? std::filesystem::path(profile.Dir).filename().string() : profile.Name;
      dbs.push_back(Database{.slot = slot++, .dir = profile.Dir, .firefoxProfile = name});
    }
  }
  return dbs;
}

void loadSoftToken(loader& l, std::vector<Database> dbs) {
  auto file = openFile(softTokenLibrary);
  if (!file) {
    l.fail(Errorf(file.error(), "pkcs11: module {}: {}", softTokenName, file.error().text()));
    return;
  }
  auto done = initialize(l, *file, softTokenParameters(dbs));
  if (!done) {
    l.fail(Errorf(done.error(), "pkcs11: module {} ({}): {}", softTokenName, file->path, done.error().text()));
    return;
  }
  l.add(Module{.name = softTokenName,
               .path = file->path,
               .functions = done->functions,
               .softwareStore = true,
               .databases = std::move(dbs),
               .listedIn = "",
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

void loadListedModule(loader& l, const listedModule& listed, const std::string& listedIn) {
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
               .databases = {},
               .listedIn = listedIn,
               .calls = done->calls});
}

}  // namespace

void loadNSSDatabases(loader& l, const std::string& dir, const firefox::Profiles& firefox) {
  std::vector<Database> dbs = databases(l, dir, firefox);
  if (dbs.empty()) return;
  std::vector<std::string> lists;
  for (const Database& db : dbs) lists.push_back(db.dir + "/pkcs11.txt");
  loadSoftToken(l, std::move(dbs));
  for (const std::string& list : lists) {
    for (const listedModule& listed : readModuleList(list)) loadListedModule(l, listed, list);
  }
}

}  // namespace corvelle::pkcs11
