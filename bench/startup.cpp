// Cold start of whole processes, as the browser sees it: spawn the program,
// send one VERSION frame, read the one response frame, close its input and
// wait for it to exit. The programs take turns, run after run, so that they
// share whatever else the machine is doing; medians are printed side by side
// with each one's ratio to the first program, the floor. Beside the wall
// time, the CPU time the process itself used (user and system, from wait4):
// on an idle virtual machine the wall time of so short a run is mostly the
// wake-up of a halted CPU, the same for every program, which the CPU time
// leaves out.
//
// Usage: startup_bench RUNS NAME=PROGRAM [ENV=VALUE...] NAME=PROGRAM ...
//   An argument with '=' whose value is an executable path starts a program;
//   other KEY=VALUE arguments that follow it are set in its environment.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Program {
  std::string name;
  std::string path;
  std::vector<std::string> env;  // KEY=VALUE, on top of ours
  std::vector<double> millis;
  std::vector<double> cpuMillis;
};

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

void readFull(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got <= 0) die("read response");
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::vector<char*> environment(const Program& p, std::vector<std::string>& storage) {
  storage.clear();
  for (char** e = environ; *e; ++e) storage.emplace_back(*e);
  for (const std::string& kv : p.env) {
    const std::string key = kv.substr(0, kv.find('=') + 1);
    std::erase_if(storage, [&](const std::string& s) { return s.starts_with(key); });
    storage.push_back(kv);
  }
  std::vector<char*> out;
  for (std::string& s : storage) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct timing {
  double wall;  // ms from spawn to the end of wait
  double cpu;   // ms of CPU the child used
};

double millis(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// One spawn, request, response and exit.
timing runOnce(const Program& p, const std::string& frame) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<std::string> storage;
  std::vector<char*> env = environment(p, storage);
  char* argv[] = {const_cast<char*>(p.path.c_str()), nullptr};

  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, p.path.c_str(), &actions, nullptr, argv, env.data()) != 0) die("spawn");
  close(in[0]);
  close(out[1]);
  if (write(in[1], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) die("write");
  std::uint32_t length;
  readFull(out[0], &length, sizeof length);
  std::string payload(length, '\0');
  readFull(out[0], payload.data(), length);
  close(in[1]);
  int status;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) die("wait4");
  const auto end = std::chrono::steady_clock::now();
  close(out[0]);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      payload.find("\"result\":\"ok\"") == std::string::npos) {
    std::fprintf(stderr, "%s: exit status %d, response %s\n", p.name.c_str(), status,
                 payload.c_str());
    std::exit(2);
  }
  return {.wall = std::chrono::duration<double, std::milli>(end - start).count(),
          .cpu = millis(usage.ru_utime) + millis(usage.ru_stime)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RUNS NAME=PROGRAM [ENV=VALUE...] ...\n", argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  std::vector<Program> programs;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (eq != std::string::npos && access(value.c_str(), X_OK) == 0) {
      programs.push_back({arg.substr(0, eq), value, {}, {}, {}});
    } else if (!programs.empty() && eq != std::string::npos) {
      programs.back().env.push_back(arg);
    } else {
      std::fprintf(stderr, "not a program or setting: %s\n", arg.c_str());
      return 2;
    }
  }

  const std::string payload = R"({"type":"VERSION","nonce":"1"})";
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
  frame += payload;

  for (int warm = 0; warm < 5; ++warm) {
    for (Program& p : programs) runOnce(p, frame);
  }
  for (int r = 0; r < runs; ++r) {
    for (Program& p : programs) {
      const timing t = runOnce(p, frame);
      p.millis.push_back(t.wall);
      p.cpuMillis.push_back(t.cpu);
    }
  }

  const double floor = median(programs.front().millis);
  const double cpuFloor = median(programs.front().cpuMillis);
  std::printf("%-24s %10s %8s %8s %8s %10s %8s\n", "program", "median ms", "min ms", "p90 ms", "x floor",
              "cpu ms", "x floor");
  for (Program& p : programs) {
    std::vector<double> sorted = p.millis;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%-24s %10.3f %8.3f %8.3f %8.2f %10.3f %8.2f\n", p.name.c_str(), median(p.millis),
                sorted.front(), sorted[sorted.size() * 9 / 10], median(p.millis) / floor,
                median(p.cpuMillis), median(p.cpuMillis) / cpuFloor);
  }
  return 0;
}
