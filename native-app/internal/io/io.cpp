/*
 * Moves bytes between callers and descriptors or memory, and loads bounded amounts of regular
 * files. ReadFull and WriteOnce work on the abstract streams: the first loops over short reads,
 * the second turns a short count into an error. The descriptor streams call read and write
 * directly and keep no bytes between calls. ReadRegularFile relies on ReadRegularFileStart and
 * turns its cut flag into an error.
 */
#include "io/io.h"

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace corvelle::io {
namespace {

Error errnoError(std::string_view op, int fd, int err) {
  return NewError(fmt::format("{} fd {}: {}", op, fd, std::strerror(err)));
}

}  // namespace

Error ReadFull(Reader& r, std::span<std::byte> buf) {
  std::size_t got = 0;
  // An empty buf skips the loop and succeeds without touching the reader, even at the end of
  // input.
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
  // Counted before the failure check, so a call that fails still shows in calls().
  const int call = calls_++;
  if (call == fail_at) return Fail(failure);
  std::size_t n = data.size();
  // The n > 0 guard keeps an empty write from wrapping n round to SIZE_MAX.
  if (call == short_at && n > 0) --n;
  data_.append(reinterpret_cast<const char*>(data.data()), n);
  return n;
}

Result<FileStart> ReadRegularFileStart(const std::string& path, std::size_t limit) {
  // O_NONBLOCK lets the open of a FIFO return at once, so the type check below can refuse it.
  // O_NOCTTY keeps a terminal from becoming the process's controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(NewError(fmt::format("{}: {}", path, std::strerror(errno))));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeLater{fd};
  struct stat st{};
  // Asked of the open descriptor, not the path, so the file checked is the file read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Fail(NewError(fmt::format("{}: {}", path, std::strerror(errno))));
  if (!S_ISREG(st.st_mode)) return Fail(NewError(fmt::format("{}: not a regular file", path)));
  FileStart start;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(NewError(fmt::format("{}: {}", path, std::strerror(errno))));
    if (n == 0) return start;
    // text never grows past limit, so this cannot wrap. With limit 8 and a 9-byte file, room is 8,
    // eight bytes are kept and cut is set; with limit 9 all fit and the next read returns 0.
    const std::size_t room = limit - start.text.size();
    start.text.append(buf, std::min(static_cast<std::size_t>(n), room));
    if (static_cast<std::size_t>(n) > room) {
      start.cut = true;
      return start;
    }
  }
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxSize) {
  auto start = ReadRegularFileStart(path, maxSize);
  if (!start) return Fail(start.error());
  if (start->cut) return Fail(NewError(fmt::format("{}: larger than {} bytes", path, maxSize)));
  // text is a member of start, so returning it without the move would copy it.
  return std::move(start->text);
}

}  // namespace corvelle::io
