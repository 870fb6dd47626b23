// Runs a dialog program as a child process tied to a request context, with
// no shell in between: the arguments reach the program exactly as given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "context/context.h"

namespace corvelle::confirm {

// Bytes kept of each output stream; the rest is read and thrown away, so a
// chatty child can neither fill the host's memory nor block on a full pipe.
inline constexpr std::size_t maxCapturedOutput = 64 * 1024;

// The start of an output stream. Wiped when it goes: standard output may
// carry a PIN.
struct capturedOutput {
  capturedOutput() = default;
  capturedOutput(capturedOutput&&) = default;
  capturedOutput& operator=(capturedOutput&&) = default;
  ~capturedOutput();

  std::string text;        // the first maxCapturedOutput bytes
  bool truncated = false;  // more came and was thrown away
};

struct processSpec {
  // argv[0] is a full path, or a name looked up through PATH (FindProgram).
  std::vector<std::string> argv;
  std::vector<std::string> env;  // the child's whole environment, NAME=value
  bool readStdout = false;       // standard output into the result, not the null device
  // Written to the child's standard input through a pipe that is closed
  // after it; without it, standard input is the null device.
  std::optional<std::string> input = std::nullopt;
};

struct processResult {
  Error err;       // not started, not waited for, or ctx's error once cancelled
  int status = 0;  // the wait status, when err is null
  capturedOutput stderrOutput;
  capturedOutput stdoutOutput;  // empty unless readStdout
};

// Starts the program and waits until it ends. The child gets the null
// device (or spec.input) as standard input, and the null device as standard
// output unless readStdout, so it
// can neither read nor write the host's channel; it gets no other descriptor
// of the host, default signal handling, and a session of its own, and on
// Linux it dies with the host. The wait ends when the child exits, even if
// something it started still holds its output open; then whatever is left
// of its session is killed. When ctx is cancelled first, the session is
// killed and err is ctx's error; a context cancelled before the start starts
// nothing.
processResult runProcess(const context::Context& ctx, const processSpec& spec);

// The host's own environment, NAME=value.
std::vector<std::string> hostEnvironment();

// Whether the child exited, with this status.
bool exitedWith(int status, int code);

// "exit status 3", "signal: Killed", ...
std::string describeStatus(int status);

// "confirm: PROGRAM: CAUSE (STANDARD ERROR)", standard error trimmed of
// white space at both ends, the cause linked.
Error dialogError(std::string_view program, const Error& cause, const processResult& run);

}  // namespace corvelle::confirm
