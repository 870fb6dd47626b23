// The keychain signer's costs over the stand-in keychain: a listing parses
// every identity's certificate, and every signature repeats the whole lookup
// before the key signs, since nothing is cached between requests.
#include <benchmark/benchmark.h>

#include "darwin_standin/keychain.h"
#include "signer/certinfo.h"
#include "signer/darwin_keychain.h"
#include "x509/testcerts.h"

namespace {

using namespace corvelle;
namespace tc = x509::testcerts;

constexpr int kIdentities = 20;

// kIdentities signing identities; the last one has the given key.
std::vector<darwin_standin::Identity> keychain(const tc::Issued& last) {
  std::vector<darwin_standin::Identity> ids;
  for (int i = 0; i < kIdentities; ++i) {
    tc::Template t;
    t.subject = {{"CN", "Signer " + std::to_string(i)}};
    t.keyUsage = "digitalSignature,nonRepudiation";
    tc::Issued issued = i + 1 < kIdentities ? tc::Issue(t) : last;
    ids.push_back({.certificateDER = issued.cert->Der(), .privateKey = issued.key});
  }
  return ids;
}

tc::Issued signing(tc::Key key) {
  tc::Template t;
  t.keyUsage = "digitalSignature";
  t.key = std::move(key);
  return tc::Issue(t);
}

// The stand-in keeps a record of every object until Reset; resetting outside
// the timed part keeps memory flat over many iterations.
void freshLedger(benchmark::State& state, const std::vector<darwin_standin::Identity>& ids) {
  state.PauseTiming();
  darwin_standin::Reset();
  darwin_standin::SetIdentities(ids);
  state.ResumeTiming();
}

void BM_List20Identities(benchmark::State& state) {
  auto ids = keychain(signing(tc::NewECKey()));
  signer::DarwinKeychainSigner s;
  for (auto _ : state) {
    freshLedger(state, ids);
    auto list = s.List(context::Context::Background());
    if (!list || list->size() != kIdentities) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_List20Identities)->Unit(benchmark::kMicrosecond);

// Signs with the last of 20 identities: the lookup parses all 20.
void BM_SignLastOf20(benchmark::State& state, tc::Key key) {
  tc::Issued last = signing(std::move(key));
  auto ids = keychain(last);
  std::string id = signer::FingerprintID(*last.cert);
  const x509::Bytes digest(32, 7);
  signer::DarwinKeychainSigner s;
  for (auto _ : state) {
    freshLedger(state, ids);
    auto signature = s.Sign(context::Context::Background(), id, digest, signer::HashFunction::kSHA256);
    if (!signature) state.SkipWithError(signature.error().text().c_str());
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK_CAPTURE(BM_SignLastOf20, ecdsa_p256, tc::NewECKey())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SignLastOf20, rsa_2048, tc::NewRSAKey())->Unit(benchmark::kMicrosecond);

// For scale: the parse of one certificate, which a listing repeats for every
// identity and a lookup for every identity up to the match.
void BM_ParseOneCertificate(benchmark::State& state) {
  tc::Issued cert = signing(tc::NewECKey());
  for (auto _ : state) benchmark::DoNotOptimize(x509::Certificate::Parse(cert.cert->Der()));
}
BENCHMARK(BM_ParseOneCertificate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
