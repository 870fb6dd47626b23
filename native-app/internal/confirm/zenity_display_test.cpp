// The Linux dialogs with the real zenity on a virtual display of their own
// (Xvfb), answered through xdotool as a user would. The test is skipped only
// where those programs are missing (scripts/install-deps.sh installs them).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "confirm/confirm.h"
#include "confirm/pin.h"
#include "testutil/process.h"

// Opens real dialogs on a private X display, presses keys in them and checks both the answer and
// what the window showed. The fixture starts Xvfb and points DISPLAY at it before each test, and
// stops it afterwards. A test passes its dialog call to answer, which runs it on a second thread,
// finds the zenity child through /proc, records its window and text, sends the keys and joins the
// thread. The call's result goes into a local of the test, read only after that join.
extern char** environ;

namespace corvelle::confirm {
namespace {

// Takes the first PATH folder holding an executable of this name. An unset or empty PATH gives
// nullopt, and an empty entry is tried as "/name", not as the working directory.
std::optional<std::string> onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "";
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const std::string candidate = std::string(folders.substr(0, colon)) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last folder has no colon. Without this break, npos + 1 would wrap to 0, nothing would be
    // removed and the loop would not end.
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The pid of this process's child running zenity, or 0.
pid_t zenityChild() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries of /proc that are not processes have no stat file, and a process may end during the
    // scan; both are passed over.
    if (!std::getline(stat, line)) continue;
    // A program name may itself hold parentheses, so the name runs from the first opening one to
    // the last closing one.
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    // In "123 (zenity) S 77", close + 2 points at the S; the format skips that state letter and
    // reads 77, the parent's pid.
    if (std::sscanf(line.c_str() + close + 2, "%*c %d", &ppid) != 1) continue;
    if (ppid == getpid() && line.substr(open + 1, close - open - 1) == "zenity") {
      return std::stoi(line.substr(0, open));
    }
  }
  return 0;
}

// Gives each test its own display. Tests go through answer, except where no window is expected.
class ZenityDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"zenity", "Xvfb", "xdotool"}) {
      // GTEST_SKIP returns from SetUp and the test body does not run, but TearDown still does,
      // with xvfb_ at 0.
      if (!onPath(program)) GTEST_SKIP() << program << " is not installed";
    }
    xdotool_ = *onPath("xdotool");
    startDisplay();
  }

  void TearDown() override {
    // The check matters when no display was started: kill with pid 0 would signal this whole
    // process group. The wait then reaps Xvfb.
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
    restore("DISPLAY", display_);
    restore("WAYLAND_DISPLAY", wayland_);
  }

  // Xvfb picks a free display number itself and writes it to -displayfd.
  void startDisplay() {
    // Must come before the setenv and unsetenv below, or TearDown would put back the test's own
    // values.
    saveEnv();
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec; the copy at descriptor 3 is not, so it is what Xvfb
    // inherits and what "-displayfd 3" names.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string xvfb = *onPath("Xvfb");
    const char* argv[] = {xvfb.c_str(), "-displayfd", "3", "-nolisten", "tcp",
                          "-screen", "0", "1024x768x24", nullptr};
    const int rc = posix_spawn(&xvfb_, argv[0], &actions, nullptr, const_cast<char**>(argv),
                               environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this end still open here, an Xvfb that died early would not show as end of file, and
    // the read below would sit out its timeout.
    close(fds[1]);
    ASSERT_EQ(rc, 0) << "cannot start Xvfb";

    // Collected byte by byte up to the newline, waiting at most 20 s for each: "99\n" gives 99,
    // and DISPLAY becomes ":99". End of file or a timeout also ends the loop.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb reported no display";
    setenv("DISPLAY", (":" + number).c_str(), 1);
    // GTK prefers Wayland when it is available, and the dialog would then open on the user's own
    // screen, out of xdotool's reach.
    unsetenv("WAYLAND_DISPLAY");
  }

  void saveEnv() {
    if (const char* d = std::getenv("DISPLAY")) display_ = d;
    if (const char* w = std::getenv("WAYLAND_DISPLAY")) wayland_ = w;
  }
  // An absent value means the variable was unset, which differs from set but empty, so it is
  // removed rather than set to "".
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  testutil::ProcessResult xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), xdotool_);
    return testutil::RunProcess({.argv = std::move(args)});
  }

  // The visible window of the zenity this process started, once it shows,
  // and that zenity's pid.
  std::pair<std::string, pid_t> dialogWindow(const std::future<void>& done) const {
    // Looks until a window shows, for up to 30 s. The wait on done is both the 100 ms pause
    // between looks and the early way out when the dialog call returns without a window.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline &&
           done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      const pid_t pid = zenityChild();
      if (pid == 0) continue;
      const testutil::ProcessResult r =
          xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)});
      // The process exists before its window does, so a search that finds nothing is tried again.
      // With several windows, the first line of the output is taken.
      if (r.exitCode == 0 && !r.out.empty()) return {r.out.substr(0, r.out.find('\n')), pid};
    }
    return {"", 0};
  }

  // What a dialog showed: its window's place and size, and its text.
  struct shown {
    // -1 marks a position that was not read, so the check that the window fits the screen fails
    // instead of passing on zeros.
    int x = -1, y = -1, width = 0, height = 0;
    std::string text;
  };

  // Presses keys in the dialog that `run` shows, and waits for it to end.
  shown answer(const std::function<void(const context::Context&)>& run,
               const std::vector<std::vector<std::string>>& keys) {
    auto [ctx, cancel] = context::WithCancel(context::Context::Background());
    // The dialog call blocks until it is answered, so it needs its own thread. run is captured by
    // reference, which holds because done.get() below waits for the thread before this function
    // returns.
    std::future<void> done = std::async(std::launch::async, [&, ctx = ctx] { run(ctx); });
    const auto [window, pid] = dialogWindow(done);
    // EXPECT, not ASSERT: this function returns a value, and the thread must still be joined.
    EXPECT_FALSE(window.empty()) << "no dialog window showed";
    shown seen;
    if (!window.empty()) {
      // Before any key, since the answer closes the window and ends the process whose command line
      // is read.
      seen = look(window, pid);
      for (std::vector<std::string> k : keys) {
        // Keys go to the focused window, and no window manager runs here to give focus. Each set
        // becomes one command such as "windowfocus --sync 42 key Return".
        k.insert(k.begin(), {"windowfocus", "--sync", window});
        EXPECT_EQ(xdotool(k).exitCode, 0);
      }
    }
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the dialog did not end";
      // Cancelling the context ends a dialog that the keys did not close, so that done.get() can
      // return.
      cancel();
    }
    done.get();
    return seen;
  }

  shown look(const std::string& window, pid_t pid) const {
    shown seen;
    const std::string geometry = xdotool({"getwindowgeometry", window}).out;
    const std::size_t position = geometry.find("Position: "), size = geometry.find("Geometry: ");
    EXPECT_TRUE(position != std::string::npos && size != std::string::npos) << geometry;
    if (position != std::string::npos && size != std::string::npos) {
      // "Position: 312,284" gives x 312 and y 284; "Geometry: 400x200" gives width 400 and height
      // 200.
      std::sscanf(geometry.c_str() + position, "Position: %d,%d", &seen.x, &seen.y);
      std::sscanf(geometry.c_str() + size, "Geometry: %dx%d", &seen.width, &seen.height);
    }
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    // The kernel separates the arguments in cmdline with NUL bytes, so a text with line breaks
    // stays in one piece. This is the text zenity was given, not what it drew.
    for (std::string arg; std::getline(cmdline, arg, '\0');) {
      if (arg.starts_with("--text=")) seen.text = arg.substr(7);
    }
    return seen;
  }

  pid_t xvfb_ = 0;
  std::string xdotool_;
  std::optional<std::string> display_, wayland_;
};

// Return alone, meant for the page as the dialog comes up, must not sign.
TEST_F(ZenityDisplayTest, ReturnAloneCancelsTabThenReturnSigns) {
  const Request request{.DocumentHint = "contrato.pdf",
                        .CertificateLabel = "Ana Silva",
                        .Origin = "https://assinar.example"};
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> keys;
    bool approved;
  } cases[] = {
      {"Return", {{"key", "Return"}}, false},
      {"Escape", {{"key", "Escape"}}, false},
      {"Tab, then Return", {{"key", "Tab"}, {"key", "Return"}}, true},
  };
  for (const auto& tc : cases) {
    // Stays empty if Confirm never returned a result, which the ASSERT below tells apart from a
    // refusal.
    std::optional<Result<bool>> got;
    answer([&](const context::Context& ctx) { got = Confirm(ctx, request); }, tc.keys);
    ASSERT_TRUE(got) << tc.name;
    EXPECT_EQ(*got, tc.approved) << tc.name << (*got ? "" : ": " + got->error().text());
  }
}

// Repeats the whole byte sequence, so a multi-byte UTF-8 character stays intact; n of 0 or less
// gives an empty string.
std::string repeat(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// Whatever a page sends, the window lies inside a 1024x768 screen, buttons
// and all, and the certificate's line comes before the page's text.
TEST_F(ZenityDisplayTest, HostileRequestsFitTheScreen) {
  using namespace std::chrono;
  const Request carol{.CertificateLabel = "CAROL DE SOUZA:22222222226",
                      .CertificateIssuer = "AC Exemplo v5",
                      .CertificateNotAfter = sys_days{2027y / March / 10},
                      .Origin = "https://assinar.example"};
  // Each case starts from a fresh copy of carol, so a change in one does not reach the next.
  const auto with = [&](auto change) {
    Request r = carol;
    change(r);
    return r;
  };
  const auto batchOf = [](int n, const std::string& name) {
    return std::vector<std::string>(n, name);
  };
  const struct {
    const char* name;
    Request request;
  } cases[] = {
      {"a decoy certificate line pushed away by spaces", with([](Request& r) {
         // The runs of spaces try to make line wrapping put the false certificate on a line of its
         // own and push what follows out of view.
         r.DocumentHint = "contrato-de-locacao.pdf" + std::string(37, ' ') +
                          "Certificado: ALICE DA SILVA:11111111115" + std::string(7200, ' ');
       })},
      {"5,000 characters", with([](Request& r) { r.DocumentHint = std::string(5000, 'W'); })},
      {"200 line breaks", with([](Request& r) { r.DocumentHint = repeat("Certificado: x\n", 200); })},
      {"a batch of 20 names of 300 characters",
       with([&](Request& r) { r.DocumentHints = batchOf(20, std::string(300, 'M')); })},
      {"a 250-character host name",
       with([](Request& r) { r.Origin = "https://" + std::string(250, 'W') + ".example"; })},
      {"U+FDFD", with([](Request& r) { r.DocumentHint = repeat("\uFDFD", 500); })},
      {"wide characters of many kinds in a batch", with([&](Request& r) {
         r.DocumentHints = {repeat("\u4E2D", 300), repeat("\U0001242B", 300),
                            repeat("\u2E3B", 300), repeat("\U0001F600", 300),
                            repeat("\uA9C5", 300)};
       })},
      {"everything at once", with([&](Request& r) {
         r.CertificateLabel = std::string(600, 'W');
         r.CertificateIssuer = std::string(600, 'W');
         r.Origin = "https://" + repeat("\uFDFD", 250);
         // U+202E overrides the text direction to right-to-left, so the names also try to reorder
         // what is drawn around them.
         r.DocumentHints = batchOf(20, repeat("W\u202E", 300));
       })},
  };
  for (const auto& tc : cases) {
    std::optional<Result<bool>> got;
    const shown seen = answer(
        [&](const context::Context& ctx) { got = Confirm(ctx, tc.request); }, {{"key", "Escape"}});
    ASSERT_TRUE(got) << tc.name;
    EXPECT_EQ(*got, false) << tc.name;
    // Both edges count: a window at x 312 and 400 wide ends at 712, within 1024. The buttons are
    // part of the window, so they are covered too.
    EXPECT_TRUE(seen.x >= 0 && seen.y >= 0 && seen.x + seen.width <= 1024 &&
                seen.y + seen.height <= 768)
        << tc.name << ": " << seen.width << "x" << seen.height << " at " << seen.x << ","
        << seen.y;
    const std::size_t certificate = seen.text.find("\nCertificado: ");
    const std::size_t page = seen.text.find("\n- ");
    EXPECT_NE(certificate, std::string::npos) << tc.name;
    EXPECT_LT(certificate, page) << tc.name;
    // The search starts one past the first match. A second line that starts this way would have
    // come from the page and could pass for the real certificate.
    EXPECT_EQ(seen.text.find("\nCertificado: ", certificate + 1), std::string::npos) << tc.name;
  }
}

TEST_F(ZenityDisplayTest, PINComesBackExactly) {
  // Accents, the euro sign, a space, an underscore and a literal backslash followed by x:
  // characters that a wrong encoding, trimming or escape handling would change.
  const std::string typed = "Pïn çã€ 12_\\x";
  // Three layers, checked in turn below: whether the call returned, whether it failed, and whether
  // the user cancelled.
  std::optional<Result<std::optional<PIN>>> got;
  answer(
      [&](const context::Context& ctx) {
        got = AskPIN(ctx, {.TokenLabel = "Token_1 \\n", .CertificateLabel = "Ana Silva",
                           .Origin = "https://assinar.example", .Warning = "PIN incorreto"});
      },
      // xdotool types a character missing from the keymap by binding it to a
      // spare key for a moment; the slow pace lets GTK read each binding
      // before the next one replaces it.
      {{"type", "--delay", "200", typed}, {"key", "Return"}});
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().text();
  ASSERT_TRUE(**got) << "cancelled";
  EXPECT_EQ((**got)->view(), typed);
}

TEST_F(ZenityDisplayTest, NoDisplayIsAnError) {
  // SetUp already removed WAYLAND_DISPLAY, so this leaves zenity no display at all. With no window
  // to answer, Confirm is called directly on this thread.
  unsetenv("DISPLAY");
  const Result<bool> got = Confirm(context::Context::Background(), {});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("cannot open display"), std::string::npos)
      << got.error().text();
}

}  // namespace
}  // namespace corvelle::confirm
