// Shot detection's cost against a bare decode of the same file: a 180 s 1080p24 H.264 clip is
// decoded once by `ffmpeg -f null` and once by detect_and_sample (full-rate scene branch at
// 160 px, 2 samples per second at thumbnail size through the pipe, JPEG and motion per sample).
// The ratio of the two total times is printed at the end; the aim is at most 1.25. The clip is
// made once and kept in the build folder (bench-media/).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "reelkit/ingest/shots.h"
#include "reelkit/util/process.h"

namespace fs = std::filesystem;
using namespace reelkit;

namespace {

const fs::path& clip() {
  static const fs::path p = [] {
    fs::path dir = fs::path(RK_BINARY_DIR) / "bench-media";
    fs::create_directories(dir);
    fs::path out = dir / "clip-180s-1080p24.mp4";
    if (!fs::exists(out)) {
      util::ProcessOptions o;
      o.timeout_s = 1800;
      auto r = util::run_process({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc2=s=1920x1080:r=24:d=180", "-c:v", "libx264", "-preset", "veryfast", "-g",
                                  "48", "-pix_fmt", "yuv420p", (dir / "part.mp4").string()},
                                 o);
      if (r.exit_code != 0) throw std::runtime_error("making the clip failed: " + r.err);
      fs::rename(dir / "part.mp4", out);
    }
    return out;
  }();
  return p;
}

double bare_total = 0, detect_total = 0;

double bare_decode(const fs::path& p) {
  auto t0 = std::chrono::steady_clock::now();
  util::ProcessOptions o;
  o.timeout_s = 1800;
  auto r = util::run_process(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", p.string(), "-an", "-f", "null", "-"}, o);
  if (r.exit_code != 0) throw std::runtime_error("bare decode failed: " + r.err);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each iteration times a bare decode and then a detection back to back, so both meet the same
// load on a shared machine; the ratio is of the sums.
void BM_DetectionAgainstBareDecode(benchmark::State& state) {
  const auto& p = clip();
  size_t shots = 0;
  for (auto _ : state) {
    bare_total += bare_decode(p);
    auto t0 = std::chrono::steady_clock::now();
    auto d = ingest::detect_and_sample(p.string(), 1920, 1080, 180.0);
    detect_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    shots = d.shots.size();
    benchmark::DoNotOptimize(d);
  }
  state.counters["shots"] = double(shots);
  state.counters["ratio"] = detect_total / bare_total;
}
BENCHMARK(BM_DetectionAgainstBareDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (bare_total > 0 && detect_total > 0)
    std::printf("detection / bare decode: %.2f s / %.2f s = %.3fx (aim: at most 1.25x)\n", detect_total, bare_total,
                detect_total / bare_total);
  return 0;
}
