/*
 * Exercises the stream helpers on in-memory streams with scripted short transfers and failures, on
 * a real pipe, and on files of several kinds in a temporary folder. An Error tests false when
 * there is none, so EXPECT_FALSE around ReadFull or WriteOnce expects success. Failures are
 * matched against a known error value or by their text.
 */
#include "io/io.h"

#include <array>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testutil/process.h"

namespace corvelle::io {
namespace {

TEST(ReadFullTest, ContinuesShortReadsAndTellsCleanFromUnexpectedEnd) {
  std::array<std::byte, 4> buf{};
  // A chunk of 1 forces four reads to fill the four-byte buffer.
  MemoryReader shortReads("abcd", 1);
  EXPECT_FALSE(ReadFull(shortReads, buf));
  EXPECT_EQ(std::memcmp(buf.data(), "abcd", 4), 0);

  MemoryReader empty("");
  EXPECT_EQ(ReadFull(empty, buf), kEOF);

  MemoryReader partial("ab", 1);
  EXPECT_EQ(ReadFull(partial, buf), kUnexpectedEOF);

  const Error broken = NewError("broken pipe");
  // The first read hands out both bytes and the second returns broken, which must come through as
  // it is and not as kUnexpectedEOF.
  MemoryReader failing("ab", SIZE_MAX, broken);
  EXPECT_EQ(ReadFull(failing, buf), broken);
}

TEST(WriteOnceTest, ShortWriteWithoutErrorIsAFailure) {
  MemoryWriter w;
  // Call 0 stores "ab", call 1 only the "c" of "cd", and call 2 nothing, hence "abc" after three
  // calls.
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
  // While a write end stays open, a read on the drained pipe waits instead of reporting the end.
  close(fds[1]);
  FdReader r(fds[0]);
  std::array<std::byte, 5> buf{};
  EXPECT_FALSE(ReadFull(r, buf));
  EXPECT_EQ(r.Read(buf).error(), kEOF);
  close(fds[0]);

  // The descriptor is closed by now, so read fails outright; that must not look like the end of
  // input.
  FdReader closed(fds[0]);
  const Result<std::size_t> n = closed.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error(), kEOF);
  EXPECT_NE(n.error().text().find("read fd"), std::string::npos);
}

// A FIFO, a folder or a device in place of a file is an error at once,
// never a wait for a writer; a file past the bound is refused whole.
TEST(ReadRegularFileTest, ReadsFilesOnlyAndWithinTheBound) {
  testutil::TempDir dir;
  const std::string file = dir.path() + "/file";
  testutil::WriteFile(file, "conteudo\n");
  // The text is 9 bytes with its newline: a bound of 9 just fits, and 8 is one too few.
  EXPECT_EQ(ReadRegularFile(file, 9).value_or("?"), "conteudo\n");

  auto big = ReadRegularFile(file, 8);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), file + ": larger than 8 bytes");

  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // /dev/zero never runs dry, so its message shows that the type is checked before the size.
  const struct {
    std::string path;
    std::string error;
  } refused[] = {
      {fifo, fifo + ": not a regular file"},
      {dir.path(), dir.path() + ": not a regular file"},
      {"/dev/zero", "/dev/zero: not a regular file"},
      {dir.path() + "/missing", dir.path() + "/missing: No such file or directory"},
  };
  for (const auto& c : refused) {
    auto got = ReadRegularFile(c.path, 1024);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace corvelle::io
