// The macOS folders: where Google Chrome, Chromium and Microsoft Edge look
// for per-user native messaging hosts, and where the host program goes, all
// under HOME/Library/Application Support.

#include "install/fs.h"
#include "install/install.h"

namespace corvelle::install {

Result<std::vector<Target>> Targets() {
  Result<std::string> home = userHomeDir();
  if (!home) return Fail(home.error());
  const std::string base = JoinPath({*home, "Library", "Application Support"});
  return std::vector<Target>{
      {"Google Chrome", JoinPath({base, "Google", "Chrome", "NativeMessagingHosts"}), "", ""},
      {"Chromium", JoinPath({base, "Chromium", "NativeMessagingHosts"}), "", ""},
      {"Microsoft Edge", JoinPath({base, "Microsoft Edge", "NativeMessagingHosts"}), "", ""},
  };
}

Result<std::string> BinaryDir() {
  Result<std::string> home = userHomeDir();
  if (!home) return Fail(home.error());
  return JoinPath({*home, "Library", "Application Support", "Corvelle"});
}

// Snap and Flatpak are Linux packages.
Result<std::vector<SandboxedInstall>> SandboxedInstalls() { return std::vector<SandboxedInstall>{}; }

// Beside the program: one folder of Corvelle's own.
Result<std::string> LogDir() { return BinaryDir(); }

}  // namespace corvelle::install
