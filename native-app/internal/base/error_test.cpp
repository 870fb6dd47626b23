/*
 * Pins down that errors compare by handle, that wrapping puts the outermost text first while the
 * cause stays reachable, and that typed details are found through wrappers.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace corvelle {
namespace {

TEST(ErrorTest, IdentityNotText) {
  const Error a = NewError("same");
  const Error b = NewError("same");
  EXPECT_EQ(a, a);
  EXPECT_NE(a, b);
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().text(), "");
}

TEST(ErrorTest, WrapKeepsCauseReachable) {
  const Error root = NewError("unexpected EOF");
  // Same text as root but a separate record, so the second Is check below fails if matching ever
  // goes by text.
  const Error other = NewError("unexpected EOF");
  const Error wrapped = Wrap(Wrap(root, "messaging: read payload"), "read request");
  EXPECT_EQ(wrapped.text(), "read request: messaging: read payload: unexpected EOF");
  EXPECT_TRUE(Is(wrapped, root));
  EXPECT_FALSE(Is(wrapped, other));
  EXPECT_FALSE(Is(Error(), root));

  const Error formatted = Errorf(root, "x {} y: {}", 42, root.text());
  EXPECT_EQ(formatted.text(), "x 42 y: unexpected EOF");
  EXPECT_EQ(formatted.cause(), root);
}

struct TokenDetail {
  int code;
};

TEST(ErrorTest, AsFindsTypedDetailAlongChain) {
  const Error detailed = NewDetailError(TokenDetail{-3}, "token failed");
  const Error wrapped = Wrap(detailed, "signer");
  ASSERT_NE(As<TokenDetail>(wrapped), nullptr);
  EXPECT_EQ(As<TokenDetail>(wrapped)->code, -3);
  EXPECT_EQ(As<TokenDetail>(NewError("plain")), nullptr);
  // The chain does hold a detail, but of another type, so the search runs to its end and gives
  // nullptr.
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

}  // namespace
}  // namespace corvelle
