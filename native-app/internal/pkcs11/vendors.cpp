// The modules token makers install without registering them anywhere a
// program looks: their instructions have the person add them to Firefox by
// hand, and when that step is missed no certificate shows. Found at the
// paths their installers write.
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <sys/stat.h>

#include "pkcs11/internal.h"

namespace corvelle::pkcs11 {
namespace {

namespace fs = std::filesystem;

struct vendorModule {
  const char* name;
  const char* path;
};

// Several names of one maker are links to one file, loaded once.
constexpr vendorModule vendorModules[] = {
    {"SafeNet eToken", "/usr/lib/libeToken.so"},
    {"SafeNet IDPrime", "/usr/lib/libIDPrimePKCS11.so"},
    {"SafeNet eToken", "/usr/lib/libeTPkcs11.so"},
    {"SafeNet eToken", "/usr/lib/pkcs11/libeToken.so"},
    {"SafeNet IDPrime", "/usr/lib/pkcs11/libIDPrimePKCS11.so"},
    {"SafeNet eToken", "/usr/lib/pkcs11/libeTPkcs11.so"},
    {"SafeSign", "/usr/lib/libaetpkss.so"},
    {"SafeSign", "/usr/lib/libaetpkss.so.3"},
    {"Watchdata ICP", "/usr/lib/watchdata/ICP/lib/libwdpkcs_icp.so"},
    {"Watchdata", "/usr/lib/watchdata/lib/libwdpkcs.so"},
    {"Watchdata", "/opt/watchdata/lib64/libwdpkcs.so"},
    {"Watchdata", "/usr/lib/libwdpkcs.so"},
    {"IDEMIA AWP", "/usr/local/AWP/lib/libOcsCryptoki.so"},
    {"Gemalto Classic Client", "/usr/lib/ClassicClient/libgclib.so"},
};

// Moves an absolute path below root: "/usr/lib/libeToken.so" under "/tmp/r" gives
// "/tmp/r/usr/lib/libeToken.so". The leading slash has to go first, because joining an absolute
// path with fs::path would discard the root.
std::string underRoot(const std::string& root, const char* path) {
  return root == "/" ? path : (fs::path(root) / fs::path(path).relative_path()).string();
}

}  // namespace

// An empty Error means the file passed; otherwise the text gives the first rule it broke. Links
// are resolved up front, so the rules apply to the file that the path finally leads to and to that
// file's folders.
Error untrustedFile(const std::string& path, const Places& places) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return NewError(ec.message());
  const fs::path root = fs::canonical(places.systemRoot, ec);
  if (ec) return NewError(fmt::format("{}: {}", places.systemRoot, ec.message()));
  // Compares whole path components, not text: with root "/srv/root", the file "/srv/rootx/a"
  // yields "../rootx/a" and is refused, though its text begins with the root's. Passing this test
  // also means the climb below will meet root.
  const fs::path below = real.lexically_relative(root);
  if (below.empty() || *below.begin() == "..") {
    return NewError(fmt::format("{} is outside {}", real.string(), root.string()));
  }
  // Climbs from the file up to and including root, since whoever can write to a folder on the way
  // can replace what lies in it.
  for (fs::path p = real;; p = p.parent_path()) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return NewError(fmt::format("{}: {}", p.string(), std::strerror(errno)));
    if (p == real && !S_ISREG(st.st_mode)) return NewError(fmt::format("{} is not a regular file", p.string()));
    if (st.st_uid != places.systemOwner) {
      return NewError(fmt::format("{} belongs to user {}, not to the system ({})", p.string(), st.st_uid,
                                  places.systemOwner));
    }
    // Either bit is enough: mode 0775 is refused, 0755 passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return NewError(fmt::format("{} may be written by others than its owner", p.string()));
    }
    if (p == root || p == p.parent_path()) return {};
  }
}

// Returns the modules in table order. One bad file does not stop the search: its reason goes to
// l.fail and the next entry is tried.
std::vector<foreignModule> knownModules(loader& l, const Places& places) {
  std::vector<foreignModule> found;
  for (const vendorModule& v : vendorModules) {
    const std::string path = underRoot(places.systemRoot, v.path);
    std::error_code ec;
    // A path that does not exist is the normal case and goes unreported, as does a link whose
    // target is gone.
    if (!fs::exists(path, ec)) continue;
    if (Error err = untrustedFile(path, places)) {
      l.fail(Errorf(err, "pkcs11: module {} ({}) not loaded: {}", v.name, path, err.text()));
      continue;
    }
    found.push_back(foreignModule{.name = v.name, .path = realPath(path), .remote = "", .origin = Origin::kKnownPath});
  }
  return found;
}

}  // namespace corvelle::pkcs11
