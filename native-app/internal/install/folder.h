// Folder walking for the installer, package-private: an open folder through
// which every later write goes, reached so that root cannot be led into
// someone else's files, and the whole-or-nothing file writes into it.
//
// A user runs the installer on their own folders and may link them where
// they like. Root with a user's HOME (sudo that keeps it) walks every
// element from "/" without following a link and accepts only folders of
// root's: a folder, or a link, that another user could change between the
// check and the write would otherwise point root's writes anywhere.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace corvelle::install {

// An element of a path that root must not walk through: a link, or a folder
// of another user's.
struct ForeignElement {
  std::string Path;
  bool Link = false;      // a symbolic link, whoever owns it
  uid_t Owner = 0;        // when not a link
  std::string OwnerName;  // the owner's login name, or the number
};

// When the process runs as root, the first element of path (absolute) that
// is a link or not root's, checked from "/" down to the deepest one that
// exists, without following links; nothing otherwise.
std::optional<ForeignElement> FirstForeignElement(const std::string& path);

// The error text for an element root refuses, as a whole sentence's middle:
// "<path> e um link simbolico" or "<path> pertence ao usuario <name>".
std::string DescribeForeign(const ForeignElement& element);

// An open folder. Moves, never copies; closes its descriptor when it goes.
class Folder {
 public:
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // Takes fd, an open folder that path names, over.
  static Folder Adopt(int fd, std::string path) { return Folder(fd, std::move(path)); }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // path/name, for messages.
  std::string Join(std::string_view name) const;

 private:
  Folder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Opens the folder at path, an absolute path, making it and its missing
// parents with create's bits (less the umask) when given. As root, every
// element is opened without following a link and must be root's: a link is
// ELOOP, another user's folder EACCES, each with a ForeignElement detail.
// "criar <folder>: <reason>" or "abrir <folder>: <reason>" on failure; the
// errno stays reachable as a std::error_code.
Result<Folder> OpenFolder(const std::string& path, std::optional<mode_t> create);

// How a replaced file's permission bits are set.
enum class ModeRule {
  keep,   // a regular file's bits carry over, so that a user's chmod survives
  reset,  // the new file's mode: a program must stay runnable whatever was done to the old one
};

// Puts data at name in folder by way of a temporary file in the same
// folder, renamed over name once whole and flushed. Whoever opens it
// meanwhile finds the old file or the new one, never a fragment; a program
// running from the old file keeps it; a link at name is replaced, not
// written through. A new file gets mode, less the umask.
Error ReplaceFileAt(const Folder& folder, std::string_view name, std::string_view data, mode_t mode, ModeRule rule);

// Removes the file name in folder (a link, not what it points to), and
// temporary files that interrupted writes of name left there; a missing
// file is no error.
Error RemoveFileAt(const Folder& folder, std::string_view name);

// Removes name in folder with everything in it, entering no link; a missing
// name is no error.
Error RemoveTreeAt(const Folder& folder, std::string_view name);

// The whole file at path in one piece, "ler <path>: <reason>" on failure. A
// folder opens but fails to read (EISDIR); a FIFO or device is refused
// rather than waited on.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace corvelle::install
