// Base64 as the records carry it: the standard alphabet with "=" padding,
// no line breaks on output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle::messaging {

std::string EncodeBase64(std::span<const std::uint8_t> data);

// Decodes padded standard base64. Carriage returns and line feeds anywhere
// are skipped; any other character outside the alphabet, padding that is
// missing or out of place, or a length that does not come out gives nothing.
std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

}  // namespace corvelle::messaging
