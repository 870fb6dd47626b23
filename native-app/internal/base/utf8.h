// UTF-8 decoding with the replacement rules shared by quoting and the channel
// codec: an invalid sequence consumes exactly one byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvelle::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;      // kRuneError when the byte at the start is invalid
  std::size_t width;  // bytes consumed: 1 for an invalid byte, never 0
};

// Decodes the rune at the start of a non-empty text. Overlong forms, encoded
// surrogates and code points above U+10FFFF are invalid.
Decoded DecodeRune(std::string_view text);

// Appends the UTF-8 encoding of r; surrogates and out-of-range values are
// written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace corvelle::utf8
