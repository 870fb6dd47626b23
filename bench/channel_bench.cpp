// The channel's costs: decoding a full-size request with our codec beside a
// general JSON library, and whole VERSION round trips through the request
// loop over pipes.
#include <algorithm>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "../native-app/cmd/corvelle-host/host.h"
#include "messaging/endian.h"
#include "messaging/framing.h"
#include "messaging/json.h"
#include "messaging/protocol.h"
#include "messaging/base64.h"
#include "signer/mock.h"

namespace {

using namespace corvelle;

// A SIGN_BATCH of 20 documents whose names fill the request to 512 KiB, with
// accented letters and escapes in them as real document names have.
std::string batchRequest() {
  messaging::Request r;
  r.Type = "SIGN_BATCH";
  r.Nonce = "bench-nonce-0001";
  r.Origin = "https://assinaturas.example.com.br";
  r.CertID = std::string(64, 'a');
  // The phrase is 61 bytes in UTF-8, so reaching 25000 takes 410 copies, or 25010 bytes. Its two
  // quotation marks each gain a backslash in JSON, which brings a hint to 25830 bytes and twenty
  // of them to 516600, above the lower bound checked below.
  const std::string phrase = "Contrato de prestação de serviços \"anexo\" nº 42 / 2026 - ";
  for (int i = 0; i < 20; ++i) {
    messaging::SignBatchItem item{"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", "SHA-256", ""};
    while (item.DocumentHint.size() < 25000) item.DocumentHint += phrase;
    r.Items.push_back(item);
  }
  std::string doc = messaging::json::Marshal(r);
  // A change to the phrase or to the encoder could move the size, and the decode figures would
  // then describe another request, so the program stops instead.
  if (doc.size() > messaging::maxMessageSize || doc.size() < 500 * 1024) {
    std::fprintf(stderr, "request of %zu bytes is not the size measured\n", doc.size());
    std::abort();
  }
  return doc;
}

// Built once, on the first call, so both decoders read the very same text.
const std::string& doc() {
  static const std::string d = batchRequest();
  return d;
}

void BM_DecodeRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto r = messaging::json::Unmarshal<messaging::Request>(doc());
    // The item count is checked too, so that a decode which lost part of the batch is not timed as
    // a success.
    if (!r || r->Items.size() != 20) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  // This yields the bytes_per_second counter from which FigureReporter takes its decode speeds.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc().size()));
}
BENCHMARK(BM_DecodeRequest);

// Builds a generic JSON tree, where BM_DecodeRequest fills a typed Request.
void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(doc());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc().size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_VersionRoundTrip(benchmark::State& state) {
  int requests[2], responses[2];
  if (pipe(requests) || pipe(responses)) std::abort();
  std::thread loop([&] {
    io::FdReader in(requests[0]);
    io::FdWriter out(responses[1]);
    app::run(in, out, nullptr, nullptr, nullptr);
    // Closing the write end lets a reader still waiting for an answer see end of file instead of
    // blocking forever.
    close(responses[1]);
  });
  const std::string payload = R"({"type":"VERSION","nonce":"bench"})";
  // A frame is a four-byte length in native byte order, then the payload: these 34 bytes of JSON
  // make a frame of 38.
  const auto h = messaging::encodeLength(payload.size(), messaging::nativeEndian);
  const std::string frame = std::string(reinterpret_cast<const char*>(h.data()), 4) + payload;
  io::FdWriter toHost(requests[1]);
  io::FdReader fromHost(responses[0]);
  for (auto _ : state) {
    if (io::WriteOnce(toHost, io::AsBytes(frame))) state.SkipWithError("write failed");
    std::array<std::byte, 4> header;
    if (io::ReadFull(fromHost, header)) state.SkipWithError("read failed");
    std::string answer(messaging::decodeLength(header, messaging::nativeEndian), '\0');
    if (io::ReadFull(fromHost, std::as_writable_bytes(std::span(answer)))) {
      state.SkipWithError("read failed");
    }
  }
  // The order matters: closing the write end gives the loop its end of input, and joining first
  // would wait on a thread still blocked in a read. The descriptors the thread uses are closed
  // only after it has ended.
  close(requests[1]);
  loop.join();
  close(requests[0]);
  close(responses[0]);
  state.SetItemsProcessed(state.iterations());
}
// Wall time is used because the request is served on another thread, whose work the CPU time of
// this one would leave out.
BENCHMARK(BM_VersionRoundTrip)->UseRealTime();

// A host over pipes in its own thread, as the browser sees it: frames in,
// frames out.
class PipedHost {
 public:
  PipedHost(std::shared_ptr<const signer::Signer> signer, signer::ConfirmFunc confirm) {
    if (pipe(requests_) || pipe(responses_)) std::abort();
    // The thread starts in the body, once both pipes exist. It holds this, so the object must stay
    // in place until the destructor has joined it; signer and confirm are copied into the closure.
    loop_ = std::thread([this, signer, confirm] {
      io::FdReader in(requests_[0]);
      io::FdWriter out(responses_[1]);
      app::run(in, out, signer, nullptr, confirm);
      close(responses_[1]);
    });
  }
  ~PipedHost() {
    close(requests_[1]);
    loop_.join();
    close(requests_[0]);
    close(responses_[0]);
  }

  // Sends one request and waits for its answer.
  bool roundTrip(const std::string& frame, std::string& answer) {
    io::FdWriter toHost(requests_[1]);
    io::FdReader fromHost(responses_[0]);
    std::array<std::byte, 4> header;
    // The I/O calls yield something true on failure, so a failed write returns at once without
    // waiting for an answer that would not come.
    if (io::WriteOnce(toHost, io::AsBytes(frame)) || io::ReadFull(fromHost, header)) return false;
    answer.assign(messaging::decodeLength(header, messaging::nativeEndian), '\0');
    return !io::ReadFull(fromHost, std::as_writable_bytes(std::span(answer)));
  }

 private:
  // Index 0 is the read end and 1 the write end: the thread uses requests_[0] and responses_[1],
  // the caller the other two.
  int requests_[2], responses_[2];
  std::thread loop_;
};

std::string framed(const std::string& payload) {
  const auto h = messaging::encodeLength(payload.size(), messaging::nativeEndian);
  return std::string(reinterpret_cast<const char*>(h.data()), 4) + payload;
}

// One signer is made on first use and shared, so the three signing benchmarks use the same one and
// creating it is not repeated.
std::shared_ptr<const signer::Signer> testSigner() {
  static auto s = signer::NewMemorySigner("Corvelle Test Signer");
  if (!s) std::abort();
  return *s;
}

const std::vector<std::uint8_t> kDigest(32, 0x5a);

messaging::Request batchOf20() {
  messaging::Request r;
  r.Type = "SIGN_BATCH";
  r.Nonce = "bench";
  r.Origin = "https://assinar.example";
  // The same identifier BM_RawSign20 passes to Sign, which keeps the three costs comparable.
  r.CertID = "memory-test-cert";
  for (int i = 0; i < 20; ++i) {
    r.Items.push_back({messaging::EncodeBase64(kDigest), "SHA-256", "doc" + std::to_string(i)});
  }
  return r;
}

// The dialog approves at once, since the user's time is not the protocol's.
Result<bool> approve(const context::Context&, const confirm::Request&) { return true; }

// SIGN_BATCH of 20 items in test mode through the whole request loop.
void BM_SignBatchRoundTrip(benchmark::State& state) {
  PipedHost host(testSigner(), approve);
  const std::string frame = framed(messaging::json::Marshal(batchOf20()));
  std::string answer;
  for (auto _ : state) {
    // An answer can arrive intact and still report failed signatures, so its text is searched as
    // well.
    if (!host.roundTrip(frame, answer) || answer.find("signing_failed") != std::string::npos) {
      state.SkipWithError("batch failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_SignBatchRoundTrip)->UseRealTime();

// The same batch handed straight to the handler: no pipe, no thread.
void BM_SignBatchHandle(benchmark::State& state) {
  const app::host h{testSigner(), nullptr, approve};
  const messaging::Request r = batchOf20();
  for (auto _ : state) {
    auto resp = h.handle(context::Context::Background(), r);
    benchmark::DoNotOptimize(resp);
  }
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_SignBatchHandle)->UseRealTime();

// The same 20 signatures straight from the signer.
void BM_RawSign20(benchmark::State& state) {
  const auto signer = testSigner();
  const context::Context ctx = context::Context::Background();
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      auto sig = signer->Sign(ctx, "memory-test-cert", kDigest, signer::HashFunction::kSHA256);
      benchmark::DoNotOptimize(sig);
    }
  }
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_RawSign20)->UseRealTime();

// Console output plus the figures we track, as medians over repetitions
// (--benchmark_repetitions): decode speed against nlohmann, and what the
// protocol adds to a batch's signatures.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions the library also reports aggregates such as the mean; counting those
      // would mix summaries into the samples.
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.run_name.str();
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) speed_[name].push_back(it->second);
      // Every benchmark is recorded here, but the division by 20 has meaning only for those that
      // make 20 signatures per iteration, and Finalize reads only those.
      perItem_[name].push_back(run.GetAdjustedRealTime() / 20);  // ns, for the batches
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A benchmark left out by a filter has no samples, its median is 0, and the line that needs it
    // is skipped, which also avoids dividing by zero.
    const double ours = median(speed_["BM_DecodeRequest"]);
    const double theirs = median(speed_["BM_NlohmannParse"]);
    if (ours > 0 && theirs > 0) {
      std::printf("request decode: %.1f MB/s, nlohmann::json parse: %.1f MB/s, ratio %.2fx\n",
                  ours / 1e6, theirs / 1e6, ours / theirs);
    }
    // UseRealTime adds the /real_time suffix to the run name, so the key must carry it.
    const double trip = median(perItem_["BM_SignBatchRoundTrip/real_time"]);
    const double handled = median(perItem_["BM_SignBatchHandle/real_time"]);
    const double raw = median(perItem_["BM_RawSign20/real_time"]);
    // Times are nanoseconds per signature. With trip 60000 and raw 50000 this prints 833
    // batches/s, 60.0 us and +20.0%.
    if (trip > 0 && handled > 0 && raw > 0) {
      std::printf("SIGN_BATCH of 20: %.0f batches/s over pipes; a signature costs %.1f us over "
                  "pipes (%+.1f%%), %.1f us in the handler (%+.1f%%), %.1f us raw\n",
                  1e9 / (trip * 20), trip / 1e3, 100 * (trip - raw) / raw, handled / 1e3,
                  100 * (handled - raw) / raw, raw / 1e3);
    }
  }

 private:
  // Takes a copy, so sorting leaves the samples in order. For an even count it returns the upper
  // middle value: 3 for 1, 2, 3, 4.
  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

  std::map<std::string, std::vector<double>> speed_;
  std::map<std::string, std::vector<double>> perItem_;
};

}  // namespace

// Written out because the custom reporter has to be handed to the run, which BENCHMARK_MAIN does
// not do.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
