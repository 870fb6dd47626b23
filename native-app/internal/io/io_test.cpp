#include "io/io.h"

#include <array>

#include <gtest/gtest.h>
#include <unistd.h>

namespace corvelle::io {
namespace {

TEST(ReadFullTest, ContinuesShortReadsAndTellsCleanFromUnexpectedEnd) {
  std::array<std::byte, 4> buf{};
  MemoryReader shortReads("abcd", 1);
  EXPECT_FALSE(ReadFull(shortReads, buf));
  EXPECT_EQ(std::memcmp(buf.data(), "abcd", 4), 0);

  MemoryReader empty("");
  EXPECT_EQ(ReadFull(empty, buf), kEOF);

  MemoryReader partial("ab", 1);
  EXPECT_EQ(ReadFull(partial, buf), kUnexpectedEOF);

  const Error broken = NewError("broken pipe");
  MemoryReader failing("ab", SIZE_MAX, broken);
  EXPECT_EQ(ReadFull(failing, buf), broken);
}

TEST(WriteOnceTest, ShortWriteWithoutErrorIsAFailure) {
  MemoryWriter w;
  w.short_at = 1;
  w.fail_at = 2;
  EXPECT_FALSE(WriteOnce(w, AsBytes("ab")));
  EXPECT_EQ(WriteOnce(w, AsBytes("cd")), kShortWrite);
  EXPECT_EQ(WriteOnce(w, AsBytes("ef")), w.failure);
  EXPECT_EQ(w.data(), "abc");
  EXPECT_EQ(w.calls(), 3);
}

TEST(FdStreamTest, PipeRoundTripAndEndOfInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdWriter w(fds[1]);
  EXPECT_FALSE(WriteOnce(w, AsBytes("hello")));
  close(fds[1]);
  FdReader r(fds[0]);
  std::array<std::byte, 5> buf{};
  EXPECT_FALSE(ReadFull(r, buf));
  EXPECT_EQ(r.Read(buf).error(), kEOF);
  close(fds[0]);

  FdReader closed(fds[0]);
  const Result<std::size_t> n = closed.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error(), kEOF);
  EXPECT_NE(n.error().text().find("read fd"), std::string::npos);
}

}  // namespace
}  // namespace corvelle::io
