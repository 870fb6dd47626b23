/*
 * Starts child processes on three pipes and collects their output and how they ended. RunProcess
 * drives a child to its end in one poll loop, while Child leaves the pace to the test; both start
 * through spawnWithPipes and finish through setStatus. CountFrames reads length-prefixed messages,
 * so that RunProcess can hold input open until enough answers have come. The remaining helpers
 * serve tests with a clock, a liveness check, temporary directories and files.
 */
#include "testutil/process.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <time.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvelle::testutil {
namespace {

// The message comes from errno, so call this directly after the call it judges, with nothing
// between that could change errno.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The steps run in order, so a name in both env and unset ends up absent. Entries split at the
// first '=': "X=a=b" gives X the value "a=b".
std::vector<std::string> childEnvironment(const ProcessSpec& spec) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : spec.env) env[k] = v;
  for (const auto& k : spec.unset) env.erase(k);
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The caller owns in[1], out[0] and err[0] afterwards and must close them; the child's ends are
// closed here.
pid_t spawnWithPipes(const ProcessSpec& spec, int in[2], int out[2], int err[2]) {
  // Close-on-exec keeps the original pipe ends out of the child, while the copies dup2 makes on 0,
  // 1 and 2 stay open. Otherwise the child would hold the write end of its own input and never see
  // it end.
  check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0,
        "pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str());

  // envp points into these strings, so they must stay alive and unchanged until posix_spawn
  // returns.
  std::vector<std::string> envStrings = childEnvironment(spec);
  std::vector<char*> argv, envp;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held the child's write ends, reading out or err would never reach the end of
  // the stream.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // posix_spawn returns its error instead of setting errno, and check reads errno.
  errno = rc;
  check(rc == 0, "posix_spawn");
  // A child that stops reading must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  return pid;
}

// On a non-blocking descriptor this also stops when nothing is waiting, so a return does not mean
// the stream has ended.
void readAll(int fd, std::string& sink) {
  char buf[65536];
  for (;;) {
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r > 0) {
      sink.append(buf, static_cast<std::size_t>(r));
    } else if (r == 0 || errno != EINTR) {
      return;
    }
  }
}

void setStatus(ProcessResult& result, int status) {
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

}  // namespace

ProcessResult RunProcess(const ProcessSpec& spec) {
  int in[2], out[2], err[2];
  const pid_t pid = spawnWithPipes(spec, in, out, err);
  ProcessResult result;
  std::size_t written = 0;
  int inFd = in[1];
  // A write larger than the pipe would block until the child had read it
  // all, while the child may be blocked writing answers that we would read.
  check(fcntl(inFd, F_SETFL, O_NONBLOCK) == 0, "fcntl");
  bool outOpen = true, errOpen = true;
  // Input may close once it is all written and nothing holds it. A closed output lifts the hold,
  // since no further answer can arrive to satisfy it.
  auto inputDone = [&] {
    return written == spec.input.size() &&
           (!spec.holdInputUntil || !outOpen || spec.holdInputUntil(result.out));
  };
  while (outOpen || errOpen || inFd >= 0) {
    if (inFd >= 0 && inputDone()) {
      close(inFd);
      inFd = -1;
    }
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    // Input is polled only while bytes remain. An empty pipe is always writable, so polling it
    // during a hold would spin the loop.
    if (inFd >= 0 && written < spec.input.size()) fds[n++] = {inFd, POLLOUT, 0};
    // Here both outputs have ended and the input was closed just above, so the loop condition
    // stops the loop. A poll on no descriptors without a timeout would never return.
    if (n == 0) continue;
    if (poll(fds, n, -1) < 0) {
      check(errno == EINTR, "poll");
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        const ssize_t w = write(inFd, spec.input.data() + written, spec.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A child that has closed its input gives EPIPE: the rest of the input is dropped, but its
        // output is still collected.
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out[0] ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        (fds[i].fd == out[0] ? outOpen : errOpen) = false;
      }
    }
  }
  close(out[0]);
  close(err[0]);

  int status;
  while (waitpid(pid, &status, 0) < 0) check(errno == EINTR, "waitpid");
  setStatus(result, status);
  return result;
}

Child::Child(const ProcessSpec& spec) {
  int in[2], out[2], err[2];
  pid_ = spawnWithPipes(spec, in, out, err);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // Collected at the end; a child that fills a pipe meanwhile waits for us.
  check(fcntl(out_, F_SETFL, O_NONBLOCK) == 0 && fcntl(err_, F_SETFL, O_NONBLOCK) == 0, "fcntl");
}

Child::~Child() {
  CloseInput();
  // Once Wait has reaped the child, its pid may belong to another process, so it is neither killed
  // nor waited for. Otherwise waitpid after the kill leaves no zombie.
  if (!ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(out_);
  close(err_);
}

// in_ stays blocking, so this waits while the pipe is full and the child is not reading. A child
// that has closed its input makes it throw.
void Child::Write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = write(in_, bytes.data() + done, bytes.size() - done);
    check(w > 0 || errno == EINTR, "write");
    if (w > 0) done += static_cast<std::size_t>(w);
  }
}

// The -1 makes a second call do nothing, as when the destructor follows a test that closed the
// input itself.
void Child::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::Signal(int sig) { kill(pid_, sig); }

// Each round empties both pipes, so a child stuck on a full one can go on, then looks for its end,
// sleeping 2 ms between rounds. After nullopt the child still runs and the output so far is kept,
// so Wait can be called again. Once ended, the status is not collected a second time.
std::optional<ProcessResult> Child::Wait(int timeoutMs) {
  const double deadline = NowMs() + timeoutMs;
  while (!ended_) {
    readAll(out_, result_.out);
    readAll(err_, result_.err);
    int status;
    const pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      setStatus(result_, status);
      ended_ = true;
      break;
    }
    if (NowMs() >= deadline) return std::nullopt;
    usleep(2000);
  }
  // The child may have written between the last round's reads and its end; those bytes are still
  // in the pipes.
  readAll(out_, result_.out);
  readAll(err_, result_.err);
  return result_;
}

std::size_t CountFrames(const std::string& bytes) {
  std::size_t count = 0;
  for (std::size_t at = 0; at + 4 <= bytes.size(); ++count) {
    std::uint32_t n;
    std::memcpy(&n, bytes.data() + at, 4);
    // An incomplete frame ends the count without being counted. With 9 bytes and a first length of
    // 2, 5 bytes follow the header, so the frame counts and at becomes 6; the 3 bytes left cannot
    // hold a length, and the result is 1.
    if (bytes.size() - at - 4 < n) break;
    at += 4 + n;
  }
  return count;
}

// The requests are counted once and kept by value, so input need not outlive the returned
// function. Input without a complete frame is never held.
std::function<bool(const std::string& out)> UntilEveryFrameAnswered(const std::string& input) {
  const std::size_t requests = CountFrames(input);
  return [requests](const std::string& out) { return CountFrames(out) >= requests; };
}

double NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

bool ProcessGone(int pid) {
  // Signal 0 only tests for existence. Any failure but ESRCH, such as lacking permission, means
  // the process is there.
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself contain ')', so the last one is sought; the state letter
  // stands two places on, as in "42 (a b) Z". No ')' at all means the entry vanished after the
  // kill.
  const auto close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

// An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the X's in tmpl, so path_
// is taken afterwards.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvelle-test-XXXXXX";
  check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  path_ = tmpl;
}

// The error_code form keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  check(fd >= 0, "open");
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t w = write(fd, content.data() + done, content.size() - done);
    check(w > 0, "write");
    done += static_cast<std::size_t>(w);
  }
  close(fd);
  // The umask trims the mode given to open, and an existing file keeps its old one, so the mode is
  // set again here.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace corvelle::testutil
