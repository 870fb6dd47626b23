/*
 * Exercises decoding through Request and encoding through Response, then both together in a round
 * trip. The decoding tests are mostly tables of document and expected result, and print the
 * document when a row fails. Since the records come from the protocol header, a change to their
 * keys, field order or omission marks shows up here too.
 */
#include "messaging/json.h"

#include <gtest/gtest.h>

#include "messaging/protocol.h"

namespace corvelle::messaging::json {
namespace {

// A failed decode is reported but does not stop the test; the caller then compares against an
// empty Request.
Request decode(std::string_view doc) {
  Result<Request> r = Unmarshal<Request>(doc);
  EXPECT_TRUE(r) << doc << ": " << (r ? "" : r.error().text());
  return r.value_or(Request{});
}

// Each row names the Request field to look at by member pointer. Members are decoded as they
// arrive, so of "Nonce" and "nonce" the later one decides the result in either order, while a
// later null leaves the earlier text alone. Hyphens and missing underscores are not folded, so
// those keys count as unknown and their field stays empty.
TEST(JsonDecodeTest, MemberMatching) {
  const struct {
    std::string_view doc;
    std::string Request::*field;
    std::string want;
  } cases[] = {
      {R"({"NONCE":"n"})", &Request::Nonce, "n"},
      {R"({"HASH_ALGORITHM":"SHA-256"})", &Request::HashAlgorithm, "SHA-256"},
      {R"({"hashAlgorithm":"SHA-256"})", &Request::HashAlgorithm, ""},
      {R"({"hash-algorithm":"SHA-256"})", &Request::HashAlgorithm, ""},
      // U+017F LONG S folds onto s, U+212A KELVIN SIGN onto k.
      {"{\"ha\xc5\xbfh\":\"h\"}", &Request::Hash, "h"},
      {"{\"tyPE\":\"CERT\"}", &Request::Type, "CERT"},
      // An exact match wins over an earlier folded one, whatever the order.
      {R"({"Nonce":"folded","nonce":"exact"})", &Request::Nonce, "exact"},
      {R"({"nonce":"exact","Nonce":"folded"})", &Request::Nonce, "folded"},
      {R"({"nonce":"a","nonce":"b"})", &Request::Nonce, "b"},
      {R"({"nonce":"a","nonce":null})", &Request::Nonce, "a"},
      {R"({"extra":{"deep":[1,2.5e3,true,false,null,"x"]},"nonce":"n"})", &Request::Nonce, "n"},
      {R"( {"nonce" : "n"} )", &Request::Nonce, "n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.doc).*c.field, c.want) << c.doc;
  }
}

// In the raw literals the backslash escapes reach the scanner untouched. The ordinary literals put
// real bytes into the document, where each invalid byte gives one U+FFFD: two for the cut-off
// \xe2\x82, three for a surrogate encoded as \xed\xa0\x80. Literals are split after \xff because a
// following b would be read as another hex digit.
TEST(JsonDecodeTest, StringsTurnBadTextIntoReplacementCharacters) {
  const struct {
    std::string_view doc;
    std::string want;
  } cases[] = {
      {R"({"nonce":"a\"b\\c\/d\b\f\n\r\t"})", "a\"b\\c/d\b\f\n\r\t"},
      {R"({"nonce":"\u00e7\u20AC\ud83d\ude00"})", "\xc3\xa7\xe2\x82\xac\xf0\x9f\x98\x80"},
      {R"({"nonce":"\ud800"})", "\xef\xbf\xbd"},
      {R"({"nonce":"\udc00x"})", "\xef\xbf\xbdx"},
      {R"({"nonce":"\ud800\u0041"})", "\xef\xbf\xbd" "A"},
      {R"({"nonce":"\ud800\ud800\udc00"})", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {"{\"nonce\":\"a\xff" "b\"}", "a\xef\xbf\xbd" "b"},
      {"{\"nonce\":\"\xe2\x82\"}", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"{\"nonce\":\"\xed\xa0\x80\"}", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {R"({"nonce":"\u0000"})", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.doc).Nonce, c.want) << c.doc;
  }
}

TEST(JsonDecodeTest, ListsAndNull) {
  Request r = decode(
      R"({"items":[{"hash":"h1","hash_algorithm":"SHA-256"},null,{"HASH":"h3","document_hint":"d"}]})");
  // Fatal, because the lines below index up to element 2.
  ASSERT_EQ(r.Items.size(), 3u);
  EXPECT_EQ(r.Items[0].Hash, "h1");
  EXPECT_EQ(r.Items[0].HashAlgorithm, "SHA-256");
  // A null element still takes a place in the list, as an item with empty fields.
  EXPECT_EQ(r.Items[1].Hash, "");
  EXPECT_EQ(r.Items[2].Hash, "h3");
  EXPECT_EQ(r.Items[2].DocumentHint, "d");

  EXPECT_TRUE(decode(R"({"items":[{"hash":"a"}],"items":null})").Items.empty());
  // The second list replaces the first; appending would give 2.
  EXPECT_EQ(decode(R"({"items":[{"hash":"a"}],"items":[{"hash":"b"}]})").Items.size(), 1u);
  const Request empty = decode("null");
  EXPECT_TRUE(empty.Nonce.empty() && empty.Type.empty() && empty.Items.empty());
}

// Separates the two kinds of failure by whether errWrongType is the cause. Empty input and the
// byte order mark pass through mismatch first, yet count as syntax errors because skipValue then
// fails as well.
TEST(JsonDecodeTest, Refusals) {
  const struct {
    std::string_view doc;
    bool wrongType;  // else a syntax error
  } cases[] = {
      {R"({"nonce":1})", true},
      {R"({"nonce":true})", true},
      {R"({"nonce":["a"]})", true},
      {R"({"nonce":{}})", true},
      {R"({"items":{}})", true},
      {R"({"items":"x"})", true},
      {R"({"items":["x"]})", true},
      {R"({"items":[{"hash":1}]})", true},
      {R"(["nonce"])", true},
      {R"("text")", true},
      {"42", true},
      {"", false},
      {" ", false},
      {"nul", false},
      {R"({"nonce":"n"} {})", false},
      {R"({"nonce":"n"}x)", false},
      {R"({"nonce":"n",})", false},
      {R"({"nonce" "n"})", false},
      {R"({"extra":[1,]})", false},
      {R"({"extra":01})", false},
      {R"({"extra":tru})", false},
      {"{\"nonce\":\"a\nb\"}", false},
      {R"({"nonce":"\x41"})", false},
      {R"({"nonce":"\u12"})", false},
      {R"({"nonce":"abc)", false},
      // A syntax error after a type error is the one reported.
      {R"({"nonce":1,})", false},
      {"\xef\xbb\xbf{}", false},
  };
  for (const auto& c : cases) {
    Result<Request> r = Unmarshal<Request>(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(Is(r.error(), errWrongType), c.wrongType) << c.doc << ": " << r.error().text();
  }
}

// The brackets sit under an unknown member, so skipValue counts them, without the outer object,
// which decodeObject has already opened. 5000 stays below the limit of 10000; with 20000 the
// 10001st bracket is refused.
TEST(JsonDecodeTest, NestingLimit) {
  const std::string ok = R"({"extra":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_TRUE(Unmarshal<Request>(ok));
  const std::string deep = R"({"extra":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  Result<Request> r = Unmarshal<Request>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "exceeded max depth");
}

TEST(JsonEncodeTest, FieldOrderOmissionAndEscapes) {
  Response resp;
  resp.Nonce = "a<b&c>";
  resp.API = "1.0";
  resp.Result = "ok";
  EXPECT_EQ(Marshal(resp), R"({"nonce":"a\u003cb\u0026c\u003e","api":"1.0","result":"ok"})");

  // The control byte, U+2028, U+2029 and the invalid \xff come out as escapes, while \x7f and the
  // valid two-byte character pass unchanged.
  resp.Nonce = "q\"\\\n\r\t\x01\x7f\xe2\x80\xa8\xe2\x80\xa9\xc3\xa7\xff";
  resp.ErrorMessage = "e";
  resp.Signatures = {{"ok", "c2ln", ""}, {"signing_failed", "", "why"}};
  // Values are given by position. The two empty ones are Kind, which is still written, and
  // KeyProvider, which is left out.
  resp.Certificates = {{"id", "s", "i", "nb", "na", "", "", "der", {"c1", "c2"}}};
  EXPECT_EQ(Marshal(resp),
            R"({"nonce":"q\"\\\n\r\t\u0001)" "\x7f" R"(\u2028\u2029)" "\xc3\xa7" R"(\ufffd",)"
            R"("api":"1.0","result":"ok",)"
            R"("certificates":[{"id":"id","subject":"s","issuer":"i","not_before":"nb",)"
            R"("not_after":"na","kind":"","certificate_der":"der","chain_der":["c1","c2"]}],)"
            R"("signatures":[{"result":"ok","signature":"c2ln"},)"
            R"({"result":"signing_failed","error_message":"why"}],"error_message":"e"})");
}

TEST(JsonEncodeTest, OutputDecodesBackToTheSameTexts) {
  Request in;
  in.Type = "SIGN";
  // The length is spelled out because the text begins with a NUL: 4 single bytes, 3 for U+2028, 3
  // single bytes and 4 for the last character make 14.
  in.Nonce = std::string("\0<>&\xe2\x80\xa8\"\\ \xf0\x9f\x98\x80", 14);
  in.Items = {{"h", "SHA-256", "doc \xc3\xa7"}};
  Result<Request> out = Unmarshal<Request>(Marshal(in));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Type, in.Type);
  EXPECT_EQ(out->Nonce, in.Nonce);
  ASSERT_EQ(out->Items.size(), 1u);
  EXPECT_EQ(out->Items[0].DocumentHint, in.Items[0].DocumentHint);
}

}  // namespace
}  // namespace corvelle::messaging::json
