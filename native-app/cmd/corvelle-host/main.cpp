// corvelle-host: started by the browser for the extension's native port;
// serves requests on standard input and output until the port closes.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "chain/chain.h"
#include "confirm/check.h"
#include "confirm/confirm.h"
#include "diagnose.h"
#include "hangup.h"
#include "host.h"
#include "signer/confirming.h"
#include "signer/factory.h"
#include "signer/mock.h"

namespace {

using namespace corvelle;

// Ends the process with status. A thread stuck in a token module's code
// cannot be joined, and the destructors of static objects (the module's own
// among them) could meet it there or wait for it forever; p11-kit's client
// would wait for each module's process in turn: such a process ends
// without them.
[[noreturn]] void endProcess(int status) {
  if (signer::PlatformSignerEndsWithExit()) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  std::exit(status);
}

// Standard output carries the channel, so the one thing ever logged is a
// fatal line on standard error.
[[noreturn]] void fatal(const std::string& message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
  endProcess(1);
}

// The channel's two descriptors.
struct channel {
  int in;
  int out;
};

[[noreturn]] void cannotMoveChannel() {
  fatal(std::string("corvelle-host: move the channel off standard input and output: ") + std::strerror(errno));
}

// A copy of fd above the standard descriptors, or -1 when the browser left
// fd closed: reading or writing it then fails as it would have.
int moved(int fd) {
  if (fcntl(fd, F_GETFD) < 0) return -1;
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) cannotMoveChannel();
  return copy;
}

// Moves the channel to descriptors of its own before any token module
// loads: code in this process (NSS's software token, a library it pulls
// in) that writes to standard output would put bytes inside a frame, and
// code that reads standard input would take a request's. Standard output
// then goes to standard error, standard input reads nothing; neither
// channel descriptor reaches a program the host starts.
channel moveChannel() {
  const channel ch{.in = moved(STDIN_FILENO), .out = moved(STDOUT_FILENO)};
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0 || dup2(null, STDIN_FILENO) < 0 ||
      dup2(fcntl(STDERR_FILENO, F_GETFD) >= 0 ? STDERR_FILENO : null, STDOUT_FILENO) < 0) {
    cannotMoveChannel();
  }
  close(null);
  return ch;
}

bool testSignerMode() {
  const char* mode = std::getenv("CORVELLE_TEST_SIGNER");
  return mode && std::string_view(mode) == "1";
}

std::shared_ptr<const signer::Signer> testSigner() {
  auto test = signer::NewMemorySigner("Corvelle Test Signer");
  if (!test) fatal("corvelle-host: failed to create test signer: " + test.error().text());
  return *test;
}

// The platform's key store behind the dialog, or with CORVELLE_TEST_SIGNER exactly "1"
// a throw-away in-memory certificate that signs without asking.
std::shared_ptr<const signer::Signer> selectSigner() {
  if (testSignerMode()) return testSigner();
  return signer::WithConfirmation(signer::NewPlatformSigner(), confirm::Confirm);
}

// The issuers of a leaf, found in the certificates at hand or downloaded.
app::chainBuilder issuerChains() {
  std::shared_ptr<chain::Builder> builder = chain::NewBuilder(chain::HTTPFetcher(chain::DefaultHTTPClient()));
  return [builder](const context::Context& ctx, const x509::CertificatePtr& leaf) {
    return builder->Build(ctx, leaf);
  };
}

// What the answer to CERT would leave out now to fit in a frame.
app::leftOut certAnswerLeftOut(std::shared_ptr<const signer::Signer> signer) {
  const app::host h{std::move(signer), issuerChains(), {}};
  messaging::Response resp = h.handleCert(context::Context::Background(), messaging::Response{});
  return app::fitToFrame(resp);
}

// Reads the key store and looks for the dialog's needs, signing nothing and
// showing nothing.
[[noreturn]] void diagnose(int out) {
  const bool test = testSignerMode();
  const signer::KeyStoreReport keys = test ? signer::ReportListed(*testSigner(), "signer de teste")
                                           : signer::DiagnosePlatformSigner();
  const app::leftOut answer = certAnswerLeftOut(test ? testSigner() : signer::NewPlatformSigner());
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string text = app::diagnosisText(keys, confirm::CheckDialog(), test, now, answer);
  io::FdWriter report(out);
  if (auto written = report.Write(io::AsBytes(text)); !written) {
    fatal("corvelle-host: write the diagnosis: " + written.error().text());
  }
  endProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
  // The browser passes the extension's origin first, never this.
  const channel ch = moveChannel();
  if (argc > 1 && std::string_view(argv[1]) == "--diagnose") diagnose(ch.out);

  // A browser that has gone away must give a write error and the fatal line,
  // not a silent death by signal.
  std::signal(SIGPIPE, SIG_IGN);
  // A browser that closes the port does not wait for the answer: it kills
  // the host 2 s later. So a request whose reader is gone ends at once,
  // taking any dialog with it, and so does one the host is told to drop.
  if (Error err = app::StopOnTerminationSignals()) fatal("corvelle-host: " + err.text());

  std::shared_ptr<const signer::Signer> signer = selectSigner();
  const app::chainBuilder chains = issuerChains();

  io::FdReader in(ch.in);
  io::FdWriter out(ch.out);
  const std::unique_ptr<app::requestLog> log = app::requestLog::Open();
  // A request stuck in a token module's call is cut short with the rest.
  auto watch = [hangup = app::WatchHangup(ch.in)](std::function<void()> cancel) {
    return hangup([cancel = std::move(cancel)] {
      cancel();
      signer::StopPlatformSigner();
    });
  };
  const Error err =
      app::run(in, out, std::move(signer), chains, confirm::Confirm, std::move(watch), log.get());
  if (!err || err == io::kEOF) endProcess(0);
  fatal("corvelle-host: " + err.text());
}
