/*
 * Checks which value a lookup finds along a context chain and which way cancellation travels. The
 * three keys carry no data, so their distinct addresses alone tell them apart.
 */
#include "context/context.h"

#include <string>

#include <gtest/gtest.h>

namespace corvelle::context {
namespace {

const Key<std::string> originKey;
const Key<std::string> hintKey;
const Key<bool> skipKey;

TEST(ContextTest, ValuesAreImmutableAndNearestWins) {
  const Context root = Context::Background();
  const Context a = root.WithValue(originKey, std::string("https://a"));
  const Context b = a.WithValue(originKey, std::string("https://b")).WithValue(skipKey, true);

  EXPECT_EQ(root.Value(originKey), nullptr);
  EXPECT_EQ(*a.Value(originKey), "https://a");
  EXPECT_EQ(*b.Value(originKey), "https://b");
  EXPECT_EQ(a.Value(skipKey), nullptr);
  EXPECT_TRUE(*b.Value(skipKey));
  EXPECT_EQ(b.Value(hintKey), nullptr);
}

TEST(ContextTest, CancellationReachesChildrenButNotParents) {
  const Context root = Context::Background();
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(root.StopToken().stop_possible());

  auto [parent, cancelParent] = WithCancel(root.WithValue(originKey, std::string("o")));
  auto [child, cancelChild] = WithCancel(parent);
  // WithValue gives the grandchild the child's own stop state, so cancelChild ends both without
  // any callback between them.
  const Context grandchild = child.WithValue(skipKey, true);

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), kCanceled);
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(*grandchild.Value(originKey), "o");

  // Derived while the parent is still live, so only the callback that WithCancel registered on the
  // parent's source can stop it when cancelParent runs.
  auto [other, cancelOther] = WithCancel(parent);
  cancelParent();
  EXPECT_TRUE(other.Done());
  EXPECT_TRUE(other.StopToken().stop_requested());
  cancelOther();  // harmless after the fact
}

}  // namespace
}  // namespace corvelle::context
