// Runs a program as a child process for whole-program tests: feeds its
// standard input, collects standard output and standard error in full, and
// reports how it ended.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvelle::testutil {

struct ProcessResult {
  std::string out;
  std::string err;
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
};

struct ProcessSpec {
  std::vector<std::string> argv = {};  // argv[0] is the program's path
  std::string input = {};              // written to standard input, which is then closed
  // The child's environment: the parent's, with `env` set and `unset` removed.
  std::map<std::string, std::string> env = {};
  std::vector<std::string> unset = {};
  std::string dir = {};  // working directory; empty keeps the parent's
  // When set, standard input stays open after `input` is written until this
  // holds for the output so far, or the child closes its output: a peer
  // that still waits for answers, as opposed to one that has gone.
  std::function<bool(const std::string& out)> holdInputUntil = {};
};

ProcessResult RunProcess(const ProcessSpec& spec);

// The number of complete native-messaging frames (a 4-byte length in the
// machine's byte order, then that many bytes) at the start of bytes.
std::size_t CountFrames(const std::string& bytes);

// For ProcessSpec::holdInputUntil: input stays open until the host has
// answered every frame in it, as a browser keeps the port open while it
// waits for answers.
std::function<bool(const std::string& out)> UntilEveryFrameAnswered(const std::string& input);

// A child process driven step by step, for tests of what it does while a
// request is in hand: its standard input is written and closed at will,
// standard output and error are collected once it ends. spec.input and
// spec.holdInputUntil are not used.
class Child {
 public:
  explicit Child(const ProcessSpec& spec);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Write(const std::string& bytes);
  void CloseInput();
  void Signal(int sig);
  // How the child ended, or nullopt if it still runs after timeoutMs.
  std::optional<ProcessResult> Wait(int timeoutMs);

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  ProcessResult result_;
  bool ended_ = false;
};

// Milliseconds on a monotonic clock, for measuring steps in tests.
double NowMs();

// Whether the process is gone: no such process, or a zombie nobody has
// reaped yet.
bool ProcessGone(int pid);

// A fresh directory under TMPDIR (or /tmp), removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes a file, creating it with the given mode.
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
std::string ReadFile(const std::string& path);

}  // namespace corvelle::testutil
