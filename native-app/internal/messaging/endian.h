// The byte order of frame headers: the host's own, as the browser writes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvelle::messaging {

enum class ByteOrder { kLittleEndian, kBigEndian };

// Fixed once at start-up, read-only afterwards.
extern const ByteOrder nativeEndian;

std::array<std::byte, 4> encodeLength(std::uint32_t length, ByteOrder order);
std::uint32_t decodeLength(const std::array<std::byte, 4>& header, ByteOrder order);

}  // namespace corvelle::messaging
