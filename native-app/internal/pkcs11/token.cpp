/*
 * Asks a loaded module which tokens are present and turns their fixed-size text fields into labels
 * and URIs. Tokens fetches the slot list, then has CurrentInfo read each slot. Both reach the
 * module through calls.Run, whose result carries two kinds of failure: its own error when the call
 * brought no answer, and inside an answer the CK_RV the module returned. A Token only borrows its
 * Module, which must outlive it.
 */
#include "pkcs11/token.h"

#include <fmt/format.h>

namespace corvelle::pkcs11 {
namespace {

// Token texts are blank-padded, not terminated.
template <std::size_t N>
std::string padded(const unsigned char (&field)[N]) {
  // Only trailing blanks go: "My Token" filled up to 32 bytes comes back as "My Token", and a
  // field of nothing but blanks as an empty string.
  std::string text(reinterpret_cast<const char*>(field), N);
  const std::size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// Percent-encodes every byte outside the characters that a URI path
// attribute may hold as they are.
std::string encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up could be negative and would not format as two digits. A
    // blank becomes %20, and a UTF-8 "é" becomes %C3%A9.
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
  const Calls& calls = *module.calls;
  // The module's answer, in room of our own: the module may still write
  // to it after the deadline.
  struct listed {
    CK_RV rv = CKR_OK;
    CK_ULONG count = 0;
    std::vector<CK_SLOT_ID> slots;
  };
  std::vector<CK_SLOT_ID> slots;
  // This starting value lets the loop begin. If all three tries find the list grown, it is also
  // what remains, and the call fails with it below.
  CK_RV rv = CKR_BUFFER_TOO_SMALL;
  // A reader plugged in between the two calls makes the list longer.
  for (int tries = 0; rv == CKR_BUFFER_TOO_SMALL && tries < 3; ++tries) {
    auto size = calls.Run<listed>("C_GetSlotList", [f] {
      listed l;
      l.rv = f->C_GetSlotList(CK_TRUE, nullptr, &l.count);
      return l;
    });
    if (!size) return Fail(size.error());
    if (rv = size->rv; rv != CKR_OK) break;
    // Checked before the count is used to allocate room, so an absurd number from the module costs
    // no memory.
    if (size->count > kMaxSlots) {
      return Fail(calls.Reject("C_GetSlotList", fmt::format("{} slots, more than {}", size->count, kMaxSlots)));
    }
    // The lambda captures copies and returns its own storage, so nothing it touches belongs to
    // this stack frame.
    auto got = calls.Run<listed>("C_GetSlotList", [f, room = size->count] {
      listed l{.rv = CKR_OK, .count = room, .slots = std::vector<CK_SLOT_ID>(room)};
      l.rv = f->C_GetSlotList(CK_TRUE, l.slots.data(), &l.count);
      return l;
    });
    if (!got) return Fail(got.error());
    // continue goes back to the loop condition, which retries only for CKR_BUFFER_TOO_SMALL; other
    // errors leave the loop.
    if (rv = got->rv; rv != CKR_OK) continue;
    // A count of 5 in room for 3 would make the assign below read past the vector. A smaller count
    // is fine: a token was removed between the calls, and only the filled part is taken.
    if (got->count > size->count) {
      return Fail(calls.Reject("C_GetSlotList",
                               fmt::format("{} slots returned in room for {}", got->count, size->count)));
    }
    slots.assign(got->slots.begin(), got->slots.begin() + static_cast<std::ptrdiff_t>(got->count));
  }
  if (rv != CKR_OK) return Fail(CallError("C_GetSlotList", rv));
  std::vector<Token> tokens;
  for (const CK_SLOT_ID slot : slots) {
    Token token{.module = &module, .slot = slot, .info = {}};
    auto info = CurrentInfo(token);
    if (info) {
      token.info = *info;
      tokens.push_back(token);
    } else if (calls.GivenUp()) {
      return Fail(info.error());
    }
  }
  return tokens;
}

// Reads only the module and slot of token, not its info, which is why Tokens can pass one whose
// info is still blank.
Result<CK_TOKEN_INFO> CurrentInfo(const Token& token) {
  struct answer {
    CK_RV rv = CKR_OK;
    CK_TOKEN_INFO info{};
  };
  auto got = token.module->calls->Run<answer>("C_GetTokenInfo", [f = token.module->functions, slot = token.slot] {
    answer a;
    a.rv = f->C_GetTokenInfo(slot, &a.info);
    return a;
  });
  if (!got) return Fail(got.error());
  if (got->rv != CKR_OK) return Fail(CallError("C_GetTokenInfo", got->rv));
  return got->info;
}

std::string Label(const CK_TOKEN_INFO& info) { return padded(info.label); }

std::string URI(const CK_TOKEN_INFO& info) {
  // Encoding each value keeps separators inside it from splitting the URI: a label "a;b" is
  // written as a%3Bb.
  return fmt::format("pkcs11:model={};manufacturer={};serial={};token={}", encode(padded(info.model)),
                     encode(padded(info.manufacturerID)), encode(padded(info.serialNumber)),
                     encode(padded(info.label)));
}

}  // namespace corvelle::pkcs11
