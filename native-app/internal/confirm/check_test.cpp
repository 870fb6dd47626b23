/*
 * Checks how CheckDisplay picks a display and how FindProgram walks PATH, against real sockets and
 * files. Both functions read the process environment, so each case sets its variables through a
 * scopedEnv, makes the call, and has the old values back before the next case. Listener objects
 * play the display servers: one must stay alive while a case expects a connection, and one dropped
 * at once supplies a TCP port where nothing listens.
 */
#include "confirm/check.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/process.h"

namespace corvelle::confirm {
namespace {

using ::testing::HasSubstr;

// Sets (or, for nullopt, unsets) variables for the life of the object.
class scopedEnv {
 public:
  explicit scopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      // Copied into a string before the change below, since setenv or unsetenv may invalidate the
      // pointer from getenv.
      if (const char* old = std::getenv(name.c_str())) saved_[name] = old;
      else saved_[name] = std::nullopt;
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  ~scopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  // The values from before the constructor ran; nullopt marks a variable that was unset, which the
  // destructor removes again instead of leaving it empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

// A socket that accepts connections into its backlog, as a display server
// does, until the object goes.
class listener {
 public:
  static listener Unix(const std::string& path) {
    listener l(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; addr starts zeroed, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    l.listen(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    return l;
  }
  // On a free port of the loopback address.
  static listener TCP() {
    listener l(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    l.listen(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // The bind asked for port 0, which lets the kernel choose, so the real port has to be read
    // back.
    socklen_t size = sizeof addr;
    ::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    l.port_ = ntohs(addr.sin_port);
    return l;
  }
  // Leaves -1 behind, so the moved-from object's destructor does not close the descriptor that now
  // belongs to this one.
  listener(listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  ~listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  explicit listener(int fd) : fd_(fd) {}
  // Nothing calls accept: the kernel completes connections into the backlog, which is enough for a
  // check that connects and hangs up. A failed socket call is reported here too, because bind
  // rejects descriptor -1.
  void listen(const sockaddr* addr, socklen_t size) {
    if (::bind(fd_, addr, size) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error(std::string("listener: ") + std::strerror(errno));
    }
  }
  int fd_ = -1;
  int port_ = 0;
};

TEST(CheckDisplayTest, WaylandFirstThenX11) {
  testutil::TempDir dir;
  const std::string socket = dir.path() + "/wayland-t";
  const listener wayland = listener::Unix(socket);
  const listener x11 = listener::TCP();
  const std::string tcpDisplay = "127.0.0.1:" + std::to_string(x11.port() - 6000) + ".0";
  // No server listens for this display on this machine, nor on this port.
  const std::string absent = ":59999";
  // The temporary listener closes at the end of this statement, which leaves its port without a
  // listener when the cases run.
  const std::string closed = "127.0.0.1:" + std::to_string(listener::TCP().port() - 6000);
  const std::optional<std::string> unset;
  const struct {
    const char* name;
    std::optional<std::string> wayland, runtime, display;
    std::string wantName;
    std::string wantError;  // a part of it; empty for none
  } cases[] = {
      {"nothing set", unset, unset, unset, "", "confirm: neither WAYLAND_DISPLAY nor DISPLAY is set"},
      {"Wayland by path", socket, unset, absent, "WAYLAND_DISPLAY=" + socket, ""},
      {"Wayland in the runtime folder", "wayland-t", dir.path(), unset, "WAYLAND_DISPLAY=wayland-t", ""},
      {"Wayland without runtime folder", "wayland-t", unset, unset, "WAYLAND_DISPLAY=wayland-t",
       "confirm: XDG_RUNTIME_DIR is not set"},
      {"Wayland silent, no X11", dir.path() + "/gone", unset, unset, "WAYLAND_DISPLAY=" + dir.path() + "/gone",
       "confirm: connect " + dir.path() + "/gone: No such file or directory"},
      {"Wayland silent, X11 over TCP", dir.path() + "/gone", unset, tcpDisplay, "DISPLAY=" + tcpDisplay, ""},
      {"local X11 silent", unset, unset, absent, "DISPLAY=:59999",
       "confirm: connect /tmp/.X11-unix/X59999: No such file or directory"},
      {"TCP X11 silent", unset, unset, closed, "DISPLAY=" + closed,
       "confirm: connect 127.0.0.1 port "},
      {"not a display name", unset, unset, "screen", "DISPLAY=screen",
       "confirm: DISPLAY \"screen\" is not an X display name"},
  };
  for (const auto& c : cases) {
    // Sets all three variables, unsetting those given as nullopt, so the display of the session
    // running the tests cannot influence a case.
    const scopedEnv env({{"WAYLAND_DISPLAY", c.wayland}, {"XDG_RUNTIME_DIR", c.runtime}, {"DISPLAY", c.display}});
    const DisplayCheck got = CheckDisplay();
    EXPECT_EQ(got.Name, c.wantName) << c.name;
    if (c.wantError.empty()) {
      EXPECT_FALSE(got.Err) << c.name << ": " << got.Err.text();
    } else {
      EXPECT_THAT(got.Err.text(), HasSubstr(c.wantError)) << c.name;
    }
  }
}

TEST(FindProgramTest, FirstExecutableFileAlongPath) {
  testutil::TempDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b", c = dir.path() + "/c";
  for (const std::string& d : {a, b, c}) std::filesystem::create_directories(d);
  testutil::WriteFile(a + "/dialog", "#!/bin/sh\n", 0644);  // not executable
  // Folders normally pass the X_OK test as well, so it is the regular-file check that rejects this
  // one.
  std::filesystem::create_directories(b + "/dialog");        // a folder
  testutil::WriteFile(c + "/dialog", "#!/bin/sh\n", 0755);
  const struct {
    std::optional<std::string> path;
    std::string want;
  } cases[] = {
      {a + ":" + b + ":" + c, c + "/dialog"},
      {a + ":" + b, ""},
      {"", ""},
      // What the dialog runner would not start is not reported found either:
      // folders relative to the working folder, and no PATH at all.
      {"::.:c", ""},
      {std::nullopt, ""},
  };
  const std::string cwd = std::filesystem::current_path();
  // Makes the relative entries meaningful: in "::.:c" the last one now names the folder that does
  // hold an executable dialog, and the lookup must still come back empty.
  std::filesystem::current_path(dir.path());
  for (const auto& tc : cases) {
    const scopedEnv env({{"PATH", tc.path}});
    EXPECT_EQ(FindProgram("dialog"), tc.want) << tc.path.value_or("unset");
  }
  // The working folder belongs to the whole process. The loop uses EXPECT, which carries on after
  // a failure, so a mismatch does not skip this line.
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace corvelle::confirm
