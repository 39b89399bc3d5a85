// The shell's page files: looking a path up in the compiled-in table, and serving a file
// (brotli decompression), per request.
#include <benchmark/benchmark.h>

#include "desktop/src/embedded.h"

namespace {

using reelkit::desktop::EMBEDDED_ASSETS;

void BM_Lookup(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(EMBEDDED_ASSETS.find("/index.html"));
    benchmark::DoNotOptimize(EMBEDDED_ASSETS.find("/assets/missing.js"));
  }
}
BENCHMARK(BM_Lookup);

void BM_ServeEveryFile(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < EMBEDDED_ASSETS.slot_count; ++i) {
      const auto& slot = EMBEDDED_ASSETS.slots[i];
      if (!slot.path) continue;
      auto body = reelkit::webview::decompress(slot);
      bytes += body ? body->size() : 0;
      benchmark::DoNotOptimize(body);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ServeEveryFile);

}  // namespace

BENCHMARK_MAIN();
