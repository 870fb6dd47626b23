// The portable half of the package: the home folder, the manifests' files,
// the loops over the browsers, root's refusal of another user's folders and
// the request log's switch.

#include "install/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "install/folder.h"
#include "install/fs.h"

namespace corvelle::install {
namespace {

// Folders get rwxr-xr-x, less the umask.
constexpr mode_t folderMode = 0755;
constexpr mode_t manifestMode = 0644;
// The request log names the sites that asked for signatures: its folder is
// the user's alone.
constexpr mode_t logFolderMode = 0700;
constexpr mode_t markerMode = 0600;

bool validUTF8(std::string_view text) {
  while (!text.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(text);
    if (d.rune == utf8::kRuneError && d.width == 1) return false;
    text.remove_prefix(d.width);
  }
  return true;
}

bool hasErrno(const Error& err, std::errc code) {
  const std::error_code* found = As<std::error_code>(err);
  return found != nullptr && *found == code;
}

// Takes away from an existing folder of the user's what mode does not grant,
// as OpenFolder leaves it as it was: the log's folder may have been made
// 0755 before it held the log. A folder of someone else's is not ours to
// change.
Error restrictFolder(const Folder& folder, mode_t mode) {
  struct stat st;
  if (::fstat(folder.fd(), &st) != 0) return NewPathError("abrir", folder.path(), errno);
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777 & ~mode) != 0 &&
      ::fchmod(folder.fd(), st.st_mode & 07777 & mode) != 0) {
    return NewPathError("alterar permissoes de", folder.path(), errno);
  }
  return {};
}

// Writes manifest into the target's folder, or takes the manifest there away
// when it allows nobody; adds the path written to result.
Error placeManifest(InstallResult& result, const Target& t, const Manifest& manifest) {
  const bool allowsNobody = manifest.ForFirefox ? manifest.AllowedExtensions.empty() : manifest.AllowedOrigins.empty();
  Error err;
  if (allowsNobody) {
    err = removeManifestFile(t.ManifestDir);
  } else if (Result<std::string> path = writeManifestFile(t.ManifestDir, manifest)) {
    result.Paths.push_back(std::move(*path));
  } else {
    err = path.error();
  }
  return err ? Errorf(err, "{}: {}", t.Browser, err.text()) : Error();
}

}  // namespace

Result<std::string> userHomeDir() {
  const char* home = std::getenv("HOME");
  Error cause;
  if (home == nullptr || *home == '\0') {
    cause = errHomeNotDefined;
  } else {
    cause = checkPathVariable("HOME", home);
  }
  if (cause) return Fail(Errorf(cause, "pasta pessoal: {}", cause.text()));
  return std::string(home);
}

Error checkPathVariable(std::string_view name, std::string_view value) {
  if (!value.starts_with('/')) return NewError(fmt::format("${} nao e um caminho absoluto", name));
  if (!validUTF8(value)) return NewError(fmt::format("${} nao e UTF-8 valido", name));
  return {};
}

Result<std::string> writeManifestFile(const std::string& folderPath, const Manifest& manifest) {
  Result<Folder> folder = OpenFolder(folderPath, folderMode);
  if (!folder) return Fail(folder.error());
  if (Error err = ReplaceFileAt(*folder, manifestFileName, encodeManifest(manifest), manifestMode, ModeRule::keep)) {
    return Fail(err);
  }
  return folder->Join(manifestFileName);
}

Error removeManifestFile(const std::string& folderPath) {
  Result<Folder> folder = OpenFolder(folderPath, std::nullopt);
  if (!folder) {
    // A folder that is not there, or a file in its place, holds no manifest.
    const Error& err = folder.error();
    const bool noFolder =
        hasErrno(err, std::errc::no_such_file_or_directory) || hasErrno(err, std::errc::not_a_directory);
    return noFolder && As<ForeignElement>(err) == nullptr ? Error() : err;
  }
  return RemoveFileAt(*folder, manifestFileName);
}

InstallResult Install(const std::string& hostPath, const std::vector<std::string>& origins,
                      const std::vector<std::string>& addonIDs) {
  Result<std::vector<Target>> targets = Targets();
  if (!targets) return {.Paths = {}, .Err = targets.error()};
  Result<Target> firefox = FirefoxTarget();
  if (!firefox) return {.Paths = {}, .Err = firefox.error()};
  const Manifest manifest = newManifest(hostPath, origins);
  InstallResult result;
  for (const Target& t : *targets) {
    if ((result.Err = placeManifest(result, t, manifest))) return result;
  }
  result.Err = placeManifest(result, *firefox, newFirefoxManifest(hostPath, addonIDs));
  return result;
}

Result<std::vector<Error>> Uninstall() {
  Result<std::vector<Target>> targets = Targets();
  if (!targets) return Fail(targets.error());
  Result<Target> firefox = FirefoxTarget();
  if (!firefox) return Fail(firefox.error());
  targets->push_back(std::move(*firefox));
  std::vector<Error> failures;
  for (const Target& t : *targets) {
    if (Error err = removeManifestFile(t.ManifestDir)) failures.push_back(Errorf(err, "{}: {}", t.Browser, err.text()));
  }
  return failures;
}

std::optional<ForeignFolder> OtherUsersFolder() {
  if (::geteuid() != 0) return std::nullopt;
  std::vector<std::string> folders;
  if (Result<std::string> home = userHomeDir()) folders.push_back(*home);
  if (Result<std::vector<Target>> targets = Targets()) {
    for (const Target& t : *targets) folders.push_back(t.ManifestDir);
  }
  if (Result<Target> firefox = FirefoxTarget()) folders.push_back(firefox->ManifestDir);
  for (Result<std::string> folder : {BinaryDir(), LogDir()}) {
    if (folder) folders.push_back(*folder);
  }
  for (const std::string& folder : folders) {
    if (std::optional<ForeignElement> element = FirstForeignElement(folder)) {
      return ForeignFolder{
          .Folder = element->Path, .Link = element->Link, .Owner = element->Owner, .OwnerName = element->OwnerName};
    }
  }
  return std::nullopt;
}

std::string DescribeForeignFolder(const ForeignFolder& f) {
  return DescribeForeign(ForeignElement{.Path = f.Folder, .Link = f.Link, .Owner = f.Owner, .OwnerName = f.OwnerName});
}

Error SetRequestLog(bool on) {
  Result<std::string> folderPath = LogDir();
  if (!folderPath) return folderPath.error();
  if (!on) {
    Result<Folder> folder = OpenFolder(*folderPath, std::nullopt);
    if (!folder) {
      const bool noFolder = hasErrno(folder.error(), std::errc::no_such_file_or_directory) ||
                            hasErrno(folder.error(), std::errc::not_a_directory);
      return noFolder && As<ForeignElement>(folder.error()) == nullptr ? Error() : folder.error();
    }
    return RemoveFileAt(*folder, logMarkerName);
  }
  Result<Folder> folder = OpenFolder(*folderPath, logFolderMode);
  if (!folder) return folder.error();
  if (Error err = restrictFolder(*folder, logFolderMode)) return err;
  const int fd = ::openat(folder->fd(), logMarkerName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, markerMode);
  if (fd < 0) return NewPathError("criar", folder->Join(logMarkerName), errno);
  ::close(fd);
  return {};
}

}  // namespace corvelle::install
