// Vocal separation: throughput of the whole segment walk with the stand-in graph (the figures
// measure everything around the network: transforms, segments, fades, the session call), and
// the transform pair alone on one 8-second segment, to set against numpy's rfft/irfft on the
// same frames (bench/vocals_numpy.py).
//   audio_x  seconds of audio separated per second of work
#include <benchmark/benchmark.h>

#include <random>

#include "reelkit/models/ort_session.h"
#include "reelkit/models/vocals.h"

namespace fs = std::filesystem;
using namespace reelkit;
namespace v = models::vocals;

namespace {

v::Audio noise(size_t n) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  v::Audio x(2, n);
  for (auto& s : x.data) s = d(rng);
  return x;
}

void BM_TransformPair(benchmark::State& state) {
  auto x = noise(v::CHUNK);
  for (auto _ : state) {
    auto back = v::istft(v::stft(x), x.n);
    benchmark::DoNotOptimize(back.data.data());
  }
}
BENCHMARK(BM_TransformPair)->Unit(benchmark::kMillisecond);

void BM_Separate(benchmark::State& state) {
  models::set_ort_library_path(fs::path(RK_BINARY_DIR) / "deps" / "libonnxruntime.so.1");
  auto session = models::ort_library()->open_session(
      fs::path(RK_SOURCE_DIR) / "tests/fixtures/models/vocals" / v::FILE, models::SessionOptions{});
  auto run = [&](const std::vector<float>& spec) {
    models::Feed feed;
    feed.emplace(v::INPUT, models::Tensor::of_floats({1, 4, v::BINS, v::SEGMENT_FRAMES}, spec));
    return session->run({}, feed)[0].to_floats();
  };
  auto x = noise(size_t(state.range(0)) * v::SR);
  for (auto _ : state) {
    auto y = v::separate(run, x);
    benchmark::DoNotOptimize(y.data.data());
  }
  state.counters["audio_x"] = benchmark::Counter(double(state.range(0)) * double(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Separate)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
