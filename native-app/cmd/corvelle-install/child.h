// A program that the check starts the way a browser starts the host: its
// standard input, output and error on pipes of ours.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvelle::installer {

using Clock = std::chrono::steady_clock;

class child {
 public:
  // Starts argv[0], a path, with argv and this process's environment.
  static Result<std::unique_ptr<child>> Start(const std::vector<std::string>& argv);
  // Kills and reaps the program if it still runs.
  ~child();
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  // A program that has gone makes this fail rather than end the installer.
  Error Write(std::string_view bytes);
  void CloseInput();
  // Collects standard output and error until enough(output so far) holds,
  // both reach their end, or the deadline passes; false in the last case.
  bool Read(Clock::time_point deadline, const std::function<bool(const std::string&)>& enough);
  // How the program ended ("status 1", "sinal 9"), or nullopt when it still
  // runs at the deadline.
  std::optional<std::string> Wait(Clock::time_point deadline);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  child() = default;

  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
};

}  // namespace corvelle::installer
