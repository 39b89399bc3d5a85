// Session creation and runs of the stand-in model through our ONNX Runtime binding; compare
// with bench/providers_node.js, which does the same under Node's onnxruntime-node.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "reelkit/models/ort_session.h"

namespace reelkit::models {
namespace {

std::filesystem::path library() {
  std::filesystem::path built = std::filesystem::path(RK_BINARY_DIR) / "deps" / ORT_LIBRARY_NAME;
  if (std::filesystem::exists(built)) return built;
  return std::filesystem::path(RK_SOURCE_DIR) /
         "tests/node/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1";
}

std::string model() { return std::string(RK_SOURCE_DIR) + "/tests/fixtures/models/bench_mlp.onnx"; }

SessionRuntime& runtime() {
  static auto rt = [] {
    set_ort_library_path(library());
    return SessionRuntime::make(ort_backend());
  }();
  return *rt;
}

Feed features() {
  std::vector<float> x(256);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 17) / 17.0f;
  return {{"features", Tensor::of_floats({1, 256}, x)}};
}

void BM_SessionCreate(benchmark::State& state) {
  runtime().create_session(model(), 1, false);  // loads the library outside the timing
  for (auto _ : state) {
    auto session = runtime().create_session(model(), 1, false);
    benchmark::DoNotOptimize(session);
  }
}
BENCHMARK(BM_SessionCreate)->Unit(benchmark::kMillisecond);

// One iteration = 1,000 runs of batch 1.
void BM_Run1000(benchmark::State& state) {
  auto session = runtime().create_session(model(), 1, false);
  Feed feed = features();
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(session->run({}, feed));
  }
}
BENCHMARK(BM_Run1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace reelkit::models

BENCHMARK_MAIN();
