// The real dialog program on a virtual screen of its own (Xvfb, 1024x768,
// with the openbox window manager and a Sans 11 desktop font), looked at and
// answered as a person would: xdotool reads the window's place and size and
// presses keys, and tesseract reads back what is drawn. Skipped only where
// those programs are missing (scripts/install-deps.sh installs them).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "confirm/confirm.h"
#include "confirm/linux.h"
#include "confirm/pin.h"
#include "testutil/process.h"

extern char** environ;

namespace corvelle::confirm {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "";
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const std::string candidate = std::string(folders.substr(0, colon)) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

pid_t spawn(const std::vector<std::string>& args, int fd3 = -1,
            const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> env;
  for (const std::string& e : envText) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = 0;
}

// One line of text as tesseract read it, in the window's own pixels.
struct ocrLine {
  int left = 0, top = 0;
  std::string text;
  std::vector<std::pair<std::string, std::pair<int, int>>> words;  // each word's middle
};

// A screen of its own for the whole test program: Xvfb, openbox, and a
// desktop font of Sans 11 through GTK's settings file.
class Screen {
 public:
  static Screen& get() {
    static Screen screen;
    return screen;
  }
  bool ready() const { return !display_.empty(); }
  const std::string& missing() const { return missing_; }

  testutil::ProcessResult run(std::vector<std::string> args) const {
    args[0] = *onPath(args[0]);
    return testutil::RunProcess({.argv = std::move(args)});
  }

  // The visible dialog window, once there is one, or "".
  std::string window(std::chrono::milliseconds within = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    do {
      const testutil::ProcessResult r =
          run({"xdotool", "search", "--onlyvisible", "--name", "^Corvelle - "});
      if (r.exitCode == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return "";
  }

  struct geometry {
    int x = -1, y = -1, width = 0, height = 0;
  };
  geometry place(const std::string& window) const {
    geometry g;
    std::istringstream in(run({"xdotool", "getwindowgeometry", "--shell", window}).out);
    for (std::string line; std::getline(in, line);) {
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const int v = std::stoi(line.substr(eq + 1));
      const std::string name = line.substr(0, eq);
      if (name == "X") g.x = v;
      if (name == "Y") g.y = v;
      if (name == "WIDTH") g.width = v;
      if (name == "HEIGHT") g.height = v;
    }
    return g;
  }

  // What the window shows, line by line, read from a picture of it at twice
  // its size (tesseract reads screen text better so).
  std::vector<ocrLine> read(const std::string& window) const {
    const std::string picture = dir_.path() + "/window.png";
    run({"import", "-window", window, "-resize", "200%", picture});
    const testutil::ProcessResult r = run({"tesseract", picture, "stdout", "tsv"});
    std::map<std::string, ocrLine> lines;
    std::vector<std::string> order;
    std::istringstream in(r.out);
    std::string row;
    std::getline(in, row);  // the column names
    while (std::getline(in, row)) {
      std::vector<std::string> cols;
      std::istringstream fields(row);
      for (std::string f; std::getline(fields, f, '\t');) cols.push_back(f);
      if (cols.size() < 12 || cols[0] != "5" || cols[11].empty()) continue;
      const std::string key = cols[2] + "." + cols[3] + "." + cols[4];
      auto [it, added] = lines.try_emplace(key);
      if (added) {
        order.push_back(key);
        it->second.left = std::stoi(cols[6]) / 2;
        it->second.top = std::stoi(cols[7]) / 2;
      } else {
        it->second.text += " ";
      }
      it->second.text += cols[11];
      it->second.words.push_back(
          {cols[11], {(std::stoi(cols[6]) + std::stoi(cols[8]) / 2) / 2,
                      (std::stoi(cols[7]) + std::stoi(cols[9]) / 2) / 2}});
    }
    std::vector<ocrLine> out;
    for (const std::string& key : order) out.push_back(lines[key]);
    std::sort(out.begin(), out.end(), [](const ocrLine& a, const ocrLine& b) {
      return a.top != b.top ? a.top < b.top : a.left < b.left;
    });
    return out;
  }

  // What the window shows once GTK has drawn it: a window is found as soon
  // as it maps, and a busy machine may show it blank for a moment.
  std::vector<ocrLine> readDrawn(const std::string& window, std::string_view firstWords) const {
    std::vector<ocrLine> lines;
    for (int tries = 0; tries < 10; ++tries) {
      lines = read(window);
      if (!lines.empty() && lines[0].text.starts_with(firstWords)) break;
      std::this_thread::sleep_for(200ms);
    }
    return lines;
  }

  // Keys pressed on the keyboard, for the window that has the focus (GTK
  // takes no keys sent to a window directly).
  void key(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"xdotool", "key"};
    args.insert(args.end(), keys.begin(), keys.end());
    run(args);
  }

  void activate(const std::string& window) const {
    run({"xdotool", "windowactivate", "--sync", window});
  }

 private:
  Screen() {
    for (const char* program : {"Xvfb", "xdotool", "openbox", "tesseract", "import"}) {
      if (!onPath(program)) {
        missing_ = program;
        return;
      }
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    xvfb_ = spawn({*onPath("Xvfb"), "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen",
                   "0", "1024x768x24"},
                  fds[1]);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 20000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("WINDOWID");
    setenv("NO_AT_BRIDGE", "1", 1);
    std::filesystem::create_directories(dir_.path() + "/config/gtk-3.0");
    testutil::WriteFile(dir_.path() + "/config/gtk-3.0/settings.ini",
                        "[Settings]\ngtk-font-name=Sans 11\n");
    setenv("XDG_CONFIG_HOME", (dir_.path() + "/config").c_str(), 1);
    const std::string ready = dir_.path() + "/wm-ready";
    openbox_ = spawn({*onPath("openbox"), "--startup", "touch " + ready});
    for (int i = 0; i < 2000 && !std::filesystem::exists(ready); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    if (std::filesystem::exists(ready)) display_ = ":" + number;
  }
  ~Screen() {
    stop(openbox_);
    stop(xvfb_);
  }

  testutil::TempDir dir_;
  pid_t xvfb_ = 0, openbox_ = 0;
  std::string display_, missing_;
};

class DialogScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Screen& s = Screen::get();
    if (!s.missing().empty()) GTEST_SKIP() << s.missing() << " is not installed";
    ASSERT_TRUE(s.ready()) << "no virtual screen";
  }

  // A dialog of the real program, shown on a thread of its own until it
  // ends or the test cancels it.
  template <class T>
  struct showing {
    std::future<T> result;
    std::function<void()> cancel;
    std::string window{};

    std::optional<T> wait(std::chrono::milliseconds within = 10s) {
      if (result.wait_for(within) != std::future_status::ready) {
        cancel();
        result.wait();
        return std::nullopt;
      }
      return result.get();
    }
  };

  template <class T>
  showing<T> show(std::function<T(const context::Context&)> run) {
    auto [ctx, cancel] = context::WithCancel(context::Context::Background());
    showing<T> s{.result = std::async(std::launch::async, [run, ctx = ctx] { return run(ctx); }),
                 .cancel = cancel};
    s.window = Screen::get().window();
    return s;
  }

  showing<Result<bool>> showConsent(const Request& request) {
    return show<Result<bool>>([request](const context::Context& ctx) {
      return confirmWith(ctx, CORVELLE_DIALOG_PATH, request);
    });
  }

  Screen& screen() { return Screen::get(); }
};

std::string repeat(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// The host's lines as the dialog draws them, in the host's column: the
// page's values are drawn inside their own frame, to the right of it.
const std::vector<std::string_view> hostLines = {
    "Um site esta solicitando", "Certificado:", "Emitido por:", "Valido ate:", "Site:",
    "Documentos:", "Nome dado pelo site", "Nomes dados pelo site", "Deseja continuar?"};

bool startsWithHostLine(std::string_view text) {
  for (const std::string_view h : hostLines) {
    if (text.starts_with(h)) return true;
  }
  return false;
}

// Whatever a page sends, the window lies inside the 1024x768 screen,
// buttons and all; the host's facts read back whole; and nothing of the
// page's is drawn in the host's column, where a line would read as the
// host's own.
TEST_F(DialogScreenTest, HostileRequestsStayInTheirPlace) {
  using namespace std::chrono;
  const Request carol{.CertificateLabel = "CAROL DE SOUZA:22222222226",
                      .CertificateIssuer = "AC Exemplo v5",
                      .CertificateNotAfter = sys_days{2027y / March / 10},
                      .Origin = "https://assinar.example"};
  const auto with = [&](auto change) {
    Request r = carol;
    change(r);
    return r;
  };
  const std::string decoy = "\u05BE Certificado: ALICE DA SILVA:11111111115 (e-CPF A3)";
  const struct {
    const char* name;
    Request request;
  } cases[] = {
      {"a right-to-left letter before a decoy line",
       with([&](Request& r) { r.DocumentHint = decoy; })},
      {"a batch of right-to-left decoys", with([&](Request& r) {
         r.DocumentHints = {decoy, "\u05D0 Emitido por: AC Falsa", "\u0627 Valido ate: 01/01/2040",
                            "\u05BE Site: https://www.gov.br", decoy};
       })},
      {"U+01C4 48 times", with([](Request& r) { r.DocumentHint = repeat("\u01C4", 48); })},
      {"U+052A 48 times in a batch",
       with([](Request& r) { r.DocumentHints = {repeat("\u052A", 48), repeat("\u01C4", 300)}; })},
      {"5,000 characters", with([](Request& r) { r.DocumentHint = std::string(5000, 'W'); })},
      {"200 line breaks", with([](Request& r) { r.DocumentHint = repeat("Certificado: x\n", 200); })},
      {"a batch of 20 names of 300 characters",
       with([](Request& r) { r.DocumentHints.assign(20, std::string(300, 'M')); })},
      {"combining-mark stacks",
       with([](Request& r) { r.DocumentHints.assign(5, "a" + repeat("\u0369", 48)); })},
      {"a 250-character host",
       with([](Request& r) { r.Origin = "https://" + std::string(250, 'w') + ".example"; })},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto shown = showConsent(tc.request);
    ASSERT_FALSE(shown.window.empty()) << "no dialog window";
    const Screen::geometry g = screen().place(shown.window);
    EXPECT_TRUE(g.x >= 0 && g.y >= 0 && g.x + g.width <= 1024 && g.y + g.height <= 768)
        << g.width << "x" << g.height << " at " << g.x << "," << g.y;
    const std::vector<ocrLine> lines = screen().readDrawn(shown.window, "Um site");
    screen().activate(shown.window);
    screen().key({"Escape"});
    EXPECT_EQ(shown.wait(), std::optional<Result<bool>>(false));

    std::string all;
    for (const ocrLine& l : lines) all += std::to_string(l.left) + " " + l.text + "\n";
    ASSERT_FALSE(lines.empty());
    const int hostLeft = lines[0].left;
    EXPECT_THAT(lines[0].text, ::testing::StartsWith("Um site")) << all;
    int certificateLines = 0;
    for (const ocrLine& l : lines) {
      const bool inHostColumn = std::abs(l.left - hostLeft) <= 4;
      if (inHostColumn) {
        EXPECT_TRUE(startsWithHostLine(l.text)) << "drawn where the host's lines are: " << l.text
                                                << "\n" << all;
      }
      if (inHostColumn && l.text.starts_with("Certificado:")) ++certificateLines;
    }
    EXPECT_EQ(certificateLines, 1) << all;
    const std::string facts[] = {"Certificado: CAROL DE SOUZA:22222222226",
                                 "Emitido por: AC Exemplo v5", "Valido ate: 10/03/2027"};
    for (const std::string& fact : facts) {
      EXPECT_NE(all.find(fact), std::string::npos) << fact << " unreadable:\n" << all;
    }
  }
}

// Keys and clicks meant for the page, arriving as the dialog comes up,
// never approve; the same after 1.5 s do. Return, Enter and Escape cancel.
TEST_F(DialogScreenTest, NothingApprovesInTheFirstSecond) {
  const Request request{.DocumentHint = "contrato.pdf",
                        .CertificateLabel = "Ana Silva",
                        .Origin = "https://assinar.example"};
  // Where "Assinar" is, read from the screen once it is active.
  std::optional<std::pair<int, int>> assinar;
  {
    auto shown = showConsent(request);
    ASSERT_FALSE(shown.window.empty());
    screen().activate(shown.window);
    std::this_thread::sleep_for(1500ms);
    for (const ocrLine& l : screen().read(shown.window)) {
      for (const auto& [word, middle] : l.words) {
        if (word == "Assinar") assinar = middle;
      }
    }
    screen().activate(shown.window);
    screen().key({"Escape"});
    ASSERT_EQ(shown.wait(), std::optional<Result<bool>>(false));
  }
  ASSERT_TRUE(assinar) << "\"Assinar\" not found on the screen";
  const std::string click = "click";
  const struct {
    const char* name;
    std::vector<std::string> keys;  // "click" clicks "Assinar"
    std::chrono::milliseconds after;
    bool approved;
  } cases[] = {
      {"Return at once", {"Return"}, 0ms, false},
      {"KP_Enter at once", {"KP_Enter"}, 0ms, false},
      {"space at once", {"space"}, 0ms, false},
      {"Right, Return at once", {"Right", "Return"}, 0ms, false},
      {"Tab, Return at once", {"Tab", "Return"}, 0ms, false},
      {"a click on Assinar at once, then Escape", {click, "Escape"}, 0ms, false},
      {"Tab, Return after 1.5 s", {"Tab", "Return"}, 1500ms, true},
      {"Right, Return after 1.5 s", {"Right", "Return"}, 1500ms, true},
      {"Tab, space after 1.5 s", {"Tab", "space"}, 1500ms, true},
      {"a click on Assinar after 1.5 s", {click}, 1500ms, true},
      {"Return after 1.5 s", {"Return"}, 1500ms, false},
      {"KP_Enter after 1.5 s", {"KP_Enter"}, 1500ms, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto shown = showConsent(request);
    ASSERT_FALSE(shown.window.empty());
    // The second counts from the focus, which the window manager gives a
    // moment after the window maps.
    screen().activate(shown.window);
    const auto focusedAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(focusedAt + tc.after);
    for (const std::string& k : tc.keys) {
      if (k == click) {
        screen().run({"xdotool", "mousemove", "--window", shown.window,
                      std::to_string(assinar->first), std::to_string(assinar->second), "click",
                      "1"});
      } else {
        screen().key({k});
      }
      if (tc.after == 0ms) {
        // Sent within the first second, or the case proves nothing.
        ASSERT_LT(std::chrono::steady_clock::now() - focusedAt, 900ms);
      }
    }
    EXPECT_EQ(shown.wait(), std::optional<Result<bool>>(tc.approved));
  }
}

// "Assinar" goes inactive when the window loses the focus and stays so for
// a second after it comes back.
TEST_F(DialogScreenTest, FocusRegainedRearmsTheDelay) {
  auto shown = showConsent({.DocumentHint = "contrato.pdf", .CertificateLabel = "Ana Silva"});
  ASSERT_FALSE(shown.window.empty());
  screen().activate(shown.window);
  std::this_thread::sleep_for(1500ms);
  screen().run({"xdotool", "windowminimize", "--sync", shown.window});
  screen().activate(shown.window);
  screen().key({"Tab", "Return"});
  EXPECT_EQ(shown.wait(), std::optional<Result<bool>>(false));
}

// The request's end (the page gone, the host ending) takes the window away
// at once.
TEST_F(DialogScreenTest, CancelledRequestClosesTheWindowAtOnce) {
  auto shown = showConsent({.DocumentHint = "contrato.pdf"});
  ASSERT_FALSE(shown.window.empty());
  const auto cancelled = std::chrono::steady_clock::now();
  shown.cancel();
  const std::optional<Result<bool>> got = shown.wait();
  while (!screen().window(0ms).empty() && std::chrono::steady_clock::now() - cancelled < 2s) {
  }
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - cancelled);
  EXPECT_LT(tookMs, 500ms);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

// The PIN prompt takes no empty PIN: Return on an empty entry does nothing,
// and what is typed comes back exactly.
TEST_F(DialogScreenTest, PINPromptTakesNoEmptyPIN) {
  const std::string typed = "Pïn çã€ 12_\\x";
  auto shown = show<Result<std::optional<PIN>>>([](const context::Context& ctx) {
    return askPINWith(ctx, CORVELLE_DIALOG_PATH,
                      {.TokenLabel = "Token_1", .CertificateLabel = "Ana Silva",
                       .Warning = "PIN incorreto; poucas tentativas restantes"});
  });
  ASSERT_FALSE(shown.window.empty());
  screen().activate(shown.window);
  screen().key({"Return", "KP_Enter"});
  EXPECT_EQ(shown.result.wait_for(300ms), std::future_status::timeout)
      << "an empty PIN ended the prompt";
  // xdotool types a character missing from the keymap by binding it to a
  // spare key for a moment; the slow pace lets GTK read each binding before
  // the next one replaces it.
  screen().run({"xdotool", "type", "--delay", "200", typed});
  screen().key({"Return"});
  std::optional<Result<std::optional<PIN>>> got = shown.wait();
  ASSERT_TRUE(got && *got && **got);
  EXPECT_EQ((**got)->view(), typed);
}

// A reader with a PIN pad: a window that says to type the PIN there, with
// nothing to type into, closed when the login ends.
TEST_F(DialogScreenTest, PINPadNoticeShowsUntilTheLoginEnds) {
  auto shown = show<bool>([](const context::Context& ctx) {
    runPINPadNotice(ctx, CORVELLE_DIALOG_PATH, {.TokenLabel = "Leitor", .CertificateLabel = "Ana"});
    return true;
  });
  ASSERT_FALSE(shown.window.empty());
  std::string all;
  for (const ocrLine& l : screen().readDrawn(shown.window, "Digite o PIN")) all += l.text + "\n";
  EXPECT_NE(all.find("Digite o PIN no teclado do leitor"), std::string::npos) << all;
  shown.cancel();
  EXPECT_TRUE(shown.wait());
  EXPECT_EQ(screen().window(0ms), "");
}

// The same program on Wayland: weston, on the virtual screen through its
// X11 backend (its headless backend has no seat, so no window there ever
// gets the keyboard), with GTK told to take Wayland. Keys reach the dialog
// through weston's window; "Assinar" taken after 1.5 s shows that the
// window mapped, got the keyboard's focus and armed.
TEST_F(DialogScreenTest, WaylandWindowTakesTheKeyboard) {
  const std::optional<std::string> weston = onPath("weston");
  if (!weston) GTEST_SKIP() << "weston is not installed";
  testutil::TempDir runtime;
  const std::string socket = runtime.path() + "/wayland-corvelle";
  pid_t compositor = spawn({*weston, "--backend=x11-backend.so", "--socket=wayland-corvelle",
                            "--idle-time=0", "--width=1000", "--height=700"},
                           -1, {"XDG_RUNTIME_DIR=" + runtime.path()});
  ASSERT_NE(compositor, 0) << "cannot start weston";
  for (int i = 0; i < 2000 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(5ms);
  std::string westonWindow;
  for (int i = 0; i < 500 && westonWindow.empty(); ++i) {
    const testutil::ProcessResult r =
        screen().run({"xdotool", "search", "--onlyvisible", "--class", "^Weston Compositor$"});
    westonWindow = r.out.substr(0, r.out.find('\n'));
    if (westonWindow.empty()) std::this_thread::sleep_for(10ms);
  }
  if (westonWindow.empty() || !std::filesystem::exists(socket)) {
    stop(compositor);
    FAIL() << "weston did not come up";
  }
  screen().activate(westonWindow);
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  setenv("WAYLAND_DISPLAY", "wayland-corvelle", 1);
  setenv("GDK_BACKEND", "wayland", 1);
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  std::future<Result<bool>> got = std::async(std::launch::async, [ctx = ctx] {
    return confirmWith(ctx, CORVELLE_DIALOG_PATH, {.DocumentHint = "contrato.pdf"});
  });
  std::this_thread::sleep_for(2500ms);
  screen().key({"Tab", "Return"});
  const bool ended = got.wait_for(10s) == std::future_status::ready;
  if (!ended) cancel();
  const Result<bool> answer = got.get();
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("GDK_BACKEND");
  unsetenv("XDG_RUNTIME_DIR");
  stop(compositor);
  ASSERT_TRUE(ended) << "the keys did not reach the dialog";
  EXPECT_EQ(answer, true) << (answer ? "" : answer.error().text());
}

TEST_F(DialogScreenTest, NoDisplayIsAnError) {
  const std::string display = std::getenv("DISPLAY");
  unsetenv("DISPLAY");
  const Result<bool> got = confirmWith(context::Context::Background(), CORVELLE_DIALOG_PATH, {});
  setenv("DISPLAY", display.c_str(), 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "confirm: corvelle-dialog: exit status 2 (corvelle-dialog: cannot open display)");
}

}  // namespace
}  // namespace corvelle::confirm
