// An opt-in record of the requests the host served, for the cases that
// support cannot reproduce: one line per request, written only while the
// user has turned it on (corvelle-install --log=on leaves a marker file).
// It names what happened and how long it took, never what was signed: no
// hash, signature, PIN, document hint or certificate.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "messaging/protocol.h"

namespace corvelle::app {

// Where the marker and the log live: <config>/corvelle on Linux (config is
// XDG_CONFIG_HOME when absolute, else HOME/.config), and
// HOME/Library/Application Support/Corvelle on macOS. Empty without HOME.
std::string logFolder();

inline constexpr const char* logMarkerName = "log-on";
inline constexpr const char* logFileName = "requests.log";
// Past this the log moves to requests.log.1, replacing the one before.
inline constexpr std::size_t maxLogSize = 1 << 20;

class requestLog {
 public:
  // The log in logFolder() when its marker exists, else nullptr. One stat.
  static std::unique_ptr<requestLog> Open();

  explicit requestLog(std::string folder) : folder_(std::move(folder)) {}

  // Appends the line for one request. A log that cannot be written is left
  // as it is: the answer matters, the log does not.
  void Record(const messaging::Request& req, const messaging::Response& resp, double ms) const;

 private:
  std::string folder_;
};

// The line Record writes, without the time stamp and the process ID.
std::string logLine(const messaging::Request& req, const messaging::Response& resp, double ms);

}  // namespace corvelle::app
