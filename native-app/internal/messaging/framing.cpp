/*
 * Carries payloads over byte streams as length-prefixed frames. A successful read takes exactly
 * one header and its payload, leaving the stream at the next header. Stream errors are wrapped
 * with the step that failed, except a clean end before a header.
 */
#include "messaging/framing.h"

#include "messaging/endian.h"

namespace corvelle::messaging {

const Error errMessageTooLarge =
    NewError(fmt::format("messaging: message exceeds {} bytes", maxMessageSize));

Result<std::string> readFramed(io::Reader& in) {
  std::array<std::byte, 4> header;
  if (Error err = io::ReadFull(in, header)) {
    if (err == io::kEOF) return Fail(err);
    return Fail(Wrap(err, "messaging: read length"));
  }
  const std::uint32_t length = decodeLength(header, nativeEndian);
  // The payload stays unread, so the stream is no longer at a frame boundary after this error.
  if (length > maxMessageSize) return Fail(errMessageTooLarge);
  // Allocated only now that the length has passed the limit.
  std::string payload(length, '\0');
  if (Error err = io::ReadFull(in, std::as_writable_bytes(std::span(payload)))) {
    // Input that ends before the first payload byte is not a clean end.
    return Fail(Wrap(err == io::kEOF ? io::kUnexpectedEOF : err, "messaging: read payload"));
  }
  return payload;
}

Error writeFramed(io::Writer& out, std::string_view payload) {
  // Checked before any write, so a refused payload leaves the stream untouched, and the cast below
  // loses nothing.
  if (payload.size() > maxMessageSize) return errMessageTooLarge;
  const auto header = encodeLength(static_cast<std::uint32_t>(payload.size()), nativeEndian);
  if (Error err = io::WriteOnce(out, header)) return Wrap(err, "messaging: write length");
  if (Error err = io::WriteOnce(out, io::AsBytes(payload))) {
    return Wrap(err, "messaging: write payload");
  }
  return {};
}

}  // namespace corvelle::messaging
