// Folder walks over 200,000 files, side by side with `du -sb` on the same tree. The tree is
// made once under the build folder (RK_BENCH_TREE overrides where) and reused; all runs see a
// warm page cache.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "reelkit/settings/storage.h"
#include "reelkit/util/process.h"

namespace fs = std::filesystem;

namespace {

// A tree already marked complete is reused without checking these counts, so after changing either
// one, delete the old tree; otherwise files/s is worked out from the wrong number of files.
constexpr int FOLDERS = 2000;
constexpr int FILES_PER_FOLDER = 100;

// The static initialiser runs once per process, on the first call. Each benchmark calls this
// before its timed loop, so building the tree is never timed.
const fs::path& tree() {
  static const fs::path root = [] {
    const char* env = std::getenv("RK_BENCH_TREE");
    fs::path r = env && *env ? fs::path(env) : fs::path(RK_BINARY_DIR) / "bench" / "storage-tree";
    // The marker is written last, so a build that was cut short lacks it; whatever lies at r is
    // then deleted and made afresh.
    if (fs::exists(r / ".complete")) return r;
    fs::remove_all(r);
    for (int d = 0; d < FOLDERS; ++d) {
      fs::path folder = r / "thumbs" / std::to_string(d);
      fs::create_directories(folder);
      // Sizes run from 100 to 4099 bytes and depend only on d and i, so a rebuilt tree has the
      // same total: d=1, i=2 gives 100 + 65 = 165.
      for (int i = 0; i < FILES_PER_FOLDER; ++i)
        std::ofstream(folder / (std::to_string(i) + ".jpg"), std::ios::binary)
            << std::string(static_cast<size_t>(100 + (d * 31 + i * 17) % 4000), 'x');
    }
    fs::create_directories(r / "models");
    std::ofstream(r / "models" / "w.onnx", std::ios::binary) << std::string(1 << 20, 'm');
    std::ofstream(r / "index.db", std::ios::binary) << std::string(1 << 16, 'i');
    std::ofstream(r / ".complete") << "";
    return r;
  }();
  return root;
}

void BM_DirSize(benchmark::State& state) {
  const fs::path root = tree() / "thumbs";
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    bytes = reelkit::dir_size(root);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // The library multiplies this by the iterations and divides by the elapsed time: 10 walks in 2 s
  // give 1,000,000 files/s.
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(FOLDERS) * FILES_PER_FOLDER,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void BM_UsageReport(benchmark::State& state) {
  const fs::path& root = tree();
  std::int64_t total = 0;
  for (auto _ : state) {
    // The cache and backups folders are never made by tree().
    auto report = reelkit::usage_report(root, root / "index.db", root / "models", root / "cache",
                                        root / "thumbs", root / "backups");
    total = report.total_bytes;
    benchmark::DoNotOptimize(total);
  }
  state.counters["bytes"] = static_cast<double>(total);
}

void BM_DuSb(benchmark::State& state) {
  const fs::path root = tree() / "thumbs";
  double bytes = 0;
  for (auto _ : state) {
    auto result = reelkit::util::run_process({"du", "-sb", root.string()});
    if (result.exit_code != 0) state.SkipWithError("du failed");
    // du prints the size first, then a tab and the path; atof stops at the tab.
    bytes = std::atof(result.out.c_str());
  }
  // du also counts each folder's own size, so its figure is a little larger.
  state.counters["bytes"] = bytes;
}

}  // namespace

BENCHMARK(BM_DirSize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UsageReport)->Unit(benchmark::kMillisecond)->UseRealTime();
// du works in a child process, so wall time is what shows its cost.
BENCHMARK(BM_DuSb)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
