// The dialogue layer's speed and memory:
//  - line loudness over a 10-minute and then a 3-hour generated file (8 kHz mono FLAC tone that
//    changes level every 2 s): decode time, and this process's peak resident memory after each,
//    which stays flat because the samples are streamed and only 20 levels a second are kept;
//  - dialogue exchanges over 5,000 lines (aim: well under a second).
// The media are made once and kept in the build folder (bench-media/).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "bench/support/clips.h"
#include "reelkit/ingest/exchanges.h"
#include "reelkit/ingest/loudness.h"
#include "reelkit/util/process.h"

namespace fs = std::filesystem;
using namespace reelkit;

namespace {

double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

fs::path tone_file(int seconds) {
  return bench::kept_media("tone-" + std::to_string(seconds) + "s.mka",
                           {"-f", "lavfi", "-i",
                            "aevalsrc=if(lt(mod(t\\,4)\\,2)\\,0.5\\,0.05)*sin(440*2*PI*t):s=8000:d=" +
                                std::to_string(seconds),
                            "-c:a", "flac"},
                           1800);
}

void loudness_of(benchmark::State& state, int seconds) {
  const fs::path f = tone_file(seconds);
  std::vector<std::pair<double, double>> spans;
  for (int s = 0; s + 2 <= seconds; s += 2) spans.emplace_back(s + 0.2, s + 1.8);
  size_t frames = 0;
  for (auto _ : state) {
    auto levels = ingest::decode_levels(f);
    frames = levels.size();
    auto values = ingest::line_loudness(levels, spans);
    benchmark::DoNotOptimize(values);
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["peak_rss_mb"] = peak_mb();
  std::printf("loudness of %d s of audio: %zu frames, peak RSS of this process %.1f MB\n", seconds, frames, peak_mb());
}

void BM_Loudness10min(benchmark::State& state) { loudness_of(state, 600); }
void BM_Loudness3h(benchmark::State& state) { loudness_of(state, 3 * 3600); }
BENCHMARK(BM_Loudness10min)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Loudness3h)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Exchanges5000(benchmark::State& state) {
  std::vector<ingest::ExchangeLine> lines;
  for (int i = 0; i < 5000; ++i)
    lines.push_back({"id-" + std::to_string(i), i * 2.0, i * 2.0 + 1.5,
                     "line number " + std::to_string(i) + " of the dialogue", i < 2500 ? "subtitle" : "transcript"});
  size_t n = 0;
  for (auto _ : state) {
    auto ex = ingest::build_windows(lines);
    n = ex.size();
    benchmark::DoNotOptimize(ex);
  }
  state.counters["exchanges"] = static_cast<double>(n);
}
BENCHMARK(BM_Exchanges5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
