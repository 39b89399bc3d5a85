// Twin shots over a library of 50,000 shots: 100 episodes of 24 minutes in one folder, 500
// shots each with 768-wide picture vectors, every episode opening with the same 20 shots.
// Times one find_twins call (one file against the 99 others) and the calls for every file of
// the library; the aim is well under a second per call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <span>

#include "reelkit/index/database.h"
#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/index/repo/shots.h"
#include "reelkit/ingest/twins.h"
#include "reelkit/util/float16.h"

namespace fs = std::filesystem;
using namespace reelkit;

namespace {

constexpr int kFiles = 100;
constexpr int kShots = 500;
constexpr int kDim = 768;
// In seconds. Split evenly over kShots, it makes each shot 2.88 s long.
constexpr double kDuration = 1440;

struct Library {
  fs::path dir;
  std::unique_ptr<index::Database> db;
  std::vector<index::Asset> assets;
};

// Normally distributed components, scaled to length one, point in a random direction, so two
// separate draws in 768 dimensions are almost orthogonal: their cosine is typically around 0.04.
// Only shots that reuse a vector therefore look alike.
std::string unit_vector(std::mt19937& rng) {
  std::normal_distribution<float> n;
  std::vector<float> v(kDim);
  double norm = 0;
  for (auto& x : v) {
    x = n(rng);
    norm += double(x) * x;
  }
  for (auto& x : v) x = float(x / std::sqrt(norm));
  return util::to_float16_bytes(std::span<const float>(v));
}

// Built on the first call and kept until the program exits. The benchmarks call it ahead of their
// timing loops, so filling the database is not in their figures.
Library& library() {
  static Library lib = [] {
    Library l;
    l.dir = fs::temp_directory_path() / ("rk-twins-bench-" + std::to_string(::getpid()));
    fs::create_directories(l.dir);
    l.db = std::make_unique<index::Database>(l.dir / "index.db");
    // A fixed seed gives the same vectors on each run, so figures of different runs compare the
    // same data.
    std::mt19937 rng(7);
    // Drawn once, before the files, and then stored with each episode, so the shared shots match
    // byte for byte.
    std::vector<std::string> opening;
    for (int i = 0; i < 20; ++i) opening.push_back(unit_vector(rng));
    l.db->session([&](index::Connection& c) {
      auto lib_id = index::create_library(c, l.dir).id;
      for (int f = 0; f < kFiles; ++f) {
        // Only the path is recorded: no video is written here.
        fs::path p = l.dir / "show" / ("ep" + std::to_string(f) + ".mkv");
        auto id = index::upsert_asset(c, lib_id, {p.string(), 100, "fp" + std::to_string(f)}).first;
        c.execute("UPDATE media_assets SET duration_sec = ? WHERE id = ?", {kDuration, id});
        std::vector<index::ShotRow> rows;
        // 1440 / 500 = 2.88 s, so the 20 shared shots cover the first 57.6 s of an episode.
        double step = kDuration / kShots;
        for (int s = 0; s < kShots; ++s)
          rows.push_back({s * step, (s + 1) * step, s * step, id + "/k.jpg",
                          s < 20 ? opening[size_t(s)] : unit_vector(rng), std::nullopt});
        index::replace_shots(c, id, rows, std::string("siglip2-b16-256"));
        // Read back after the duration and the shots are written, so the record kept is not older
        // than they are.
        l.assets.push_back(*index::get_asset(c, id));
      }
    });
    return l;
  }();
  return lib;
}

void BM_FindTwinsOneFile(benchmark::State& state) {
  Library& l = library();
  // Overwritten by each iteration, so the counter shows the result of one call, not a sum over
  // five.
  size_t found = 0;
  for (auto _ : state) {
    l.db->session([&](index::Connection& c) {
      found = ingest::find_twins(c, l.assets.front(), [](const std::string&) { return true; }).size();
    });
  }
  state.counters["twins"] = double(found);
}
BENCHMARK(BM_FindTwinsOneFile)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FindTwinsWholeLibrary(benchmark::State& state) {
  Library& l = library();
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    auto t0 = std::chrono::steady_clock::now();
    // One session per file, so the time includes entering a session 100 times.
    for (const auto& a : l.assets)
      l.db->session([&](index::Connection& c) {
        found += ingest::find_twins(c, a, [](const std::string&) { return true; }).size();
      });
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("find_twins over %d files (%d shots): %.3f s in all, %.1f ms per file, %zu twins\n", kFiles,
                kFiles * kShots, secs, secs * 1000 / kFiles, found);
  }
}
// A single iteration already makes 100 calls, and each iteration prints a line of its own.
BENCHMARK(BM_FindTwinsWholeLibrary)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Written out instead of BENCHMARK_MAIN because the temporary folder has to go once the benchmarks
// have run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  // The database is still open here, since the static library outlives main; Linux lets open files
  // be unlinked. With the error code, a failed removal neither throws nor changes the exit status.
  fs::remove_all(library().dir, ec);
  return 0;
}
