#include "confirm/confirm.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "confirm/internal.h"
#include "testutil/process.h"

namespace corvelle::confirm {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr std::string_view kOpening = "Um site esta solicitando sua assinatura digital.\n\n";
constexpr std::string_view kClosing = "\nDeseja continuar?";

TEST(BuildMessageTest, LinesInOrderAndOnlyForWhatIsGiven) {
  const struct {
    const char* name;
    Request request;
    std::string body;  // between the opening sentence and the closing question
  } cases[] = {
      {"nothing", {}, ""},
      {"single document",
       {.DocumentHint = "contrato.pdf", .CertificateLabel = "Ana Silva", .Origin = "https://a.example"},
       "Site: https://a.example\nDocumento: contrato.pdf\nCertificado: Ana Silva\n"},
      {"list wins over the single hint",
       {.DocumentHint = "ignored", .DocumentHints = {"um"}},
       "Documentos:\n- um\n"},
      {"empty list entry keeps its line",
       {.DocumentHints = {"a", "", "c"}, .Origin = "o"},
       "Site: o\nDocumentos:\n- a\n- \n- c\n"},
      {"certificate only", {.CertificateLabel = "X"}, "Certificado: X\n"},
      {"values kept as they are",
       {.DocumentHint = " two\nlines ", .Origin = "\"q\""},
       "Site: \"q\"\nDocumento:  two\nlines \n"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(buildMessage(tc.request), std::string(kOpening) + tc.body + std::string(kClosing))
        << tc.name;
  }
}

// Reads the AppleScript string literal at the start of `text` as AppleScript
// does; yields its value and what follows the closing quote.
std::optional<std::pair<std::string, std::string_view>> readLiteral(std::string_view text) {
  if (text.empty() || text[0] != '"') return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '"') return std::pair{value, text.substr(i + 1)};
    if (text[i] != '\\') {
      value += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': value += '\\'; break;
      case '"': value += '"'; break;
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 't': value += '\t'; break;
      default: return std::nullopt;  // not an escape AppleScript knows
    }
  }
  return std::nullopt;  // unterminated
}

TEST(QuoteAppleScriptTest, HostileValuesReadBackAsThemselves) {
  const std::string hostile[] = {
      "",
      "plain",
      R"(" & do shell script "touch /tmp/x" & ")",
      R"(" & (do shell script "id") & ")",
      R"(\)",
      R"(\")",
      R"(end\)",
      R"(a\\"b)",
      R"(\n is not a line break)",
      "line\nbreaks\r\nand\ttabs",
      "\"\"\"",
      "«data utxt0041» ção 🙂",
  };
  for (const std::string& value : hostile) {
    const std::string quoted = quoteAppleScript(value);
    const auto literal = readLiteral(quoted);
    ASSERT_TRUE(literal) << quoted;
    EXPECT_EQ(literal->first, value) << quoted;
    EXPECT_EQ(literal->second, "") << quoted;
  }
  EXPECT_EQ(quoteAppleScript(R"(a\"b)"), R"("a\\\"b")");
}

constexpr std::string_view kScriptTail =
    R"( with title "Corvelle - Assinatura digital" buttons {"Cancelar", "Assinar"} default button "Assinar" cancel button "Cancelar" with icon caution)";

std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

// Puts a fake osascript first on PATH. It records its arguments, its
// standard input and whether standard input and output are the null device,
// writes the given text to standard error, then exits as told or sleeps.
class FakeOsascriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    setenv("PATH", (dir_.path() + ":" + savedPath_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }

  void install(const std::string& stderrText, int exitCode, bool sleep = false) {
    testutil::WriteFile(file("stderr-text"), stderrText);
    const std::string d = "'" + dir_.path() + "'";
    testutil::WriteFile(file("osascript"),
                        "#!/bin/sh\n"
                        "printf '%s\\0' \"$@\" > " + d + "/args\n"
                        "cat > " + d + "/stdin\n"
                        "[ /dev/fd/0 -ef /dev/null ] && echo null > " + d + "/fd0\n"
                        "[ /dev/fd/1 -ef /dev/null ] && echo null > " + d + "/fd1\n"
                        "echo 'noise on standard output'\n"
                        "cat " + d + "/stderr-text >&2\n"
                        "echo $$ > " + d + "/pid.tmp && mv " + d + "/pid.tmp " + d + "/pid\n" +
                            (sleep ? "exec sleep 60\n" : "exit " + std::to_string(exitCode) + "\n"),
                        0755);
  }

  std::string file(const std::string& name) const { return dir_.path() + "/" + name; }
  bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }

  testutil::TempDir dir_;
  std::string savedPath_;
};

TEST_F(FakeOsascriptTest, RunsTheDialogScriptWithoutTheHostsStreams) {
  install("", 0);
  const Request request{.DocumentHint = R"(contrato "final" \ v2)",
                        .CertificateLabel = "Ana",
                        .Origin = R"(https://x.example/" & do shell script "id" & ")"};
  ASSERT_EQ(Confirm(context::Context::Background(), request), true);

  const auto args = splitNul(testutil::ReadFile(file("args")));
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "-e");
  const std::string& script = args[1];
  ASSERT_THAT(script, StartsWith("display dialog "));
  const auto literal = readLiteral(std::string_view(script).substr(15));
  ASSERT_TRUE(literal) << script;
  EXPECT_EQ(literal->first, buildMessage(request));
  EXPECT_EQ(literal->second, kScriptTail);

  EXPECT_EQ(testutil::ReadFile(file("stdin")), "");
  EXPECT_TRUE(exists("fd0")) << "standard input is not the null device";
  EXPECT_TRUE(exists("fd1")) << "standard output is not the null device";
}

TEST_F(FakeOsascriptTest, OutcomeFollowsExitStatusAndStandardError) {
  const struct {
    const char* stderrText;
    int exitCode;
    std::optional<bool> approved;  // nullopt: the error below
    const char* error;
  } cases[] = {
      {"", 0, true, ""},
      {"User canceled", 0, true, ""},
      {"0:312: execution error: User canceled. (-128)\n", 1, false, ""},
      {"before\nUser canceled\nafter", 7, false, ""},
      {"execution error: user canceled. (-128)\n", 1, std::nullopt,
       "confirm: osascript: exit status 1 (execution error: user canceled. (-128))"},
      {" \n 0:5: syntax error: Expected end of line. (-2741)\n\n", 1, std::nullopt,
       "confirm: osascript: exit status 1 (0:5: syntax error: Expected end of line. (-2741))"},
      {"", 2, std::nullopt, "confirm: osascript: exit status 2 ()"},
  };
  for (const auto& tc : cases) {
    install(tc.stderrText, tc.exitCode);
    const Result<bool> got = Confirm(context::Context::Background(), {});
    if (tc.approved) {
      EXPECT_EQ(got, *tc.approved) << tc.stderrText;
    } else {
      ASSERT_FALSE(got) << tc.stderrText;
      EXPECT_EQ(got.error().text(), tc.error);
      EXPECT_TRUE(got.error().cause());
    }
  }
}

TEST_F(FakeOsascriptTest, MissingRunnerIsAnError) {
  setenv("PATH", dir_.path().c_str(), 1);  // nothing installed there
  const Result<bool> got = Confirm(context::Context::Background(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "confirm: osascript: start osascript: No such file or directory ()");
}

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST_F(FakeOsascriptTest, CancelledContextKillsTheDialog) {
  install("User canceled", 0, /*sleep=*/true);
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    if (waitFor([&] { return exists("pid"); })) cancel();
  });
  const Result<bool> got = Confirm(ctx, {});
  canceller.join();

  ASSERT_TRUE(exists("pid"));
  ASSERT_FALSE(got) << "a cancelled dialog must never count as an answer";
  EXPECT_TRUE(Is(got.error(), context::kCanceled));
  EXPECT_EQ(got.error().text(), "confirm: osascript: context canceled (User canceled)");
  const pid_t pid = std::stoi(testutil::ReadFile(file("pid")));
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the dialog process is still there";
}

TEST_F(FakeOsascriptTest, ContextCancelledBeforehandStartsNothing) {
  install("", 0);
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  cancel();
  const Result<bool> got = Confirm(ctx, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), context::kCanceled));
  EXPECT_FALSE(exists("args"));
}

}  // namespace
}  // namespace corvelle::confirm
