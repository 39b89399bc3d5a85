// Shot detection's cost against a bare decode of the same file: a 180 s 1080p24 H.264 clip
// (test patterns and a fractal zoom, cut at known times) is decoded once by `ffmpeg -f null`
// and then by detect_and_sample, both as one run and split into stretches decoded at once
// (full-rate scene branch at 160 px, 2 samples per second at thumbnail size through the pipe,
// JPEG and motion per sample). The two detections must give the same shots; the ratios of the
// total times to the bare decode's are printed at the end (aim: at most 1.25), with the load
// average. The clip is made once and kept in the build folder (bench-media/).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "bench/support/clips.h"
#include "bench/support/run.h"
#include "reelkit/ingest/shots.h"
#include "reelkit/util/process.h"

namespace fs = std::filesystem;
using namespace reelkit;

namespace {

const fs::path& clip() {
  static const fs::path p = [] {
    const std::string s = "s=1920x1080:r=24";
    return bench::kept_media("cuts-180s-1080p24.mp4",
                             {"-f", "lavfi", "-i", "testsrc2=" + s + ":d=37",
                              "-f", "lavfi", "-i", "mandelbrot=" + s + ",trim=duration=23",
                              "-f", "lavfi", "-i", "testsrc2=" + s + ":d=41,hue=h=120",
                              "-f", "lavfi", "-i", "smptehdbars=" + s + ":d=11",
                              "-f", "lavfi", "-i", "mandelbrot=" + s + ":start_scale=1,trim=duration=30",
                              "-f", "lavfi", "-i", "testsrc2=" + s + ":d=38,negate",
                              "-filter_complex", "[0:v][1:v][2:v][3:v][4:v][5:v]concat=n=6:v=1:a=0,format=yuv420p[v]",
                              "-map", "[v]", "-c:v", "libx264", "-preset", "veryfast", "-g", "48"},
                             3600);
  }();
  return p;
}

double bare_total = 0, one_total = 0, split_total = 0;
bool all_same = true;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double bare_decode(const fs::path& p) {
  auto t0 = std::chrono::steady_clock::now();
  util::ProcessOptions o;
  o.timeout_s = 1800;
  auto r = util::run_process(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", p.string(), "-an", "-f", "null", "-"}, o);
  if (r.exit_code != 0) throw std::runtime_error("bare decode failed: " + r.err);
  return seconds_since(t0);
}

bool same(const ingest::Detection& a, const ingest::Detection& b) {
  if (a.shots.size() != b.shots.size() || a.ended_early != b.ended_early) return false;
  for (size_t i = 0; i < a.shots.size(); ++i) {
    const auto &x = a.shots[i], &y = b.shots[i];
    if (x.start_sec != y.start_sec || x.end_sec != y.end_sec || x.keyframe_sec != y.keyframe_sec ||
        x.motion != y.motion || *x.keyframe != *y.keyframe || x.extras.size() != y.extras.size())
      return false;
    for (size_t k = 0; k < x.extras.size(); ++k)
      if (x.extras[k].t != y.extras[k].t || *x.extras[k].jpeg != *y.extras[k].jpeg) return false;
  }
  return true;
}

// Each iteration times a bare decode, a one-run detection and a split detection back to back
// (the order turning each round), so all meet the same load on a shared machine; the ratios
// are of the sums.
void BM_DetectionAgainstBareDecode(benchmark::State& state) {
  const auto& p = clip();
  size_t shots = 0;
  int round = 0;
  for (auto _ : state) {
    ingest::DetectOptions one;
    one.runs = 1;
    ingest::Detection a, b;
    auto timed = [&](const ingest::DetectOptions& o, ingest::Detection& out) {
      auto t0 = std::chrono::steady_clock::now();
      out = ingest::detect_and_sample(p.string(), 1920, 1080, 180.0, o);
      return seconds_since(t0);
    };
    bare_total += bare_decode(p);
    if (round++ % 2 == 0) {
      one_total += timed(one, a);
      split_total += timed({}, b);
    } else {
      split_total += timed({}, b);
      one_total += timed(one, a);
    }
    all_same = all_same && same(a, b);
    shots = b.shots.size();
    benchmark::DoNotOptimize(b);
  }
  state.counters["shots"] = double(shots);
  state.counters["one_run_ratio"] = one_total / bare_total;
  state.counters["split_ratio"] = split_total / bare_total;
}
BENCHMARK(BM_DetectionAgainstBareDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Short clips (B-roll, recordings under 40 s) of 10, 20 and 39 s, cut at known times: the
// detection a scan runs on each (its default options) against a bare decode, and against the
// one run with its filters on one thread, whose shots it must give.
const fs::path& short_clip(int seconds) {
  static std::map<int, fs::path> made;
  auto found = made.find(seconds);
  if (found != made.end()) return found->second;
  const std::string s = "s=1920x1080:r=24";
  const int a = seconds * 4 / 10, b = seconds * 3 / 10, c = seconds - a - b;
  fs::path p = bench::kept_media("cuts-" + std::to_string(seconds) + "s-1080p24.mp4",
                                 {"-f", "lavfi", "-i", "testsrc2=" + s + ":d=" + std::to_string(a),
                                  "-f", "lavfi", "-i", "mandelbrot=" + s + ",trim=duration=" + std::to_string(b),
                                  "-f", "lavfi", "-i", "testsrc2=" + s + ":d=" + std::to_string(c) + ",hue=h=120",
                                  "-filter_complex", "[0:v][1:v][2:v]concat=n=3:v=1:a=0,format=yuv420p[v]",
                                  "-map", "[v]", "-c:v", "libx264", "-preset", "veryfast", "-g", "48"},
                                 600);
  return made.emplace(seconds, p).first->second;
}

struct ShortTotals {
  double bare = 0, scan = 0, one = 0;
  bool same = true;
};
std::map<int, ShortTotals> short_totals;

void BM_ShortClipDetection(benchmark::State& state) {
  const int seconds = int(state.range(0));
  const auto& p = short_clip(seconds);
  ShortTotals& t = short_totals[seconds];
  ingest::DetectOptions one;
  one.runs = 1;
  one.filter_threads = 1;
  const ingest::Detection reference = ingest::detect_and_sample(p.string(), 1920, 1080, double(seconds), one);
  int round = 0;
  for (auto _ : state) {
    ingest::Detection d;
    auto scan = [&] {
      auto t0 = std::chrono::steady_clock::now();
      d = ingest::detect_and_sample(p.string(), 1920, 1080, double(seconds), {});
      t.scan += seconds_since(t0);
    };
    auto one_run = [&] {
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(ingest::detect_and_sample(p.string(), 1920, 1080, double(seconds), one));
      t.one += seconds_since(t0);
    };
    // The order turns each round, so that all three meet the same load.
    switch (round++ % 3) {
      case 0: t.bare += bare_decode(p); scan(); one_run(); break;
      case 1: scan(); one_run(); t.bare += bare_decode(p); break;
      default: one_run(); t.bare += bare_decode(p); scan(); break;
    }
    t.same = t.same && same(d, reference);
    benchmark::DoNotOptimize(d);
  }
  state.counters["ratio"] = t.scan / t.bare;
}
BENCHMARK(BM_ShortClipDetection)->Arg(10)->Arg(20)->Arg(39)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
  const auto load = bench::run_benchmarks(argc, argv);
  if (!load) return 1;
  if (load) std::printf("load average %.2f before, %.2f after\n", load->before, load->after);
  if (bare_total > 0) {
    std::printf("bare decode %.2f s; one run %.2f s = %.3fx; split runs %.2f s = %.3fx (aim: at most 1.25x)\n",
                bare_total, one_total, one_total / bare_total, split_total, split_total / bare_total);
    std::printf("same shots, frames and motion: %s; load average %.2f before, %.2f after\n", all_same ? "yes" : "NO",
                load->before, load->after);
  }
  for (const auto& [seconds, t] : short_totals) {
    std::printf("%d s clip: bare decode %.2f s; scan detection %.2f s = %.3fx (aim: at most 1.25x); filters on one thread %.2f s = "
                "%.3fx; same shots: %s\n",
                seconds, t.bare, t.scan, t.scan / t.bare, t.one, t.one / t.bare, t.same ? "yes" : "NO");
    all_same = all_same && t.same;
  }
  return all_same ? 0 : 1;
}
