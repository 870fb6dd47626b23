// corvelle-host: started by the browser for the extension's native port;
// serves requests on standard input and output until the port closes.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#include <unistd.h>

#include "host.h"

namespace {

// Standard output carries the channel, so the one thing ever logged is a
// fatal line on standard error.
[[noreturn]] void fatal(const std::string& message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  // A browser that has gone away must give a write error and the fatal line,
  // not a silent death by signal.
  std::signal(SIGPIPE, SIG_IGN);

  corvelle::io::FdReader in(STDIN_FILENO);
  corvelle::io::FdWriter out(STDOUT_FILENO);
  const corvelle::Error err = corvelle::app::run(in, out);
  if (!err || err == corvelle::io::kEOF) return 0;
  fatal("corvelle-host: " + err.text());
}
