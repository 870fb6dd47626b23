/*
 * Converts between UTF-8 bytes and code points. Decoding takes the sequence length from the first
 * byte, narrows the range of the second byte where needed and shifts in six bits per continuation
 * byte; encoding splits a code point into the same groups.
 */
#include "base/utf8.h"

namespace corvelle::utf8 {

Decoded DecodeRune(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  const Decoded invalid{kRuneError, 1};
  std::size_t width;
  char32_t rune;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII, and 0x80 to
  // 0xBF because they are continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return invalid;
  }
  if (text.size() < width) return invalid;
  if (byte(1) < lo || byte(1) > hi) return invalid;
  // For E2 82 AC the rune goes from 0x2 to 0x82 here and to 0x20AC in the loop.
  rune = (rune << 6) | (byte(1) & 0x3F);
  for (std::size_t i = 2; i < width; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return invalid;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  return {rune, width};
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace corvelle::utf8
