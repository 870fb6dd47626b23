// An opt-in record of the requests the host served, for the cases that
// support cannot reproduce: one line per request, written only while the
// user has turned it on (corvelle-install --log=on leaves a marker file).
// It names what happened and how long it took, never what was signed: no
// hash, signature, PIN, document hint or certificate.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "certfit.h"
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
// A page chooses the nonce, the origin and the type, and its texts can reach
// an error message: each is cut to this many bytes of quoted text, so that
// a few requests cannot push every earlier line out of the log.
inline constexpr std::size_t maxLogFieldSize = 200;
// No line is longer, line feed included, whatever the fields hold.
inline constexpr std::size_t maxLogLineSize = 2048;

class requestLog {
 public:
  // The log in logFolder() when its marker exists, else nullptr. One stat.
  static std::unique_ptr<requestLog> Open();

  explicit requestLog(std::string folder) : folder_(std::move(folder)) {}

  // Appends the line for one request. A log that cannot be written is left
  // as it is: the answer matters, the log does not.
  void Record(const messaging::Request& req, const messaging::Response& resp, double ms,
              const leftOut& dropped = {}) const;

 private:
  std::string folder_;
};

// text quoted as in the log: at most maxLogFieldSize bytes of its quoted
// form, cut between characters and then marked with the size of the whole
// text ("..."+cut(524000 bytes)).
std::string logField(std::string_view text);

// The line Record writes, without the time stamp and the process ID. What
// the answer left out to fit in a frame is counted, never named.
std::string logLine(const messaging::Request& req, const messaging::Response& resp, double ms,
                    const leftOut& dropped = {});

}  // namespace corvelle::app
