#include "messaging/base64.h"

#include <openssl/evp.h>

namespace corvelle::messaging {
namespace {

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Whether text (line breaks removed) is whole quanta of four, with padding
// only at the end of the last one: "xx==" or "xxx=".
bool wellFormed(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const char c2 = text[i + 2], c3 = text[i + 3];
    if (!inAlphabet(text[i]) || !inAlphabet(text[i + 1])) return false;
    const bool padded = last && c3 == '=' && (c2 == '=' || inAlphabet(c2));
    if (!padded && !(inAlphabet(c2) && inAlphabet(c3))) return false;
  }
  return true;
}

}  // namespace

std::string EncodeBase64(std::span<const std::uint8_t> data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');  // EVP writes a NUL
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') compact.push_back(c);
  }
  if (!wellFormed(compact)) return std::nullopt;
  std::vector<std::uint8_t> out(compact.size() / 4 * 3);
  if (compact.empty()) return out;
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                                static_cast<int>(compact.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  const std::size_t padding = compact.ends_with("==") ? 2 : compact.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace corvelle::messaging
