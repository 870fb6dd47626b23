/*
 * Checks decoding against a table of valid, malformed and truncated sequences, and encoding by
 * decoding its output again.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace corvelle::utf8 {
namespace {

TEST(Utf8Test, DecodeRune) {
  const struct {
    std::string_view in;
    char32_t rune;
    std::size_t width;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa7", 0xE7, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc0\xaf", kRuneError, 1},          // overlong
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xe2\x82", kRuneError, 1},          // truncated
      {"\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
  };
  for (const auto& c : cases) {
    const Decoded d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(d.width, c.width) << testing::PrintToString(std::string(c.in));
  }
}

TEST(Utf8Test, AppendRuneRoundTripsAndReplacesInvalid) {
  // One code point for each encoded length from one to four bytes, plus the highest valid one.
  for (char32_t r : {U'a', U'\u00e7', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    AppendRune(s, r);
    EXPECT_EQ(DecodeRune(s).rune, r);
    // Equal width and size show that nothing was written beyond the one sequence.
    EXPECT_EQ(DecodeRune(s).width, s.size());
  }
  std::string s;
  AppendRune(s, 0xD800);
  AppendRune(s, 0x110000);
  // The surrogate and the first value above the range each come out as the three bytes of U+FFFD.
  EXPECT_EQ(s, "\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace corvelle::utf8
