// Any response the host can build encodes to JSON that both the channel's
// own decoder and nlohmann::json accept, members in field order with empty
// optional ones left out, every text read back as it went in, except that
// each byte outside a valid UTF-8 sequence reads back as U+FFFD.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "messaging/json.h"
#include "messaging/protocol.h"

using namespace corvelle::messaging;
using nlohmann::ordered_json;

namespace {

// The length of the well-formed UTF-8 sequence at the start of s (Unicode's
// table of well-formed byte sequences), 0 if there is none.
std::size_t sequenceLength(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
  else if (b0 == 0xE0) n = 3, lo = 0xA0;
  else if (b0 == 0xED) n = 3, hi = 0x9F;
  else if (b0 >= 0xE1 && b0 <= 0xEF) n = 3;
  else if (b0 == 0xF0) n = 4, lo = 0x90;
  else if (b0 == 0xF4) n = 4, hi = 0x8F;
  else if (b0 >= 0xF1 && b0 <= 0xF3) n = 4;
  else return 0;
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

std::string replaceInvalid(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const std::size_t n = sequenceLength(s);
    out.append(n ? s.substr(0, n) : "\xEF\xBF\xBD");
    s.remove_prefix(n ? n : 1);
  }
  return out;
}

std::string same(std::string_view s) { return std::string(s); }

template <class Want>
bool matchesValue(const std::string& text, const ordered_json& j, Want want) {
  return j.is_string() && j.get_ref<const std::string&>() == want(text);
}

template <json::Record R, class Want>
bool matches(const R& record, const ordered_json& j, Want want);

template <class T, class Want>
bool matchesValue(const std::vector<T>& list, const ordered_json& j, Want want) {
  if (!j.is_array() || j.size() != list.size()) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    bool ok;
    if constexpr (json::Record<T>) {
      ok = matches(list[i], j[i], want);
    } else {
      ok = matchesValue(list[i], j[i], want);
    }
    if (!ok) return false;
  }
  return true;
}

// Whether j holds the record's members in field order, empty optional ones
// left out, each text equal to want(text).
template <json::Record R, class Want>
bool matches(const R& record, const ordered_json& j, Want want) {
  if (!j.is_object()) return false;
  auto it = j.begin();
  bool ok = true;
  R::Fields(record, [&](std::string_view key, const auto& member, json::Omit omit) {
    if (!ok || (omit == json::Omit::kWhenEmpty && member.empty())) return;
    ok = it != j.end() && it.key() == key && matchesValue(member, *it, want);
    if (ok) ++it;
  });
  return ok && it == j.end();
}

std::string text(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(64); }

std::vector<std::string> texts(FuzzedDataProvider& in) {
  std::vector<std::string> list(in.ConsumeIntegralInRange(0, 3));
  for (std::string& t : list) t = text(in);
  return list;
}

Response fuzzedResponse(FuzzedDataProvider& in) {
  Response r{.Nonce = text(in), .API = text(in), .Result = text(in), .HostVersion = text(in)};
  r.Certificates.resize(in.ConsumeIntegralInRange(0, 2));
  for (CertificateInfo& c : r.Certificates) {
    c = {.ID = text(in), .Subject = text(in), .Issuer = text(in), .NotBefore = text(in),
         .NotAfter = text(in), .Kind = text(in), .KeyProvider = text(in),
         .CertificateDER = text(in), .ChainDER = texts(in)};
  }
  r.Signature = text(in);
  r.Signatures.resize(in.ConsumeIntegralInRange(0, 3));
  for (SignatureItem& s : r.Signatures) {
    s = {.Result = text(in), .Signature = text(in), .ErrorMessage = text(in)};
  }
  r.ErrorMessage = in.ConsumeRemainingBytesAsString();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Response response = fuzzedResponse(in);
  const std::string encoded = json::Marshal(response);

  // nlohmann refuses invalid UTF-8 and raw control characters.
  const ordered_json parsed = ordered_json::parse(encoded, nullptr, false);
  if (parsed.is_discarded() || !matches(response, parsed, replaceInvalid)) std::abort();

  const auto decoded = json::Unmarshal<Response>(encoded);
  if (!decoded || !matches(*decoded, parsed, same)) std::abort();

  // Safe to embed in a page: none of these may appear unescaped.
  if (encoded.find_first_of("<>&") != std::string::npos ||
      encoded.find("\xE2\x80\xA8") != std::string::npos ||
      encoded.find("\xE2\x80\xA9") != std::string::npos) {
    std::abort();
  }
  return 0;
}
