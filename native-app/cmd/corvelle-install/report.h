// The pieces of corvelle-install --check, each browser's checks in a file of
// its own (check_chromium.cpp, check_firefox.cpp), the host's in
// check_host.cpp, and the report they all write to.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "install/install.h"
#include "readers.h"

namespace corvelle::installer {

// How much a line matters: "erro" keeps the host from working, "aviso" may,
// "ok" and "info" are for the record.
enum class weight { ok, info, warning, error };

constexpr std::string_view word(weight w) {
  switch (w) {
    case weight::ok: return "ok";
    case weight::info: return "info";
    case weight::warning: return "aviso";
    case weight::error: return "erro";
  }
  return "";
}

// Prints each finding as it is made: the host may take seconds to answer,
// and what came before is worth reading meanwhile.
class report {
 public:
  // A report that prints nothing counts nothing either: for asking a program
  // something on the side.
  explicit report(bool printed = true) : printed_(printed) {}

  template <class... Args>
  void add(weight w, fmt::format_string<Args...> format, Args&&... args) {
    if (!printed_) return;
    if (w == weight::warning) ++warnings_;
    fmt::print("{}: {}\n", word(w), fmt::format(format, std::forward<Args>(args)...));
    std::fflush(stdout);
  }

  // A line of the host's own diagnosis, indented under it and weighed by
  // its first word.
  void host(std::string_view line) {
    hardwareToken_ = hardwareToken_ || ShowsHardwareToken(line);
    if (line.starts_with("erro:")) ++hostErrors_;
    if (line.starts_with("aviso:")) ++warnings_;
    fmt::print("  {}\n", line);
    std::fflush(stdout);
  }

  // A line made elsewhere, weighed by its first word.
  void finding(std::string_view line) {
    if (line.starts_with("aviso:")) ++warnings_;
    fmt::print("{}\n", line);
    std::fflush(stdout);
  }

  int warnings() const { return warnings_; }
  int hostErrors() const { return hostErrors_; }
  bool hardwareToken() const { return hardwareToken_; }

 private:
  bool printed_;
  int warnings_ = 0;
  int hostErrors_ = 0;
  bool hardwareToken_ = false;  // the host's diagnosis shows a card or USB token
};

// One browser's verdict before its program is started.
struct browserResult {
  std::string browser;
  bool inUse = false;
  bool valid = false;   // its manifest is one the browser takes, for every given extension
  std::string program;  // the manifest's program when the browser could start it
};

bool isDir(const std::string& path);

// Why a browser could not start the program a manifest names, or empty.
std::string programProblem(const std::string& program);

// Whether err says the file is not there.
bool missing(const Error& err);

// The Chromium family (check_chromium.cpp): whether the user runs the
// browser, whether a sandboxed package of it is installed, and the manifest
// it reads, the user's or else the system's, by Chromium's rules.
bool checkInUse(report& r, const install::Target& t);
void checkSandboxes(report& r, const install::Target& t, const std::vector<install::SandboxedInstall>& sandboxes);
browserResult checkManifest(report& r, const install::Target& t, bool inUse, const std::vector<std::string>& origins);

// Firefox (check_firefox.cpp): in use, how it is installed, and the
// manifest it takes from the folders that kind of install reads.
bool checkFirefoxInUse(report& r, const std::vector<std::string>& profileFolders);
void checkFirefoxInstalls(report& r, const std::vector<install::FirefoxInstall>& installs);
browserResult checkFirefoxManifest(report& r, const install::Target& t, bool inUse,
                                   const std::vector<std::string>& addonIDs,
                                   const std::vector<install::FirefoxInstall>& installs);

// The host (check_host.cpp): started as a browser starts it and asked its
// version; its diagnosis; a user's copy older than the system's; the
// programs it starts from its own folder.
std::optional<std::string> checkVersion(report& r, const std::string& program, const std::string& origin);
bool checkDiagnosis(report& r, const std::string& program);
void checkShadowedSystemHost(report& r, const std::vector<install::Target>& targets, const std::string& program,
                             const std::string& version, const std::string& origin);
void checkCompanions(report& r, const std::string& program);

}  // namespace corvelle::installer
