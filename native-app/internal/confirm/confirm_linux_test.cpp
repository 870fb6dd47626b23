// The Linux dialogs against a fake zenity first on PATH.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "confirm/confirm.h"
#include "confirm/internal.h"
#include "confirm/pin.h"
#include "testutil/process.h"

namespace corvelle::confirm {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Whether a process has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t afterName = line.rfind(')');
  return afterName + 2 < line.size() && line[afterName + 2] == 'Z';
}

// Sets environment variables for one test and puts the old values back.
class scopedEnv {
 public:
  ~scopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fake zenity first on PATH. It records its arguments, its environment
// and whether standard input and output are the null device, writes the
// given texts to standard error and standard output, then ends as told: ok,
// cancel and esc exit with the statuses the host put in its environment, a
// number exits with that number, kill kills itself, and sleep waits (with a
// helper of its own in the background) until it is killed.
class FakeZenityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    env_.set("PATH", (dir_.path() + ":" + (path ? path : "")).c_str());
  }

  void install(const std::string& act, const std::string& stderrText = "",
               const std::string& stdoutText = "") {
    testutil::WriteFile(file("act"), act);
    testutil::WriteFile(file("stderr-text"), stderrText);
    testutil::WriteFile(file("stdout-text"), stdoutText);
    testutil::WriteFile(file("zenity"), fmt::format(R"(#!/bin/sh
d='{}'
printf '%s\0' "$@" > "$d/args"
env -0 > "$d/env"
[ /dev/fd/0 -ef /dev/null ] && echo null > "$d/fd0"
[ /dev/fd/1 -ef /dev/null ] && echo null > "$d/fd1"
cat "$d/stderr-text" >&2
cat "$d/stdout-text"
echo $$ > "$d/pid.tmp" && mv "$d/pid.tmp" "$d/pid"
case $(cat "$d/act") in
  ok) exit $ZENITY_OK ;;
  cancel) exit $ZENITY_CANCEL ;;
  esc) exit $ZENITY_ESC ;;
  kill) kill -9 $$ ;;
  sleep) sleep 60 & echo $! > "$d/helper"; exec sleep 60 ;;
  *) exit $(cat "$d/act") ;;
esac
)",
                                                    dir_.path()),
                        0755);
    for (const char* name : {"args", "env", "fd0", "fd1", "pid", "helper"}) {
      std::filesystem::remove(file(name));
    }
  }

  std::string file(const std::string& name) const { return dir_.path() + "/" + name; }
  bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }
  std::vector<std::string> args() const { return splitNul(testutil::ReadFile(file("args"))); }
  std::vector<std::string> childEnv() const {
    return splitNul(testutil::ReadFile(file("env")));
  }

  testutil::TempDir dir_;
  scopedEnv env_;
};

TEST_F(FakeZenityTest, ConsentDialogArgumentsAndStreams) {
  install("ok");
  const Request request{.DocumentHint = "--", .CertificateLabel = "--help", .Origin = "-x"};
  ASSERT_EQ(Confirm(context::Context::Background(), request), true);
  EXPECT_THAT(args(), ElementsAre("--question", "--no-markup", "--no-wrap", "--default-cancel",
                                  "--title=Corvelle - Assinatura digital", "--ok-label=Assinar",
                                  "--cancel-label=Cancelar", "--icon-name=dialog-warning",
                                  "--text=" + buildMessage(request)));
  EXPECT_TRUE(exists("fd0")) << "standard input is not the null device";
  EXPECT_TRUE(exists("fd1")) << "standard output is not the null device";
}

TEST_F(FakeZenityTest, OnlyTheStatusesSetForTheButtonsAreAnswers) {
  const struct {
    const char* act;
    const char* stderrText;
    std::optional<bool> approved;  // nullopt: the error below
    const char* error;
  } cases[] = {
      {"ok", "", true, ""},
      {"cancel", "", false, ""},
      {"esc", "", false, ""},
      // zenity's own statuses: destroyed by another X client, defaults of
      // Cancel and Escape, timeout, bad option or text.
      {"0", "Gdk-WARNING **: GdkWindow 0x200008 unexpectedly destroyed\n", std::nullopt,
       "confirm: zenity: exit status 0 (Gdk-WARNING **: GdkWindow 0x200008 unexpectedly "
       "destroyed)"},
      {"1", "", std::nullopt, "confirm: zenity: exit status 1 ()"},
      {"5", "", std::nullopt, "confirm: zenity: exit status 5 ()"},
      {"255", "This option is not available.\n", std::nullopt,
       "confirm: zenity: exit status 255 (This option is not available.)"},
      {"kill", "", std::nullopt, "confirm: zenity: signal: Killed ()"},
      {"1", "\n(zenity:4242): Gtk-WARNING **: 17:27:14.212: cannot open display: \n",
       std::nullopt,
       "confirm: zenity: exit status 1 ((zenity:4242): Gtk-WARNING **: 17:27:14.212: cannot "
       "open display:)"},
  };
  for (const auto& tc : cases) {
    install(tc.act, tc.stderrText);
    const Result<bool> got = Confirm(context::Context::Background(), {});
    if (tc.approved) {
      EXPECT_EQ(got, *tc.approved) << tc.act;
    } else {
      ASSERT_FALSE(got) << tc.act;
      EXPECT_EQ(got.error().text(), tc.error);
    }
  }
}

TEST_F(FakeZenityTest, InheritedStatusVariablesAreReplaced) {
  // Whoever started the browser may have set these; ZENITY_CANCEL=0 would
  // make Cancel approve, and zenity falls back to the DIALOG_* names.
  for (const char* name : {"ZENITY_OK", "ZENITY_CANCEL", "ZENITY_ESC", "ZENITY_TIMEOUT",
                           "ZENITY_ERROR", "DIALOG_OK", "DIALOG_CANCEL", "DIALOG_TIMEOUT"}) {
    env_.set(name, "0");
  }
  install("cancel");
  EXPECT_EQ(Confirm(context::Context::Background(), {}), false);

  std::map<std::string, std::vector<std::string>> values;
  for (const std::string& entry : childEnv()) {
    const std::size_t eq = entry.find('=');
    values[entry.substr(0, eq)].push_back(entry.substr(eq + 1));
  }
  for (const char* name : {"ZENITY_TIMEOUT", "ZENITY_ERROR", "DIALOG_OK", "DIALOG_CANCEL",
                           "DIALOG_TIMEOUT"}) {
    EXPECT_FALSE(values.contains(name)) << name;
  }
  std::set<std::string> statuses;
  for (const char* name : {"ZENITY_OK", "ZENITY_CANCEL", "ZENITY_ESC"}) {
    ASSERT_EQ(values[name].size(), 1u) << name;
    const std::string& status = values[name][0];
    EXPECT_THAT((std::vector<std::string>{"0", "1", "5", "255"}), Not(Contains(status))) << name;
    statuses.insert(status);
  }
  EXPECT_EQ(statuses.size(), 3u) << "OK, Cancel and Escape need statuses of their own";
}

TEST_F(FakeZenityTest, LocaleCanShowUTF8) {
  const struct {
    const char* lcAll;
    const char* lang;
    std::optional<std::string> childLcAll;  // nullopt: not set
  } cases[] = {
      {nullptr, "C.UTF-8", std::nullopt},
      {nullptr, "C", "C.UTF-8"},
      {nullptr, nullptr, "C.UTF-8"},
      {"C", "C.UTF-8", "C.UTF-8"},
      {"C.UTF-8", "C", "C.UTF-8"},
      {"xx_XX.UTF-8", nullptr, "C.UTF-8"},  // not installed: GTK would fall back to C
  };
  for (const auto& tc : cases) {
    env_.set("LC_ALL", tc.lcAll);
    env_.set("LANG", tc.lang);
    env_.set("LC_CTYPE", nullptr);
    install("ok");
    ASSERT_EQ(Confirm(context::Context::Background(), {.DocumentHint = "procuração"}), true);
    std::vector<std::string> lcAll;
    for (const std::string& entry : childEnv()) {
      if (entry.starts_with("LC_ALL=")) lcAll.push_back(entry.substr(7));
    }
    if (tc.childLcAll) {
      EXPECT_THAT(lcAll, ElementsAre(*tc.childLcAll)) << tc.lcAll << " " << tc.lang;
    } else {
      EXPECT_THAT(lcAll, IsEmpty()) << tc.lcAll << " " << tc.lang;
    }
  }
}

TEST_F(FakeZenityTest, MissingZenityIsAnError) {
  env_.set("PATH", dir_.path().c_str());  // nothing installed there
  const Result<bool> got = Confirm(context::Context::Background(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "confirm: zenity: start zenity: executable file not found in $PATH ()");
  const Result<std::optional<PIN>> pin = AskPIN(context::Context::Background(), {});
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().text(), got.error().text());
}

TEST_F(FakeZenityTest, CancelledContextKillsTheDialogsSession) {
  install("sleep");
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    if (waitFor([&] { return exists("pid") && exists("helper"); })) cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const Result<bool> got = Confirm(ctx, {});
  canceller.join();

  ASSERT_TRUE(exists("pid") && exists("helper"));
  ASSERT_FALSE(got) << "a cancelled dialog must never count as an answer";
  EXPECT_TRUE(Is(got.error(), context::kCanceled));
  EXPECT_EQ(got.error().text(), "confirm: zenity: context canceled ()");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  for (const char* name : {"pid", "helper"}) {
    const pid_t pid = std::stoi(testutil::ReadFile(file(name)));
    EXPECT_TRUE(waitFor([pid] { return ended(pid); })) << name << " is still running";
  }
}

// zenity's entry dialog reads its text as C escapes, then as a label with
// mnemonics; this undoes both, as zenity does.
std::string asEntryShowsIt(std::string_view text) {
  std::string escapesRead;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char c = text[++i];
      escapesRead += c == 'n' ? '\n' : c == 't' ? '\t' : c;  // \\ and unknown escapes: c
    } else {
      escapesRead += text[i];
    }
  }
  std::string shown;
  for (std::size_t i = 0; i < escapesRead.size(); ++i) {
    if (escapesRead[i] == '_' && i + 1 < escapesRead.size()) ++i;
    shown += escapesRead[i];
  }
  return shown;
}

TEST_F(FakeZenityTest, PINPromptArgumentsAndStreams) {
  install("ok", "", "1234\n");
  const PINRequest request{.TokenLabel = R"(TOKEN_A\nB \u202E)",
                           .CertificateLabel = "ANA_SILVA",
                           .Origin = "https://a.example",
                           .Warning = "ultima tentativa antes do bloqueio"};
  const Result<std::optional<PIN>> got = AskPIN(context::Context::Background(), request);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->view(), "1234");

  const std::vector<std::string> a = args();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_THAT(std::vector(a.begin(), a.end() - 1),
              ElementsAre("--entry", "--hide-text", "--title=Corvelle - PIN do token",
                          "--ok-label=Confirmar", "--cancel-label=Cancelar"));
  ASSERT_TRUE(a[5].starts_with("--text="));
  EXPECT_EQ(asEntryShowsIt(a[5].substr(7)), buildPINMessage(request));
  EXPECT_TRUE(exists("fd0")) << "standard input is not the null device";
}

TEST_F(FakeZenityTest, PINOnlyFromOKWithItsLineEnd) {
  const std::string pinTooLong(70000, '7');
  const struct {
    const char* name;
    const char* act;
    std::string printed;
    std::optional<std::optional<std::string>> pin;  // nullopt: an error
  } cases[] = {
      {"typed", "ok", "1234\n", std::optional<std::string>("1234")},
      {"empty is an answer", "ok", "\n", std::optional<std::string>("")},
      {"kept exactly", "ok", " çã€ 1\\n_ \n", std::optional<std::string>(" çã€ 1\\n_ ")},
      {"no line end", "ok", "1234", std::nullopt},
      {"longer than kept", "ok", pinTooLong + "\n", std::nullopt},
      {"cancel", "cancel", "12", std::optional<std::string>()},
      {"escape", "esc", "", std::optional<std::string>()},
      {"timeout prints what was typed", "5", "12\n", std::nullopt},
      {"window destroyed", "0", "1234\n", std::nullopt},
  };
  for (const auto& tc : cases) {
    install(tc.act, "", tc.printed);
    const Result<std::optional<PIN>> got =
        AskPIN(context::Context::Background(), {.TokenLabel = "t"});
    if (!tc.pin) {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_THAT(got.error().text(), Not(HasSubstr("12"))) << tc.name;
      continue;
    }
    ASSERT_TRUE(got) << tc.name << ": " << got.error().text();
    if (!*tc.pin) {
      EXPECT_FALSE(*got) << tc.name;
    } else {
      ASSERT_TRUE(*got) << tc.name;
      EXPECT_EQ((*got)->view(), **tc.pin) << tc.name;
    }
  }
}

}  // namespace
}  // namespace corvelle::confirm
