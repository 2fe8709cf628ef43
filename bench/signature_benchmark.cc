// What an update's signature check costs with one trusted key and with eight,
// the signature made by the last of them, so that the eight-key check
// decodes the list and runs eight verifications (seven failing). Also the
// decoding of an eight-key list alone.
//
//   signature_benchmark [--benchmark_... flags]
#include <benchmark/benchmark.h>

#include <string>

#include "base/signature.h"
#include "support/update_signer.h"

namespace {

using tessel::testing::base64Text;
using tessel::testing::UpdateSigner;

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The setting with count keys, the last one the signer's, and its signature.
struct Setting {
  std::string keys, signature;
};
Setting settingOf(int count) {
  UpdateSigner signer;
  Setting s;
  for (int i = 1; i < count; ++i) s.keys += base64Text(UpdateSigner().publicKey()) + ",";
  s.keys += base64Text(signer.publicKey());
  s.signature = base64Text(signer.sign(kDigest));
  return s;
}

void BM_VerifyWithKeys(benchmark::State& state) {
  const Setting s = settingOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto by = tessel::verifyUpdateSignatureByAnyKey(s.keys, s.signature, kDigest);
    if (!by || by->Index + 1 != static_cast<size_t>(state.range(0))) state.SkipWithError("not verified by the last key");
    benchmark::DoNotOptimize(by);
  }
}
BENCHMARK(BM_VerifyWithKeys)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

void BM_DecodeKeyList(benchmark::State& state) {
  const Setting s = settingOf(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tessel::decodeUpdatePublicKeys(s.keys));
}
BENCHMARK(BM_DecodeKeyList)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
