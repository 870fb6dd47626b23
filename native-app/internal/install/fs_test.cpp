/*
 * Pins the results of the path functions and the texts of the two error builders; the paths are
 * plain strings and need not exist.
 */
#include "install/fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace corvelle::install {
namespace {

TEST(CleanPathTest, ResolvesLexically) {
  // The last row holds names that merely begin with dots: ".." is special only when a slash or the
  // end follows it.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"/./a/./b/.", "/a/b"},
      {"a/b/../c", "a/c"},
      {"a/b/../../..", ".."},
      {"../../a/../b", "../../b"},
      {"/../a", "/a"},
      {"/a/b/../../../..", "/"},
      {"a/..", "."},
      {"/Users/ana/Library/Application Support", "/Users/ana/Library/Application Support"},
      {"..a/.b/...", "..a/.b/..."},
  };
  // EXPECT_EQ goes on after a failed row, and the quotes make an empty input visible in the
  // message.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << '"' << c.in << '"';
}

TEST(CleanPathTest, JoinDirBase) {
  EXPECT_EQ(JoinPath({"/home/x/", "", "Library", "Application Support"}),
            "/home/x/Library/Application Support");
  EXPECT_EQ(JoinPath({"", ""}), "");
  // The elements are joined before cleaning, so "rel/../up" loses rel.
  EXPECT_EQ(JoinPath({"rel", "../up"}), "up");

  EXPECT_EQ(DirPath("/a/b/corvelle-install"), "/a/b");
  EXPECT_EQ(DirPath("/cwd/../bin/x"), "/bin");
  EXPECT_EQ(DirPath("x"), ".");
  EXPECT_EQ(DirPath("/x"), "/");

  EXPECT_EQ(BasePath("/a/b/corvelle-host"), "corvelle-host");
  EXPECT_EQ(BasePath("/a/b/my-host//"), "my-host");
  EXPECT_EQ(BasePath("name"), "name");
  EXPECT_EQ(BasePath("///"), "/");
  EXPECT_EQ(BasePath(""), ".");
}

// The last check leans on the C library's wording, its first letter lowered by ErrnoText.
TEST(PathErrorTest, TextAndErrno) {
  const Error err = NewPathError("criar", "/a b/c", ENOTDIR);
  EXPECT_EQ(err.text(), "criar /a b/c: nao e uma pasta");
  // ASSERT_NE ends the test on null, since the next line dereferences the pointer.
  ASSERT_NE(As<std::error_code>(err), nullptr);
  EXPECT_EQ(*As<std::error_code>(err), std::errc::not_a_directory);
  EXPECT_EQ(NewSyscallError("getcwd", ENOENT).text(), "getcwd: nao existe");
  // Errors a user rarely meets keep the system's own text.
  EXPECT_EQ(NewSyscallError("x", EXDEV).text(), "x: invalid cross-device link");
}

}  // namespace
}  // namespace corvelle::install
