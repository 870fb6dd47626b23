/*
 * Checks how messaging requests are validated and how they are read from a framed stream.
 * Validation cases run through tables that compare error text, with separate checks that callers
 * can still match the underlying error value. The reading test builds length-prefixed frames in
 * memory and takes them off one reader in sequence, so each read depends on the one before having
 * consumed its whole frame.
 */
#include "messaging/protocol.h"

#include <gtest/gtest.h>

#include "messaging/endian.h"
#include "messaging/framing.h"

namespace corvelle::messaging {
namespace {

Request req(std::string type, std::string nonce, std::string origin = "") {
  Request r;
  r.Type = std::move(type);
  r.Nonce = std::move(nonce);
  r.Origin = std::move(origin);
  return r;
}

// Every item is complete, so a batch built from these can fail only on its count until a test
// clears a field.
std::vector<SignBatchItem> items(std::size_t n) {
  return std::vector<SignBatchItem>(n, SignBatchItem{"aGFzaA==", "SHA-256", ""});
}

TEST(ValidateTest, Outcomes) {
  const std::string invalidOrigin = errInvalidOrigin.text();
  Request batch = req("SIGN_BATCH", "n", "https://a.example");
  // Copies the valid batch request each time, so cases differ only in their items and none sees
  // another's changes.
  auto batchOf = [&](std::vector<SignBatchItem> list) {
    Request r = batch;
    r.Items = std::move(list);
    return r;
  };
  std::vector<SignBatchItem> thirdIncomplete = items(5);
  // Index 2 lacks only its algorithm and index 3 only its hash; either gap yields the same
  // message, which doesn't say which item is at fault.
  thirdIncomplete[2].HashAlgorithm.clear();
  thirdIncomplete[3].Hash.clear();

  const struct {
    std::string name;
    Request request;
    std::string want;  // empty: valid
  } cases[] = {
      {"no nonce", req("VERSION", ""), "messaging: request missing nonce"},
      {"no nonce before type", req("PING", ""), "messaging: request missing nonce"},
      {"version", req("VERSION", "n"), ""},
      {"version ignores origin", req("VERSION", "n", "not a url at all"), ""},
      {"cert without origin", req("CERT", "n"), "messaging: request missing origin"},
      {"cert https", req("CERT", "n", "https://a.example:8443/p?q=1#f"), ""},
      {"sign without hash passes", req("SIGN", "n", "https://a.example"), ""},
      {"lower case type", req("cert", "n"), R"(messaging: unknown request type: "cert")"},
      {"trailing space", req("SIGN ", "n"), R"(messaging: unknown request type: "SIGN ")"},
      {"empty type", req("", "n"), R"(messaging: unknown request type: "")"},
      {"quoted type", req("a\"\n", "n"), R"(messaging: unknown request type: "a\"\n")"},
      {"batch empty", batchOf({}), "messaging: batch must contain 1 to 20 documents"},
      {"batch of one", batchOf(items(1)), ""},
      {"batch of twenty", batchOf(items(20)), ""},
      {"batch of 21", batchOf(items(21)), "messaging: batch must contain 1 to 20 documents"},
      {"third item incomplete", batchOf(thirdIncomplete),
       "messaging: each batch item needs hash and hash_algorithm"},
      {"batch origin first", [&] {
         // Both the empty list and the plain http origin are wrong here; expecting the origin
         // error pins that check before the batch size check.
         Request r = batchOf({});
         r.Origin = "http://example.com";
         return r;
       }(), invalidOrigin},
  };
  for (const auto& c : cases) {
    // A valid request yields an error with empty text, which is why an empty want means success.
    EXPECT_EQ(c.request.Validate().text(), c.want) << c.name;
  }
}

TEST(ValidateTest, ErrorsKeepTheirIdentity) {
  EXPECT_EQ(req("VERSION", "").Validate(), errMissingNonce);
  // The message quotes the offending type, so the error is matched with Is rather than by
  // equality.
  EXPECT_TRUE(Is(req("PING", "n").Validate(), errUnknownType));
  EXPECT_TRUE(Is(req("CERT", "n", "https://a:x").Validate(), errInvalidOrigin));
}

TEST(ValidateOriginTest, Origins) {
  const std::string invalid = errInvalidOrigin.text();
  const struct {
    std::string origin;
    bool ok;
  } cases[] = {
      {"https://example.com", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"https://example.com:8443/path?q=1", true},
      {"https://user@[::1]:9/", true},
      {"http://localhost", true},
      {"http://localhost:3000", true},
      {"HTTP://localhost:3000", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://LOCALHOST", false},
      {"http://[::1]:3000", false},
      {"http://127.0.0.2", false},
      {"http://example.com", false},
      {"http://localhost.example.com", false},
      {"example.com", false},
      {"localhost:3000", false},
      {"https://", false},
      {"chrome-extension://abcdefghijklmnop", false},
      {"ftp://localhost", false},
  };
  for (const auto& c : cases) {
    const Error err = validateOrigin(c.origin);
    if (c.ok) {
      EXPECT_FALSE(err) << c.origin << ": " << err.text();
    } else {
      // Equality, not Is: these refusals must be the plain error with no parser detail attached.
      EXPECT_EQ(err, errInvalidOrigin) << c.origin << ": " << err.text();
    }
  }
}

TEST(ValidateOriginTest, ParserRefusalCarriesItsMessage) {
  for (std::string origin : {"https://example.com:port", "https://exa mple.com", "https://a\x01"}) {
    const Error err = validateOrigin(origin);
    ASSERT_TRUE(err) << origin;
    EXPECT_TRUE(err.text().starts_with(errInvalidOrigin.text() + ": ")) << err.text();
    // The 2 is the length of ": ", so at least one character of the parser's own message must
    // follow it.
    EXPECT_GT(err.text().size(), errInvalidOrigin.text().size() + 2) << err.text();
    EXPECT_TRUE(Is(err, errInvalidOrigin));
  }
}

std::string frame(const std::string& payload) {
  const auto h = encodeLength(static_cast<std::uint32_t>(payload.size()), nativeEndian);
  // The explicit 4 keeps the zero bytes of the length: for "null" the prefix holds one 4 and three
  // zeros, and reading it as a C string would cut it short.
  return std::string(reinterpret_cast<const char*>(h.data()), 4) + payload;
}

TEST(ReadRequestTest, DecodesOrFailsWithNothingHandedOn) {
  io::MemoryReader in(frame(R"({"type":"SIGN","nonce":"n","hash":"aA=="})") +
                      frame(R"({"nonce":"n2","type":1})") + frame("null"));
  Result<Request> first = ReadRequest(in);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, "SIGN");
  EXPECT_EQ(first->Hash, "aA==");

  // The numeric type fails decoding, yet the frame is consumed, so the next read starts at the
  // third frame.
  Result<Request> second = ReadRequest(in);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().text().starts_with("messaging: unmarshal request: json: "))
      << second.error().text();

  // A JSON null decodes without error into a request with no nonce; it is Validate that turns it
  // away.
  Result<Request> third = ReadRequest(in);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Validate(), errMissingNonce);

  // Input ending exactly between frames gives the bare end-of-file error, which tells a normal end
  // from a broken message.
  EXPECT_EQ(ReadRequest(in).error(), io::kEOF);
}

}  // namespace
}  // namespace corvelle::messaging
