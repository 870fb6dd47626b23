#include "firefox/profiles.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvelle::firefox {
namespace {

namespace fs = std::filesystem;

// Far above any profiles.ini a person has: one with a hundred profiles is
// some 20 KiB. The file is the user's, but nothing is read without a bound.
constexpr std::size_t maxFileSize = 1024 * 1024;

// An INI file as Firefox reads it: [Section] lines, key=value lines,
// comments after ; or #. A later value of a key replaces an earlier one.
struct section {
  std::string name;
  std::map<std::string, std::string> values;

  std::string get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  }
};

// The file's first maxFileSize bytes; nothing from what is not a regular
// file, found without waiting: a FIFO in its place would block the open.
std::string readBounded(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "";
  struct stat st{};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.resize(maxFileSize);
    std::size_t got = 0;
    for (ssize_t n = 0; got < text.size(); got += static_cast<std::size_t>(n)) {
      n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) n = 0;
      else if (n <= 0) break;
    }
    text.resize(got);
  }
  ::close(fd);
  return text;
}

std::vector<section> readINI(const std::string& path) {
  std::vector<section> sections;
  std::istringstream in(readBounded(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == ';' || line[start] == '#') continue;
    const std::string_view text = std::string_view(line).substr(start);
    if (text.front() == '[') {
      const std::size_t end = text.find(']');
      if (end != std::string_view::npos) sections.push_back({std::string(text.substr(1, end - 1)), {}});
      continue;
    }
    const std::size_t eq = text.find('=');
    // A value with a NUL could not reach a file name whole.
    if (eq == std::string_view::npos || sections.empty() || text.find('\0') != std::string_view::npos) continue;
    sections.back().values[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  return sections;
}

// The Default= of every installation section, in file order.
std::vector<std::string> installDefaults(const std::vector<section>& sections, std::string_view prefix) {
  std::vector<std::string> defaults;
  for (const section& s : sections) {
    if (s.name.starts_with(prefix) && !s.get("Default").empty()) defaults.push_back(s.get("Default"));
  }
  return defaults;
}

Profile profileOf(const section& s, const std::string& folder) {
  const std::string path = s.get("Path");
  const std::string dir = s.get("IsRelative") == "1" ? folder + "/" + path : path;
  std::error_code ec;
  return Profile{.Name = s.get("Name"),
                 .Dir = dir,
                 .Database = fs::is_regular_file(dir + "/cert9.db", ec)};
}

// The profiles in use that the profiles.ini in folder names.
std::vector<Profile> inUse(const std::string& folder) {
  const std::vector<section> sections = readINI(folder + "/profiles.ini");
  std::vector<const section*> profiles;
  for (const section& s : sections) {
    if (s.name.starts_with("Profile") && !s.get("Path").empty()) profiles.push_back(&s);
  }
  std::vector<std::string> defaults = installDefaults(sections, "Install");
  if (defaults.empty()) defaults = installDefaults(readINI(folder + "/installs.ini"), "");
  std::vector<Profile> found;
  std::set<std::string> taken;
  // Firefox finds an installation's profile by its Path= as written.
  for (const std::string& path : defaults) {
    for (const section* s : profiles) {
      if (s->get("Path") == path && taken.insert(path).second) found.push_back(profileOf(*s, folder));
    }
  }
  if (!defaults.empty()) return found;
  for (const section* s : profiles) {
    if (s->get("Default") == "1") return {profileOf(*s, folder)};
  }
  return found;
}

}  // namespace

std::vector<std::string> ProfileFolders(const std::string& home, const char* xdgConfigHome) {
  const std::string config =
      xdgConfigHome != nullptr && xdgConfigHome[0] == '/' ? std::string(xdgConfigHome) : home + "/.config";
  return {home + "/.mozilla/firefox", config + "/mozilla/firefox",
          home + "/snap/firefox/common/.mozilla/firefox",
          home + "/.var/app/org.mozilla.firefox/.mozilla/firefox",
          home + "/.var/app/org.mozilla.firefox/config/mozilla/firefox"};
}

Profiles FindProfiles(const std::vector<std::string>& folders) {
  Profiles found{.Searched = folders, .Lists = {}};
  std::set<std::string> seen;  // profiles.ini by real path: one folder may link to the other
  for (const std::string& folder : folders) {
    const std::string path = folder + "/profiles.ini";
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    const fs::path real = fs::canonical(path, ec);
    if (!ec && !seen.insert(real.string()).second) continue;
    found.Lists.push_back(ProfileList{.Path = path, .InUse = inUse(folder)});
  }
  return found;
}

}  // namespace corvelle::firefox
