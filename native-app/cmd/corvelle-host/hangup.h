// Ends a request early when nobody will read its answer: the browser closed
// the port (it closes the host's standard input and output, and kills the
// host 2 s later) or the host was told to stop by a signal.
#pragma once

#include <functional>
#include <thread>

#include "base/error.h"

namespace corvelle::app {

// Until the returned thread is destroyed, calls cancel (once, from that
// thread) when the request's answer has nobody to go to.
using requestWatch = std::function<std::jthread(std::function<void()> cancel)>;

// Makes SIGTERM, SIGINT and SIGHUP end the host with status 0: at once
// between requests, and through the watch's cancel while a watched request
// is handled. Call once, before the first request.
Error StopOnTerminationSignals();

// Whether one of those signals has arrived.
bool TerminationRequested();

// Watches fd, the host's standard input, for its writer hanging up, and the
// signals above. Bytes waiting in fd, such as the next request, stay unread.
requestWatch WatchHangup(int fd);

}  // namespace corvelle::app
