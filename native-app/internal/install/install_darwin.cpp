// The macOS half of the package: where Google Chrome, Chromium and Microsoft
// Edge look for per-user native messaging hosts, and where the host program
// goes. Only plain paths under HOME, so it is built on every system: the
// installer behaves here exactly as on a Mac, which lets the tests run it.

#include "install/fs.h"
#include "install/install.h"

namespace corvelle::install {

Result<std::vector<Target>> Targets() {
  Result<std::string> home = userHomeDir();
  if (!home) return Fail(home.error());
  const std::string base = JoinPath({*home, "Library", "Application Support"});
  return std::vector<Target>{
      {"Google Chrome", JoinPath({base, "Google", "Chrome", "NativeMessagingHosts"}), ""},
      {"Chromium", JoinPath({base, "Chromium", "NativeMessagingHosts"}), ""},
      {"Microsoft Edge", JoinPath({base, "Microsoft Edge", "NativeMessagingHosts"}), ""},
  };
}

InstallResult Install(const std::string& hostPath, const std::vector<std::string>& origins) {
  Result<std::vector<Target>> targets = Targets();
  if (!targets) return {.Paths = {}, .Err = targets.error()};
  const Manifest manifest = newManifest(hostPath, origins);
  InstallResult result;
  for (const Target& t : *targets) {
    Result<std::string> path = writeManifestFile(t.ManifestDir, manifest);
    if (!path) {
      result.Err = Errorf(path.error(), "install: {}: {}", t.Browser, path.error().text());
      return result;
    }
    result.Paths.push_back(std::move(*path));
  }
  return result;
}

Error Uninstall() {
  Result<std::vector<Target>> targets = Targets();
  if (!targets) return targets.error();
  for (const Target& t : *targets) {
    if (Error err = removeManifestFile(t.ManifestDir)) {
      return Errorf(err, "install: {}: {}", t.Browser, err.text());
    }
  }
  return {};
}

Result<std::string> BinaryDir() {
  Result<std::string> home = userHomeDir();
  if (!home) return Fail(home.error());
  return JoinPath({*home, "Library", "Application Support", "Corvelle"});
}

}  // namespace corvelle::install
