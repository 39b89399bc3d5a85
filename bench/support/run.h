// The main of a benchmark that prints its own summary after Google Benchmark's table: the
// figures of a shared machine mean little without its load, so the load average before and
// after the run goes with them.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/util/process.h"

namespace reelkit::bench {

// One-minute load averages around the run.
struct LoadAround {
  double before = 0, after = 0;
};

// Runs the benchmarks the command line selects; none when it holds an unknown flag (reported).
inline std::optional<LoadAround> run_benchmarks(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return std::nullopt;
  LoadAround load;
  getloadavg(&load.before, 1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  getloadavg(&load.after, 1);
  return load;
}

// Runs every command, `width` at a time (the scan's quick pass and its tools run four at a
// time), each with `options`; returns when all have ended.
inline void run_side_by_side(const std::vector<std::vector<std::string>>& commands,
                             const util::ProcessOptions& options, int width = 4) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < width; ++w)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < commands.size();) util::run_process(commands[i], options);
    });
  for (auto& t : threads) t.join();
}

}  // namespace reelkit::bench
