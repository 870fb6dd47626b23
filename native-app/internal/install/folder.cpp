#include "install/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>
#include <vector>

#include "install/fs.h"

namespace corvelle::install {
namespace {

// A temporary file is ".<name>.tmp-" and this many of tempLetters.
constexpr std::size_t tempSuffixSize = 6;
constexpr std::string_view tempLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string ownerName(uid_t uid) {
  passwd entry;
  passwd* known = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &known) == 0 && known != nullptr) return known->pw_name;
  return std::to_string(uid);
}

// The elements of a clean absolute path, "/" itself having none.
std::vector<std::string> elements(const std::string& path) {
  std::vector<std::string> parts;
  const std::string clean = CleanPath(path);
  for (std::size_t start = 1; start < clean.size();) {
    const std::size_t slash = std::min(clean.find('/', start), clean.size());
    parts.push_back(clean.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

Error foreignError(std::string_view op, const ForeignElement& element) {
  const int errnum = element.Link ? ELOOP : EACCES;
  return NewDetailError(element, fmt::format("{} {}: {}", op, element.Path, DescribeForeign(element)),
                        NewPathError(op, element.Path, errnum));
}

// Creates path and every missing parent. An existing folder, or a symbolic
// link to one, is left as it is; anything else in the way is ENOTDIR. A loop,
// not recursion: a path may have more elements than the stack has room for
// frames.
Error mkdirAll(const std::string& path, mode_t mode) {
  // Walk up to the deepest folder that exists by shortening a copy of path,
  // noting where each missing folder's name ends; then walk down again,
  // lengthening the copy, and create them. Every step changes the copy by
  // one element, so a long path costs no more than its length.
  std::string folder = path;
  std::vector<std::size_t> missing;
  while (!folder.empty()) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return NewPathError("criar", folder, ENOTDIR);
      break;
    }
    missing.push_back(folder.size());
    const std::size_t slash = folder.rfind('/');
    folder.resize(slash == std::string::npos ? 0 : slash);
  }
  for (auto end = missing.rbegin(); end != missing.rend(); ++end) {
    folder.append(path, folder.size(), *end - folder.size());
    if (::mkdir(folder.c_str(), mode) != 0) {
      const int errnum = errno;
      // Someone else may have made it meanwhile; that is as good.
      struct stat st;
      if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return NewPathError("criar", folder, errnum);
    }
  }
  return {};
}

// Root's walk: one element at a time from "/", none of them a link, each
// root's; missing ones made when create is given.
Result<int> openAsRoot(const std::string& path, std::optional<mode_t> create) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(NewPathError("abrir", "/", errno));
  std::string walked;
  for (const std::string& name : elements(path)) {
    walked += "/" + name;
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd, name.c_str(), *create) != 0 && errno != EEXIST) {
        const int errnum = errno;
        ::close(fd);
        return Fail(NewPathError("criar", walked, errnum));
      }
      next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      int errnum = errno;
      struct stat st;
      const bool link = (errnum == ELOOP || errnum == ENOTDIR) &&
                        ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      ::close(fd);
      if (link)
        return Fail(foreignError(create ? "criar" : "abrir",
                                 ForeignElement{.Path = walked, .Link = true, .Owner = 0, .OwnerName = ""}));
      return Fail(NewPathError(create ? "criar" : "abrir", walked, errnum));
    }
    ::close(fd);
    fd = next;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int errnum = errno;
      ::close(fd);
      return Fail(NewPathError("abrir", walked, errnum));
    }
    if (st.st_uid != 0) {
      ::close(fd);
      return Fail(foreignError(
          create ? "criar" : "abrir",
          ForeignElement{.Path = walked, .Link = false, .Owner = st.st_uid, .OwnerName = ownerName(st.st_uid)}));
    }
  }
  return fd;
}

std::string tempPrefix(std::string_view name) { return fmt::format(".{}.tmp-", name); }

// Removes the temporary files that interrupted writes of name left in the
// folder: only names of the exact pattern, and unlinkat never follows a
// link. Failures are ignored, since a leftover only takes space: no browser
// reads it.
void removeStaleTemps(const Folder& folder, std::string_view name) {
  const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  const std::string prefix = tempPrefix(name);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entryName = entry->d_name;
    if (entryName.size() == prefix.size() + tempSuffixSize && entryName.starts_with(prefix) &&
        std::ranges::all_of(entryName.substr(prefix.size()), [](char c) { return tempLetters.contains(c); })) {
      ::unlinkat(folder.fd(), entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

// Writes all of data to fd, the file named name.
Error writeAll(int fd, const std::string& name, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("gravar", name, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

struct tempFile {
  int fd;
  std::string name;
};

// Creates a new file in folder beside name under a name nobody else holds,
// without following a link; mode is reduced by the umask.
Result<tempFile> createTemp(const Folder& folder, std::string_view name, mode_t mode) {
  const std::string prefix = tempPrefix(name);
  // Six of 62 letters make a clash all but impossible; the bound only keeps
  // a folder that answers EEXIST to everything from holding us forever.
  constexpr int attempts = 100;
  for (int attempt = 1;; ++attempt) {
    unsigned char noise[tempSuffixSize];
    if (::getentropy(noise, sizeof noise) != 0) return Fail(NewSyscallError("getentropy", errno));
    std::string temp = prefix;
    for (unsigned char b : noise) temp.push_back(tempLetters[b % tempLetters.size()]);
    const int fd = ::openat(folder.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return tempFile{fd, std::move(temp)};
    if (errno != EEXIST || attempt == attempts) return Fail(NewPathError("criar", folder.Join(temp), errno));
  }
}

}  // namespace

std::optional<ForeignElement> FirstForeignElement(const std::string& path) {
  if (::geteuid() != 0) return std::nullopt;
  std::string walked;
  for (const std::string& name : elements(path)) {
    walked += "/" + name;
    struct stat st;
    if (::lstat(walked.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return ForeignElement{.Path = walked, .Link = true, .Owner = 0, .OwnerName = ""};
    if (st.st_uid != 0)
      return ForeignElement{.Path = walked, .Link = false, .Owner = st.st_uid, .OwnerName = ownerName(st.st_uid)};
  }
  return std::nullopt;
}

std::string DescribeForeign(const ForeignElement& element) {
  return element.Link ? fmt::format("{} e um link simbolico", element.Path)
                      : fmt::format("{} pertence ao usuario {}", element.Path, element.OwnerName);
}

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Folder::Join(std::string_view name) const { return JoinPath({path_, name}); }

Result<Folder> OpenFolder(const std::string& path, std::optional<mode_t> create) {
  const std::string clean = CleanPath(path);
  // The system would refuse the path anyway, after the walk had made some
  // thousands of folders on the way.
  if (clean.size() >= PATH_MAX) return Fail(NewPathError(create ? "criar" : "abrir", clean, ENAMETOOLONG));
  if (::geteuid() == 0) {
    Result<int> fd = openAsRoot(clean, create);
    if (!fd) return Fail(fd.error());
    return Folder::Adopt(*fd, clean);
  }
  if (create) {
    if (Error err = mkdirAll(clean, *create)) return Fail(err);
  }
  const int fd = ::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(NewPathError(create ? "criar" : "abrir", clean, errno));
  return Folder::Adopt(fd, clean);
}

Error ReplaceFileAt(const Folder& folder, std::string_view name, std::string_view data, mode_t mode, ModeRule rule) {
  const std::string path = folder.Join(name);
  const std::string target(name);
  std::optional<mode_t> finalMode;
  struct stat st;
  if (::fstatat(folder.fd(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A folder is refused now, as opening it for writing would be, rather
    // than by the rename after the whole file is written.
    if (S_ISDIR(st.st_mode)) return NewPathError("gravar", path, EISDIR);
    if (S_ISREG(st.st_mode) && rule == ModeRule::keep) finalMode = st.st_mode & 0777;
  }
  removeStaleTemps(folder, name);
  Result<tempFile> temp = createTemp(folder, name, mode);
  if (!temp) return temp.error();
  const std::string tempPath = folder.Join(temp->name);
  Error err = writeAll(temp->fd, tempPath, data);
  if (!err && finalMode && ::fchmod(temp->fd, *finalMode) != 0)
    err = NewPathError("alterar permissoes de", tempPath, errno);
  if (!err && ::fsync(temp->fd) != 0) err = NewPathError("gravar", tempPath, errno);
  if (::close(temp->fd) != 0 && !err) err = NewPathError("gravar", tempPath, errno);
  if (!err && ::renameat(folder.fd(), temp->name.c_str(), folder.fd(), target.c_str()) != 0) {
    err = NewPathError("substituir", path, errno);
  }
  if (err) {
    ::unlinkat(folder.fd(), temp->name.c_str(), 0);
    return err;
  }
  // The rename lasts through a crash once the folder is flushed; a file
  // system that cannot flush a folder says EINVAL: it has nothing to flush.
  if (::fsync(folder.fd()) != 0 && errno != EINVAL) return NewPathError("gravar", folder.path(), errno);
  return {};
}

Error RemoveFileAt(const Folder& folder, std::string_view name) {
  const std::string target(name);
  if (::unlinkat(folder.fd(), target.c_str(), 0) != 0 && errno != ENOENT) {
    return NewPathError("remover", folder.Join(name), errno);
  }
  removeStaleTemps(folder, name);
  return {};
}

Error RemoveTreeAt(const Folder& folder, std::string_view name) {
  const std::string target(name);
  if (::unlinkat(folder.fd(), target.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return NewPathError("remover", folder.Join(name), errno);
  const int fd = ::openat(folder.fd(), target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return NewPathError("remover", folder.Join(name), errno);
  // What is inside, listed first: removing while reading a folder may skip
  // entries.
  std::vector<std::string> names;
  if (DIR* dir = ::fdopendir(::dup(fd))) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view entryName = entry->d_name;
      if (entryName != "." && entryName != "..") names.emplace_back(entryName);
    }
    ::closedir(dir);
  }
  const Folder inner = Folder::Adopt(fd, folder.Join(name));
  for (const std::string& entry : names) {
    if (Error err = RemoveTreeAt(inner, entry)) return err;
  }
  if (::unlinkat(folder.fd(), target.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return NewPathError("remover", folder.Join(name), errno);
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(NewPathError("ler", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int errnum = errno;
    ::close(fd);
    return Fail(NewPathError("ler", path, errnum));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return Fail(NewPathError("ler", path, EISDIR));
    return Fail(NewDetailError(std::error_code(EINVAL, std::generic_category()),
                               fmt::format("ler {}: nao e um arquivo comum", path)));
  }
  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int errnum = errno;
      ::close(fd);
      return Fail(NewPathError("ler", path, errnum));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace corvelle::install
