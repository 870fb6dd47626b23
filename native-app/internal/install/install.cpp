// The portable half of the package: the home folder, the manifest and its
// file, the loops over the browsers, and the copy of the host program.

#include "install/install.h"

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "install/fs.h"

namespace corvelle::install {
namespace {

// Folders get rwxr-xr-x, less the umask, like Go's os.MkdirAll(dir, 0755).
constexpr mode_t folderMode = 0755;
constexpr mode_t manifestMode = 0644;
constexpr mode_t programMode = 0755;
// The request log names the sites that asked for signatures: its folder is
// the user's alone.
constexpr mode_t logFolderMode = 0700;
constexpr mode_t markerMode = 0600;

// A temporary file is ".<name>.tmp-" and this many of tempLetters.
constexpr std::size_t tempSuffixSize = 6;
constexpr std::string_view tempLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool validUTF8(std::string_view text) {
  while (!text.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(text);
    if (d.rune == utf8::kRuneError && d.width == 1) return false;
    text.remove_prefix(d.width);
  }
  return true;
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
      if (!S_ISDIR(st.st_mode)) return NewPathError("mkdir", folder, ENOTDIR);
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
      return NewPathError("mkdir", folder, errnum);
    }
  }
  return {};
}

// Writes all of data to fd, the file named name.
Error writeAll(int fd, const std::string& name, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("write", name, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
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

std::string tempPrefix(std::string_view name) { return fmt::format(".{}.tmp-", name); }

// Removes the temporary files that interrupted writes of name left in
// folder: only names of the exact pattern, and unlink never follows a link.
// Failures are ignored, since a leftover only takes space: no browser reads
// it.
void removeStaleTemps(const std::string& folder, std::string_view name) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const std::string prefix = tempPrefix(name);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entryName = entry->d_name;
    if (entryName.size() == prefix.size() + tempSuffixSize && entryName.starts_with(prefix) &&
        std::ranges::all_of(entryName.substr(prefix.size()),
                            [](char c) { return tempLetters.contains(c); })) {
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

struct tempFile {
  int fd;
  std::string path;
};

// Creates a new file beside path under a name nobody else holds, without
// following a link; mode is reduced by the umask, as for any new file.
Result<tempFile> createTemp(const std::string& path, mode_t mode) {
  const std::string prefix = JoinPath({DirPath(path), tempPrefix(BasePath(path))});
  // Six of 62 letters make a clash all but impossible; the bound only keeps
  // a folder that answers EEXIST to everything from holding us forever.
  constexpr int attempts = 100;
  for (int attempt = 1;; ++attempt) {
    unsigned char noise[tempSuffixSize];
    if (::getentropy(noise, sizeof noise) != 0) return Fail(NewSyscallError("getentropy", errno));
    std::string temp = prefix;
    for (unsigned char b : noise) temp.push_back(tempLetters[b % tempLetters.size()]);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return tempFile{fd, std::move(temp)};
    if (errno != EEXIST || attempt == attempts) return Fail(NewPathError("open", temp, errno));
  }
}

// The permission bits a replacement takes over: those of the regular file
// at path, so that a user's chmod survives a reinstall. A link or anything
// else there gives none, and the new file keeps its own. A folder at path is
// refused now, as opening it for writing would be, rather than by the
// rename after the whole file is written.
Result<std::optional<mode_t>> keptMode(const std::string& path) {
  struct stat st;
  // Missing, or unreachable: creating the temporary file will say why.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return Fail(NewPathError("open", path, EISDIR));
  if (S_ISREG(st.st_mode)) return st.st_mode & 0777;
  return std::nullopt;
}

// Fills the temporary file, gives it its final bits and flushes it to the
// disk, so that it is whole before it takes the destination's name. Closes
// the file in every case.
Error finishTemp(const tempFile& temp, std::string_view data, std::optional<mode_t> mode) {
  Error err = writeAll(temp.fd, temp.path, data);
  if (!err && mode && ::fchmod(temp.fd, *mode) != 0) err = NewPathError("chmod", temp.path, errno);
  if (!err && ::fsync(temp.fd) != 0) err = NewPathError("sync", temp.path, errno);
  if (::close(temp.fd) != 0 && !err) err = NewPathError("close", temp.path, errno);
  return err;
}

// Makes a rename in folder last through a crash. A file system that cannot
// sync a folder says EINVAL: it has nothing to flush.
Error syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return NewPathError("open", folder, errno);
  Error err;
  if (::fsync(fd) != 0 && errno != EINVAL) err = NewPathError("sync", folder, errno);
  ::close(fd);
  return err;
}

// Puts data at path by way of a temporary file in the same folder, renamed
// over path once whole. Whoever opens path meanwhile finds the old file or
// the new one, never a fragment; a program running from the old file keeps
// it; a link at path is replaced, not written through. A new file gets mode,
// less the umask; a replaced regular file's bits carry over.
Error replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  Result<std::optional<mode_t>> kept = keptMode(path);
  if (!kept) return kept.error();
  const std::string folder = DirPath(path);
  removeStaleTemps(folder, BasePath(path));
  Result<tempFile> temp = createTemp(path, mode);
  if (!temp) return temp.error();
  Error err = finishTemp(*temp, data, *kept);
  if (!err && ::rename(temp->path.c_str(), path.c_str()) != 0) {
    err = NewPathError("rename", temp->path + " " + path, errno);
  }
  if (err) {
    ::unlink(temp->path.c_str());
    return err;
  }
  return syncFolder(folder);
}

// Takes away from an existing folder of the user's what mode does not grant,
// as mkdirAll leaves it as it was: the log's folder may have been made 0755
// before it held the log. A folder of someone else's is not ours to change.
Error restrictFolder(const std::string& folder, mode_t mode) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return NewPathError("open", folder, errno);
  Error err;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    err = NewPathError("stat", folder, errno);
  } else if (st.st_uid == ::geteuid() && (st.st_mode & 07777 & ~mode) != 0 &&
             ::fchmod(fd, st.st_mode & 07777 & mode) != 0) {
    err = NewPathError("chmod", folder, errno);
  }
  ::close(fd);
  return err;
}

// A manifest member that must be a string.
Result<std::string> stringMember(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) {
    return Fail(NewError(fmt::format("\"{}\" is missing or not a string", name)));
  }
  return it->get<std::string>();
}

Result<std::vector<std::string>> stringListMember(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  auto fail = [&] { return Fail(NewError(fmt::format("\"{}\" is missing or not a list of strings", name))); };
  if (it == doc.end() || !it->is_array()) return fail();
  std::vector<std::string> list;
  for (const nlohmann::json& entry : *it) {
    if (!entry.is_string()) return fail();
    list.push_back(entry.get<std::string>());
  }
  return list;
}

// The manifest's JSON object, or why the text is none.
Result<nlohmann::json> parseManifest(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // What follows the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (const std::size_t tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
    return Fail(NewError(std::string(what)));
  }
  if (!doc.is_object()) return Fail(NewError("not a JSON object"));
  return doc;
}

// The members that every manifest has, and its description when that is a
// string.
Result<Manifest> commonMembers(const nlohmann::json& doc) {
  Manifest m;
  for (auto [member, name] : {std::pair{&m.Name, "name"}, std::pair{&m.Path, "path"}, std::pair{&m.Type, "type"}}) {
    Result<std::string> value = stringMember(doc, name);
    if (!value) return Fail(value.error());
    *member = std::move(*value);
  }
  if (const auto it = doc.find("description"); it != doc.end() && it->is_string()) {
    m.Description = it->get<std::string>();
  }
  return m;
}

Result<Manifest> decodeManifest(const std::string& text) {
  Result<nlohmann::json> doc = parseManifest(text);
  if (!doc) return Fail(doc.error());
  Result<Manifest> m = commonMembers(*doc);
  if (!m) return m;
  Result<std::vector<std::string>> origins = stringListMember(*doc, "allowed_origins");
  if (!origins) return Fail(origins.error());
  m->AllowedOrigins = std::move(*origins);
  return m;
}

// Firefox checks a manifest against a schema that knows five members and
// no others.
Result<Manifest> decodeFirefoxManifest(const std::string& text) {
  Result<nlohmann::json> doc = parseManifest(text);
  if (!doc) return Fail(doc.error());
  static constexpr std::string_view known[] = {"name", "description", "path", "type", "allowed_extensions"};
  for (const auto& member : doc->items()) {
    if (std::ranges::find(known, member.key()) == std::end(known)) {
      return Fail(NewError(fmt::format("unexpected member \"{}\"", member.key())));
    }
  }
  if (const auto it = doc->find("description"); it != doc->end() && !it->is_string()) {
    return Fail(NewError("\"description\" is not a string"));
  }
  Result<Manifest> m = commonMembers(*doc);
  if (!m) return m;
  Result<std::vector<std::string>> ids = stringListMember(*doc, "allowed_extensions");
  if (!ids) return Fail(ids.error());
  if (ids->empty()) return Fail(NewError("\"allowed_extensions\" is empty"));
  for (const std::string& id : *ids) {
    if (!IsAddonID(id)) return Fail(NewError(fmt::format("\"allowed_extensions\": \"{}\" is not an add-on ID", id)));
  }
  m->AllowedExtensions = std::move(*ids);
  m->ForFirefox = true;
  return m;
}

// The manifest in the file at path, decoded by decode.
Result<Manifest> readManifestWith(const std::string& path, Result<Manifest> (*decode)(const std::string&)) {
  Result<std::string> text = readFile(path);
  if (!text) return Fail(Errorf(text.error(), "install: read {}: {}", path, text.error().text()));
  Result<Manifest> manifest = decode(*text);
  if (!manifest) {
    return Fail(Errorf(manifest.error(), "install: manifest {}: {}", path, manifest.error().text()));
  }
  return manifest;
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
  if (cause) return Fail(Errorf(cause, "install: resolve home directory: {}", cause.text()));
  return std::string(home);
}

Error checkPathVariable(std::string_view name, std::string_view value) {
  if (!value.starts_with('/')) return NewError(fmt::format("${} is not an absolute path", name));
  if (!validUTF8(value)) return NewError(fmt::format("${} is not valid UTF-8", name));
  return {};
}

Manifest newManifest(std::string hostPath, std::vector<std::string> origins) {
  return Manifest{
      .Name = hostName,
      .Description = "Corvelle - assinatura digital local de documentos",
      .Path = std::move(hostPath),
      .Type = "stdio",
      .AllowedOrigins = std::move(origins),
      .AllowedExtensions = {},
      .ForFirefox = false,
  };
}

Manifest newFirefoxManifest(std::string hostPath, std::vector<std::string> addonIDs) {
  Manifest m = newManifest(std::move(hostPath), {});
  m.AllowedExtensions = std::move(addonIDs);
  m.ForFirefox = true;
  return m;
}

bool IsAddonID(std::string_view id) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (id.starts_with('{')) {
    constexpr std::string_view uuid = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    return std::ranges::equal(id, uuid, [&](char c, char shape) { return shape == 'x' ? hex(c) : c == shape; });
  }
  auto word = [&](std::string_view part) {
    return std::ranges::all_of(part, [&](char c) { return digit(c) || letter(c) || c == '.' || c == '_' || c == '-'; });
  };
  const std::size_t at = id.find('@');
  return at != std::string_view::npos && at + 1 < id.size() && word(id.substr(0, at)) && word(id.substr(at + 1));
}

std::string encodeManifest(const Manifest& manifest) {
  nlohmann::ordered_json doc;
  doc["name"] = manifest.Name;
  doc["description"] = manifest.Description;
  doc["path"] = manifest.Path;
  doc["type"] = manifest.Type;
  if (manifest.ForFirefox) {
    doc["allowed_extensions"] = manifest.AllowedExtensions;
  } else {
    doc["allowed_origins"] = manifest.AllowedOrigins;
  }
  // Bytes that are not UTF-8 become U+FFFD, as in every JSON text we write.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<std::string> writeManifestFile(const std::string& folder, const Manifest& manifest) {
  if (Error err = mkdirAll(folder, folderMode)) {
    return Fail(Errorf(err, "install: create {}: {}", folder, err.text()));
  }
  const std::string path = JoinPath({folder, manifestFileName});
  if (Error err = replaceFile(path, encodeManifest(manifest), manifestMode)) {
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
  removeStaleTemps(folder, manifestFileName);
  return {};
}

namespace {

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
  return err ? Errorf(err, "install: {}: {}", t.Browser, err.text()) : Error();
}

}  // namespace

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

Error Uninstall() {
  Result<std::vector<Target>> targets = Targets();
  if (!targets) return targets.error();
  Result<Target> firefox = FirefoxTarget();
  if (!firefox) return firefox.error();
  targets->push_back(std::move(*firefox));
  for (const Target& t : *targets) {
    if (Error err = removeManifestFile(t.ManifestDir)) {
      return Errorf(err, "install: {}: {}", t.Browser, err.text());
    }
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
  if (Error err = replaceFile(destination, *data, programMode)) {
    return Fail(Errorf(err, "install: write {}: {}", destination, err.text()));
  }
  return destination;
}

Error RemoveInstalledBinary() {
  Result<std::string> folder = BinaryDir();
  if (!folder) return folder.error();
  // remove_all takes a link away without entering it, at the top as inside.
  std::error_code ec;
  std::filesystem::remove_all(*folder, ec);  // a missing folder is no error
  if (ec) {
    const Error err = NewPathError("remove", *folder, ec.value());
    return Errorf(err, "install: remove {}: {}", *folder, err.text());
  }
  return {};
}

Result<Manifest> ReadManifest(const std::string& path) { return readManifestWith(path, decodeManifest); }

Result<Manifest> ReadFirefoxManifest(const std::string& path) {
  return readManifestWith(path, decodeFirefoxManifest);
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
  for (std::string folder : folders) {
    // Up to the nearest folder that exists, one element at a time by
    // shortening the copy: a HOME can have more elements than is sensible
    // to clean again at every step.
    struct stat st;
    bool found = false;
    while (!(found = ::stat(folder.c_str(), &st) == 0) && folder != "/") {
      const std::size_t slash = folder.rfind('/');
      if (slash == 0 || slash == std::string::npos) {
        folder = "/";
      } else {
        folder.resize(slash);
      }
    }
    if (!found || st.st_uid == 0) continue;
    std::string name = std::to_string(st.st_uid);
    passwd entry;
    passwd* known = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(st.st_uid, &entry, buf.data(), buf.size(), &known) == 0 && known != nullptr) {
      name = known->pw_name;
    }
    return ForeignFolder{.Folder = folder, .Owner = st.st_uid, .OwnerName = name};
  }
  return std::nullopt;
}

Error SetRequestLog(bool on) {
  Result<std::string> folder = LogDir();
  if (!folder) return folder.error();
  const std::string marker = JoinPath({*folder, logMarkerName});
  if (!on) {
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
      const Error err = NewPathError("remove", marker, errno);
      return Errorf(err, "install: remove {}: {}", marker, err.text());
    }
    return {};
  }
  if (Error err = mkdirAll(*folder, logFolderMode)) {
    return Errorf(err, "install: create {}: {}", *folder, err.text());
  }
  if (Error err = restrictFolder(*folder, logFolderMode)) {
    return Errorf(err, "install: chmod {}: {}", *folder, err.text());
  }
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, markerMode);
  if (fd < 0) {
    const Error err = NewPathError("open", marker, errno);
    return Errorf(err, "install: create {}: {}", marker, err.text());
  }
  ::close(fd);
  return {};
}

}  // namespace corvelle::install
