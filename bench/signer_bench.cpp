// The test signer's signing rate beside OpenSSL's own ECDSA P-256 rate in
// the same process, and their ratio. The OpenSSL side keeps one prepared
// signing context, the least work OpenSSL needs per signature. Also the
// cost of the check every token signature passes before it leaves the host
// (BM_CheckSignature: RSA-2048 and EC P-256). Best run as
//   signer_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// so that a busy machine slows both sides alike.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "signer/mock.h"
#include "signer/signaturecheck.h"
#include "x509/testcerts.h"

namespace corvelle::signer {
namespace {

const x509::Bytes digest(32, 0x42);

void BM_MemorySignerSign(benchmark::State& state) {
  auto signer = NewMemorySigner("Corvelle Test Signer");
  if (!signer) return state.SkipWithError(signer.error().text().c_str());
  const auto ctx = context::Context::Background();
  for (auto _ : state) {
    auto signature = (*signer)->Sign(ctx, "memory-test-cert", digest, HashFunction::kSHA256);
    if (!signature) return state.SkipWithError(signature.error().text().c_str());
    benchmark::DoNotOptimize(signature->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemorySignerSign);

void BM_OpenSSLSignP256(benchmark::State& state) {
  x509::EVPPKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  x509::EVPPKeyCtxPtr ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return state.SkipWithError("OpenSSL setup");
  unsigned char signature[80];
  for (auto _ : state) {
    std::size_t length = sizeof signature;
    if (EVP_PKEY_sign(ctx.get(), signature, &length, digest.data(), digest.size()) <= 0) {
      return state.SkipWithError("EVP_PKEY_sign");
    }
    benchmark::DoNotOptimize(signature);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSSLSignP256);

// A token's signature over digest checked against its certificate, as the
// PKCS#11 signer checks each one; the argument picks RSA-2048 (0) or EC
// P-256 (1).
void BM_CheckSignature(benchmark::State& state) {
  const bool rsa = state.range(0) == 0;
  x509::testcerts::Template t;
  t.key = rsa ? x509::testcerts::NewRSAKey() : x509::testcerts::NewECKey();
  const x509::testcerts::Issued issued = x509::testcerts::Issue(t);
  x509::EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, issued.key.get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      (rsa && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)) {
    return state.SkipWithError("OpenSSL setup");
  }
  x509::Bytes signature(512);
  std::size_t length = signature.size();
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) != 1) {
    return state.SkipWithError("EVP_PKEY_sign");
  }
  signature.resize(length);
  for (auto _ : state) {
    Error err = CheckSignature(*issued.cert, digest, signature, HashFunction::kSHA256);
    if (err) return state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(err);
  }
  state.SetLabel(rsa ? "RSA-2048" : "EC P-256");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckSignature)->Arg(0)->Arg(1);

// Prints the usual table and keeps each benchmark's signatures per second,
// one value per repetition.
class rateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (run.run_type == Run::RT_Iteration && it != run.counters.end()) {
        rates[run.run_name.str()].push_back(it->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  double median(const std::string& name) {
    std::vector<double>& v = rates[name];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }

 private:
  std::map<std::string, std::vector<double>> rates;
};

}  // namespace
}  // namespace corvelle::signer

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corvelle::signer::rateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double ours = reporter.median("BM_MemorySignerSign");
  const double openssl = reporter.median("BM_OpenSSLSignP256");
  if (ours > 0 && openssl > 0) {
    std::printf(
        "median: test signer %.0f signatures/s, OpenSSL ECDSA P-256 %.0f signatures/s, "
        "ratio %.3f (target >= 0.9)\n",
        ours, openssl, ours / openssl);
  }
  return 0;
}
