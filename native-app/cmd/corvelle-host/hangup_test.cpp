// The built host when the page goes away in the middle of a request: the
// browser closes the host's standard input (or the host gets a termination
// signal) while a dialog is open or an issuer download hangs. The dialog must
// go, and the host must end by itself, quietly and at once.
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "messaging/base64.h"
#include "messaging/endian.h"
#include "messaging/framing.h"
#include "signer/certinfo.h"
#include "testutil/process.h"
#include "testwire.h"
#include "x509/testcerts.h"

namespace corvelle {
namespace {

using nlohmann::json;

// Generous against the real figure, which is a few milliseconds: the
// browser kills the host 2 s after it hangs up.
constexpr int kBoundMs = 1500;

std::string frame(const json& request) { return testwire::request(request); }

const std::string kOrigin = "https://assinar.example";

// A dialog program that never answers: it records its own PID and that of
// a child it leaves in its session, then waits. Installed as osascript on
// PATH and as corvelle-dialog beside a copy of the host, whichever the host
// runs.
class Scene {
 public:
  Scene() {
    std::filesystem::create_directories(dir_.path() + "/bin");
    std::filesystem::create_directories(keychain());
    const std::string script = fmt::format(R"(#!/bin/sh
sleep 60 &
echo $! > "{0}/helper"
echo $$ > "{0}/dialog.tmp" && mv "{0}/dialog.tmp" "{0}/dialog"
wait
)",
                                           dir_.path());
    testutil::WriteFile(dir_.path() + "/bin/osascript", script, 0755);
    testwire::writeDialog(dir_.path() + "/host", script.substr(script.find('\n') + 1));
    linuxHost_ = testwire::hostIn(dir_.path() + "/host", CORVELLE_HOST_PATH);
  }

  // The Linux host, beside the dialog above.
  const std::string& linuxHost() const { return linuxHost_; }

  // Adds an identity to the stand-in keychain and returns its ID.
  std::string addIdentity(const x509::testcerts::Template& tmpl,
                          const x509::testcerts::Issued* issuer = nullptr) {
    const auto id = x509::testcerts::Issue(tmpl, issuer);
    testutil::WriteFile(keychain() + "/id.pem",
                        x509::testcerts::PEM(*id.cert) + x509::testcerts::PrivateKeyPEM(id.key),
                        0600);
    return signer::FingerprintID(*id.cert);
  }

  testutil::ProcessSpec spec(const std::string& program, bool testSigner) const {
    testutil::ProcessSpec s{.argv = {program}};
    s.env["PATH"] = dir_.path() + "/bin:" + std::getenv("PATH");
    s.env["CORVELLE_KEYCHAIN_DIR"] = keychain();
    if (testSigner) {
      s.env["CORVELLE_TEST_SIGNER"] = "1";
    } else {
      s.unset.push_back("CORVELLE_TEST_SIGNER");
    }
    return s;
  }

  // The dialog's and its helper's PIDs once the dialog is up.
  std::pair<int, int> waitForDialog() const {
    const std::string path = dir_.path() + "/dialog";
    for (int i = 0; i < 5000 && !std::filesystem::exists(path); ++i) usleep(2000);
    if (!std::filesystem::exists(path)) return {0, 0};
    return {std::stoi(testutil::ReadFile(path)), std::stoi(testutil::ReadFile(dir_.path() + "/helper"))};
  }

 private:
  std::string keychain() const { return dir_.path() + "/keychain"; }
  testutil::TempDir dir_;
  std::string linuxHost_;
};

enum class Departure { kCloseInput, kCloseInputWithQueuedRequest, kSigterm };

void depart(testutil::Child& host, Departure how) {
  switch (how) {
    case Departure::kCloseInputWithQueuedRequest:
      host.Write(frame({{"type", "VERSION"}, {"nonce", "queued"}}));
      [[fallthrough]];
    case Departure::kCloseInput:
      host.CloseInput();
      break;
    case Departure::kSigterm:
      host.Signal(SIGTERM);
      break;
  }
}

// Waits for the host to end and for every listed process to be gone, and
// returns how long each took from now.
void expectQuickQuietEnd(testutil::Child& host, double since, const std::vector<int>& pids) {
  const std::optional<testutil::ProcessResult> r = host.Wait(kBoundMs);
  const double hostMs = testutil::NowMs() - since;
  ASSERT_TRUE(r) << "host still running after " << kBoundMs << " ms";
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
  for (const int pid : pids) {
    while (!testutil::ProcessGone(pid) && testutil::NowMs() - since < kBoundMs) usleep(1000);
    EXPECT_TRUE(testutil::ProcessGone(pid)) << "process " << pid << " outlived the request";
  }
  std::printf("host ended %.1f ms after the departure; dialog gone after %.1f ms\n", hostMs,
              testutil::NowMs() - since);
}

TEST(HangupTest, OpenDialogClosesAndHostEnds) {
  const x509::Bytes digest(32, 0x5a);
  const std::string hash = messaging::EncodeBase64(digest);
  const struct {
    const char* name;
    const char* program;
    bool testSigner;
  } hosts[] = {
      // The macOS host's dialog, asked by the confirming signer for SIGN.
      {"osascript", CORVELLE_KEYCHAIN_HOST_PATH, false},
      // This platform's dialog, asked once for a whole batch.
      {"platform dialog", nullptr, true},
  };
  for (const auto& h : hosts) {
    for (const Departure how :
         {Departure::kCloseInput, Departure::kCloseInputWithQueuedRequest, Departure::kSigterm}) {
      SCOPED_TRACE(fmt::format("{}, departure {}", h.name, static_cast<int>(how)));
      Scene scene;
      const std::string id = scene.addIdentity(
          {.subject = {{"CN", "Ana"}}, .keyUsage = "critical,digitalSignature"});
      testutil::Child host(scene.spec(h.program ? h.program : scene.linuxHost(), h.testSigner));
      host.Write(frame(h.testSigner ? json{{"type", "SIGN_BATCH"},
                                           {"nonce", "b"},
                                           {"origin", kOrigin},
                                           {"cert_id", "memory-test-cert"},
                                           {"items", {{{"hash", hash}, {"hash_algorithm", "SHA-256"}}}}}
                                    : json{{"type", "SIGN"},
                                           {"nonce", "s"},
                                           {"origin", kOrigin},
                                           {"cert_id", id},
                                           {"hash", hash},
                                           {"hash_algorithm", "SHA-256"}}));
      const auto [dialog, helper] = scene.waitForDialog();
      ASSERT_NE(dialog, 0) << "no dialog appeared";
      const double since = testutil::NowMs();
      depart(host, how);
      expectQuickQuietEnd(host, since, {dialog, helper});
    }
  }
}

// A loopback server that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

  // Whether a client has connected (and waits for an answer) within ms.
  bool connected(int ms) const {
    pollfd pending{fd_, POLLIN, 0};
    return poll(&pending, 1, ms) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HangupTest, HangingIssuerDownloadIsAbandoned) {
  for (const Departure how : {Departure::kCloseInput, Departure::kSigterm}) {
    SilentServer server;
    Scene scene;
    // Issued by a CA that only the silent server could provide.
    const auto ca = x509::testcerts::Issue({.subject = {{"CN", "AC"}},
                                            .basicConstraints = "critical,CA:TRUE",
                                            .keyUsage = "critical,keyCertSign"});
    scene.addIdentity({.subject = {{"CN", "Ana"}},
                       .keyUsage = "critical,digitalSignature",
                       .authorityInfoAccess = fmt::format(
                           "caIssuers;URI:http://127.0.0.1:{}/ac.cer", server.port())},
                      &ca);
    testutil::Child host(scene.spec(CORVELLE_KEYCHAIN_HOST_PATH, false));
    host.Write(frame({{"type", "CERT"}, {"nonce", "c"}, {"origin", kOrigin}}));
    // The download has begun once the host's connection waits to be
    // accepted, which it never is.
    ASSERT_TRUE(server.connected(5000)) << "the host never asked for the issuer";
    const double since = testutil::NowMs();
    depart(host, how);
    expectQuickQuietEnd(host, since, {});
  }
}

}  // namespace
}  // namespace corvelle
