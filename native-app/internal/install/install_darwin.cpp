// The macOS folders: where Google Chrome, Chromium, Microsoft Edge and
// Firefox look for per-user native messaging hosts, and where the host
// program goes, all under HOME/Library/Application Support.

#include <sys/stat.h>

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

Result<Target> FirefoxTarget() {
  Result<std::string> home = userHomeDir();
  if (!home) return Fail(home.error());
  return Target{"Firefox", JoinPath({*home, "Library/Application Support/Mozilla/NativeMessagingHosts"}), "",
                "/Library/Application Support/Mozilla/NativeMessagingHosts"};
}

// Snap and Flatpak are Linux packages; a Mac has the application.
Result<std::vector<FirefoxInstall>> FirefoxInstalls() {
  constexpr const char* app = "/Applications/Firefox.app";
  struct stat st;
  if (::stat(app, &st) != 0) return std::vector<FirefoxInstall>{};
  return std::vector<FirefoxInstall>{{.How = FirefoxInstall::Kind::program, .Where = app}};
}

Result<std::vector<std::string>> FirefoxProfileFolders() {
  Result<std::string> home = userHomeDir();
  if (!home) return Fail(home.error());
  return std::vector<std::string>{JoinPath({*home, "Library/Application Support/Firefox"})};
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
