// Runs a program as a child process for whole-program tests: feeds its
// standard input, collects standard output and standard error in full, and
// reports how it ended.
#pragma once

#include <map>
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
};

ProcessResult RunProcess(const ProcessSpec& spec);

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
