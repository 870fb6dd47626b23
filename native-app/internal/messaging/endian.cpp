/*
 * Finds the host's byte order and converts 32-bit lengths to and from four header bytes. The
 * conversions shift values and never look at memory layout, so either order works on any host.
 */
#include "messaging/endian.h"

#include <cstring>

namespace corvelle::messaging {
namespace {

// Stores the 16-bit value 1 and looks at its first byte in memory.
ByteOrder detectByteOrder() {
  const std::uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1 ? ByteOrder::kLittleEndian : ByteOrder::kBigEndian;
}

}  // namespace

const ByteOrder nativeEndian = detectByteOrder();

std::array<std::byte, 4> encodeLength(std::uint32_t length, ByteOrder order) {
  std::array<std::byte, 4> h;
  for (int i = 0; i < 4; ++i) {
    // 300 is 0x12C: little-endian gives 2C 01 00 00, big-endian 00 00 01 2C.
    const int shift = order == ByteOrder::kLittleEndian ? 8 * i : 8 * (3 - i);
    h[i] = static_cast<std::byte>((length >> shift) & 0xFF);
  }
  return h;
}

std::uint32_t decodeLength(const std::array<std::byte, 4>& header, ByteOrder order) {
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) {
    const int shift = order == ByteOrder::kLittleEndian ? 8 * i : 8 * (3 - i);
    // Widened before the shift, since a shifted std::byte keeps only eight bits.
    length |= static_cast<std::uint32_t>(header[i]) << shift;
  }
  return length;
}

}  // namespace corvelle::messaging
