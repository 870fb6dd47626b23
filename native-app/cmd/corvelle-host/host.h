// The host's request loop: one thread reads a request, answers it, and only
// then reads the next, until the browser closes the channel.
#pragma once

#include <string_view>

#include "base/error.h"
#include "io/io.h"
#include "messaging/protocol.h"

namespace corvelle::app {

// The protocol version in every response, failed ones included.
inline constexpr std::string_view apiVersion = "1.0";
// This program's version, reported by VERSION.
inline constexpr std::string_view hostVersion = "0.2.4";

// What the handlers share for the life of the process. Handlers never fail:
// every outcome is a result code in the response.
struct host {
  // Validates, dispatches and always produces a complete response.
  messaging::Response handle(const messaging::Request& req) const;

  messaging::Response handleCert(messaging::Response resp) const;
  messaging::Response handleSign(const messaging::Request& req, messaging::Response resp) const;
  messaging::Response handleSignBatch(const messaging::Request& req,
                                      messaging::Response resp) const;
};

// A copy of resp with the result code and message set.
messaging::Response withError(messaging::Response resp, std::string_view code,
                              std::string_view message);

// Serves requests until the channel ends or breaks. Never returns without an
// error: at the clean end of input it returns io::kEOF itself.
Error run(io::Reader& in, io::Writer& out);

}  // namespace corvelle::app
