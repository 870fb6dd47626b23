/*
 * Turns each served request into one bounded line of text and appends it to a file in the user's
 * configuration folder. Open looks for the marker file and gives no log without it. Record then
 * does the work in a fixed order: logLine builds the text, finishLine bounds it, rotateIfFull
 * makes room for exactly that many bytes, and the append follows. No descriptor is kept between
 * calls, so a log renamed by another process is simply created anew at the next line.
 */
#include "requestlog.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf8.h"

namespace corvelle::app {
namespace {

// Unset, empty and relative values all give "", so callers have one case to test and no path
// depends on the working directory.
std::string absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] == '/' ? value : "";
}

// "2026-12-16T17:45:24.123-03:00": local time, as the user reads the clock.
std::string timeStamp() {
  timeval now{};
  gettimeofday(&now, nullptr);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  const std::string z(zone);
  // strftime gives the zone as "-0300", split here into "-03" and "00"; 7000 microseconds print as
  // ".007".
  return fmt::format("{}.{:03d}{}:{}", date, now.tv_usec / 1000, z.substr(0, 3), z.substr(3));
}

// Moves a full log aside so that the next line starts a new one.
void rotateIfFull(const std::string& path, std::size_t adding) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return;
  // A log of 1048556 bytes still takes a 20-byte line, reaching the limit exactly; a 21-byte line
  // rotates it first.
  if (static_cast<std::size_t>(st.st_size) + adding <= maxLogSize) return;
  std::rename(path.c_str(), (path + ".1").c_str());
}

// The line with its end, cut to maxLogLineSize. The fields' caps keep every
// line of ours well inside it; this keeps the bound whatever is added later.
std::string finishLine(std::string line) {
  constexpr std::string_view cut = " [cut]";
  // An overlong line keeps 2041 bytes, then 6 of mark and 1 of line feed: 2048.
  if (line.size() + 1 > maxLogLineSize) line.replace(maxLogLineSize - 1 - cut.size(), std::string::npos, cut);
  return line + "\n";
}

}  // namespace

std::string logField(std::string_view text) {
  std::string quoted = "\"";
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t width = utf8::DecodeRune(rest).width;
    const std::string piece = Quote(rest.substr(0, width));  // with its own quotes
    // piece carries two quotes that are not copied, and one byte is kept for the closing quote.
    // After 197 letters quoted holds 198 bytes, so a two-byte character would make 201 and is left
    // out whole.
    if (quoted.size() + piece.size() - 2 + 1 > maxLogFieldSize) break;
    quoted.append(piece, 1, piece.size() - 2);
    rest.remove_prefix(width);
  }
  quoted += '"';
  if (!rest.empty()) quoted += fmt::format("+cut({} bytes)", text.size());
  return quoted;
}

std::string logFolder() {
#ifdef __APPLE__
  const std::string home = absoluteEnv("HOME");
  return home.empty() ? "" : home + "/Library/Application Support/Corvelle";
#else
  std::string config = absoluteEnv("XDG_CONFIG_HOME");
  if (config.empty()) {
    const std::string home = absoluteEnv("HOME");
    if (home.empty()) return "";
    config = home + "/.config";
  }
  return config + "/corvelle";
#endif
}

std::unique_ptr<requestLog> requestLog::Open() {
  const std::string folder = logFolder();
  struct stat st{};
  // The empty folder is tested first, or the marker would be looked for in the root directory.
  if (folder.empty() || stat((folder + "/" + logMarkerName).c_str(), &st) != 0) return nullptr;
  return std::make_unique<requestLog>(folder);
}

std::string logLine(const messaging::Request& req, const messaging::Response& resp, double ms,
                    const leftOut& dropped) {
  std::string line = fmt::format("type={} nonce={} origin={} result={} ms={:.0f}", logField(req.Type),
                                 logField(req.Nonce), logField(req.Origin), resp.Result, ms);
  if (req.Type == messaging::MessageTypeCert && resp.Result == messaging::ResultOK) {
    line += fmt::format(" certificates={}", resp.Certificates.size());
  }
  if (!dropped.empty()) {
    line += fmt::format(" left_out_chains={} left_out_certificates={}", dropped.chainsOf.size(),
                        dropped.identities.size());
  }
  if (!resp.ErrorMessage.empty()) line += " error=" + logField(resp.ErrorMessage);
  return line;
}

void requestLog::Record(const messaging::Request& req, const messaging::Response& resp, double ms,
                        const leftOut& dropped) const {
  const std::string line =
      finishLine(fmt::format("{} pid={} {}", timeStamp(), getpid(), logLine(req, resp, ms, dropped)));
  const std::string path = folder_ + "/" + logFileName;
  rotateIfFull(path, line.size());
  // O_APPEND puts each write at the current end even with several hosts running; O_NOFOLLOW makes
  // the open fail if the log's name is a symbolic link. The mode counts only when the file is
  // created.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // One write: lines from hosts on other ports interleave whole.
  [[maybe_unused]] const ssize_t n = write(fd, line.data(), line.size());
  close(fd);
}

}  // namespace corvelle::app
