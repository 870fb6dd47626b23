/*
 * Runs Quote over a table of inputs and exact outputs, from plain text through invalid bytes to
 * code points that need the eight-digit escape.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace corvelle {
namespace {

TEST(QuoteTest, MatchesGoQuoting) {
  const struct {
    // Views, so that an input can hold a NUL byte: the control-byte case passes its length, 3,
    // where a plain literal would end at once.
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {"ping", R"("ping")"},
      {"SIGN ", R"("SIGN ")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"ação", "\"ação\""},
      {"\xff" "a\xc3", R"("\xffa\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD prints
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

}  // namespace
}  // namespace corvelle
