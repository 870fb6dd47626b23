// The Linux folders, after the XDG base directory rules: each browser reads
// per-user native messaging hosts from its folder under the config folder,
// and the host program goes under the data folder.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "firefox/profiles.h"
#include "install/fs.h"
#include "install/install.h"

namespace corvelle::install {
namespace {

// $variable when it holds an absolute path, else HOME joined with fallback.
// A relative value is ignored, as the XDG rules require; an absolute one the
// manifest cannot carry is an error, as for HOME.
Result<std::string> xdgDir(const char* variable, std::string_view kind, std::string_view fallback) {
  // kind names the folder in messages: "configuracoes", "dados".
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') {
    if (Error cause = checkPathVariable(variable, value)) {
      return Fail(Errorf(cause, "pasta de {}: {}", kind, cause.text()));
    }
    return CleanPath(value);
  }
  Result<std::string> home = userHomeDir();
  if (!home) return Fail(home.error());
  return JoinPath({*home, fallback});
}

// Where a browser keeps its user data, and so its NativeMessagingHosts
// folder, and where it reads the hosts of every user.
struct browserFolders {
  const char* browser;
  // The user data folder under the config folder.
  const char* folder;
  // Chrome and Chromium take CHROME_CONFIG_HOME, when set, in place of the
  // XDG config folder (chrome_paths_linux.cc).
  bool chromeConfigHome;
  // As in packaging/debian.cmake; empty where we know of none.
  const char* system;
};

constexpr const char* chromeSystem = "/etc/opt/chrome/native-messaging-hosts";

// Every channel of a browser keeps a folder of its own; Brave's and
// Vivaldi's system folders are not verified.
constexpr browserFolders browsers[] = {
    {"Google Chrome", "google-chrome", true, chromeSystem},
    {"Google Chrome Beta", "google-chrome-beta", true, chromeSystem},
    {"Google Chrome Unstable", "google-chrome-unstable", true, chromeSystem},
    {"Chromium", "chromium", true, "/etc/chromium/native-messaging-hosts"},
    {"Microsoft Edge", "microsoft-edge", false, "/etc/opt/edge/native-messaging-hosts"},
    {"Brave", "BraveSoftware/Brave-Browser", false, ""},
    {"Brave Beta", "BraveSoftware/Brave-Browser-Beta", false, ""},
    {"Brave Nightly", "BraveSoftware/Brave-Browser-Nightly", false, ""},
    {"Vivaldi", "vivaldi", false, ""},
};

// CHROME_CONFIG_HOME when set, else nothing. Chromium takes it as it is, so
// a relative value would be resolved against the browser's own working
// folder, which we cannot know: that is an error, not a fallback.
Result<std::optional<std::string>> chromeConfigHome() {
  const char* value = std::getenv("CHROME_CONFIG_HOME");
  if (value == nullptr || *value == '\0') return std::nullopt;
  if (Error cause = checkPathVariable("CHROME_CONFIG_HOME", value)) {
    return Fail(Errorf(cause, "pasta de configuracoes: {}", cause.text()));
  }
  return CleanPath(value);
}

}  // namespace

Result<std::vector<Target>> Targets() {
  Result<std::string> config = xdgDir("XDG_CONFIG_HOME", "configuracoes", ".config");
  if (!config) return Fail(config.error());
  Result<std::optional<std::string>> chromeConfig = chromeConfigHome();
  if (!chromeConfig) return Fail(chromeConfig.error());
  std::vector<Target> targets;
  for (const browserFolders& b : browsers) {
    const std::string& base = b.chromeConfigHome && *chromeConfig ? **chromeConfig : *config;
    targets.push_back(Target{b.browser, JoinPath({base, b.folder, "NativeMessagingHosts"}), "", b.system});
  }
  return targets;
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

Result<Target> FirefoxTarget() {
  Result<std::string> home = userHomeDir();
  if (!home) return Fail(home.error());
  return Target{"Firefox", JoinPath({*home, ".mozilla/native-messaging-hosts"}), "",
                "/usr/lib/mozilla/native-messaging-hosts"};
}

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The first firefox or firefox-esr program in PATH's folders, searched as a
// shell would; Snap's folders are left to the Snap kind.
std::optional<std::string> firefoxOnPath() {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "";
  while (!folders.empty()) {
    const std::size_t colon = std::min(folders.find(':'), folders.size());
    const std::string folder = CleanPath(folders.substr(0, colon));
    folders.remove_prefix(std::min(colon + 1, folders.size()));
    if (!folder.starts_with('/') || folder == "/snap/bin" || folder == "/var/lib/snapd/snap/bin") continue;
    for (const char* name : {"firefox", "firefox-esr"}) {
      const std::string program = JoinPath({folder, name});
      struct stat st;
      if (::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(program.c_str(), X_OK) == 0) {
        return program;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> firstExisting(std::initializer_list<std::string> paths) {
  for (const std::string& path : paths) {
    if (exists(path)) return path;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<FirefoxInstall>> FirefoxInstalls() {
  Result<std::string> home = userHomeDir();
  if (!home) return Fail(home.error());
  Result<std::string> data = xdgDir("XDG_DATA_HOME", "dados", ".local/share");
  if (!data) return Fail(data.error());
  constexpr std::string_view flatpakID = "org.mozilla.firefox";
  const std::pair<FirefoxInstall::Kind, std::optional<std::string>> found[] = {
      {FirefoxInstall::Kind::program, firefoxOnPath()},
      {FirefoxInstall::Kind::snap,
       firstExisting({"/snap/bin/firefox", "/var/lib/snapd/snap/bin/firefox", JoinPath({*home, "snap/firefox"})})},
      {FirefoxInstall::Kind::flatpak,
       firstExisting({JoinPath({"/var/lib/flatpak/app", flatpakID}), JoinPath({*data, "flatpak/app", flatpakID})})},
  };
  std::vector<FirefoxInstall> installs;
  for (const auto& [how, where] : found) {
    if (where) installs.push_back(FirefoxInstall{.How = how, .Where = *where});
  }
  return installs;
}

Result<std::vector<std::string>> FirefoxProfileFolders() {
  Result<std::string> home = userHomeDir();
  if (!home) return Fail(home.error());
  return firefox::ProfileFolders(*home, std::getenv("XDG_CONFIG_HOME"));
}

Result<std::string> LogDir() {
  Result<std::string> config = xdgDir("XDG_CONFIG_HOME", "configuracoes", ".config");
  if (!config) return Fail(config.error());
  return JoinPath({*config, "corvelle"});
}

Result<std::string> BinaryDir() {
  Result<std::string> data = xdgDir("XDG_DATA_HOME", "dados", ".local/share");
  if (!data) return Fail(data.error());
  return JoinPath({*data, "corvelle"});
}

}  // namespace corvelle::install
