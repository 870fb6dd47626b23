// The channel's costs: decoding a full-size request with our codec beside a
// general JSON library, and whole VERSION round trips through the request
// loop over pipes.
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
  const std::string phrase = "Contrato de prestação de serviços \"anexo\" nº 42 / 2026 - ";
  for (int i = 0; i < 20; ++i) {
    messaging::SignBatchItem item{"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", "SHA-256", ""};
    while (item.DocumentHint.size() < 25000) item.DocumentHint += phrase;
    r.Items.push_back(item);
  }
  std::string doc = messaging::json::Marshal(r);
  if (doc.size() > messaging::maxMessageSize || doc.size() < 500 * 1024) {
    std::fprintf(stderr, "request of %zu bytes is not the size measured\n", doc.size());
    std::abort();
  }
  return doc;
}

const std::string& doc() {
  static const std::string d = batchRequest();
  return d;
}

void BM_DecodeRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto r = messaging::json::Unmarshal<messaging::Request>(doc());
    if (!r || r->Items.size() != 20) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc().size()));
}
BENCHMARK(BM_DecodeRequest);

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
    app::run(in, out);
    close(responses[1]);
  });
  const std::string payload = R"({"type":"VERSION","nonce":"bench"})";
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
  close(requests[1]);
  loop.join();
  close(requests[0]);
  close(responses[0]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VersionRoundTrip)->UseRealTime();

// Console output plus the decode speed ratio, which is the figure we track.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) speed_[run.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double ours = speed_["BM_DecodeRequest"], theirs = speed_["BM_NlohmannParse"];
    if (ours > 0 && theirs > 0) {
      std::printf("request decode: %.1f MB/s, nlohmann::json parse: %.1f MB/s, ratio %.2fx\n",
                  ours / 1e6, theirs / 1e6, ours / theirs);
    }
  }

 private:
  std::map<std::string, double> speed_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
