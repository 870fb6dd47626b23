/*
 * Quotes text by decoding one rune at a time and either copying its bytes or writing an escape.
 * Quote handles invalid bytes, quotation marks and backslashes itself, asks isPrint about the rest
 * and hands what fails to appendEscaped. Each round removes the decoded width, which is never 0,
 * so the loop ends.
 */
#include "base/quote.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace corvelle {
namespace {

struct Range {
  char32_t lo, hi;
};

// Code points above ASCII that are not graphic: C1 controls, spaces other
// than U+0020, format characters, line and paragraph separators, private use
// and noncharacters. Unassigned code points are not tracked; they print as
// they stand.
constexpr Range kNonPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Masking off the plane and the lowest bit catches the last two code points of a plane: 0x1FFFE
  // and 0x1FFFF both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters of every plane
  for (const Range& range : kNonPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

void appendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (r < 0x20 || r == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(text);
    // The width tells a bad byte from a real U+FFFD, which decodes to the same rune with width 3
    // and is copied as printable.
    if (d.rune == utf8::kRuneError && d.width == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else if (d.rune == '"' || d.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(d.rune));
    } else if (isPrint(d.rune)) {
      out.append(text.substr(0, d.width));
    } else {
      appendEscaped(out, d.rune);
    }
    text.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

}  // namespace corvelle
