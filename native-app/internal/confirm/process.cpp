#include "confirm/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "confirm/check.h"

#if defined(__APPLE__)
#include <spawn.h>
#include <sys/event.h>
#else
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

extern char** environ;

namespace corvelle::confirm {
namespace {

class uniqueFd {
 public:
  uniqueFd() = default;
  explicit uniqueFd(int fd) : fd_(fd) {}
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  ~uniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Error errnoError(std::string_view what, int code) {
  return NewError(fmt::format("{}: {}", what, std::strerror(code)));
}

// Moves fd above standard input, output and error, so that setting up the
// child's three streams cannot overwrite it before it is copied.
Error keepAboveStdio(uniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return errnoError("dup", errno);
  fd.reset(moved);
  return {};
}

// A pipe whose ends no child inherits.
Error makePipe(uniqueFd& readEnd, uniqueFd& writeEnd) {
  int fds[2];
#if defined(__APPLE__)
  if (pipe(fds) != 0) return errnoError("pipe", errno);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  for (int fd : fds) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return errnoError("pipe", errno);
  }
#else
  if (pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe", errno);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
#endif
  if (Error err = keepAboveStdio(readEnd)) return err;
  return keepAboveStdio(writeEnd);
}

// The program's path: itself when it names a folder, else as FindProgram
// gives it.
Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return Fail(errnoError(name, errno));
    if (!S_ISREG(st.st_mode) || ::access(name.c_str(), X_OK) != 0) {
      return Fail(NewError(fmt::format("{}: not an executable file", name)));
    }
    return name;
  }
  std::string path = FindProgram(name);
  if (path.empty()) return Fail(NewError("executable file not found in $PATH"));
  return path;
}

// NULL-terminated pointers into texts that outlive them.
std::vector<char*> cStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

// What the child's standard streams become.
struct childStreams {
  int in, out, err;
};

#if defined(__APPLE__)

// posix_spawn does here what the child does for itself on Linux: a session of
// its own, default signal handling, no descriptor but the three streams. The
// child starts suspended, for watchExit to watch it before it can exit.
Error startChild(const std::string& path, char* const argv[], char* const envp[],
                 const childStreams& streams, pid_t& pid) {
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr)) return NewError(std::strerror(rc));
  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) {
    posix_spawnattr_destroy(&attr);
    return NewError(std::strerror(rc));
  }
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  rc = posix_spawnattr_setflags(
      &attr, static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_CLOEXEC_DEFAULT |
                                POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                POSIX_SPAWN_START_SUSPENDED));
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  for (const auto& [from, to] : {std::pair{streams.in, STDIN_FILENO},
                                 std::pair{streams.out, STDOUT_FILENO},
                                 std::pair{streams.err, STDERR_FILENO}}) {
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, from, to);
  }
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? Error() : NewError(std::strerror(rc));
}

// A queue that turns readable when the child exits; the child is resumed
// only once the queue watches it, so its exit cannot come first.
Error watchExit(pid_t pid, uniqueFd& exited) {
  exited.reset(kqueue());
  if (exited.get() < 0) return errnoError("kqueue", errno);
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, nullptr);
  if (kevent(exited.get(), &change, 1, nullptr, 0, nullptr) != 0) {
    return errnoError("kevent", errno);
  }
  if (kill(pid, SIGCONT) != 0) return errnoError("resume", errno);
  return {};
}

#else

// Everything the child needs, prepared before fork: the host may have other
// threads, so between fork and exec the child calls only
// async-signal-safe functions and allocates nothing.
struct childPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  childStreams streams;
  int statusFd;  // the reason exec was not reached, as an errno value
  pid_t parent;
  sigset_t noSignals;
};

[[noreturn]] void execChild(const childPlan& plan) {
  // Default handling for every signal: the host ignores SIGPIPE, and exec
  // keeps what is ignored.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &byDefault, nullptr);
  int err = 0;
  // The death signal ends a dialog that nobody waits for any more: the
  // browser kills the host 2 s after the page goes, and the dialog would stay
  // on the screen. It comes when the thread that forked ends, not the host;
  // that thread waits in runProcess until the dialog is gone, so the signal
  // cannot come early.
  if (setsid() < 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    err = errno;
  } else if (getppid() != plan.parent) {
    err = ESRCH;  // the host died before the death signal was armed
  } else if (dup2(plan.streams.in, STDIN_FILENO) < 0 ||
             dup2(plan.streams.out, STDOUT_FILENO) < 0 ||
             dup2(plan.streams.err, STDERR_FILENO) < 0) {
    err = errno;
  } else if (close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Closed on exec rather than now, so that statusFd can still report.
    err = errno;
  } else {
    sigprocmask(SIG_SETMASK, &plan.noSignals, nullptr);
    execve(plan.path, plan.argv, plan.envp);
    err = errno;
  }
  [[maybe_unused]] const ssize_t n = write(plan.statusFd, &err, sizeof err);
  _exit(127);
}

// fork and exec rather than posix_spawn: only the child itself can ask to
// die with its parent.
Error startChild(const std::string& path, char* const argv[], char* const envp[],
                 const childStreams& streams, pid_t& pid) {
  uniqueFd statusRead, statusWrite;
  if (Error err = makePipe(statusRead, statusWrite)) return err;
  childPlan plan{path.c_str(), argv, envp, streams, statusWrite.get(), getpid(), {}};
  sigemptyset(&plan.noSignals);

  // No handler of the host may run in the child before it has reset them.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pid = fork();
  if (pid == 0) execChild(plan);
  const int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return errnoError("fork", forkErr);

  // The pipe closes at exec; a number in it means exec was not reached.
  statusWrite.reset();
  int childErr = 0;
  ssize_t n;
  do {
    n = read(statusRead.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return {};
  const int readErr = errno;
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return n == sizeof childErr ? NewError(std::strerror(childErr)) : errnoError("read", readErr);
}

// A descriptor that turns readable when the child exits, before it is
// reaped: until then its process group cannot be taken by another process.
Error watchExit(pid_t pid, uniqueFd& exited) {
  // By number: glibc 2.36 declares pidfd_open without C linkage for C++.
  exited.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  return exited.get() < 0 ? errnoError("pidfd_open", errno) : Error();
}

#endif

// Reads one output stream of the child into its capture: the first
// maxCapturedOutput bytes are kept, the rest read and thrown away.
class streamReader {
 public:
  streamReader(int fd, capturedOutput& out) : fd_(fd), out_(out) {
    if (fd_ >= 0) out_.text.resize(maxCapturedOutput);
  }
  ~streamReader() { out_.text.resize(used_); }
  streamReader(const streamReader&) = delete;
  streamReader& operator=(const streamReader&) = delete;

  // For poll, which passes over negative descriptors.
  int pollFd() const { return open_ ? fd_ : -1; }

  // One read; false when nothing came. The stream is done at its end or on
  // an error.
  bool readOnce() {
    if (pollFd() < 0) return false;
    char scratch[16 * 1024];
    const bool full = used_ == out_.text.size();
    char* const into = full ? scratch : out_.text.data() + used_;
    const std::size_t room = full ? sizeof scratch : out_.text.size() - used_;
    ssize_t n;
    do {
      n = read(fd_, into, room);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (n == 0 || errno != EAGAIN) open_ = false;
      return false;
    }
    if (full) {
      out_.truncated = true;
      OPENSSL_cleanse(scratch, static_cast<std::size_t>(n));
    } else {
      used_ += static_cast<std::size_t>(n);
    }
    return true;
  }

  // What the child left in the pipe when it ended; bounded, since something
  // it started may still be writing.
  void readLeftovers() {
    for (int reads = 0; reads < 64 && readOnce(); ++reads) {
    }
  }

 private:
  int fd_;
  capturedOutput& out_;
  std::size_t used_ = 0;
  bool open_ = true;
};

Error setNonBlocking(const uniqueFd& fd) {
  if (fd.get() < 0 || fcntl(fd.get(), F_SETFL, O_NONBLOCK) == 0) return {};
  return errnoError("pipe", errno);
}

// Writes what the pipe takes now of `unsent`; closes the pipe when all is
// written, or when the child stopped reading (it decides alone what a cut
// input means).
// A child gone before reading all makes the write fail with EPIPE; the
// SIGPIPE that comes with it is held and taken back, so that a program that
// does not ignore it does not die of it.
void sendSome(uniqueFd& pipe, std::string_view& unsent) {
  sigset_t pipeSignal, before;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  ssize_t n;
  do {
    n = write(pipe.get(), unsent.data(), unsent.size());
  } while (n < 0 && errno == EINTR);
  const int writeErr = errno;
  if (n < 0 && writeErr == EPIPE && !sigismember(&before, SIGPIPE)) {
#if defined(__APPLE__)
    sigset_t pending;
    int taken;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) sigwait(&pipeSignal, &taken);
#else
    const timespec now{};
    while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
    }
#endif
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (n < 0 && writeErr == EAGAIN) return;
  if (n > 0) unsent.remove_prefix(static_cast<std::size_t>(n));
  if (n < 0 || unsent.empty()) pipe.reset();
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

capturedOutput::~capturedOutput() {
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
}

processResult runProcess(const context::Context& ctx, const processSpec& spec) {
  processResult result;
  if ((result.err = ctx.Err())) return result;
  auto startError = [&spec](const Error& cause) {
    return Errorf(cause, "start {}: {}", spec.argv[0], cause.text());
  };
  const Result<std::string> path = lookPath(spec.argv[0]);
  if (!path) {
    result.err = startError(path.error());
    return result;
  }

  uniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.get() < 0) {
    result.err = errnoError("open /dev/null", errno);
    return result;
  }
  uniqueFd errRead, errWrite, outRead, outWrite, inRead, inWrite, wakeRead, wakeWrite;
  Error err = keepAboveStdio(devNull);
  if (!err) err = makePipe(errRead, errWrite);
  if (!err && spec.readStdout) err = makePipe(outRead, outWrite);
  if (!err && spec.input) err = makePipe(inRead, inWrite);
  if (!err) err = makePipe(wakeRead, wakeWrite);
  // Read without blocking, so that leftovers can be taken after the exit;
  // write without blocking, so that a child that does not read cannot hold
  // up the wait for its exit or for cancellation.
  if (!err) err = setNonBlocking(errRead);
  if (!err) err = setNonBlocking(outRead);
  if (!err) err = setNonBlocking(inWrite);
  if (err) {
    result.err = err;
    return result;
  }

  const std::vector<char*> argv = cStrings(spec.argv);
  const std::vector<char*> envp = cStrings(spec.env);
  const childStreams streams{spec.input ? inRead.get() : devNull.get(),
                             spec.readStdout ? outWrite.get() : devNull.get(), errWrite.get()};
  pid_t pid = 0;
  if (Error startErr = startChild(*path, argv.data(), envp.data(), streams, pid)) {
    result.err = startError(startErr);
    return result;
  }
  errWrite.reset();
  outWrite.reset();
  inRead.reset();
  std::string_view unsent = spec.input ? std::string_view(*spec.input) : std::string_view();
  if (unsent.empty()) inWrite.reset();

  uniqueFd exited;
  err = watchExit(pid, exited);
  {
    streamReader errReader(errRead.get(), result.stderrOutput);
    streamReader outReader(outRead.get(), result.stdoutOutput);
    // Cancellation may come from another thread; the pipe wakes the poll.
    std::stop_callback onCancel(ctx.StopToken(), [fd = wakeWrite.get()] {
      const char byte = 1;
      [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
    });
    while (!err) {
      pollfd fds[5] = {{exited.get(), POLLIN, 0},
                       {wakeRead.get(), POLLIN, 0},
                       {errReader.pollFd(), POLLIN, 0},
                       {outReader.pollFd(), POLLIN, 0},
                       {inWrite.get(), POLLOUT, 0}};
      if (poll(fds, 5, -1) < 0) {
        if (errno != EINTR) err = errnoError("poll", errno);
        continue;
      }
      if (fds[0].revents || fds[1].revents) break;
      if (fds[2].revents) errReader.readOnce();
      if (fds[3].revents) outReader.readOnce();
      if (fds[4].revents) sendSome(inWrite, unsent);
    }

    // The dialog's session goes with it: the dialog itself when the request
    // was cancelled, and whatever it started and left behind.
    kill(-pid, SIGKILL);
    int status = 0;
    pid_t waited;
    do {
      waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (!err && waited < 0) err = errnoError("wait", errno);
    result.status = status;
    errReader.readLeftovers();
    outReader.readLeftovers();
  }
  // A request cancelled while its dialog was open gets no answer, whatever
  // the dialog said.
  result.err = ctx.Done() ? ctx.Err() : err;
  return result;
}

std::vector<std::string> hostEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

Error dialogError(std::string_view program, const Error& cause, const processResult& run) {
  return Errorf(cause, "confirm: {}: {} ({})", program, cause.text(),
                trimSpace(run.stderrOutput.text));
}

}  // namespace corvelle::confirm
