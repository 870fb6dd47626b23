// Runs a helper program as a child process tied to a request context, with
// no shell in between: the arguments reach the program exactly as given.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "context/context.h"

namespace corvelle::confirm {

struct processResult {
  std::string stderrText;  // all the child wrote on standard error
  Error err;               // null only when the child exited with status 0
};

// Starts argv[0], looked up through PATH, with standard input and output on
// the null device, so the child can neither read nor write the host's own
// channel, and waits for it. When ctx is cancelled first the child is killed
// and err is ctx's error; a context cancelled before the start starts nothing.
processResult runProcess(const context::Context& ctx, const std::vector<std::string>& argv);

}  // namespace corvelle::confirm
