// The built host as the browser sees it: bytes in, bytes out, exit status and
// standard error.
#include <array>
#include <cctype>
#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "messaging/base64.h"
#include "messaging/endian.h"
#include "messaging/framing.h"
#include "signer/certinfo.h"
#include "testutil/process.h"
#include "testwire.h"
#include "x509/testcerts.h"

namespace corvelle {
namespace {

using messaging::maxMessageSize;

using testwire::frame;

// Builds only the four length bytes, in the machine's byte order, so a test can announce a length
// that the bytes after it do not match: header(10) + "abcd" promises ten bytes and delivers four.
std::string header(std::uint32_t n) {
  const auto h = messaging::encodeLength(n, messaging::nativeEndian);
  return std::string(reinterpret_cast<const char*>(h.data()), 4);
}

// The host's surroundings: a fake osascript (the macOS host's dialog) first
// on PATH and a fake corvelle-dialog (the Linux host's) beside a copy of the
// host, each recording every dialog's script or request and answering as
// told, and an empty keychain folder.
class Desk {
 public:
  // What the fake dialogs do when the host runs them: approve, decline as a user would, or break
  // with an error on standard error and exit status 1.
  enum class Answer { kApprove, kCancel, kFail };

  // Both fakes are shell scripts with this desk's folder written into them. They append each
  // dialog to the file "dialogs" with a NUL after it, since the text itself has line feeds, and
  // read the file "answer" when they run, not when they are made.
  Desk() {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(keychain());
    testutil::WriteFile(bin() + "/osascript", R"sh(#!/bin/sh
d=")sh" + dir_.path() + R"sh("
printf '%s\0' "$2" >> "$d/dialogs"
case $(cat "$d/answer") in
  approve) exit 0 ;;
  cancel) echo "execution error: User canceled. (-128)" >&2; exit 1 ;;
  *) echo "0:12: syntax error (-2741)" >&2; exit 1 ;;
esac
)sh",
                        0755);
    // The Linux host's dialog reads its request on standard input and
    // answers on standard output; it runs only beside the host.
    program_ = testwire::hostIn(dir_.path() + "/host", CORVELLE_HOST_PATH);
    // The script's cat reads to the end of its input before it answers, so the host must close its
    // end of the pipe after the request or the dialog never replies.
    testwire::writeDialog(dir_.path() + "/host", R"sh(d=")sh" + dir_.path() + R"sh("
{ cat; printf '\0'; } >> "$d/dialogs"
case $(cat "$d/answer") in
  approve) echo sign ;;
  cancel) echo cancel ;;
  *) echo "cannot open display: :9" >&2; exit 1 ;;
esac
)sh");
    // Dialogs are declined until a test says otherwise, so a signature that needs a dialog takes
    // an explicit kApprove.
    answer(Answer::kCancel);
  }

  // Takes effect at the next dialog, because the fakes read the file each time they run. A test
  // can therefore change the answer between runs on one desk.
  void answer(Answer a) {
    testutil::WriteFile(dir_.path() + "/answer",
                        a == Answer::kApprove ? "approve" : a == Answer::kCancel ? "cancel" : "fail");
  }

  // The scripts or texts of the dialogs shown so far.
  std::vector<std::string> dialogs() const {
    std::vector<std::string> out;
    const std::string path = dir_.path() + "/dialogs";
    // The fakes create the file with the first dialog, so a missing file means that none was
    // shown.
    if (!std::filesystem::exists(path)) return out;
    const std::string all = testutil::ReadFile(path);
    // Each record ends at its NUL: "a\0b\0" gives "a" and "b", and the search from behind the last
    // NUL finds nothing and ends the loop. Bytes after the last NUL, from a record not finished,
    // are left out.
    for (std::size_t at = 0, end; (end = all.find('\0', at)) != std::string::npos; at = end + 1) {
      out.push_back(all.substr(at, end - at));
    }
    return out;
  }

  // Adds an identity (certificate and key in one PEM file) to the keychain
  // folder, optionally as a token key.
  void addIdentity(const std::string& name, const x509::testcerts::Issued& id,
                   const std::string& token = "") {
    // The name becomes the file's name, so a second identity with the same name would take the
    // place of the first.
    testutil::WriteFile(keychain() + "/" + name + ".pem",
                        x509::testcerts::PEM(*id.cert) + x509::testcerts::PrivateKeyPEM(id.key),
                        0600);
    // The token's name goes into a file beside the PEM. Without that file the key counts as a
    // software key, listed as A1 with no key_provider; with it the listing says A3 and gives this
    // text as key_provider.
    if (!token.empty()) testutil::WriteFile(keychain() + "/" + name + ".token", token, 0600);
  }

  // The program under test: the host, or the macOS host over the stand-in
  // keychain for the keychain's whole-program tests.
  void program(std::string path) { program_ = std::move(path); }

  // Starts a new process at each call and returns once it has ended. What carries over between
  // calls is on disk: the identities, the answer and the record of dialogs, which keeps growing. A
  // null testSigner removes the variable, while "" sets it to an empty value.
  testutil::ProcessResult run(const std::string& input, const char* testSigner = nullptr,
                              const std::vector<std::string>& args = {}) const {
    testutil::ProcessSpec spec{.argv = {program_}, .input = input};
    // The extra arguments follow the program's path, so args[0] arrives as argv[1], the one place
    // where main looks for --diagnose.
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    // Like the browser, stay until every request is answered: a host whose
    // input ends drops the request in hand.
    spec.holdInputUntil = testutil::UntilEveryFrameAnswered(input);
    // The fake osascript must come first to be found before a real one. The rest of PATH stays, as
    // the scripts need cat.
    spec.env["PATH"] = bin() + ":" + std::getenv("PATH");
    spec.env["CORVELLE_KEYCHAIN_DIR"] = keychain();
    // Keeps the Linux host's token search away from the real user's NSS
    // database and the system's SoftHSM tokens.
    spec.env["HOME"] = dir_.path();
    // Names a file that the desk never creates.
    spec.env["SOFTHSM2_CONF"] = dir_.path() + "/no-softhsm2.conf";
    if (testSigner) {
      spec.env["CORVELLE_TEST_SIGNER"] = testSigner;
    } else {
      // The variable may be set in the shell that runs the tests. Left in place, it would turn a
      // normal-mode run into a test-mode one.
      spec.unset.push_back("CORVELLE_TEST_SIGNER");
    }
    return testutil::RunProcess(spec);
  }

 private:
  std::string bin() const { return dir_.path() + "/bin"; }
  std::string keychain() const { return dir_.path() + "/keychain"; }

  testutil::TempDir dir_;
  std::string program_;
};

// Gives each call a desk of its own, with an empty keychain and dialogs that decline. The
// temporary desk lives until run has returned, so its folder outlasts the process.
testutil::ProcessResult runHost(const std::string& input) { return Desk().run(input); }

// A whole frame, header included, compared byte for byte with the output. The order of the fields
// therefore matters, and host_version must follow the version the host reports.
const std::string kVersionReply =
    frame(R"({"nonce":"n1","api":"1.0","result":"ok","host_version":"0.2.4"})");

// Both texts go into the JSON as they are, so a caller must pass them already escaped: the
// unknown-type cases write \"PING\" with its backslashes in a raw string.
std::string invalid(const std::string& nonce, const std::string& message) {
  return frame(R"({"nonce":")" + nonce + R"(","api":"1.0","result":"invalid_request",)" +
               R"("error_message":")" + message + R"("})");
}

// A SIGN_BATCH frame with n equal items. The item at index incompleteAt, counted from 0, has no
// hash_algorithm, so batch(5, 2) spoils the third of five; the default -1 matches no index and
// leaves them all complete.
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

// The answer to a batch for a certificate that is not listed: no dialog, and
// every item refused.
std::string batchUnlisted(int n) {
  // The outer result is still "ok": a batch reports a refusal in each item, in contrast to a
  // single SIGN, which answers no_certificate.
  std::string items;
  for (int i = 0; i < n; ++i) {
    if (i) items += ",";
    items += R"({"result":"signing_failed","error_message":"signer: certificate not found"})";
  }
  return frame(R"({"nonce":"b","api":"1.0","result":"ok","signatures":[)" + items + "]}");
}

TEST(HostTest, AnswersEveryDecodableRequestAndEndsCleanly) {
  const std::string originMsg =
      "messaging: origin must be an https:// URL (or http://localhost / http://127.0.0.1 in "
      "development)";
  const std::string batchSize = "messaging: batch must contain 1 to 20 documents";
  auto cert = [](const std::string& origin) {
    return frame(R"({"type":"CERT","nonce":"c","origin":")" + origin + R"("})");
  };
  // The keychain is empty.
  auto certListed = frame(R"({"nonce":"c","api":"1.0","result":"ok"})");
  // A request that can be decoded but not accepted gets an answer and leaves the channel open, so
  // these runs all end with status 0 and an empty standard error. Input that ends before the first
  // byte of a frame counts as a normal end too. The batch sizes 0, 1, 20 and 21 stand on both
  // sides of each limit.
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
      {"https origin", cert("https://any.example:8443/x"), certListed},
      {"http localhost", cert("http://localhost:3000"), certListed},
      {"http 127.0.0.1", cert("http://127.0.0.1"), certListed},
      {"http public host", cert("http://example.com"), invalid("c", originMsg)},
      {"http LOCALHOST", cert("http://LOCALHOST"), invalid("c", originMsg)},
      {"no host", cert("example.com"), invalid("c", originMsg)},
      {"scheme only", cert("https://"), invalid("c", originMsg)},
      {"batch of 0", batch(0), invalid("b", batchSize)},
      {"batch of 1", batch(1), batchUnlisted(1)},
      {"batch of 20", batch(20), batchUnlisted(20)},
      {"batch of 21", batch(21), invalid("b", batchSize)},
      {"third item incomplete", batch(5, 2),
       invalid("b", "messaging: each batch item needs hash and hash_algorithm")},
      {"two requests in one write",
       frame(R"({"type":"VERSION","nonce":"n1"})") + frame(R"({"type":"VERSION","nonce":"n2"})"),
       kVersionReply + frame(R"({"nonce":"n2","api":"1.0","result":"ok","host_version":"0.2.4"})")},
  };
  for (const auto& c : cases) {
    const testutil::ProcessResult r = runHost(c.input);
    // Compares the whole output, so an extra frame or a stray byte fails the case as much as a
    // wrong answer does.
    EXPECT_EQ(r.out, c.want) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.exitCode, 0) << c.name;
  }
}

// The request also lacks cert_id and hash, yet the answer is about the origin, so the origin is
// checked before them. Only the start of the message is compared; the parser's own words follow
// it.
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
  // The text so far is 38 bytes and the closing quote and brace take 2, so 524288 - 38 - 2 =
  // 524248 letters fill the payload to exactly the limit. The host ignores the unknown field pad.
  payload += std::string(maxMessageSize - payload.size() - 2, 'x') + "\"}";
  ASSERT_EQ(payload.size(), maxMessageSize);
  const testutil::ProcessResult r = runHost(frame(payload));
  EXPECT_EQ(r.out, kVersionReply);
  EXPECT_EQ(r.exitCode, 0);
}

// The fatal line: "YYYY/MM/DD HH:MM:SS ", the message, a line feed.
void expectFatal(const testutil::ProcessResult& r, const std::string& message) {
  // A d stands for a digit and the other characters for themselves. The time is the moment of the
  // failure, so only its shape can be checked; the shape must match the format that fatal() in
  // main.cpp gives to strftime.
  const std::string layout = "dddd/dd/dd dd:dd:dd ";
  // Stops here on a short line, since the loop below reads r.err at each position of the layout.
  ASSERT_GE(r.err.size(), layout.size()) << r.err;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] == 'd') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(r.err[i]))) << r.err;
    } else {
      EXPECT_EQ(r.err[i], layout[i]) << r.err;
    }
  }
  // The rest must be the message and one line feed, so a second line on standard error fails as
  // well.
  EXPECT_EQ(r.err.substr(layout.size()), message + "\n");
  EXPECT_EQ(r.exitCode, 1);
}

TEST(HostTest, BrokenChannelEndsWithAFatalLineAndNoPartialOutput) {
  const std::string readRequest = "corvelle-host: read request: messaging: ";
  // Broken framing and a payload that does not decode into a request both end the host, unlike a
  // decoded request with bad values, which is answered. The all-ones header comes with no payload
  // and still gives the size error, not an EOF: the length is judged before the payload is read.
  // Its value, 4294967295, is the same in either byte order.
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
  // The shell closes descriptor 1 and then becomes the host through exec, so the exit status seen
  // is the host's own. The host finds no output to move, keeps -1 as its channel, and fails at its
  // first write, the length.
  testutil::WriteFile(script, "#!/bin/sh\nexec \"$1\" 1>&-\n", 0755);
  const testutil::ProcessResult r = testutil::RunProcess(
      {.argv = {script, CORVELLE_HOST_PATH}, .input = frame(R"({"type":"VERSION","nonce":"n"})")});
  EXPECT_TRUE(r.err.find("corvelle-host: write response: messaging: write length: ") !=
              std::string::npos)
      << r.err;
  EXPECT_EQ(r.exitCode, 1);
}


// ---------------------------------------------------------------------------
// Signing, end to end.

using nlohmann::json;

using testwire::answers;
using testwire::request;
using testwire::sha256;
using testwire::verifies;

const std::string kOrigin = "https://assinar.example";

// A listed certificate's end of validity as the dialog shows it, dd/mm/aaaa.
std::string dialogDate(const json& cert) {
  // Cuts the fields out by position: "2031-04-09T12:00:00Z" gives 09/04/2031. The day is the UTC
  // one, with no shift to local time.
  const std::string t = cert["not_after"];  // RFC 3339, UTC
  return t.substr(8, 2) + "/" + t.substr(5, 2) + "/" + t.substr(0, 4);
}

// Each kind of request has a fixed nonce, c, s or b, which the host echoes, so the expected
// answers below can be written out in full.
json certRequest() { return {{"type", "CERT"}, {"nonce", "c"}, {"origin", kOrigin}}; }

json signRequest(const std::string& certID, const x509::Bytes& digest, std::string hint = "") {
  return {{"type", "SIGN"},         {"nonce", "s"},  {"origin", kOrigin},
          {"cert_id", certID},      {"hash", messaging::EncodeBase64(digest)},
          {"hash_algorithm", "SHA-256"}, {"document_hint", hint}};
}

json batchRequest(const std::string& certID, const std::vector<json>& items) {
  // An empty certID leaves the field out of the request instead of sending an empty text.
  json r = {{"type", "SIGN_BATCH"}, {"nonce", "b"}, {"origin", kOrigin}, {"items", items}};
  if (!certID.empty()) r["cert_id"] = certID;
  return r;
}

// A line of the macOS dialog with a value the page gave: the value in an
// isolate of its own on a line held left to right.
std::string pageLine(std::string_view prefix, std::string_view value) {
  // U+200E holds the line left to right, and U+2068 and U+2069 enclose the value, so right-to-left
  // characters in it cannot reorder the text around it. The marks are part of the text searched
  // for, so a dialog without them fails the test.
  return fmt::format("\u200E{}\u2068{}\u2069\n", prefix, value);
}

// Takes the hash as text, not as a digest, so that a test can send one that is not base64, such as
// "@@@".
json item(const std::string& hash, const std::string& hint = "") {
  return {{"hash", hash}, {"hash_algorithm", "SHA-256"}, {"document_hint", hint}};
}

TEST(HostTestModeTest, SignsWithoutDialogAndAsksOncePerBatch) {
  Desk desk;
  desk.answer(Desk::Answer::kApprove);
  const x509::Bytes digest = sha256("contrato");

  testutil::ProcessResult r =
      desk.run(request(certRequest()) + request(signRequest("memory-test-cert", digest)), "1");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<json> got = answers(r.out);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0]["certificates"].size(), 1u);
  const json& cert = got[0]["certificates"][0];
  EXPECT_EQ(cert["id"], "memory-test-cert");
  EXPECT_EQ(cert["kind"], "A1");
  EXPECT_EQ(cert["subject"],
            "CN=Corvelle Test Signer,O=Corvelle (certificado de teste - NAO USAR EM PRODUCAO)");
  EXPECT_FALSE(cert.contains("chain_der"));
  EXPECT_EQ(got[1]["result"], "ok");
  EXPECT_TRUE(verifies(cert["certificate_der"], digest, got[1]["signature"]));
  // In test mode main uses the memory signer without the confirming wrapper, so a single signature
  // opens no dialog.
  EXPECT_TRUE(desk.dialogs().empty());

  std::vector<json> items;
  std::vector<x509::Bytes> digests;
  // Twenty is the largest batch allowed. The digests all differ, so a signature returned at the
  // wrong position fails to verify.
  for (int i = 0; i < 20; ++i) {
    digests.push_back(sha256("documento " + std::to_string(i)));
    items.push_back(item(messaging::EncodeBase64(digests.back()), "doc" + std::to_string(i)));
  }
  // Asks for the certificate again because the test certificate lives in the memory of one
  // process: these signatures must be checked against the one listed in this same run.
  r = desk.run(request(certRequest()) + request(batchRequest("memory-test-cert", items)), "1");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  got = answers(r.out);
  ASSERT_EQ(got.size(), 2u);
  // A batch asks even in test mode, since main hands confirm::Confirm to app::run apart from the
  // signer. The one dialog covers all twenty signatures.
  EXPECT_EQ(desk.dialogs().size(), 1u);
  ASSERT_EQ(got[1]["result"], "ok");
  ASSERT_EQ(got[1]["signatures"].size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(got[1]["signatures"][i]["result"], "ok");
    EXPECT_TRUE(verifies(got[0]["certificates"][0]["certificate_der"], digests[i],
                         got[1]["signatures"][i]["signature"]))
        << i;
  }
}

TEST(HostTestModeTest, OnlyExactlyOneSelectsTheTestSigner) {
  // The comparison is exact: a space, a line feed or a leading zero around the 1 leaves the host
  // in normal mode. With the keychain empty, the answer there has no certificates field, which is
  // how the two modes are told apart.
  for (const char* value : {"1", "", "0", "true", "01", " 1", "1\n", "yes"}) {
    Desk desk;
    const testutil::ProcessResult r = desk.run(request(certRequest()), value);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<json> got = answers(r.out);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].contains("certificates"), std::string_view(value) == "1")
        << testing::PrintToString(std::string(value));
  }
  // Removes the variable altogether, a case apart from the empty value in the loop above.
  const testutil::ProcessResult unset = Desk().run(request(certRequest()));
  EXPECT_EQ(unset.out, frame(R"({"nonce":"c","api":"1.0","result":"ok"})"));
}

TEST(HostDiagnoseTest, OnlyAsTheFirstArgument) {
  Desk desk;
  // The request is sent but stays unread: main turns to the diagnosis before it makes the reader.
  // The report is plain text on the channel's output, with no length header.
  const testutil::ProcessResult r = desk.run(request(certRequest()), "1", {"--diagnose"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  // Lines to read, no answer to the request: nothing is read or signed.
  EXPECT_TRUE(r.out.starts_with(
      "aviso: modo de teste (CORVELLE_TEST_SIGNER=1): um certificado de teste em memoria no lugar "
      "das chaves do usuario, que assina sem perguntar\n"))
      << r.out;
  EXPECT_NE(r.out.find("\nok: certificado \"CN=Corvelle Test Signer,O=Corvelle (certificado de teste - "
                       "NAO USAR EM PRODUCAO)\" (A1, valido de "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("aviso: nenhum certificado"), std::string::npos) << r.out;

  // The browser passes the extension's origin first, and a window handle
  // after it on some systems.
  const std::vector<std::string> notDiagnosis[] = {
      {"chrome-extension://e/", "--diagnose"}, {"--diagnose=1"}, {"-diagnose"}, {"--Diagnose"}};
  // Only a first argument equal to the whole text --diagnose counts. With anything else, or with
  // the flag in second place, the host must serve the channel as usual and answer in frames.
  for (const auto& args : notDiagnosis) {
    const testutil::ProcessResult normal = desk.run(frame(R"({"type":"VERSION","nonce":"n1"})"), "1", args);
    EXPECT_EQ(normal.exitCode, 0) << args[0];
    EXPECT_EQ(normal.out, kVersionReply) << args[0];
  }
}

// Normal mode over a keychain folder: an EC key in software, an RSA key on
// a token, and a CA and a TLS server identity, which are not for signing.
class HostKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desk.program(CORVELLE_KEYCHAIN_HOST_PATH);
    ca = x509::testcerts::Issue({.subject = {{"CN", "AC Teste"}},
                                      .basicConstraints = "critical,CA:TRUE",
                                      .keyUsage = "critical,keyCertSign"});
    // Ana's certificate has digitalSignature and Bruno's has nonRepudiation. Both get listed, so
    // either usage is enough for signing.
    auto ana = x509::testcerts::Issue(
        {.subject = {{"CN", "Ana Silva"}}, .keyUsage = "critical,digitalSignature"}, &ca);
    auto bruno = x509::testcerts::Issue({.subject = {{"CN", "Bruno Costa"}},
                                         .keyUsage = "critical,nonRepudiation",
                                         .extKeyUsage = "1.3.6.1.5.5.7.3.36",
                                         .key = x509::testcerts::NewRSAKey()},
                                        &ca);
    // The numbers put the names in order, Ana before Bruno. The end of SetUp takes the two by
    // position, so the order of the listing matters here.
    desk.addIdentity("1-ana", ana);
    desk.addIdentity("2-bruno", bruno, "tok-bruno");
    desk.addIdentity("3-ca", ca);
    // Has the same key usage as Ana's certificate, so its extended usage, serverAuth, is what
    // keeps it off the list.
    tls = x509::testcerts::Issue({.subject = {{"CN", "tls.example"}},
                                  .keyUsage = "critical,digitalSignature",
                                  .extKeyUsage = "serverAuth"},
                                 &ca);
    desk.addIdentity("4-tls", tls);

    const testutil::ProcessResult r = desk.run(request(certRequest()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<json> got = answers(r.out);
    ASSERT_EQ(got.size(), 1u);
    // Four identities go in and two must come out. If this fails, the test's body does not run, so
    // the tests can rely on anaCert and brunoCert being filled. Listing opens no dialog, so their
    // counts of dialogs start from zero.
    ASSERT_EQ(got[0]["certificates"].size(), 2u) << got[0].dump();
    anaCert = got[0]["certificates"][0];
    brunoCert = got[0]["certificates"][1];
  }

  // Sends one request to a host of its own and returns the single answer. With no answer it
  // records the failure and returns a null value instead of indexing an empty vector.
  json only(const json& req) {
    const testutil::ProcessResult r = desk.run(request(req));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<json> got = answers(r.out);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? json() : got[0];
  }

  Desk desk;
  // Kept for their fingerprints: neither is listed, so a test cannot get their ids from an answer.
  x509::testcerts::Issued ca, tls;
  json anaCert, brunoCert;
};

TEST_F(HostKeychainTest, ListsIdentitiesWithKindAndProvider) {
  EXPECT_EQ(anaCert["subject"], "CN=Ana Silva");
  EXPECT_EQ(anaCert["issuer"], "CN=AC Teste");
  EXPECT_EQ(anaCert["kind"], "A1");
  EXPECT_FALSE(anaCert.contains("key_provider"));
  EXPECT_EQ(anaCert["id"].get<std::string>().size(), 64u);
  EXPECT_EQ(brunoCert["kind"], "A3");
  EXPECT_EQ(brunoCert["key_provider"], "tok-bruno");
}

TEST_F(HostKeychainTest, SignOutcomes) {
  const x509::Bytes digest = sha256("procuracao");
  const std::string dialogFailed =
      "signer: show confirmation dialog: confirm: osascript: exit status 1 (0:12: syntax error "
      "(-2741))";
  // Runs both kinds of key, EC in software and RSA on a token, through the same approval and
  // verification.
  for (const json& cert : {anaCert, brunoCert}) {
    desk.answer(Desk::Answer::kApprove);
    json got = only(signRequest(cert["id"], digest, "procuracao.pdf"));
    EXPECT_EQ(got["result"], "ok") << got.dump();
    EXPECT_TRUE(verifies(cert["certificate_der"], digest, got["signature"])) << cert["subject"];
  }
  const std::vector<std::string> shown = desk.dialogs();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0].find("procuracao.pdf"), std::string::npos) << shown[0];
  EXPECT_NE(shown[0].find("Ana Silva"), std::string::npos) << shown[0];
  EXPECT_NE(shown[0].find(kOrigin), std::string::npos) << shown[0];

  // A declined dialog is an outcome of its own, with no error_message. The comparison takes in the
  // whole object, so a signature slipped in beside the result would fail it.
  desk.answer(Desk::Answer::kCancel);
  EXPECT_EQ(only(signRequest(anaCert["id"], digest)),
            json({{"nonce", "s"}, {"api", "1.0"}, {"result", "user_cancelled"}}));
  // A dialog that cannot be shown must not count as approval. The error carries the fake's exit
  // status and what it wrote to standard error.
  desk.answer(Desk::Answer::kFail);
  EXPECT_EQ(only(signRequest(anaCert["id"], digest)),
            json({{"nonce", "s"},
                  {"api", "1.0"},
                  {"result", "signing_failed"},
                  {"error_message", dialogFailed}}));
  // Two approved, one declined and one failed: the fake records a dialog before it answers, so all
  // four count.
  EXPECT_EQ(desk.dialogs().size(), 4u);
}

// A page that knows the fingerprint of a local CA must not have anything
// signed with it: what CERT leaves out is refused without a dialog.
TEST_F(HostKeychainTest, UnlistedIdentitiesNeitherAskNorSign) {
  // Set to approve, so that a dialog opened by mistake would lead to a signature and the test
  // would see it.
  desk.answer(Desk::Answer::kApprove);
  const x509::Bytes digest = sha256("certificado forjado");
  const std::string good = messaging::EncodeBase64(digest);
  // The CA and the TLS identity are in the keychain, while the id of 64 zeros stands for one that
  // is not. All three must get the same answer, so a page cannot learn from it which of them
  // exist.
  for (const std::string& id :
       {signer::FingerprintID(*ca.cert), signer::FingerprintID(*tls.cert), std::string(64, '0')}) {
    EXPECT_EQ(only(signRequest(id, digest)),
              json({{"nonce", "s"}, {"api", "1.0"}, {"result", "no_certificate"}}));
    const json got = only(batchRequest(id, {item(good, "a"), item(good)}));
    EXPECT_EQ(got["result"], "ok");
    ASSERT_EQ(got["signatures"].size(), 2u);
    for (const json& sig : got["signatures"]) {
      EXPECT_EQ(sig, json({{"result", "signing_failed"},
                           {"error_message", "signer: certificate not found"}}));
    }
  }
  EXPECT_TRUE(desk.dialogs().empty());
}

TEST_F(HostKeychainTest, BatchOutcomes) {
  const std::string good = messaging::EncodeBase64(sha256("a"));
  // The middle item has a hash that does not decode and no name. The third has the same digest as
  // the first, which is why its signature is checked against "a" although its hint is "c".
  const std::vector<json> three = {item(good, "a"), item("@@@", ""), item(good, "c")};
  const std::string id = anaCert["id"];

  desk.answer(Desk::Answer::kApprove);
  json got = only(batchRequest(id, three));
  ASSERT_EQ(got["result"], "ok") << got.dump();
  ASSERT_EQ(got["signatures"].size(), 3u);
  EXPECT_TRUE(verifies(anaCert["certificate_der"], sha256("a"), got["signatures"][0]["signature"]));
  // A bad item fails alone: the items before and after it are still signed, and the answers keep
  // the order of the request.
  EXPECT_EQ(got["signatures"][1],
            json({{"result", "signing_failed"}, {"error_message", "hash is not valid base64"}}));
  EXPECT_TRUE(verifies(anaCert["certificate_der"], sha256("a"), got["signatures"][2]["signature"]));
  std::vector<std::string> shown = desk.dialogs();
  ASSERT_EQ(shown.size(), 1u);
  // Matches one unbroken stretch of the dialog, so the order of the lines counts too. The item
  // that cannot be signed is still counted and listed, and the empty hint shows as "(sem nome)".
  EXPECT_NE(shown[0].find("Certificado: Ana Silva\nEmitido por: AC Teste\nValido ate: " +
                          dialogDate(anaCert) + "\n" + pageLine("Site: ", kOrigin) +
                          "Documentos (3):\n" + pageLine("- ", "a") + pageLine("- ", "(sem nome)") +
                          pageLine("- ", "c") + "\n"),
            std::string::npos)
      << shown[0];

  desk.answer(Desk::Answer::kCancel);
  // Declining gives one result for the whole batch, with no list of signatures.
  EXPECT_EQ(only(batchRequest(id, three)),
            json({{"nonce", "b"}, {"api", "1.0"}, {"result", "user_cancelled"}}));
  EXPECT_EQ(desk.dialogs().size(), 2u);

  // Without cert_id the request is refused before anyone is asked, so the count of dialogs stays
  // at two.
  EXPECT_EQ(only(batchRequest("", three)), json({{"nonce", "b"},
                                                 {"api", "1.0"},
                                                 {"result", "invalid_request"},
                                                 {"error_message", "cert_id is required"}}));
  EXPECT_EQ(desk.dialogs().size(), 2u);
}

// The one dialog of a batch says how many signatures it approves and with
// which certificate, then names its first ten items, named or not.
TEST_F(HostKeychainTest, BatchDialogStatesCountItemsAndCertificate) {
  desk.answer(Desk::Answer::kApprove);
  const std::string good = messaging::EncodeBase64(sha256("recibo"));
  std::vector<json> items(20, item(good));
  // Index 7 is among the ten items the dialog names, so the one real name must appear as the
  // eighth line, between unnamed ones.
  items[7] = item(good, "recibo.pdf");
  const json got = only(batchRequest(brunoCert["id"], items));
  ASSERT_EQ(got["signatures"].size(), 20u);
  const std::vector<std::string> shown = desk.dialogs();
  ASSERT_EQ(shown.size(), 1u);
  std::string lines;
  // Ten lines for twenty items; the remaining 20 - 10 = 10 are covered by the closing line "... e
  // mais 10 documentos".
  for (int i = 0; i < 10; ++i) lines += pageLine("- ", i == 7 ? "recibo.pdf" : "(sem nome)");
  EXPECT_NE(shown[0].find("Certificado: Bruno Costa\nEmitido por: AC Teste\nValido ate: " +
                          dialogDate(brunoCert) + "\n" + pageLine("Site: ", kOrigin) +
                          "Documentos (20):\n" + lines + "... e mais 10 documentos\n\n"),
            std::string::npos)
      << shown[0];
}

}  // namespace
}  // namespace corvelle
