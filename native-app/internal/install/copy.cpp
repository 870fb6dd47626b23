// The per-user copy of the host program and of the programs it starts from
// its own folder, and the test for a host the system installed, which is
// registered where it is instead.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "install/folder.h"
#include "install/fs.h"
#include "install/install.h"

namespace corvelle::install {
namespace {

// Folders get rwxr-xr-x, less the umask.
constexpr mode_t folderMode = 0755;
// A copy is always made runnable again: a reinstall that kept a copy's
// chmod 0644 would report success and leave the browser a host it cannot
// start.
constexpr mode_t programMode = 0755;

// Copies the file at source to name in folder, reading it whole first: the
// source may be the destination itself.
Error copyInto(const Folder& folder, const std::string& source, std::string_view name) {
  Result<std::string> data = ReadWholeFile(source);
  if (!data) return data.error();
  return ReplaceFileAt(folder, name, *data, programMode, ModeRule::reset);
}

}  // namespace

Result<std::string> InstallBinary(const std::string& source) {
  Result<std::string> folderPath = BinaryDir();
  if (!folderPath) return folderPath;
  Result<Folder> folder = OpenFolder(*folderPath, folderMode);
  if (!folder) return Fail(folder.error());
  const std::string name = BasePath(source);
  if (Error err = copyInto(*folder, source, name)) return Fail(err);
  // A companion beside the source comes along; one left from an earlier
  // host that had it would not match this one, so it goes.
  for (const char* companion : companionPrograms) {
    const std::string beside = JoinPath({DirPath(source), companion});
    struct stat st;
    const Error err =
        ::stat(beside.c_str(), &st) == 0 ? copyInto(*folder, beside, companion) : RemoveFileAt(*folder, companion);
    if (err) return Fail(err);
  }
  return folder->Join(name);
}

Error RemoveInstalledBinary() {
  Result<std::string> folderPath = BinaryDir();
  if (!folderPath) return folderPath.error();
  Result<Folder> parent = OpenFolder(DirPath(*folderPath), std::nullopt);
  if (!parent) {
    const std::error_code* code = As<std::error_code>(parent.error());
    const bool absent =
        code != nullptr && (*code == std::errc::no_such_file_or_directory || *code == std::errc::not_a_directory);
    return absent ? Error() : parent.error();
  }
  return RemoveTreeAt(*parent, BasePath(*folderPath));
}

bool IsSystemProgram(const std::string& path) {
  Result<std::string> home = userHomeDir();
  if (!home) return false;
  const std::string clean = CleanPath(path);
  if (clean == *home || clean.starts_with(*home == "/" ? *home : *home + "/")) return false;
  for (const std::string& file : {clean, DirPath(clean)}) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        ::access(file.c_str(), W_OK) == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace corvelle::install
