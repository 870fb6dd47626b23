// The dialog runner on Linux, with sh as the dialog.
#include "confirm/process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testutil/process.h"

namespace corvelle::confirm {
namespace {

// Drives runProcess with small sh scripts and checks what the child saw, what came back and which
// processes were left. Scripts report through standard output or their exit status, so most checks
// compare captured text exactly. Tests that change signal handling, PATH, the working directory or
// the subreaper setting put it back themselves, because the tests share one process. The
// background context used here is not cancelled, so a wait ends only with the child.
processResult runShell(const std::string& script) {
  return runProcess(context::Context::Background(),
                    {.argv = {"sh", "-c", script}, .env = hostEnvironment(), .readStdout = true});
}

TEST(RunProcessTest, ChildGetsItsThreeStreamsDefaultSignalsAndASession) {
  // What a host may hold when it starts a dialog: a descriptor without
  // close-on-exec (PKCS#11 modules and libcurl keep sockets and files),
  // SIGPIPE ignored, a signal blocked.
  const int inherited = fcntl(STDERR_FILENO, F_DUPFD, 50);
  ASSERT_GE(inherited, 50);
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  sigset_t usr1, mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &mask);

  // The signals are read by a program that sh execs: sh itself blocks them
  // all for a moment whenever it starts a command.
  const processResult run = runShell(fmt::format(
      R"sh([ -e /proc/$$/fd/{} ] && echo leaked
[ /dev/fd/0 -ef /dev/null ] || echo stdin
[ "$(cut -d' ' -f6 /proc/$$/stat)" = $$ ] || echo 'no session'
exec grep -E '^Sig(Blk|Ign)' /proc/self/status)sh",
      inherited));
  // Put back before the first ASSERT, which would leave the test at once and hand the changed mask
  // and handler to later tests.
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  sigaction(SIGPIPE, &before, nullptr);
  close(inherited);

  ASSERT_FALSE(run.err) << run.err.text();
  EXPECT_TRUE(exitedWith(run.status, 0)) << describeStatus(run.status);
  // A failed check in the script prints its word before these two lines, so this one comparison
  // covers the descriptor, standard input and the session too.
  EXPECT_EQ(run.stdoutOutput.text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(run.stderrOutput.text, "");
}

TEST(RunProcessTest, WaitEndsWhenTheChildExitsAndItsSessionGoes) {
  // The child leaves a helper behind that holds its standard error.
  const auto started = std::chrono::steady_clock::now();
  // The helper inherits both pipes. A wait for end of file on either would last the helper's 60 s,
  // well over the 20 s allowed below.
  const processResult run = runShell("sleep 60 & echo $!; echo bye >&2; exit 3");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_FALSE(run.err) << run.err.text();
  EXPECT_EQ(describeStatus(run.status), "exit status 3");
  EXPECT_EQ(run.stderrOutput.text, "bye\n");

  const pid_t helper = std::stoi(run.stdoutOutput.text);
  bool gone = false;
  // SIGKILL is sent before runProcess returns, but the helper dies and is reaped on its own time,
  // so this looks for up to 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string line;
    // The state letter follows the last parenthesis: in "71 (sleep) Z 1" it is Z, a dead process
    // not yet reaped. A missing stat file counts as gone too.
    gone = !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the helper is still running";
}

TEST(RunProcessTest, OutputIsBoundedAndDrained) {
  // Each stream carries 8,000,000 bytes and 65,536 are kept. Were the rest left unread, the child
  // would block on a full pipe and the wait would not end.
  const processResult run = runShell(
      "head -c 8000000 /dev/zero | tr '\\0' e >&2; head -c 8000000 /dev/zero | tr '\\0' o");
  ASSERT_FALSE(run.err) << run.err.text();
  EXPECT_TRUE(exitedWith(run.status, 0));
  EXPECT_EQ(run.stderrOutput.text, std::string(maxCapturedOutput, 'e'));
  EXPECT_TRUE(run.stderrOutput.truncated);
  EXPECT_EQ(run.stdoutOutput.text, std::string(maxCapturedOutput, 'o'));
  EXPECT_TRUE(run.stdoutOutput.truncated);
}

// The request goes in whole however large, and a child that reads none of
// it (or stops early) neither blocks the wait nor kills the caller with
// SIGPIPE.
TEST(RunProcessTest, InputGoesInThroughAPipe) {
  // 1,048,576 + 3 = 1,048,579 bytes, far more than a pipe holds by default, so the input needs
  // many partial writes; the tail would be the first part lost.
  std::string input(1 << 20, 'x');
  input += "end";
  const auto withInput = [&](const std::string& script) {
    return runProcess(context::Context::Background(), {.argv = {"sh", "-c", script},
                                                       .env = hostEnvironment(),
                                                       .readStdout = true,
                                                       .input = input});
  };
  processResult run = withInput("wc -c; [ -p /dev/stdin ] && echo pipe");
  ASSERT_FALSE(run.err) << run.err.text();
  EXPECT_EQ(run.stdoutOutput.text, std::to_string(input.size()) + "\npipe\n");
  // Three ways to leave input unread: exit at once, stop after 10 bytes, and close standard input
  // but live on for 0.2 s, so that the write fails while the child still runs.
  for (const char* script : {"exit 0", "head -c 10 >/dev/null; exit 0", "exec 0<&-; sleep 0.2"}) {
    run = withInput(script);
    EXPECT_FALSE(run.err) << script;
    EXPECT_TRUE(exitedWith(run.status, 0)) << script << ": " << describeStatus(run.status);
  }
  run = runShell("[ /dev/stdin -ef /dev/null ] && echo null");
  EXPECT_EQ(run.stdoutOutput.text, "null\n") << "without input, standard input is the null device";
}

TEST(RunProcessTest, DialogDiesWithTheHost) {
  testutil::TempDir dir;
  const std::string pidFile = dir.path() + "/pid";
  // Orphans come to this process, which can then see how they ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t host = fork();
  if (host == 0) {
    // The rename makes the file appear with its content complete, and exec keeps the shell's pid,
    // so the number read later is that of the sleeping dialog.
    runShell("echo $$ > " + pidFile + ".tmp && mv " + pidFile + ".tmp " + pidFile +
             " && exec sleep 60");
    // Reached only if the dialog ends by itself; _exit keeps the forked copy from going on to run
    // the remaining tests.
    _exit(0);
  }
  ASSERT_GT(host, 0);
  for (int i = 0; i < 2000 && !std::filesystem::exists(pidFile); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SIGKILL gives the host no chance to clean up, so the dialog's end must come from the death
  // signal it armed for itself.
  kill(host, SIGKILL);
  waitpid(host, nullptr, 0);
  ASSERT_TRUE(std::filesystem::exists(pidFile));

  const pid_t dialog = std::stoi(testutil::ReadFile(pidFile));
  int status = 0;
  // The dialog is a grandchild; waitpid can collect it because, as subreaper, this process adopted
  // it when the host died.
  const pid_t waited = waitpid(dialog, &status, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(waited, dialog);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << describeStatus(status);
}

TEST(RunProcessTest, StartFailuresAreErrors) {
  testutil::TempDir dir;
  // The literal is split because E is a hex digit and would otherwise join the \x7F escape. The
  // file is executable, so the lookup accepts it and the failure comes from execve, through the
  // status pipe.
  testutil::WriteFile(dir.path() + "/garbage", "\x7F" "ELF nonsense", 0755);
  testutil::WriteFile(dir.path() + "/readonly", "#!/bin/sh\nexit 0\n", 0644);
  testutil::WriteFile(dir.path() + "/here", "#!/bin/sh\nexit 0\n", 0755);
  const char* path = std::getenv("PATH");
  const std::string savedPath = path ? path : "";
  const std::string savedDir = std::filesystem::current_path();
  // Makes "here" present in the working directory, so the ":." case would start it if an empty or
  // "." entry were searched.
  std::filesystem::current_path(dir.path());
  const struct {
    const char* program;
    std::string path;
    const char* error;
  } cases[] = {
      {"absent", dir.path(), "start absent: executable file not found in $PATH"},
      {"readonly", dir.path(), "start readonly: executable file not found in $PATH"},
      {"garbage", dir.path(), "start garbage: Exec format error"},
      // The working directory is never searched.
      {"here", ":.", "start here: executable file not found in $PATH"},
      {"here", dir.path(), nullptr},
  };
  for (const auto& tc : cases) {
    // Set in this process, not in the child's env, because the lookup happens before the child
    // starts.
    setenv("PATH", tc.path.c_str(), 1);
    const processResult run = runProcess(context::Context::Background(),
                                         {.argv = {tc.program}, .env = hostEnvironment()});
    if (tc.error) {
      EXPECT_EQ(run.err.text(), tc.error);
    } else {
      EXPECT_FALSE(run.err) << run.err.text();
    }
  }
  setenv("PATH", savedPath.c_str(), 1);
  std::filesystem::current_path(savedDir);
}

}  // namespace
}  // namespace corvelle::confirm
