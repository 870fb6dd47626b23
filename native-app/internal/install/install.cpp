// The portable half of the package: the home folder, the manifest and its
// file, and the copy of the host program.

#include "install/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "install/fs.h"

namespace corvelle::install {
namespace {

// Folders get rwxr-xr-x, less the umask, like Go's os.MkdirAll(dir, 0755).
constexpr mode_t folderMode = 0755;
constexpr mode_t manifestMode = 0644;
constexpr mode_t programMode = 0755;

// Creates path and every missing parent. An existing folder, or a symbolic
// link to one, is left as it is; anything else in the way is ENOTDIR.
Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : NewPathError("mkdir", path, ENOTDIR);
  }
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (Error err = mkdirAll(path.substr(0, j - 1), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int errnum = errno;
    // Someone else may have made it meanwhile; that is as good.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return NewPathError("mkdir", path, errnum);
  }
  return {};
}

// Writes data straight into path: a new file gets mode (less the umask), an
// existing one is truncated in place and keeps its bits. No temporary file:
// the browser and the user see one path, and rename tricks would lose the
// existing file's bits and owner.
Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return NewPathError("open", path, errno);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int errnum = errno;
      ::close(fd);
      return NewPathError("write", path, errnum);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return NewPathError("close", path, errno);
  return {};
}

// The whole file in one piece. A folder opens but fails to read (EISDIR).
Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(NewPathError("open", path, errno));
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int errnum = errno;
      ::close(fd);
      return Fail(NewPathError("read", path, errnum));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Result<std::string> userHomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Fail(
        Errorf(errHomeNotDefined, "install: resolve home directory: {}", errHomeNotDefined.text()));
  }
  return std::string(home);
}

Manifest newManifest(std::string hostPath, std::vector<std::string> origins) {
  return Manifest{
      .Name = "com.corvelle.host",
      .Description = "Corvelle - assinatura digital local de documentos",
      .Path = std::move(hostPath),
      .Type = "stdio",
      .AllowedOrigins = std::move(origins),
  };
}

std::string encodeManifest(const Manifest& manifest) {
  nlohmann::ordered_json doc;
  doc["name"] = manifest.Name;
  doc["description"] = manifest.Description;
  doc["path"] = manifest.Path;
  doc["type"] = manifest.Type;
  nlohmann::ordered_json origins = nlohmann::ordered_json::array();
  for (const std::string& origin : manifest.AllowedOrigins) origins.push_back(origin);
  doc["allowed_origins"] = std::move(origins);
  // Bytes that are not UTF-8 become U+FFFD, as in every JSON text we write.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<std::string> writeManifestFile(const std::string& folder, const Manifest& manifest) {
  if (Error err = mkdirAll(folder, folderMode)) {
    return Fail(Errorf(err, "install: create {}: {}", folder, err.text()));
  }
  const std::string path = JoinPath({folder, manifestFileName});
  if (Error err = writeFile(path, encodeManifest(manifest), manifestMode)) {
    return Fail(Errorf(err, "install: write {}: {}", path, err.text()));
  }
  return path;
}

Error removeManifestFile(const std::string& folder) {
  const std::string path = JoinPath({folder, manifestFileName});
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const Error err = NewPathError("remove", path, errno);
    return Errorf(err, "install: remove {}: {}", path, err.text());
  }
  return {};
}

Result<std::string> InstallBinary(const std::string& source) {
  Result<std::string> folder = BinaryDir();
  if (!folder) return folder;
  if (Error err = mkdirAll(*folder, folderMode)) {
    return Fail(Errorf(err, "install: create {}: {}", *folder, err.text()));
  }
  // Read first, whole: the source may be the destination itself.
  Result<std::string> data = readFile(source);
  if (!data) return Fail(Errorf(data.error(), "install: read {}: {}", source, data.error().text()));
  const std::string destination = JoinPath({*folder, BasePath(source)});
  if (Error err = writeFile(destination, *data, programMode)) {
    return Fail(Errorf(err, "install: write {}: {}", destination, err.text()));
  }
  return destination;
}

Error RemoveInstalledBinary() {
  Result<std::string> folder = BinaryDir();
  if (!folder) return folder.error();
  std::error_code ec;
  std::filesystem::remove_all(*folder, ec);  // a missing folder is no error
  if (ec) {
    const Error err = NewPathError("remove", *folder, ec.value());
    return Errorf(err, "install: remove {}: {}", *folder, err.text());
  }
  return {};
}

}  // namespace corvelle::install
