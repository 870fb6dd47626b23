#include "hangup.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stop_token>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#ifdef __APPLE__
#include <sys/event.h>
#else
#include <poll.h>
#endif

#include <fmt/format.h>

namespace corvelle::app {
namespace {

std::atomic<bool> terminated{false};
// Watches running now; with none, nothing needs cancelling and a signal ends
// the host on the spot.
std::atomic<int> watching{0};
// Carries a signal from its handler to the watch.
int signalPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int) {
  // Set before `watching` is read, so that a request ending at this moment
  // sees it when it checks TerminationRequested afterwards.
  terminated.store(true);
  if (watching.load() == 0) _exit(0);
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(signalPipe[1], &byte, 1);
}

Error errnoError(const char* what) {
  return NewError(fmt::format("{}: {}", what, std::strerror(errno)));
}

// A pipe whose ends no child inherits; pipe2 is not portable.
bool closeOnExecPipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) return false;
  }
  return true;
}

#ifdef __APPLE__
// kqueue reports a pipe's end as EV_EOF on its read filter. EV_CLEAR makes
// a waiting request wake the loop once, not spin it.
bool waitForHangup(int fd, int wakeFd) {
  const int kq = kqueue();
  if (kq < 0) return false;
  struct kevent changes[3];
  EV_SET(&changes[0], fd, EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0, nullptr);
  EV_SET(&changes[1], signalPipe[0], EVFILT_READ, EV_ADD, 0, 0, nullptr);
  EV_SET(&changes[2], wakeFd, EVFILT_READ, EV_ADD, 0, 0, nullptr);
  bool hungUp = false;
  if (kevent(kq, changes, 3, nullptr, 0, nullptr) == 0) {
    for (;;) {
      struct kevent event;
      const int n = kevent(kq, nullptr, 0, &event, 1, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const int from = static_cast<int>(event.ident);
      if (from == wakeFd) break;
      if (from == signalPipe[0] || (event.flags & EV_EOF)) {
        hungUp = true;
        break;
      }
    }
  }
  close(kq);
  return hungUp;
}
#else
// With no events asked for, poll still reports POLLHUP once the pipe's
// writer has gone, even while unread bytes wait in it.
bool waitForHangup(int fd, int wakeFd) {
  for (;;) {
    pollfd fds[3] = {{fd, 0, 0}, {signalPipe[0], POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[2].revents) return false;
    if (fds[0].revents || fds[1].revents) return true;
  }
}
#endif

void watch(int fd, const std::function<void()>& cancel, std::stop_token stop) {
  int wake[2];
  if (!closeOnExecPipe(wake)) return;
  {
    std::stop_callback onStop(stop, [&wake] {
      const char byte = 1;
      [[maybe_unused]] const ssize_t n = write(wake[1], &byte, 1);
    });
    if (waitForHangup(fd, wake[0])) cancel();
  }
  close(wake[0]);
  close(wake[1]);
}

}  // namespace

Error StopOnTerminationSignals() {
  if (!closeOnExecPipe(signalPipe)) return errnoError("signal pipe");
  if (fcntl(signalPipe[1], F_SETFL, O_NONBLOCK) != 0) return errnoError("signal pipe");
  struct sigaction action{};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (sigaction(sig, &action, nullptr) != 0) return errnoError("sigaction");
  }
  return {};
}

bool TerminationRequested() { return terminated.load(); }

requestWatch WatchHangup(int fd) {
  return [fd](std::function<void()> cancel) {
    // Counted before the thread starts, so that a signal arriving meanwhile
    // goes to the watch rather than ending the host under the request.
    watching.fetch_add(1);
    try {
      return std::jthread([fd, cancel = std::move(cancel)](std::stop_token stop) {
        watch(fd, cancel, std::move(stop));
        watching.fetch_sub(1);
      });
    } catch (const std::system_error&) {
      // No thread to spare: the request runs unwatched, as it would have to.
      watching.fetch_sub(1);
      return std::jthread();
    }
  };
}

}  // namespace corvelle::app
