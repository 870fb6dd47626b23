// The Linux folders, after the XDG base directory rules: each browser reads
// per-user native messaging hosts from its folder under the config folder,
// and the host program goes under the data folder.

#include <cstdlib>

#include "install/fs.h"
#include "install/install.h"

namespace corvelle::install {
namespace {

// $variable when it holds an absolute path, else HOME joined with fallback.
// A relative value is ignored, as the XDG rules require; an absolute one the
// manifest cannot carry is an error, as for HOME.
Result<std::string> xdgDir(const char* variable, std::string_view kind, std::string_view fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') {
    if (Error cause = checkPathVariable(variable, value)) {
      return Fail(Errorf(cause, "install: resolve {} directory: {}", kind, cause.text()));
    }
    return CleanPath(value);
  }
  Result<std::string> home = userHomeDir();
  if (!home) return Fail(home.error());
  return JoinPath({*home, fallback});
}

}  // namespace

Result<std::vector<Target>> Targets() {
  Result<std::string> config = xdgDir("XDG_CONFIG_HOME", "config", ".config");
  if (!config) return Fail(config.error());
  auto target = [&](const char* browser, std::string_view folder, const char* system) {
    return Target{browser, JoinPath({*config, folder, "NativeMessagingHosts"}), "", system};
  };
  // The system folders are those of packaging/debian.cmake; Brave's and
  // Vivaldi's are not verified.
  return std::vector<Target>{
      target("Google Chrome", "google-chrome", "/etc/opt/chrome/native-messaging-hosts"),
      target("Chromium", "chromium", "/etc/chromium/native-messaging-hosts"),
      target("Microsoft Edge", "microsoft-edge", "/etc/opt/edge/native-messaging-hosts"),
      target("Brave", "BraveSoftware/Brave-Browser", ""),
      target("Vivaldi", "vivaldi", ""),
  };
}

Result<std::vector<SandboxedInstall>> SandboxedInstalls() {
  Result<std::string> home = userHomeDir();
  if (!home) return Fail(home.error());
  auto snap = [&](const char* browser, std::string_view name) {
    return SandboxedInstall{browser, "Snap", JoinPath({*home, "snap", name})};
  };
  auto flatpak = [&](const char* browser, std::string_view id) {
    return SandboxedInstall{browser, "Flatpak", JoinPath({*home, ".var/app", id})};
  };
  return std::vector<SandboxedInstall>{
      flatpak("Google Chrome", "com.google.Chrome"),
      snap("Chromium", "chromium"),
      flatpak("Chromium", "org.chromium.Chromium"),
      flatpak("Microsoft Edge", "com.microsoft.Edge"),
      snap("Brave", "brave"),
      flatpak("Brave", "com.brave.Browser"),
      snap("Vivaldi", "vivaldi"),
      flatpak("Vivaldi", "com.vivaldi.Vivaldi"),
  };
}

Result<std::string> LogDir() {
  Result<std::string> config = xdgDir("XDG_CONFIG_HOME", "config", ".config");
  if (!config) return Fail(config.error());
  return JoinPath({*config, "corvelle"});
}

Result<std::string> BinaryDir() {
  Result<std::string> data = xdgDir("XDG_DATA_HOME", "data", ".local/share");
  if (!data) return Fail(data.error());
  return JoinPath({*data, "corvelle"});
}

}  // namespace corvelle::install
