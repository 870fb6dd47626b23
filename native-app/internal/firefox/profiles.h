// The Firefox profiles in use for the user who runs this process, found the
// way Firefox finds them on Linux, for the certificate database each holds.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace corvelle::firefox {

// A profile some Firefox installation on this computer opens.
struct Profile {
  std::string Name;       // its Name= in profiles.ini
  std::string Dir;        // its folder
  bool Database = false;  // the folder holds a certificate database (cert9.db)
};

// Far above any profiles.ini or installs.ini a person has (one with a
// hundred profiles is some 20 KiB), so Firefox and we read the same file;
// the files are the user's, but nothing is read without a bound.
inline constexpr std::size_t maxINISize = 16 * 1024 * 1024;

// One profiles.ini, and the profiles in use it names.
struct ProfileList {
  std::string Path;
  std::vector<Profile> InUse;
  // The files of this folder read only up to maxINISize: what they name
  // past it is not seen.
  std::vector<std::string> Cut{};
};

struct Profiles {
  std::vector<std::string> Searched;  // the folders looked in for a profiles.ini
  std::vector<ProfileList> Lists;     // one for each profiles.ini found
};

// Firefox keeps its profiles.ini in ~/.mozilla/firefox while that folder
// exists, else in $XDG_CONFIG_HOME/mozilla/firefox (~/.config when the
// variable is unset or not an absolute path), as Firefox 147 and later make
// it. Both are read: a user may run Firefox versions that use either. So
// are the folders of the Snap (Ubuntu's default Firefox) and the Flatpak,
// which keep their profiles inside the package's own folder under HOME.
// xdgConfigHome may be null.
std::vector<std::string> ProfileFolders(const std::string& home, const char* xdgConfigHome);

// The profiles in use named by the profiles.ini in each folder, read as
// Firefox reads it: a UTF-8 byte order mark skipped, lines ended by LF, CR
// or CR LF, the lines under an unclosed [Header ignored, a [Profile...]
// without Name= or Path= skipped. Only regular files are read.
//
// The profile in use is the one the [Install...] sections name, one for
// each Firefox installation (Firefox 67 and later); all of them are taken,
// since nothing tells which installation started the host, and a profile
// named twice is taken once. The [Profile...] marked Default=1 is taken
// only where no installation is recorded (in profiles.ini, or else in
// installs.ini): it is the profile of Firefox versions before 67, and a
// newer Firefox keeps an empty profile marked so for them beside the one it
// uses. A relative Path= is relative to the folder of profiles.ini.
Profiles FindProfiles(const std::vector<std::string>& folders);

}  // namespace corvelle::firefox
