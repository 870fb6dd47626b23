#include "io/io.h"

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <unistd.h>

namespace corvelle::io {
namespace {

Error errnoError(std::string_view op, int fd, int err) {
  return NewError(fmt::format("{} fd {}: {}", op, fd, std::strerror(err)));
}

}  // namespace

Error ReadFull(Reader& r, std::span<std::byte> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    Result<std::size_t> n = r.Read(buf.subspan(got));
    if (!n) {
      if (n.error() == kEOF) return got == 0 ? kEOF : kUnexpectedEOF;
      return n.error();
    }
    got += *n;
  }
  return {};
}

Error WriteOnce(Writer& w, std::span<const std::byte> data) {
  Result<std::size_t> n = w.Write(data);
  if (!n) return n.error();
  if (*n < data.size()) return kShortWrite;
  return {};
}

Result<std::size_t> FdReader::Read(std::span<std::byte> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Fail(kEOF);
    if (errno != EINTR) return Fail(errnoError("read", fd_, errno));
  }
}

Result<std::size_t> FdWriter::Write(std::span<const std::byte> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      return Fail(errnoError("write", fd_, errno));
    }
  }
  return done;
}

Result<std::size_t> MemoryReader::Read(std::span<std::byte> buf) {
  if (pos_ == data_.size()) return Fail(end_);
  const std::size_t n = std::min({buf.size(), remaining(), chunk_});
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::size_t> MemoryWriter::Write(std::span<const std::byte> data) {
  const int call = calls_++;
  if (call == fail_at) return Fail(failure);
  std::size_t n = data.size();
  if (call == short_at && n > 0) --n;
  data_.append(reinterpret_cast<const char*>(data.data()), n);
  return n;
}

}  // namespace corvelle::io
