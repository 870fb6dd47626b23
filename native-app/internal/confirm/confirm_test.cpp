#include "confirm/confirm.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "base/utf8.h"
#include "confirm/internal.h"
#include "testutil/process.h"

namespace corvelle::confirm {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace std::string_literals;

constexpr std::string_view kOpening = "Um site esta solicitando sua assinatura digital.\n\n";
constexpr std::string_view kClosing = "\nDeseja continuar?";

// The message as read: each line with a page's value has its direction
// marks (a left-to-right mark, then the value in an isolate) taken off,
// after checking that they are there and whole.
std::string shown(const Request& request) {
  const std::string message = buildMessage(request);
  std::string out;
  for (std::size_t at = 0; at <= message.size();) {
    std::size_t end = message.find('\n', at);
    if (end == std::string::npos) end = message.size();
    std::string line = message.substr(at, end - at);
    if (line.starts_with(leftToRightMark)) {
      const std::size_t open = line.find(firstStrongIsolate);
      if (open == std::string::npos || !line.ends_with(popDirectionalIsolate) ||
          line.find(popDirectionalIsolate) != line.size() - popDirectionalIsolate.size()) {
        ADD_FAILURE() << "a page's line without its isolate: " << line;
      } else {
        line = line.substr(leftToRightMark.size(), open - leftToRightMark.size()) +
               line.substr(open + firstStrongIsolate.size(),
                           line.size() - open - firstStrongIsolate.size() -
                               popDirectionalIsolate.size());
      }
    }
    out += line;
    if (end < message.size()) out += '\n';
    at = end + 1;
  }
  return out;
}

TEST(BuildMessageTest, HostFactsFirstAndOnlyForWhatIsGiven) {
  using namespace std::chrono;
  const sys_seconds lastSecond = sys_days{2031y / December / 31} + 23h + 59min + 59s;
  const struct {
    const char* name;
    Request request;
    std::string body;  // between the opening sentence and the closing question
  } cases[] = {
      {"nothing", {}, ""},
      {"single document",
       {.DocumentHint = "contrato.pdf",
        .CertificateLabel = "Ana Silva",
        .CertificateIssuer = "AC Exemplo v5",
        .CertificateNotAfter = lastSecond,
        .Origin = "https://a.example"},
       "Certificado: Ana Silva\nEmitido por: AC Exemplo v5\nValido ate: 31/12/2031\n"
       "Site: https://a.example\nDocumento:\n- contrato.pdf\n"},
      {"list wins over the single hint",
       {.DocumentHint = "ignored", .DocumentHints = {"um"}},
       "Documentos (1):\n- um\n"},
      {"every item named, an empty one too",
       {.DocumentHints = {"a", "", "c"}, .Origin = "o"},
       "Site: o\nDocumentos (3):\n- a\n- (sem nome)\n- c\n"},
      {"certificate only", {.CertificateLabel = "X"}, "Certificado: X\n"},
      {"page's spaces folded, quotes kept",
       {.DocumentHint = " dois  espacos\u00A0\u3000\u2003e \"aspas\" ", .Origin = "\"q\""},
       "Site: \"q\"\nDocumento:\n- dois espacos e \"aspas\"\n"},
      {"a name of spaces only", {.DocumentHints = {" \u00A0 "}}, "Documentos (1):\n- (sem nome)\n"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(shown(tc.request), std::string(kOpening) + tc.body + std::string(kClosing))
        << tc.name;
  }
}

std::string repeat(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find('\n', at);
    out.emplace_back(text.substr(at, end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

// Whether a line holds a character that breaks, reorders or hides text.
bool holdsHiddenCharacter(std::string_view line) {
  while (!line.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(line);
    const char32_t r = d.rune;
    if ((r == utf8::kRuneError && d.width == 1) || r < 0x20 || (r >= 0x7F && r <= 0x9F) ||
        (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
        (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xE0000 && r <= 0xE007F)) {
      return true;
    }
    line.remove_prefix(d.width);
  }
  return false;
}

// What a page can put into a document name. Each stays on one "- " line
// of its own, with nothing that breaks, reorders or hides text, cut where
// it would pass the line's width. The widths below follow from a line of
// 50 em: "- ", "..." and 70 lower-case letters of two thirds of an em, 46
// letters as wide as W, or 7 of U+FDFD.
TEST(BuildMessageTest, DocumentNamesStayOnOneBoundedLine) {
  const struct {
    const char* name;
    std::string value;
    std::string shown;  // the name's line without its "- "
  } cases[] = {
      {"markup", R"(<span size="1">oculto</span> <a href="x">link</a>)",
       R"(<span size="1">oculto</span> <a href="x">link</a>)"},
      {"bare ampersand", "a & b", "a & b"},
      {"option-like", "--", "--"},
      {"help option", "--help", "--help"},
      {"line feed", "a.pdf\nCertificado: Fulano", R"(a.pdf\u000ACertificado: Fulano)"},
      {"carriage return", "a.pdf\rNada sera assinado", R"(a.pdf\u000DNada sera assinado)"},
      {"line separator", "a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
      {"right-to-left override", "fdp.\u202Eexe.pdf", R"(fdp.\u202Eexe.pdf)"},
      {"zero width space", "a\u200Bb\uFEFF", R"(a\u200Bb\uFEFF)"},
      {"isolates and tags", "\u2066x\u2069\U000E0041", R"(\u2066x\u2069\U000E0041)"},
      {"NUL, tab, DEL, C1", "a\0b\tc\x7F\u0085"s, R"(a\u0000b\u0009c\u007F\u0085)"},
      {"not UTF-8", "a\xFF\xC3", R"(a\xFF\xC3)"},
      {"accents kept", "procuração €", "procuração €"},
      {"a decoy line pushed away by spaces",
       "contrato-de-locacao.pdf" + std::string(37, ' ') + "Certificado: ALICE DA SILVA:11111111115" +
           std::string(7200, ' '),
       "contrato-de-locacao.pdf Certificado: ALICE DA SILVA:11111111115"},
      {"600-character word", std::string(600, 'x'), std::string(70, 'x') + "..."},
      {"wide letters", std::string(600, 'W'), std::string(46, 'W') + "..."},
      {"no space before the ellipsis",
       std::string(69, 'a') + " " + std::string(20, 'b'),
       std::string(69, 'a') + "..."},
      {"escape never split", std::string(68, 'a') + "\u202Eb", std::string(68, 'a') + "..."},
      {"very wide characters", repeat("\uFDFD", 100), repeat("\uFDFD", 7) + "..."},
  };
  for (const auto& tc : cases) {
    const Request single{.DocumentHint = tc.value};
    EXPECT_EQ(lines(shown(single)),
              (std::vector<std::string>{"Um site esta solicitando sua assinatura digital.", "",
                                        "Documento:", "- " + tc.shown, "", "Deseja continuar?"}))
        << tc.name;
    const Request batch{.DocumentHints = {"antes", tc.value, "depois"}};
    const std::vector<std::string> got = lines(shown(batch));
    EXPECT_EQ(got, (std::vector<std::string>{"Um site esta solicitando sua assinatura digital.",
                                             "", "Documentos (3):", "- antes", "- " + tc.shown,
                                             "- depois", "", "Deseja continuar?"}))
        << tc.name;
    for (const std::string& line : got) {
      EXPECT_FALSE(holdsHiddenCharacter(line)) << tc.name << ": " << line;
    }
  }
}

// The certificate's facts are the host's; a long one continues on indented
// lines, up to three.
TEST(BuildMessageTest, HostFactsContinueOnIndentedLines) {
  const struct {
    const char* name;
    std::string label;
    std::vector<std::string> shown;  // its lines after "Certificado: "
  } cases[] = {
      {"short", "ALICE DA SILVA:11111111115", {"ALICE DA SILVA:11111111115"}},
      {"broken after a space",
       std::string(50, 'a') + " " + std::string(20, 'b'),
       {std::string(50, 'a') + " ", "    " + std::string(20, 'b')}},
      {"cut on its third line",
       std::string(600, 'x'),
       {std::string(61, 'x'), "    " + std::string(61, 'x'), "    " + std::string(58, 'x') + "..."}},
      {"spaces kept", "a  b", {"a  b"}},
      {"line feed escaped", "a\nSite: b", {R"(a\u000ASite: b)"}},
  };
  for (const auto& tc : cases) {
    const std::vector<std::string> got =
        lines(shown({.CertificateLabel = tc.label, .Origin = "https://a.example"}));
    std::vector<std::string> want = {"Um site esta solicitando sua assinatura digital.", ""};
    for (std::size_t i = 0; i < tc.shown.size(); ++i) {
      want.push_back((i == 0 ? "Certificado: " : "") + tc.shown[i]);
    }
    want.insert(want.end(), {"Site: https://a.example", "", "Deseja continuar?"});
    EXPECT_EQ(got, want) << tc.name;
  }
}

TEST(BuildMessageTest, SiteIsTheOriginProperOnOneLine) {
  const struct {
    std::string origin;
    std::string shown;
  } cases[] = {
      {"https://a.example", "https://a.example"},
      {"https://a.example:8443/caminho?q=1#f", "https://a.example:8443"},
      {"https://www.gov.br:443@evil.example/www.gov.br", "https://evil.example"},
      {"https://user:pw@a.example", "https://a.example"},
      {"https://a@b@c.example/", "https://c.example"},
      {"http://[::1]:3000", "http://[::1]:3000"},
      {"https://a.example#@b.example", "https://a.example"},
      {"sem esquema", "sem esquema"},
      {"https://a.example/\u202E\nDocumento: x", "https://a.example"},
      {"https://\u202Eevil.example", R"(https://\u202Eevil.example)"},
      {"https://" + std::string(250, 'a') + ".example", "https://" + std::string(57, 'a') + "..."},
  };
  for (const auto& tc : cases) {
    const std::vector<std::string> got = lines(shown({.Origin = tc.origin}));
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[2], "Site: " + tc.shown) << tc.origin;
  }
}

TEST(BuildMessageTest, BatchNamesItsFirstTenDocuments) {
  const struct {
    std::size_t items;
    std::string tail;  // the line after the names shown
  } cases[] = {
      {10, ""},
      {11, "... e mais 1 documento"},
      {20, "... e mais 10 documentos"},
  };
  for (const auto& tc : cases) {
    Request request;
    std::vector<std::string> want = {"Um site esta solicitando sua assinatura digital.", "",
                                     "Documentos (" + std::to_string(tc.items) + "):"};
    for (std::size_t i = 0; i < tc.items; ++i) {
      request.DocumentHints.push_back("doc" + std::to_string(i) + ".pdf");
      if (i < 10) want.push_back("- " + request.DocumentHints.back());
    }
    if (!tc.tail.empty()) want.push_back(tc.tail);
    want.insert(want.end(), {"", "Deseja continuar?"});
    EXPECT_EQ(lines(shown(request)), want) << tc.items;
  }
}

// A right-to-left first letter cannot turn a page's line around, nor move
// its "- " to the far end where the host's lines start.
TEST(BuildMessageTest, PageValuesAreIsolatedOnALeftToRightLine) {
  const std::string message =
      buildMessage({.DocumentHint = "\u05BE Certificado: ALICE", .Origin = "https://a.example"});
  EXPECT_NE(message.find("\n\u200E- \u2068\u05BE Certificado: ALICE\u2069\n"), std::string::npos)
      << message;
  EXPECT_NE(message.find("\n\u200ESite: \u2068https://a.example\u2069\n"), std::string::npos)
      << message;
  // A page's own isolate ends are escapes, so its value cannot close the
  // isolate early.
  EXPECT_NE(buildMessage({.DocumentHint = "a\u2069\u200Fb"})
                .find("\u2068a\\u2069\\u200Fb\u2069"),
            std::string::npos);
}

using Facts = std::vector<std::pair<std::string, std::string>>;

// What the Linux dialog is given: the host's facts, the count of documents
// among them, and the page's names apart under a caption of their own.
TEST(DialogContentTest, ConsentKeepsThePagesValuesApart) {
  using namespace std::chrono;
  const dialogContent single =
      consentContent({.DocumentHint = "  contrato\n.pdf ",
                      .CertificateLabel = "Ana\u202ESilva",
                      .CertificateIssuer = "AC Exemplo v5",
                      .CertificateNotAfter = sys_days{2031y / December / 31} + 23h,
                      .Origin = "https://user@a.example:8443/x"});
  EXPECT_EQ(single.intro, "Um site esta solicitando sua assinatura digital.");
  EXPECT_EQ(single.facts, (Facts{{"Certificado", R"(Ana\u202ESilva)"},
                                 {"Emitido por", "AC Exemplo v5"},
                                 {"Valido ate", "31/12/2031"},
                                 {"Site", "https://a.example:8443"},
                                 {"Documentos", "1"}}));
  EXPECT_EQ(single.pageLabel, "Nome dado pelo site:");
  EXPECT_EQ(single.pageValues, std::vector<std::string>{R"(contrato\u000A.pdf)"});
  EXPECT_EQ(single.more, "");
  EXPECT_EQ(single.question, "Deseja continuar?");

  const struct {
    std::size_t items;
    std::size_t shown;
    std::string more;
  } batches[] = {{10, 10, ""}, {11, 10, "... e mais 1 documento"}, {20, 10, "... e mais 10 documentos"}};
  for (const auto& tc : batches) {
    Request request{.DocumentHint = "ignored"};
    for (std::size_t i = 0; i < tc.items; ++i) request.DocumentHints.push_back(i == 1 ? " " : "d");
    const dialogContent batch = consentContent(request);
    EXPECT_EQ(batch.facts, (Facts{{"Documentos", std::to_string(tc.items)}}));
    EXPECT_EQ(batch.pageLabel, "Nomes dados pelo site:");
    ASSERT_EQ(batch.pageValues.size(), tc.shown);
    EXPECT_EQ(batch.pageValues[1], "(sem nome)");
    EXPECT_EQ(batch.more, tc.more);
  }

  const dialogContent none = consentContent({.CertificateLabel = "X"});
  EXPECT_EQ(none.facts, (Facts{{"Certificado", "X"}}));
  EXPECT_EQ(none.pageLabel, "");
  EXPECT_TRUE(none.pageValues.empty());

  // The program cuts each line at its drawn width; what it is sent is
  // bounded all the same.
  const dialogContent huge = consentContent({.DocumentHint = std::string(7000, 'W')});
  EXPECT_EQ(huge.pageValues, std::vector<std::string>{std::string(300, 'W') + "..."});
}

TEST(DialogContentTest, PINPromptNamesTokenCertificateSiteAndWarning) {
  const dialogContent token = pinContent({.TokenLabel = "Cartao\nAna",
                                          .CertificateLabel = "Ana Silva",
                                          .Origin = "https://user@a.example/x",
                                          .Warning = "PIN incorreto",
                                          .DocumentHint = "ignored"});
  EXPECT_EQ(token.intro, "Digite o PIN do token para assinar.");
  EXPECT_EQ(token.facts, (Facts{{"Token", R"(Cartao\u000AAna)"},
                                {"Certificado", "Ana Silva"},
                                {"Site", "https://a.example"}}));
  EXPECT_EQ(token.warning, "PIN incorreto");
  EXPECT_TRUE(token.pageValues.empty());

  // A key that wants its PIN for every signature: the prompt says so and
  // names the document, so that a batch's prompts can be told apart.
  const dialogContent perSignature =
      pinContent({.ForSignature = true, .DocumentHint = "contrato.pdf\nCertificado: x"});
  EXPECT_EQ(perSignature.intro,
            "O token pede o PIN para esta assinatura. Digite o PIN para assinar.");
  EXPECT_EQ(perSignature.pageLabel, "Nome dado pelo site:");
  EXPECT_EQ(perSignature.pageValues,
            std::vector<std::string>{R"(contrato.pdf\u000ACertificado: x)"});

  // A Firefox profile's database: the secret is Firefox's primary password.
  const dialogContent firefox = pinContent({.TokenLabel = "Firefox default-esr",
                                            .CertificateLabel = "Ana Silva",
                                            .FirefoxProfile = "default-esr\nToken: x"});
  EXPECT_EQ(firefox.intro, "Digite a senha principal do Firefox para assinar.");
  EXPECT_EQ(firefox.facts, (Facts{{"Perfil do Firefox", R"(default-esr\u000AToken: x)"},
                                  {"Certificado", "Ana Silva"}}));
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
    const std::string ending = sleep ? "exec sleep 60" : "exit " + std::to_string(exitCode);
    testutil::WriteFile(file("osascript"),
                        fmt::format(R"(#!/bin/sh
d='{}'
printf '%s\0' "$@" > "$d/args"
cat > "$d/stdin"
[ /dev/fd/0 -ef /dev/null ] && echo null > "$d/fd0"
[ /dev/fd/1 -ef /dev/null ] && echo null > "$d/fd1"
echo 'noise on standard output'
cat "$d/stderr-text" >&2
echo $$ > "$d/pid.tmp" && mv "$d/pid.tmp" "$d/pid"
{}
)",
                                    dir_.path(), ending),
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
  EXPECT_EQ(got.error().text(),
            "confirm: osascript: start osascript: executable file not found in $PATH ()");
}

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
