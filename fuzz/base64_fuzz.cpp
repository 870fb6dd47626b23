// The hash decoder against a plain reading of its rules: padded standard
// base64, line feeds and carriage returns skipped anywhere, everything else
// refused. Also: whatever the encoder writes, the rules read back.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/base64.h"

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Quanta of four symbols; "=" only as the last one or two symbols of the
// last quantum. Bits left over by the padding are not judged.
std::optional<std::vector<std::uint8_t>> referenceDecode(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    std::uint32_t bits = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = s[i + j];
      if (c == '=') {
        if (i + 4 != s.size() || j < 2) return std::nullopt;
        ++padding;
        bits <<= 6;
        continue;
      }
      const std::size_t v = kAlphabet.find(c);
      if (padding > 0 || v == std::string_view::npos) return std::nullopt;
      bits = bits << 6 | static_cast<std::uint32_t>(v);
    }
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(bits >> 16),
                                   static_cast<std::uint8_t>(bits >> 8),
                                   static_cast<std::uint8_t>(bits)};
    out.insert(out.end(), bytes, bytes + 3 - padding);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (corvelle::messaging::DecodeBase64(text) != referenceDecode(text)) std::abort();

  const std::string encoded = corvelle::messaging::EncodeBase64({data, size});
  const auto back = referenceDecode(encoded);
  if (!back || *back != std::vector<std::uint8_t>(data, data + size)) std::abort();
  if (encoded.find_first_of("\r\n") != std::string::npos) std::abort();
  return 0;
}
