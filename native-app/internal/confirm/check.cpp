#include "confirm/check.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/quote.h"

namespace corvelle::confirm {
namespace {

// A display across the network that has not answered by then is as good as
// absent for a dialog.
constexpr int tcpTimeoutMs = 2000;
constexpr int x11BasePort = 6000;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

Error connectError(std::string_view what, int errnum) {
  return NewError(fmt::format("confirm: connect {}: {}", what, std::strerror(errnum)));
}

// Connects to the Unix socket at path, or to the name path in Linux's
// abstract namespace, and hangs up at once.
Error connectUnix(const std::string& path, bool abstract) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;  // an abstract name starts with a NUL byte
  if (path.size() + offset >= sizeof addr.sun_path) {
    return NewError(fmt::format("confirm: socket path too long: {}", path));
  }
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  const auto length =
      static_cast<socklen_t>(abstract ? offsetof(sockaddr_un, sun_path) + 1 + path.size() : sizeof addr);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return connectError(path, errno);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length);
  const int errnum = errno;
  ::close(fd);
  return rc == 0 ? Error() : connectError(abstract ? "@" + path : path, errnum);
}

// A connection to one address that gives up after tcpTimeoutMs.
Error connectWithin(const addrinfo& a, std::string_view what) {
  const int fd = ::socket(a.ai_family, a.ai_socktype, a.ai_protocol);
  if (fd < 0) return connectError(what, errno);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int errnum = ::connect(fd, a.ai_addr, a.ai_addrlen) == 0 ? 0 : errno;
  if (errnum == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, tcpTimeoutMs) == 1) {
      socklen_t size = sizeof errnum;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &errnum, &size);
    } else {
      errnum = ETIMEDOUT;
    }
  }
  ::close(fd);
  return errnum == 0 ? Error() : connectError(what, errnum);
}

Error connectTCP(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return NewError(fmt::format("confirm: resolve {}: {}", host, ::gai_strerror(rc)));
  }
  const std::string what = fmt::format("{} port {}", host, port);
  Error err;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    err = connectWithin(*a, what);
    if (!err) break;
  }
  ::freeaddrinfo(list);
  return err;
}

// DISPLAY is [host]:number[.screen]: no host (or "unix") is the local
// server's socket, any other host its TCP port.
Error reachX11(const std::string& display) {
  const std::size_t colon = display.rfind(':');
  const std::string host = colon == std::string::npos ? "" : display.substr(0, colon);
  const std::string_view rest =
      colon == std::string::npos ? "" : std::string_view(display).substr(colon + 1);
  const std::string_view number = rest.substr(0, rest.find('.'));
  int n = -1;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) {
    return NewError(fmt::format("confirm: DISPLAY {} is not an X display name", Quote(display)));
  }
  if (host.empty() || host == "unix") {
    const std::string path = fmt::format("/tmp/.X11-unix/X{}", number);
#if defined(__linux__)
    // The server listens in the abstract namespace too, which a sandbox
    // without the host's /tmp still reaches; X clients try it first.
    if (!connectUnix(path, true)) return {};
#endif
    return connectUnix(path, false);
  }
  if (n > 65535 - x11BasePort) {
    return NewError(fmt::format("confirm: DISPLAY {} is not an X display name", Quote(display)));
  }
  return connectTCP(host, x11BasePort + n);
}

Error reachWayland(const std::string& name) {
  if (name.starts_with('/')) return connectUnix(name, false);
  const std::string runtime = env("XDG_RUNTIME_DIR");
  if (runtime.empty()) return NewError("confirm: XDG_RUNTIME_DIR is not set");
  return connectUnix(runtime + "/" + name, false);
}

}  // namespace

std::string FindProgram(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "";
  for (;;) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    if (folder.starts_with('/')) {
      const std::string candidate = fmt::format("{}/{}", folder, program);
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return "";
    folders.remove_prefix(colon + 1);
  }
}

DisplayCheck CheckDisplay() {
  const std::string wayland = env("WAYLAND_DISPLAY");
  const std::string x11 = env("DISPLAY");
  if (!wayland.empty()) {
    DisplayCheck w{.Name = "WAYLAND_DISPLAY=" + wayland, .Err = reachWayland(wayland)};
    // GTK falls back to X11 when Wayland does not answer.
    if (!w.Err || x11.empty()) return w;
  }
  if (x11.empty()) {
    return {.Name = "", .Err = NewError("confirm: neither WAYLAND_DISPLAY nor DISPLAY is set")};
  }
  return {.Name = "DISPLAY=" + x11, .Err = reachX11(x11)};
}

}  // namespace corvelle::confirm
