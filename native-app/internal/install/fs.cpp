/*
 * Cleans, joins and splits paths as text alone, never asking the file system, and turns errno
 * values into error texts. JoinPath and DirPath hand their result to CleanPath, so its rules for
 * ".." and repeated slashes hold for them too; BasePath does its own trimming. As links are not
 * looked at, "a/.." becomes "." even where a is a link to elsewhere. Both error builders take
 * their reason from ErrnoText.
 */
#include "install/fs.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace corvelle::install {
namespace {

}  // namespace

std::string ErrnoText(int errnum) {
  switch (errnum) {
    case ENOENT: return "nao existe";
    case ENOTDIR: return "nao e uma pasta";
    case EISDIR: return "e uma pasta";
    case EACCES:
    case EPERM: return "permissao negada";
    case EROFS: return "sistema de arquivos somente para leitura";
    case ENOSPC: return "sem espaco no disco";
    case EDQUOT: return "cota de disco esgotada";
    case ENAMETOOLONG: return "caminho longo demais";
    case ELOOP: return "e um link simbolico";
    case EEXIST: return "ja existe";
    case EBUSY: return "em uso";
    case EIO: return "erro de leitura ou gravacao no disco";
    default: break;
  }
  // The text lands after "op: ", so its first letter goes lower-case; the cast keeps a negative
  // char from tolower, where it is undefined.
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // out[0:dotdot] is the part that ".." cannot back up over.
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    // The root slash is out of reach of "..", so "/../a" gives "/a".
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts at the slash before the last element: "a/b" becomes "a", while "/a" stops at dotdot
        // and becomes "/".
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // A kept ".." must survive the next one: "../../a/../b" loses only a and ends as
        // "../../b".
        dotdot = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1u : 0u)) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  // CleanPath would turn an empty result into ".".
  return any ? CleanPath(joined) : std::string();
}

std::string DirPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // The slash is kept, so "/x" gives "/" rather than the "." of an empty path.
  return CleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Error NewPathError(std::string_view op, std::string_view path, int errnum) {
  // The generic category lets callers compare with std::errc, as removals do to accept a missing
  // folder.
  return NewDetailError(std::error_code(errnum, std::generic_category()),
                        fmt::format("{} {}: {}", op, path, ErrnoText(errnum)));
}

Error NewSyscallError(std::string_view op, int errnum) {
  return NewDetailError(std::error_code(errnum, std::generic_category()),
                        fmt::format("{}: {}", op, ErrnoText(errnum)));
}

}  // namespace corvelle::install
