#include "confirm/process.h"

#include <cerrno>
#include <cstring>
#include <stop_token>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvelle::confirm {
namespace {

class uniqueFd {
 public:
  uniqueFd() = default;
  explicit uniqueFd(int fd) : fd_(fd) {}
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  ~uniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Error errnoError(const char* what, int code) {
  return NewError(fmt::format("{}: {}", what, std::strerror(code)));
}

// A pipe whose ends are not inherited by any child; pipe2 is not portable.
Error makePipe(uniqueFd& readEnd, uniqueFd& writeEnd) {
  int fds[2];
  if (pipe(fds) != 0) return errnoError("pipe", errno);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  for (int fd : fds) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return errnoError("pipe", errno);
  }
  return {};
}

Error spawn(const std::vector<std::string>& argv, int devNull, int stderrFd, pid_t& pid) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The child must never see the host's own standard input and output: they
  // carry the browser's channel. So a file action that cannot be set up
  // stops the start.
  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return NewError(fmt::format("start {}: {}", argv[0], std::strerror(rc)));
  for (const auto& [from, to] : {std::pair{devNull, STDIN_FILENO}, std::pair{devNull, STDOUT_FILENO},
                                std::pair{stderrFd, STDERR_FILENO}}) {
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, from, to);
  }
  if (rc == 0) rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return NewError(fmt::format("start {}: {}", argv[0], std::strerror(rc)));
  return {};
}

// Appends what fd holds now; true once every writer has closed it (or it
// failed), false when it is merely empty for the moment.
bool drain(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return !(n < 0 && errno == EAGAIN);
  }
}

Error exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return NewError(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return NewError(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  return NewError(fmt::format("wait status {}", status));
}

}  // namespace

processResult runProcess(const context::Context& ctx, const std::vector<std::string>& argv) {
  if (Error err = ctx.Err()) return {"", err};

  uniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.get() < 0) return {"", errnoError("open /dev/null", errno)};
  uniqueFd stderrRead, stderrWrite, wakeRead, wakeWrite;
  if (Error err = makePipe(stderrRead, stderrWrite)) return {"", err};
  // Read without blocking, so that leftovers can be collected after a kill.
  if (fcntl(stderrRead.get(), F_SETFL, O_NONBLOCK) != 0) return {"", errnoError("pipe", errno)};
  if (Error err = makePipe(wakeRead, wakeWrite)) return {"", err};

  pid_t pid = 0;
  if (Error err = spawn(argv, devNull.get(), stderrWrite.get(), pid)) return {"", err};
  stderrWrite.reset();  // the child holds the only write end now, so EOF means it is done

  // Cancellation may come from another thread; the pipe wakes the poll below.
  std::stop_callback onCancel(ctx.StopToken(), [&wakeWrite] {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(wakeWrite.get(), &byte, 1);
  });

  processResult result;
  bool killed = false;
  for (;;) {
    pollfd fds[2] = {{stderrRead.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result.err = errnoError("poll", errno);
      kill(pid, SIGKILL);
      break;
    }
    if (fds[0].revents && drain(stderrRead.get(), result.stderrText)) break;
    if (fds[1].revents) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
  }

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // A status that could not be read must never pass for a clean exit.
  const Error waitErr = waited < 0 ? errnoError("wait", errno) : Error();
  if (killed) {
    // What the child wrote before it was killed is still in the pipe.
    drain(stderrRead.get(), result.stderrText);
    result.err = ctx.Err();
  } else if (!result.err) {
    result.err = waitErr ? waitErr : exitError(status);
  }
  return result;
}

}  // namespace corvelle::confirm
