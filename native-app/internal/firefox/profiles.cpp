#include "firefox/profiles.h"

#include <filesystem>
#include <map>
#include <set>
#include <string_view>

#include "io/io.h"

namespace corvelle::firefox {
namespace {

namespace fs = std::filesystem;

// An INI file as Firefox reads it: [Section] lines, key=value lines,
// comments after ; or #. A later value of a key replaces an earlier one,
// and a section named twice is one section.
struct section {
  std::string name;
  std::map<std::string, std::string> values;

  std::string get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  }
};

struct iniFile {
  std::vector<section> sections;
  bool cut = false;  // longer than maxINISize: only its start was read
};

// The lines of text, ended by LF, CR or CR LF, as Firefox splits them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

iniFile readINI(const std::string& path) {
  constexpr std::size_t npos = std::string_view::npos;
  iniFile file;
  // A FIFO or a device put in its place would block the read, or never end it.
  const auto start = io::ReadRegularFileStart(path, maxINISize);
  if (!start) return file;
  file.cut = start->cut;
  std::string_view rest = start->text;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);  // the UTF-8 byte order mark
  std::map<std::string, std::size_t, std::less<>> byName;
  std::size_t current = npos;  // none after a malformed header: its lines are skipped
  for (std::string_view line : lines(rest)) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos || line[start] == ';' || line[start] == '#') continue;
    const std::string_view text = line.substr(start);
    if (text.front() == '[') {
      // An unclosed [Section, or text after its ], is no header.
      const std::size_t end = text.find(']');
      current = npos;
      if (end == std::string_view::npos || text.find_first_not_of(" \t", end + 1) != std::string_view::npos) continue;
      const std::string name(text.substr(1, end - 1));
      auto [it, added] = byName.try_emplace(name, file.sections.size());
      if (added) file.sections.push_back({name, {}});
      current = it->second;
      continue;
    }
    const std::size_t eq = text.find('=');
    // A value with a NUL could not reach a file name whole.
    if (eq == std::string_view::npos || current == npos || text.find('\0') != std::string_view::npos) continue;
    file.sections[current].values[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  return file;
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

// The profiles in use that the profiles.ini in folder names, and the files
// read only in part.
ProfileList inUse(const std::string& folder) {
  ProfileList list{.Path = folder + "/profiles.ini", .InUse = {}, .Cut = {}};
  const iniFile profilesINI = readINI(list.Path);
  if (profilesINI.cut) list.Cut.push_back(list.Path);
  std::vector<const section*> profiles;
  // Firefox skips a profile without a name or a folder.
  for (const section& s : profilesINI.sections) {
    if (s.name.starts_with("Profile") && !s.get("Name").empty() && !s.get("Path").empty()) profiles.push_back(&s);
  }
  std::vector<std::string> defaults = installDefaults(profilesINI.sections, "Install");
  if (defaults.empty()) {
    const iniFile installsINI = readINI(folder + "/installs.ini");
    if (installsINI.cut) list.Cut.push_back(folder + "/installs.ini");
    defaults = installDefaults(installsINI.sections, "");
  }
  std::set<std::string> taken;
  // Firefox finds an installation's profile by its Path= as written.
  for (const std::string& path : defaults) {
    for (const section* s : profiles) {
      if (s->get("Path") == path && taken.insert(path).second) list.InUse.push_back(profileOf(*s, folder));
    }
  }
  if (!defaults.empty()) return list;
  for (const section* s : profiles) {
    if (s->get("Default") == "1") {
      list.InUse.push_back(profileOf(*s, folder));
      break;
    }
  }
  return list;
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
    found.Lists.push_back(inUse(folder));
  }
  return found;
}

}  // namespace corvelle::firefox
