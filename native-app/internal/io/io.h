// Byte streams without buffering: the channel's frames must reach the browser
// as soon as the write calls return, so nothing here holds bytes back.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvelle::io {

// The clean end of input: no byte was left to read.
inline const Error kEOF = NewError("EOF");
// The input ended inside something that had begun.
inline const Error kUnexpectedEOF = NewError("unexpected EOF");
// A writer accepted fewer bytes than offered without saying why.
inline const Error kShortWrite = NewError("short write");

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Returns the count read (at least 1 for a
  // non-empty buffer) or an error; at the end of input the error is kEOF.
  virtual Result<std::size_t> Read(std::span<std::byte> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or fails. Returns the count written.
  virtual Result<std::size_t> Write(std::span<const std::byte> data) = 0;
};

// Reads until buf is full. kEOF when the input ended before the first byte,
// kUnexpectedEOF when it ended later; other read errors unchanged.
Error ReadFull(Reader& r, std::span<std::byte> buf);

// One Write call. A short count without an error would silently cut a frame,
// so it is a failure too (kShortWrite).
Error WriteOnce(Writer& w, std::span<const std::byte> data);

inline std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// A file descriptor read with POSIX read(2), EINTR retried.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> Read(std::span<std::byte> buf) override;

 private:
  int fd_;
};

// A file descriptor written with POSIX write(2) until every byte is taken
// (a pipe may take a large payload in parts), EINTR retried.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<std::size_t> Write(std::span<const std::byte> data) override;

 private:
  int fd_;
};

// In-memory input for tests: hands out at most `chunk` bytes a call (short
// reads), and after the data is exhausted returns `end` (kEOF by default).
class MemoryReader : public Reader {
 public:
  explicit MemoryReader(std::string data, std::size_t chunk = SIZE_MAX, Error end = kEOF)
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}
  Result<std::size_t> Read(std::span<std::byte> buf) override;
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  Error end_;
};

// In-memory output for tests. Records each write call; the call with index
// `fail_at` (0-based) fails with `failure`, and `short_at` accepts one byte
// less than offered without an error.
class MemoryWriter : public Writer {
 public:
  Result<std::size_t> Write(std::span<const std::byte> data) override;

  const std::string& data() const { return data_; }
  int calls() const { return calls_; }

  int fail_at = -1;
  Error failure = NewError("write failed");
  int short_at = -1;

 private:
  std::string data_;
  int calls_ = 0;
};

// The whole of a regular file of at most maxSize bytes. Anything else
// (a FIFO, a device, a folder) is an error, found without waiting: opening
// a FIFO for reading would block until some writer came.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxSize);

// The first `limit` bytes of a regular file, for formats whose reader takes
// what it can of a longer file; refused as ReadRegularFile refuses.
struct FileStart {
  std::string text;
  bool cut = false;  // the file goes on past limit
};
Result<FileStart> ReadRegularFileStart(const std::string& path, std::size_t limit);

}  // namespace corvelle::io
