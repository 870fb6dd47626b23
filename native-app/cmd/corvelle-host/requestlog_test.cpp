// The opt-in request log, through the built host: what a line holds, what
// it never holds, rotation, and silence while the log is off.
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "messaging/endian.h"
#include "requestlog.h"
#include "testutil/process.h"
#include "testwire.h"

namespace corvelle {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using app::logField;
using app::maxLogFieldSize;
using app::maxLogLineSize;

std::string frame(const json& request) { return testwire::request(request); }

class RequestLogTest : public ::testing::Test {
 protected:
  std::string folder() const { return home_.path() + "/.config/corvelle"; }
  std::string logPath() const { return folder() + "/requests.log"; }

  void turnOn() {
    fs::create_directories(folder());
    testutil::WriteFile(folder() + "/log-on", "");
  }

  // Runs a test-signer host over requests, one answer at a time.
  void converse(const std::vector<json>& requests) {
    std::string input;
    for (const json& r : requests) input += frame(r);
    testutil::ProcessSpec spec{.argv = {CORVELLE_HOST_PATH}, .input = input};
    spec.env["HOME"] = home_.path();
    spec.env["CORVELLE_TEST_SIGNER"] = "1";
    spec.unset.push_back("XDG_CONFIG_HOME");
    spec.holdInputUntil = testutil::UntilEveryFrameAnswered(input);
    const testutil::ProcessResult r = testutil::RunProcess(spec);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.err, "");
  }

  std::vector<std::string> lines(const std::string& path) const {
    std::vector<std::string> out;
    if (!fs::exists(path)) return out;
    std::istringstream in(testutil::ReadFile(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  testutil::TempDir home_;
};

// A log line with its time stamp, process ID and duration checked for shape
// and set to fixed texts ("T", "P", "N"), so the rest compares exactly.
std::string normalized(const std::string& line) {
  int y, mo, d, h, mi, s, ms, zh, zm, pid, end = 0;
  char sign;
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%2d:%2d pid=%d %n", &y, &mo, &d, &h,
                  &mi, &s, &ms, &sign, &zh, &zm, &pid, &end) != 11 ||
      (sign != '+' && sign != '-')) {
    return "bad prefix: " + line;
  }
  std::string rest = "T P " + line.substr(static_cast<std::size_t>(end));
  const std::size_t at = rest.find(" ms=");
  if (at == std::string::npos) return "no duration: " + line;
  std::size_t digits = at + 4;
  while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
  return rest.replace(at + 4, digits - at - 4, "N");
}

const std::string kOrigin = "https://assinar.example";
const std::string kHash = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";
const std::string kHint = "segredo-contratual.pdf";

TEST_F(RequestLogTest, OneLinePerRequestWithoutWhatWasSigned) {
  turnOn();
  converse({{{"type", "VERSION"}, {"nonce", "v1"}},
            {{"type", "CERT"}, {"nonce", "c1"}, {"origin", kOrigin}},
            {{"type", "SIGN"},
             {"nonce", "s1"},
             {"origin", kOrigin},
             {"cert_id", "nao-existe"},
             {"hash", kHash},
             {"hash_algorithm", "SHA-256"},
             {"document_hint", kHint}},
            {{"type", "SIGN"},
             {"nonce", "s\n2"},
             {"origin", kOrigin},
             {"cert_id", "memory-test-cert"},
             {"hash", "@@"},
             {"document_hint", kHint}}});
  const std::vector<std::string> got = lines(logPath());
  ASSERT_EQ(got.size(), 4u);
  const std::string want[] = {
      R"(T P type="VERSION" nonce="v1" origin="" result=ok ms=N)",
      R"(T P type="CERT" nonce="c1" origin="https://assinar.example" result=ok ms=N certificates=1)",
      R"(T P type="SIGN" nonce="s1" origin="https://assinar.example" result=no_certificate ms=N)",
      // The page's texts are quoted, so none can start a line of its own.
      R"(T P type="SIGN" nonce="s\n2" origin="https://assinar.example" result=invalid_request ms=N error="hash is not valid base64")",
  };
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(normalized(got[i]), want[i]);
  const std::string all = testutil::ReadFile(logPath());
  EXPECT_EQ(all.find(kHash), std::string::npos);
  EXPECT_EQ(all.find(kHint), std::string::npos);
  EXPECT_EQ(fs::status(logPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RequestLogTest, FullLogRotatesToOneOlderFile) {
  turnOn();
  const std::string old(1024 * 1024 - 20, 'x');
  testutil::WriteFile(logPath(), old, 0600);
  testutil::WriteFile(logPath() + ".1", "older still", 0600);
  converse({{{"type", "VERSION"}, {"nonce", "v1"}}});
  EXPECT_EQ(testutil::ReadFile(logPath() + ".1"), old);
  ASSERT_EQ(lines(logPath()).size(), 1u);
  EXPECT_NE(lines(logPath())[0].find(R"(nonce="v1")"), std::string::npos);
}

TEST(LogFieldTest, CutsQuotedTextBetweenCharacters) {
  const std::string nel = "\u0085";  // two bytes, six when quoted
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {std::string(198, 'a'), "\"" + std::string(198, 'a') + "\""},
      {std::string(199, 'a'), "\"" + std::string(198, 'a') + "\"+cut(199 bytes)"},
      // 33 escapes fill 198 bytes; a 34th would not fit.
      {[&] {
         std::string s;
         for (int i = 0; i < 34; ++i) s += nel;
         return s;
       }(),
       "\"" + [] {
         std::string s;
         for (int i = 0; i < 33; ++i) s += R"(\u0085)";
         return s;
       }() + "\"+cut(68 bytes)"},
      // A character is kept whole or not at all.
      {std::string(196, 'a') + "\xC3\xA9", "\"" + std::string(196, 'a') + "\xC3\xA9\""},
      {std::string(197, 'a') + "\xC3\xA9", "\"" + std::string(197, 'a') + "\"+cut(199 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logField(c.text), c.want) << c.text.size();
    const std::string field = logField(c.text);
    EXPECT_LE(field.substr(0, field.find("+cut")).size(), maxLogFieldSize) << c.text.size();
  }
}

// A page that sends the largest nonces and origins the channel carries
// cannot push the lines before it out of the log: every line stays short, so
// the log and the one older file each stay within their bound.
TEST_F(RequestLogTest, HostileFieldsAreCutAndTheLogKeepsItsBound) {
  turnOn();
  testutil::WriteFile(logPath(), "earlier entry\n", 0600);
  std::string nels;
  for (int i = 0; i < 262000; ++i) nels += "\u0085";
  const std::string longOrigin = "https://" + std::string(500000, 'a') + ".example";
  converse({{{"type", "VERSION"}, {"nonce", nels}},
            {{"type", "VERSION"}, {"nonce", nels}},
            {{"type", "CERT"}, {"nonce", "c1"}, {"origin", longOrigin}}});
  const std::vector<std::string> got = lines(logPath());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "earlier entry");
  EXPECT_FALSE(fs::exists(logPath() + ".1"));
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i].size(), maxLogLineSize) << i;
  EXPECT_NE(got[1].find("\"+cut(524000 bytes) origin=\"\""), std::string::npos) << got[1];
  EXPECT_NE(got[3].find("\"+cut(" + std::to_string(longOrigin.size()) + " bytes) result=ok"),
            std::string::npos)
      << got[3];
}

TEST_F(RequestLogTest, NothingWrittenWhileOff) {
  converse({{{"type", "VERSION"}, {"nonce", "v1"}}});
  EXPECT_FALSE(fs::exists(folder()));
  turnOn();
  converse({{{"type", "VERSION"}, {"nonce", "v2"}}});
  fs::remove(folder() + "/log-on");
  converse({{{"type", "VERSION"}, {"nonce", "v3"}}});
  ASSERT_EQ(lines(logPath()).size(), 1u);
  EXPECT_NE(lines(logPath())[0].find(R"(nonce="v2")"), std::string::npos);
}

}  // namespace
}  // namespace corvelle
