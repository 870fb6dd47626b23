// The modules registered with p11-kit, read from its configuration files as
// p11-kit reads them. Nothing of p11-kit's loader runs in this process: it
// would run every module's library constructor here.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "io/io.h"
#include "pkcs11/internal.h"

namespace corvelle::pkcs11 {
namespace {

namespace fs = std::filesystem;

// A configuration file is a few lines; nothing is read without a bound.
constexpr std::size_t maxConfigSize = 64 * 1024;

using options = std::map<std::string, std::string>;

std::string_view trimmed(std::string_view s) {
  const std::size_t start = s.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(" \t\r") - start + 1);
}

// name: value lines; # starts a comment line.
Result<options> readConfig(const std::string& path) {
  auto text = io::ReadRegularFile(path, maxConfigSize);
  if (!text) return Fail(text.error());
  options out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trimmed(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out[std::string(trimmed(line.substr(0, colon)))] = std::string(trimmed(line.substr(colon + 1)));
  }
  return out;
}

// p11-kit takes a module config file by its name alone.
bool isModuleConfigName(const std::string& file) {
  if (!file.ends_with(".module") || file.size() == std::string_view(".module").size()) return false;
  if (!std::isalnum(static_cast<unsigned char>(file.front()))) return false;
  return std::all_of(file.begin(), file.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ',' || c == '-' || c == '.';
  });
}

// The module configs of one folder, merged over those read before: a
// user's file of the same name changes only the options it sets.
void readModuleConfigs(loader& l, const std::string& dir, std::map<std::string, options>& modules) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      l.fail(NewError(fmt::format("pkcs11: p11-kit: {}: {}", dir, ec.message())));
    }
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!isModuleConfigName(file)) continue;
    auto read = readConfig(it->path().string());
    if (!read) {
      l.fail(Errorf(read.error(), "pkcs11: p11-kit: {}", read.error().text()));
      continue;
    }
    options& merged = modules[file.substr(0, file.size() - std::string_view(".module").size())];
    for (auto& [key, value] : *read) merged[key] = std::move(value);
  }
}

// enable-in and disable-in name programs, separated by commas or blanks.
bool names(const std::string& list, std::string_view program) {
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = std::min(list.find_first_of(", \t", at), list.size());
    if (std::string_view(list).substr(at, end - at) == program) return true;
    at = end + 1;
  }
  return false;
}

bool enabledHere(const options& o) {
  const std::string_view program = program_invocation_short_name;
  if (auto it = o.find("enable-in"); it != o.end()) return names(it->second, program);
  if (auto it = o.find("disable-in"); it != o.end()) return !names(it->second, program);
  return true;
}

std::string option(const options& o, const std::string& key) {
  auto it = o.find(key);
  return it == o.end() ? "" : it->second;
}

// user-config in the system's pkcs11.conf: none, merge (p11-kit's default),
// only (override is the same).
std::string userConfigMode() {
  auto global = readConfig(CORVELLE_P11_SYSTEM_CONFIG);
  const std::string mode = global ? option(*global, "user-config") : "";
  return mode.empty() ? "merge" : mode;
}

}  // namespace

std::vector<foreignModule> registeredModules(loader& l, const std::string& home) {
  std::map<std::string, options> configs;
  const std::string mode = userConfigMode();
  if (mode != "only" && mode != "override") {
    readModuleConfigs(l, CORVELLE_P11_PACKAGE_MODULE_CONFIGS, configs);
    readModuleConfigs(l, CORVELLE_P11_SYSTEM_MODULE_CONFIGS, configs);
  }
  if (mode != "none" && !home.empty()) readModuleConfigs(l, home + "/.config/pkcs11/modules", configs);

  struct ranked {
    long priority;
    foreignModule module;
  };
  std::vector<ranked> found;
  for (const auto& [name, o] : configs) {
    const std::string file = option(o, "module");
    const std::string remote = option(o, "remote");
    // The trust module offers CA certificates and no keys, and its first
    // search alone costs tens of milliseconds.
    if ((file.empty() && remote.empty()) || option(o, "trust-policy") == "yes" || !enabledHere(o)) continue;
    std::string path;
    if (remote.empty()) {
      // A file named without a folder is in p11-kit's module folder.
      path = realPath(file.starts_with('/') ? file : std::string(CORVELLE_P11_MODULE_PATH) + "/" + file);
      if (isP11KitProxy(path)) continue;
    }
    long priority = 0;
    try {
      priority = std::stol(option(o, "priority"));
    } catch (const std::exception&) {
    }
    found.push_back(ranked{.priority = priority,
                           .module = foreignModule{.name = name, .path = path, .remote = remote,
                                                   .origin = Origin::kP11Kit}});
  }
  // Higher priority first, then by name, as p11-kit lists them.
  std::stable_sort(found.begin(), found.end(),
                   [](const ranked& a, const ranked& b) { return a.priority > b.priority; });
  std::vector<foreignModule> modules;
  for (ranked& r : found) modules.push_back(std::move(r.module));
  return modules;
}

}  // namespace corvelle::pkcs11
