/*
 * Pins the encoder to known strings, runs the decoder over accepted and refused texts, and checks
 * that decoding undoes encoding. The tests share only the bytes helper, which turns text into the
 * byte vector the encoder takes.
 */
#include "messaging/base64.h"

#include <gtest/gtest.h>

namespace corvelle::messaging {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Test, EncodesStandardAlphabetWithPadding) {
  EXPECT_EQ(EncodeBase64(bytes("")), "");
  EXPECT_EQ(EncodeBase64(bytes("f")), "Zg==");
  EXPECT_EQ(EncodeBase64(bytes("fo")), "Zm8=");
  EXPECT_EQ(EncodeBase64(bytes("foo")), "Zm9v");
  // These 24 bits split into the six-bit values 62, 63, 62, 63, which covers both symbols of the
  // alphabet.
  EXPECT_EQ(EncodeBase64(bytes("\xfb\xff\xbf")), "+/+/");
  // 100 bytes become 136 characters, long enough for an encoder that wraps its lines to show it.
  EXPECT_EQ(EncodeBase64(std::vector<std::uint8_t>(100, 0)).find('\n'), std::string::npos);
}

TEST(Base64Test, Decoding) {
  const struct {
    std::string_view in;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zm\n8=", "fo"},
      {"\r\nZm9v\r\nYmFy\r\n", "foobar"},
      {"Zg=\n=", "f"},
      {"\n", ""},
      {"Zh==", "f"},  // nonzero trailing bits: accepted
      {"Zm9", std::nullopt},
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zg===", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zg=a", std::nullopt},
      {"Zg==Zm9v", std::nullopt},
      {"Zm9v Zm9v", std::nullopt},
      {"Zm9v\tZm9v", std::nullopt},
      {"Zm-_", std::nullopt},
      {"Zm9v\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = DecodeBase64(c.in);
    // An unset want means the text is refused; an empty string means it is accepted and yields no
    // bytes.
    if (!c.want) {
      EXPECT_FALSE(got) << testing::PrintToString(std::string(c.in));
      continue;
    }
    ASSERT_TRUE(got) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(std::string(got->begin(), got->end()), *c.want)
        << testing::PrintToString(std::string(c.in));
  }
}

TEST(Base64Test, RoundTripsEveryLength) {
  std::vector<std::uint8_t> data;
  // data holds n bytes at each check because it grows afterwards, so lengths 0 to 69 meet all
  // three padding cases.
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(DecodeBase64(EncodeBase64(data)), data) << n;
    // The cast keeps the low eight bits: n = 7 gives 270, stored as 14.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace corvelle::messaging
