// The Linux dialogs against a fake dialog program.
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
#include "confirm/linux.h"
#include "confirm/pin.h"
#include "testutil/process.h"

namespace corvelle::confirm {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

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

// A fake dialog program. It records its arguments, its environment, the
// request it read on standard input and whether standard output is the null
// device, writes the given texts to standard error and standard output, then
// ends as told: a number exits with that number, kill kills itself, and
// sleep waits (with a helper of its own in the background) until it is
// killed.
class FakeDialogTest : public ::testing::Test {
 protected:
  void install(const std::string& act, const std::string& stderrText = "",
               const std::string& stdoutText = "") {
    testutil::WriteFile(file("act"), act);
    testutil::WriteFile(file("stderr-text"), stderrText);
    testutil::WriteFile(file("stdout-text"), stdoutText);
    testutil::WriteFile(program(), fmt::format(R"(#!/bin/sh
d='{}'
echo $# > "$d/argc"
env -0 > "$d/env"
cat > "$d/request"
[ /dev/fd/1 -ef /dev/null ] && echo null > "$d/fd1"
cat "$d/stderr-text" >&2
cat "$d/stdout-text"
echo $$ > "$d/pid.tmp" && mv "$d/pid.tmp" "$d/pid"
case $(cat "$d/act") in
  kill) kill -9 $$ ;;
  sleep) sleep 60 & echo $! > "$d/helper"; exec sleep 60 ;;
  *) exit $(cat "$d/act") ;;
esac
)",
                                               dir_.path()),
                        0755);
    for (const char* name : {"argc", "env", "request", "fd1", "pid", "helper"}) {
      std::filesystem::remove(file(name));
    }
  }

  std::string program() const { return file("corvelle-dialog"); }
  std::string file(const std::string& name) const { return dir_.path() + "/" + name; }
  bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }
  std::vector<std::string> childEnv() const {
    return splitNul(testutil::ReadFile(file("env")));
  }
  Result<bool> confirm(const Request& request) {
    return confirmWith(context::Context::Background(), program(), request);
  }
  Result<std::optional<PIN>> askPIN(const PINRequest& request) {
    return askPINWith(context::Context::Background(), program(), request);
  }

  testutil::TempDir dir_;
  scopedEnv env_;
};

// One record of the request.
std::string record(std::string_view tag, std::string_view value) {
  return fmt::format("{} {}\n{}", tag, value.size(), value);
}

// Values travel as data on standard input, each with its length: no value
// can become an option or run into the next one.
TEST_F(FakeDialogTest, RequestGoesInOnStandardInput) {
  install("0", "", "sign\n");
  using namespace std::chrono;
  const Request request{.DocumentHints = {"--help", "a\nfact 3\nSite"},
                        .CertificateLabel = "Ana Silva",
                        .CertificateIssuer = "AC Exemplo",
                        .CertificateNotAfter = sys_days{2031y / December / 31},
                        .Origin = "https://user@a.example/x"};
  ASSERT_EQ(confirm(request), true);
  EXPECT_EQ(testutil::ReadFile(file("argc")), "0\n") << "arguments given";
  EXPECT_FALSE(exists("fd1")) << "standard output is the null device";
  EXPECT_EQ(testutil::ReadFile(file("request")),
            record("mode", "consent") + record("title", "Corvelle - Assinatura digital") +
                record("intro", "Um site esta solicitando sua assinatura digital.") +
                record("fact", "Certificado") + record("value", "Ana Silva") +
                record("fact", "Emitido por") + record("value", "AC Exemplo") +
                record("fact", "Valido ate") + record("value", "31/12/2031") +
                record("fact", "Site") + record("value", "https://a.example") +
                record("fact", "Documentos") + record("value", "2") +
                record("pagelabel", "Nomes dados pelo site:") + record("page", "--help") +
                record("page", "a\\u000Afact 3\\u000ASite") +
                record("question", "Deseja continuar?"));

  install("0", "", "pin 4\n1234");
  const Result<std::optional<PIN>> pin =
      askPIN({.TokenLabel = "Cartao", .Warning = "PIN incorreto", .FirefoxProfile = ""});
  ASSERT_TRUE(pin && *pin);
  EXPECT_EQ(testutil::ReadFile(file("request")),
            record("mode", "pin") + record("title", "Corvelle - PIN do token") +
                record("intro", "Digite o PIN do token para assinar.") + record("fact", "Token") +
                record("value", "Cartao") + record("warning", "PIN incorreto"));
}

TEST_F(FakeDialogTest, OnlyItsAnswersAreAnswers) {
  const struct {
    const char* act;
    const char* stderrText;
    const char* stdoutText;
    std::optional<bool> approved;  // nullopt: the error below
    const char* error;
  } cases[] = {
      {"0", "", "sign\n", true, ""},
      {"0", "", "cancel\n", false, ""},
      {"0", "", "", std::nullopt, "confirm: corvelle-dialog: unexpected answer ()"},
      {"0", "", "sign", std::nullopt, "confirm: corvelle-dialog: unexpected answer ()"},
      {"0", "", "sign\nsign\n", std::nullopt, "confirm: corvelle-dialog: unexpected answer ()"},
      {"1", "", "sign\n", std::nullopt, "confirm: corvelle-dialog: exit status 1 ()"},
      {"kill", "", "sign\n", std::nullopt, "confirm: corvelle-dialog: signal: Killed ()"},
      {"2", "corvelle-dialog: cannot open display\n", "", std::nullopt,
       "confirm: corvelle-dialog: exit status 2 (corvelle-dialog: cannot open display)"},
  };
  for (const auto& tc : cases) {
    install(tc.act, tc.stderrText, tc.stdoutText);
    const Result<bool> got = confirm({});
    if (tc.approved) {
      EXPECT_EQ(got, *tc.approved) << tc.act << " " << tc.stdoutText;
    } else {
      ASSERT_FALSE(got) << tc.act << " " << tc.stdoutText;
      EXPECT_EQ(got.error().text(), tc.error);
    }
  }
}

// The browser's environment reaches the dialog only as far as the display,
// the session and the locale need it: WINDOWID would make the dialog a child
// of the terminal's window, on that window's desktop.
TEST_F(FakeDialogTest, EnvironmentIsCleaned) {
  env_.set("DISPLAY", ":7");
  env_.set("XDG_RUNTIME_DIR", "/run/user/1000");
  for (const char* name : {"WINDOWID", "GTK_MODULES", "GTK_DEBUG", "LD_PRELOAD", "GDK_SYNCHRONIZE",
                           "PATH", "G_MESSAGES_DEBUG", "CORVELLE_TEST_SIGNER"}) {
    env_.set(name, "x");
  }
  install("0", "", "cancel\n");
  EXPECT_EQ(confirm({}), false);
  std::set<std::string> names;
  for (const std::string& entry : childEnv()) names.insert(entry.substr(0, entry.find('=')));
  EXPECT_THAT(names, Contains("DISPLAY"));
  EXPECT_THAT(names, Contains("XDG_RUNTIME_DIR"));
  for (const char* name : {"WINDOWID", "GTK_MODULES", "GTK_DEBUG", "LD_PRELOAD", "GDK_SYNCHRONIZE",
                           "PATH", "G_MESSAGES_DEBUG", "CORVELLE_TEST_SIGNER"}) {
    EXPECT_THAT(names, Not(Contains(name))) << name;
  }
}

TEST_F(FakeDialogTest, LocaleCanShowUTF8) {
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
    install("0", "", "sign\n");
    ASSERT_EQ(confirm({.DocumentHint = "procuração"}), true);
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

// The host runs the program beside its own executable and no other: one
// of that name on PATH or in the working directory is never used.
TEST_F(FakeDialogTest, OnlyTheProgramBesideTheHost) {
  EXPECT_EQ(dialogProgram(),
            (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "corvelle-dialog")
                .string());
  install("0", "", "sign\n");
  env_.set("PATH", dir_.path().c_str());
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  const Result<bool> got = Confirm(context::Context::Background(), {});
  const Result<std::optional<PIN>> pin = AskPIN(context::Context::Background(), {});
  std::filesystem::current_path(before);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            fmt::format("confirm: corvelle-dialog: start {0}: {0}: No such file or directory ()",
                        dialogProgram()));
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().text(), got.error().text());
  EXPECT_FALSE(exists("argc"));
}

TEST_F(FakeDialogTest, CancelledContextKillsTheDialogsSession) {
  install("sleep");
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    if (waitFor([&] { return exists("pid") && exists("helper"); })) cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const Result<bool> got = confirmWith(ctx, program(), {});
  canceller.join();

  ASSERT_TRUE(exists("pid") && exists("helper"));
  ASSERT_FALSE(got) << "a cancelled dialog must never count as an answer";
  EXPECT_TRUE(Is(got.error(), context::kCanceled));
  EXPECT_EQ(got.error().text(), "confirm: corvelle-dialog: context canceled ()");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  for (const char* name : {"pid", "helper"}) {
    const pid_t pid = std::stoi(testutil::ReadFile(file(name)));
    EXPECT_TRUE(waitFor([pid] { return ended(pid); })) << name << " is still running";
  }
}

// The PIN pad's notice stays up until the login ends, and goes then.
TEST_F(FakeDialogTest, PINPadNoticeGoesWithTheLogin) {
  install("sleep");
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  std::jthread notice([&, ctx = ctx] { runPINPadNotice(ctx, program(), {.TokenLabel = "Leitor"}); });
  const bool shown = waitFor([&] { return exists("pid") && exists("helper"); });
  cancel();
  notice.join();
  ASSERT_TRUE(shown);
  EXPECT_THAT(testutil::ReadFile(file("request")), StartsWith(record("mode", "pinpad")));
  EXPECT_THAT(testutil::ReadFile(file("request")),
              HasSubstr(record("fact", "Token") + record("value", "Leitor")));
  for (const char* name : {"pid", "helper"}) {
    const pid_t pid = std::stoi(testutil::ReadFile(file(name)));
    EXPECT_TRUE(waitFor([pid] { return ended(pid); })) << name << " is still running";
  }
}

TEST_F(FakeDialogTest, PINOnlyAsItsOwnRecord) {
  const std::string pinTooLong(70000, '7');
  const struct {
    const char* name;
    const char* act;
    std::string printed;
    std::optional<std::optional<std::string>> pin;  // nullopt: an error
  } cases[] = {
      {"typed", "0", "pin 4\n1234", std::optional<std::string>("1234")},
      {"kept exactly", "0", "pin 14\n çã€ 1\\n_ ", std::optional<std::string>(" çã€ 1\\n_ ")},
      {"a line feed is a byte of it", "0", "pin 3\n1\n2", std::optional<std::string>("1\n2")},
      {"cancel", "0", "cancel\n", std::optional<std::string>()},
      {"empty is never a PIN", "0", "pin 0\n", std::nullopt},
      {"shorter than said", "0", "pin 5\n1234", std::nullopt},
      {"longer than said", "0", "pin 3\n1234", std::nullopt},
      {"no length", "0", "pin\n1234", std::nullopt},
      {"a length with a sign", "0", "pin +4\n1234", std::nullopt},
      {"longer than kept", "0", "pin 70000\n" + pinTooLong, std::nullopt},
      {"failed after printing", "1", "pin 4\n1234", std::nullopt},
  };
  for (const auto& tc : cases) {
    install(tc.act, "", tc.printed);
    const Result<std::optional<PIN>> got = askPIN({.TokenLabel = "t"});
    if (!tc.pin) {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_THAT(got.error().text(), Not(HasSubstr("1234"))) << tc.name;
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
