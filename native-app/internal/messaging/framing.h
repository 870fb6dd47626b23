// Frames on the channel: a 4-byte length in the host's byte order, then that
// many bytes of UTF-8 JSON. Both directions share one size limit.
#pragma once

#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "io/io.h"
#include "messaging/json.h"

namespace corvelle::messaging {

inline constexpr std::size_t maxMessageSize = 524288;

// Returned unwrapped by both directions, so callers can tell it by identity.
extern const Error errMessageTooLarge;

// Reads one frame's payload. At the clean end of input (nothing left before
// a header) the error is io::kEOF itself.
Result<std::string> readFramed(io::Reader& in);

// Writes an already encoded payload as one frame: the header with one write
// call, the payload with a second.
Error writeFramed(io::Writer& out, std::string_view payload);

// Encodes a record as JSON and writes it as one frame.
template <json::Record R>
Error WriteMessage(io::Writer& out, const R& value) {
  return writeFramed(out, json::Marshal(value));
}

}  // namespace corvelle::messaging
