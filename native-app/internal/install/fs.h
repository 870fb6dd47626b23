// Lexical path handling, in the manner of Go's path/filepath, and
// file-system error texts in Portuguese for the installer. They live here, not in base,
// because only the installer needs them; the installer's entry uses them too,
// so it links nothing but base and install.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvelle::install {

// The shortest path naming the same file by lexical processing alone:
// repeated separators become one, "." elements go, ".." elements remove the
// element before them (and are dropped right after the root), and a trailing
// separator goes. An empty path becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// All but the last element, cleaned ("." when there is no separator).
std::string DirPath(std::string_view path);

// The last element, trailing separators ignored ("." for "", "/" for "/").
std::string BasePath(std::string_view path);

// "op path: reason" for a failed file-system call, op a Portuguese verb and
// reason the system's error in Portuguese for the errors a user meets
// (ENOENT, ENOTDIR, EACCES, EROFS, ENOSPC, ...), e.g. "criar /a/b: nao e uma
// pasta". The errno value is kept as a std::error_code detail (generic
// category), found with As<std::error_code>.
Error NewPathError(std::string_view op, std::string_view path, int errnum);

// "op: reason" for a failed system call that names no path (getcwd).
Error NewSyscallError(std::string_view op, int errnum);

// The system's error errnum in a few Portuguese words, or the system's own
// text where we have none.
std::string ErrnoText(int errnum);

}  // namespace corvelle::install
