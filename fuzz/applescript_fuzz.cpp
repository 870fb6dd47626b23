// Any text, quoted as an AppleScript string literal, must read back as
// exactly that text, so that nothing a page sends can end the literal early
// and become script.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "confirm/internal.h"

namespace {

// Reads one AppleScript string literal that must fill all of `script`:
// backslash escapes \\ \" \n \r \t, any other escape refused, and the first
// unescaped quote after the opening one ends the literal.
std::optional<std::string> readLiteral(std::string_view script) {
  if (script.empty() || script[0] != '"') return std::nullopt;
  std::string text;
  for (std::size_t i = 1; i < script.size(); ++i) {
    const char c = script[i];
    if (c == '"') {
      if (i + 1 != script.size()) return std::nullopt;
      return text;
    }
    if (c != '\\') {
      text.push_back(c);
      continue;
    }
    if (++i == script.size()) return std::nullopt;
    switch (script[i]) {
      case '\\': text.push_back('\\'); break;
      case '"': text.push_back('"'); break;
      case 'n': text.push_back('\n'); break;
      case 'r': text.push_back('\r'); break;
      case 't': text.push_back('\t'); break;
      default: return std::nullopt;
    }
  }
  return std::nullopt;  // never closed
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (readLiteral(corvelle::confirm::quoteAppleScript(text)) != text) std::abort();
  return 0;
}
