// The user's NSS database, where Chrome and Chromium on Linux keep the
// identities imported from .p12 files, the databases of the Firefox profiles
// in use, where Firefox keeps its own, and the modules the user added to
// them for the browser.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include <dlfcn.h>
#include <fmt/format.h>
#include <link.h>
#include <sys/stat.h>

#include "base/utf8.h"
#include "io/io.h"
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

// The software token opened and initialised; it stays loaded for the life
// of the process. Opening runs in the call too: the loader's lock may be
// held by a thread given up inside some other library's constructor.
struct softToken {
  std::string path;  // real path of the file the loader found
  CK_FUNCTION_LIST* functions = nullptr;
  std::shared_ptr<const Calls> calls;
};

Result<softToken> openSoftToken(loader& l, std::string parameters) {
  struct outcome {
    std::string failure;  // the loader's
    CK_RV rv = CKR_OK;
    const char* function = "C_GetFunctionList";
    std::string path;
    CK_FUNCTION_LIST* functions = nullptr;
  };
  auto calls = std::make_shared<const Calls>();
  // parameters are moved in: the module may still read them after the deadline.
  auto done = calls->Run<outcome>("C_Initialize", [parameters = std::move(parameters)] {
    outcome o;
    void* handle = dlopen(softTokenLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      o.failure = dlerror();
      return o;
    }
    link_map* map = nullptr;
    o.path = dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr
                 ? realPath(map->l_name)
                 : softTokenLibrary;
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (getFunctionList == nullptr) {
      o.failure = dlerror();
      return o;
    }
    if (o.rv = getFunctionList(&o.functions); o.rv != CKR_OK || o.functions == nullptr) return o;
    o.function = "C_Initialize";
    CK_C_INITIALIZE_ARGS args = initializeArgs(parameters.c_str());
    o.rv = o.functions->C_Initialize(&args);
    return o;
  });
  if (!done) return Fail(done.error());
  if (!done->failure.empty()) return Fail(NewError(done->failure));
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
  return softToken{.path = done->path, .functions = functions, .calls = std::move(calls)};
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

// Whether path is inside the Snap's or the Flatpak's folders under home,
// which their confined programs may write.
bool inSandbox(const std::string& home, const std::string& path) {
  if (home.empty()) return false;
  const std::string real = realPath(path);
  for (const char* folder : {"/snap/", "/.var/app/"}) {
    if (real.starts_with(realPath(home + folder) + "/") || path.starts_with(home + folder)) return true;
  }
  return false;
}

// A database folder is opened by the software token in this process: its
// files must be files, or SQLite's open would wait on a FIFO for good.
Error unreadableDatabase(const std::string& dir) {
  for (const char* file : {"cert9.db", "key4.db"}) {
    struct stat st{};
    const std::string path = dir + "/" + file;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return NewError(fmt::format("pkcs11: NSS database {}: {} is not a regular file", dir, file));
    }
  }
  return {};
}

bool hasDatabase(const std::string& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir + "/cert9.db", ec);
}

// The databases to open: the user's, then each Firefox profile's, each
// folder once.
std::vector<Database> databases(loader& l, const Places& places, const firefox::Profiles& firefox) {
  std::vector<Database> dbs;
  std::set<std::string> seen;
  const std::string dir = places.home + "/.pki/nssdb";
  if (Error err = unreadableDatabase(dir)) {
    l.fail(err);
  } else if (hasDatabase(dir)) {
    dbs.push_back(Database{.slot = userDatabaseSlot, .dir = dir, .firefoxProfile = "", .sandboxed = false});
    seen.insert(realPath(dir));
  }
  CK_SLOT_ID slot = firstExtraSlot;
  for (const firefox::ProfileList& list : firefox.Lists) {
    for (const firefox::Profile& profile : list.InUse) {
      if (!profile.Database || !seen.insert(realPath(profile.Dir)).second) continue;
      if (Error err = unreadableDatabase(profile.Dir)) {
        l.fail(err);
        continue;
      }
      if (slot > lastExtraSlot) {
        l.fail(NewError(fmt::format("pkcs11: Firefox: more than {} profiles in use; profile {} left out",
                                    lastExtraSlot - firstExtraSlot + 1, profile.Dir)));
        continue;
      }
      // A profile is never nameless in what Firefox writes; its folder names it else.
      const std::string name =
          profile.Name.empty() ? std::filesystem::path(profile.Dir).filename().string() : profile.Name;
      dbs.push_back(Database{.slot = slot++,
                             .dir = profile.Dir,
                             .firefoxProfile = name,
                             .sandboxed = inSandbox(places.home, list.Path) || inSandbox(places.home, profile.Dir)});
    }
  }
  return dbs;
}

void loadSoftToken(loader& l, std::vector<Database> dbs) {
  auto done = openSoftToken(l, softTokenParameters(dbs));
  if (!done) {
    l.fail(Errorf(done.error(), "pkcs11: module {}: {}", softTokenName, done.error().text()));
    return;
  }
  l.add(Module{.name = softTokenName,
               .path = done->path,
               .functions = done->functions,
               .softwareStore = true,
               .databases = std::move(dbs),
               .listedIn = "",
               .origin = Origin::kSoftwareToken,
               .calls = done->calls});
}

// pkcs11.txt is a few entries; nothing is read without a bound.
constexpr std::size_t maxModuleListSize = 1024 * 1024;

std::vector<listedModule> readModuleList(loader& l, const std::string& path) {
  std::vector<listedModule> modules;
  auto text = io::ReadRegularFile(path, maxModuleListSize);
  if (!text) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      l.fail(Errorf(text.error(), "pkcs11: module list {}", text.error().text()));
    }
    return modules;
  }
  listedModule entry;
  auto flush = [&] {
    if (!entry.library.empty()) modules.push_back(entry);
    entry = {};
  };
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      flush();
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    std::string value(line.substr(eq + 1));
    if (key == "library") entry.library = std::move(value);
    if (key == "name") entry.name = std::move(value);
    if (key == "parameters") entry.parameters = std::move(value);
  }
  flush();
  return modules;
}

// NSS loads a library named without a folder through the system's search
// path; these are the folders it finds them in.
std::string libraryFile(const std::string& library) {
  if (library.find('/') != std::string::npos) return library;
  const std::string multiarch = std::filesystem::path(CORVELLE_P11_MODULE_PATH).parent_path().string();
  for (const std::string& dir : {multiarch, std::string(CORVELLE_P11_MODULE_PATH), std::string("/usr/lib"),
                                 std::string("/usr/local/lib")}) {
    std::error_code ec;
    if (std::filesystem::exists(dir + "/" + library, ec)) return dir + "/" + library;
  }
  return library;
}

}  // namespace

std::vector<foreignModule> loadNSSDatabases(loader& l, const Places& places, const firefox::Profiles& firefox) {
  std::vector<Database> dbs = databases(l, places, firefox);
  if (dbs.empty()) return {};
  std::vector<std::pair<std::string, bool>> lists;  // and whether a sandbox may write it
  for (const Database& db : dbs) lists.emplace_back(db.dir + "/pkcs11.txt", db.sandboxed);
  loadSoftToken(l, std::move(dbs));
  std::vector<foreignModule> listed;
  for (const auto& [list, sandboxed] : lists) {
    for (const listedModule& entry : readModuleList(l, list)) {
      if (isP11KitProxy(entry.library)) continue;
      const std::string file = libraryFile(entry.library);
      if (sandboxed) {
        if (Error err = untrustedFile(file, places)) {
          l.fail(Errorf(err, "pkcs11: module {} ({}) listed by a sandboxed Firefox in {} not loaded: {}",
                        entry.name, file, list, err.text()));
          continue;
        }
      }
      listed.push_back(foreignModule{
          .name = entry.name,
          .path = realPath(file),
          .remote = "",
          .origin = Origin::kModuleList,
          .listedIn = list,
          // NSS hands a listed module its parameters as the reserved argument.
          .parameters = entry.parameters.empty() ? std::nullopt : std::optional(entry.parameters)});
    }
  }
  return listed;
}

}  // namespace corvelle::pkcs11
