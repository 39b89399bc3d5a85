// The main of a benchmark that prints its own summary after Google Benchmark's table: the
// figures of a shared machine mean little without its load, so the load average before and
// after the run goes with them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>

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

}  // namespace reelkit::bench
