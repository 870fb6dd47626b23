/*
 * Runs another program with its three standard streams on pipes and reports how it ended. Start
 * makes the pipes and spawns the program, keeping one end of each; Write feeds its input,
 * CloseInput ends it, Read gathers both outputs under a deadline, and Wait polls for the exit.
 * Closed descriptors are held as -1, a mark that closing and polling rely on.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace corvelle::installer {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose ends no child inherits unless it is dup2'd into place;
// macOS has no pipe2.
Error makePipe(int fds[2]) {
  if (::pipe(fds) != 0) return NewError(fmt::format("pipe: {}", std::strerror(errno)));
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return {};
}

// Reads what fd holds now into text; true at its end or on a failure.
bool drain(int fd, std::string& text) {
  // Loops until read reports EAGAIN, so the descriptor must be non-blocking, as Start makes it; a
  // blocking one would hold Read past its deadline.
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return !(n < 0 && errno == EAGAIN);
  }
}

std::string describe(int status) {
  // On Linux and macOS a raw status of 9 gives "sinal 9", and 256 gives "status 1".
  if (WIFSIGNALED(status)) return fmt::format("sinal {}", WTERMSIG(status));
  return fmt::format("status {}", WEXITSTATUS(status));
}

}  // namespace

Result<std::unique_ptr<child>> child::Start(const std::vector<std::string>& argv) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fds : {in, out, err}) {
      closeFd(fds[0]);
      closeFd(fds[1]);
    }
  };
  for (int* fds : {in, out, err}) {
    if (Error e = makePipe(fds)) {
      closeAll();
      return Fail(e);
    }
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The dup2 copies lose the close-on-exec flag, so the program keeps just these three descriptors
  // of the pipes.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // The check ignores SIGPIPE for itself; the program starts as a browser
  // would start it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error code, so rc is read here and not errno.
  if (rc != 0) {
    closeAll();
    return Fail(NewError(std::strerror(rc)));
  }
  std::unique_ptr<child> c(new child());
  c->pid_ = pid;
  c->in_ = std::exchange(in[1], -1);
  c->outFd_ = std::exchange(out[0], -1);
  c->errFd_ = std::exchange(err[0], -1);
  // The ends kept above are now -1 and skipped. The program's ends must close here: while this
  // process held out[1] or err[1], Read would never see the end of that stream.
  closeAll();
  for (int fd : {c->outFd_, c->errFd_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return c;
}

child::~child() {
  closeFd(in_);
  closeFd(outFd_);
  closeFd(errFd_);
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

Error child::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewError(fmt::format("write: {}", std::strerror(errno)));
    }
    // A write may take part of the bytes: if 4 of 10 go, the loop sends the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void child::CloseInput() { closeFd(in_); }

bool child::Read(Clock::time_point deadline,
                 const std::function<bool(const std::string&)>& enough) {
  while (!enough(out_) && (outFd_ >= 0 || errFd_ >= 0)) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};  // poll skips a negative fd
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    // Tests any event, since a hang-up can arrive without POLLIN.
    if (fds[0].revents != 0 && drain(outFd_, out_)) closeFd(outFd_);
    if (fds[1].revents != 0 && drain(errFd_, err_)) closeFd(errFd_);
  }
  return true;
}

std::optional<std::string> child::Wait(Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      return describe(status);
    }
    // With no child left to wait for, reaped_ also keeps the destructor from killing that pid.
    if (got < 0 && errno != EINTR) {
      reaped_ = true;
      return fmt::format("waitpid: {}", std::strerror(errno));
    }
    // Checked after waitpid, so even a past deadline gets one look at the program.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace corvelle::installer
