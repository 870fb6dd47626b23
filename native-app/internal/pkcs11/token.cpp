#include "pkcs11/token.h"

#include <fmt/format.h>

namespace corvelle::pkcs11 {
namespace {

// Token texts are blank-padded, not terminated.
template <std::size_t N>
std::string padded(const unsigned char (&field)[N]) {
  std::string text(reinterpret_cast<const char*>(field), N);
  const std::size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// Percent-encodes every byte outside the characters that a URI path
// attribute may hold as they are.
std::string encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

}  // namespace

Result<std::vector<Token>> Tokens(const Module& module) {
  CK_FUNCTION_LIST* f = module.functions;
  std::vector<CK_SLOT_ID> slots;
  CK_RV rv = CKR_BUFFER_TOO_SMALL;
  // A reader plugged in between the two calls makes the list longer.
  for (int tries = 0; rv == CKR_BUFFER_TOO_SMALL && tries < 3; ++tries) {
    CK_ULONG count = 0;
    if (rv = f->C_GetSlotList(CK_TRUE, nullptr, &count); rv != CKR_OK) break;
    slots.resize(count);
    rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
    slots.resize(count);
  }
  if (rv != CKR_OK) return Fail(CallError("C_GetSlotList", rv));
  std::vector<Token> tokens;
  for (const CK_SLOT_ID slot : slots) {
    Token token{.module = &module, .slot = slot, .info = {}};
    if (module.functions->C_GetTokenInfo(slot, &token.info) == CKR_OK) tokens.push_back(token);
  }
  return tokens;
}

Result<CK_TOKEN_INFO> CurrentInfo(const Token& token) {
  CK_TOKEN_INFO info{};
  if (CK_RV rv = token.module->functions->C_GetTokenInfo(token.slot, &info); rv != CKR_OK) {
    return Fail(CallError("C_GetTokenInfo", rv));
  }
  return info;
}

std::string Label(const CK_TOKEN_INFO& info) { return padded(info.label); }

std::string URI(const CK_TOKEN_INFO& info) {
  return fmt::format("pkcs11:model={};manufacturer={};serial={};token={}", encode(padded(info.model)),
                     encode(padded(info.manufacturerID)), encode(padded(info.serialNumber)),
                     encode(padded(info.label)));
}

}  // namespace corvelle::pkcs11
