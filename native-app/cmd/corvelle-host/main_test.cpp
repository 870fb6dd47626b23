// The built host as the browser sees it: bytes in, bytes out, exit status and
// standard error.
#include <cctype>

#include <gtest/gtest.h>

#include "messaging/endian.h"
#include "messaging/framing.h"
#include "testutil/process.h"

namespace corvelle {
namespace {

using messaging::maxMessageSize;

std::string header(std::uint32_t n) {
  const auto h = messaging::encodeLength(n, messaging::nativeEndian);
  return std::string(reinterpret_cast<const char*>(h.data()), 4);
}

std::string frame(const std::string& payload) {
  return header(static_cast<std::uint32_t>(payload.size())) + payload;
}

testutil::ProcessResult runHost(const std::string& input) {
  return testutil::RunProcess({.argv = {CORVELLE_HOST_PATH}, .input = input});
}

const std::string kVersionReply =
    frame(R"({"nonce":"n1","api":"1.0","result":"ok","host_version":"0.2.4"})");

std::string invalid(const std::string& nonce, const std::string& message) {
  return frame(R"({"nonce":")" + nonce + R"(","api":"1.0","result":"invalid_request",)" +
               R"("error_message":")" + message + R"("})");
}

std::string batch(int n, int incompleteAt = -1) {
  std::string items;
  for (int i = 0; i < n; ++i) {
    if (i) items += ",";
    items += i == incompleteAt ? R"({"hash":"aGFzaA=="})"
                               : R"({"hash":"aGFzaA==","hash_algorithm":"SHA-256"})";
  }
  return frame(R"({"type":"SIGN_BATCH","nonce":"b","origin":"https://a.example","cert_id":"c",)"
               R"("items":[)" + items + "]}");
}

const std::string kNotYet =
    frame(R"({"nonce":"b","api":"1.0","result":"signing_failed","error_message":"not available yet"})");

TEST(HostTest, AnswersEveryDecodableRequestAndEndsCleanly) {
  const std::string originMsg =
      "messaging: origin must be an https:// URL (or http://localhost / http://127.0.0.1 in "
      "development)";
  const std::string batchSize = "messaging: batch must contain 1 to 20 documents";
  auto cert = [](const std::string& origin) {
    return frame(R"({"type":"CERT","nonce":"c","origin":")" + origin + R"("})");
  };
  auto certNotYet = frame(
      R"({"nonce":"c","api":"1.0","result":"signing_failed","error_message":"not available yet"})");
  const struct {
    std::string name;
    std::string input;
    std::string want;
  } cases[] = {
      {"version", frame(R"({"type":"VERSION","nonce":"n1"})"), kVersionReply},
      {"no input", "", ""},
      {"missing nonce", frame(R"({"type":"VERSION"})"),
       invalid("", "messaging: request missing nonce")},
      {"null payload", frame("null"), invalid("", "messaging: request missing nonce")},
      {"unknown type", frame(R"({"type":"PING","nonce":"p"})"),
       invalid("p", R"(messaging: unknown request type: \"PING\")")},
      {"lower-case type", frame(R"({"type":"version","nonce":"p"})"),
       invalid("p", R"(messaging: unknown request type: \"version\")")},
      {"cert without origin", frame(R"({"type":"CERT","nonce":"c"})"),
       invalid("c", "messaging: request missing origin")},
      {"https origin", cert("https://any.example:8443/x"), certNotYet},
      {"http localhost", cert("http://localhost:3000"), certNotYet},
      {"http 127.0.0.1", cert("http://127.0.0.1"), certNotYet},
      {"http public host", cert("http://example.com"), invalid("c", originMsg)},
      {"http LOCALHOST", cert("http://LOCALHOST"), invalid("c", originMsg)},
      {"no host", cert("example.com"), invalid("c", originMsg)},
      {"scheme only", cert("https://"), invalid("c", originMsg)},
      {"batch of 0", batch(0), invalid("b", batchSize)},
      {"batch of 1", batch(1), kNotYet},
      {"batch of 20", batch(20), kNotYet},
      {"batch of 21", batch(21), invalid("b", batchSize)},
      {"third item incomplete", batch(5, 2),
       invalid("b", "messaging: each batch item needs hash and hash_algorithm")},
      {"two requests in one write",
       frame(R"({"type":"VERSION","nonce":"n1"})") + frame(R"({"type":"VERSION","nonce":"n2"})"),
       kVersionReply + frame(R"({"nonce":"n2","api":"1.0","result":"ok","host_version":"0.2.4"})")},
  };
  for (const auto& c : cases) {
    const testutil::ProcessResult r = runHost(c.input);
    EXPECT_EQ(r.out, c.want) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.exitCode, 0) << c.name;
  }
}

TEST(HostTest, OriginParseFailureCarriesTheParserMessage) {
  const testutil::ProcessResult r =
      runHost(frame(R"({"type":"SIGN","nonce":"s","origin":"https://example.com:port"})"));
  EXPECT_TRUE(r.out.find(R"("result":"invalid_request","error_message":"messaging: origin must )"
                         R"(be an https:// URL (or http://localhost / http://127.0.0.1 in )"
                         R"(development): parse)") != std::string::npos)
      << r.out;
  EXPECT_EQ(r.exitCode, 0);
}

TEST(HostTest, PayloadOfExactlyTheLimitIsRead) {
  std::string payload = R"({"type":"VERSION","nonce":"n1","pad":")";
  payload += std::string(maxMessageSize - payload.size() - 2, 'x') + "\"}";
  ASSERT_EQ(payload.size(), maxMessageSize);
  const testutil::ProcessResult r = runHost(frame(payload));
  EXPECT_EQ(r.out, kVersionReply);
  EXPECT_EQ(r.exitCode, 0);
}

// The fatal line: "YYYY/MM/DD HH:MM:SS ", the message, a line feed.
void expectFatal(const testutil::ProcessResult& r, const std::string& message) {
  const std::string layout = "dddd/dd/dd dd:dd:dd ";
  ASSERT_GE(r.err.size(), layout.size()) << r.err;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] == 'd') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(r.err[i]))) << r.err;
    } else {
      EXPECT_EQ(r.err[i], layout[i]) << r.err;
    }
  }
  EXPECT_EQ(r.err.substr(layout.size()), message + "\n");
  EXPECT_EQ(r.exitCode, 1);
}

TEST(HostTest, BrokenChannelEndsWithAFatalLineAndNoPartialOutput) {
  const std::string readRequest = "corvelle-host: read request: messaging: ";
  const struct {
    std::string name;
    std::string input;
    std::string message;
  } cases[] = {
      {"partial header", "\x05\x00", readRequest + "read length: unexpected EOF"},
      {"partial payload", header(10) + "abcd", readRequest + "read payload: unexpected EOF"},
      {"header only", header(10), readRequest + "read payload: unexpected EOF"},
      {"oversized header", header(maxMessageSize + 1) + "{}",
       readRequest + "message exceeds 524288 bytes"},
      {"all ones header", "\xff\xff\xff\xff", readRequest + "message exceeds 524288 bytes"},
      {"not JSON", frame("hello"),
       readRequest + "unmarshal request: invalid character 'h' looking for beginning of value"},
      {"empty payload", frame(""), readRequest + "unmarshal request: unexpected end of JSON input"},
      {"top-level array", frame(R"(["VERSION"])"),
       readRequest + "unmarshal request: json: cannot unmarshal array into a record"},
      {"number in a text field", frame(R"({"type":"VERSION","nonce":7})"),
       readRequest + "unmarshal request: json: cannot unmarshal number into field nonce of type string"},
  };
  for (const auto& c : cases) {
    // A good request first: its answer stays whole, and nothing follows it.
    const testutil::ProcessResult r = runHost(frame(R"({"type":"VERSION","nonce":"n1"})") + c.input);
    EXPECT_EQ(r.out, kVersionReply) << c.name;
    expectFatal(r, c.message);
  }
}

TEST(HostTest, ResponseOverTheLimitIsFatalAndUnwritten) {
  // The nonce is echoed with < escaped as six bytes, so the answer outgrows
  // the request.
  const std::string nonce(100000, '<');
  const testutil::ProcessResult r =
      runHost(frame(R"({"type":"VERSION","nonce":")" + nonce + R"("})"));
  EXPECT_EQ(r.out, "");
  expectFatal(r, "corvelle-host: write response: messaging: message exceeds 524288 bytes");
}

TEST(HostTest, ClosedOutputIsAWriteError) {
  // The browser has gone: standard output is a pipe nobody reads.
  testutil::TempDir dir;
  const std::string script = dir.path() + "/closed.sh";
  testutil::WriteFile(script, "#!/bin/sh\nexec \"$1\" 1>&-\n", 0755);
  const testutil::ProcessResult r = testutil::RunProcess(
      {.argv = {script, CORVELLE_HOST_PATH}, .input = frame(R"({"type":"VERSION","nonce":"n"})")});
  EXPECT_TRUE(r.err.find("corvelle-host: write response: messaging: write length: ") !=
              std::string::npos)
      << r.err;
  EXPECT_EQ(r.exitCode, 1);
}

}  // namespace
}  // namespace corvelle
