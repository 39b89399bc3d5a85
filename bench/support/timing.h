// Timing of the benchmarks that print their own figures: medians of rounds that interleave the
// functions compared, each round starting from another one, so that a change of a shared
// machine's load falls on all of them alike; and that load, which goes with the figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace reelkit::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Medians of wall and of this thread's CPU time for each function over `runs` rounds, after one
// run of each to warm the page cache. The CPU time leaves out waiting for a core.
struct Timed {
  double wall = 0, cpu = 0;
};
inline std::vector<Timed> interleaved(int runs, const std::vector<std::function<void()>>& fs) {
  using Clock = std::chrono::steady_clock;
  for (const auto& f : fs) f();
  std::vector<std::vector<double>> wall(fs.size()), cpu(fs.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t k = 0; k < fs.size(); ++k) {
      const size_t j = (k + size_t(i)) % fs.size();
      const double c0 = thread_cpu_ms();
      const auto t0 = Clock::now();
      fs[j]();
      wall[j].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      cpu[j].push_back(thread_cpu_ms() - c0);
    }
  }
  std::vector<Timed> out;
  for (size_t j = 0; j < fs.size(); ++j) out.push_back({median(wall[j]), median(cpu[j])});
  return out;
}

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
inline std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  char buf[64] = {0};
  if (f) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
    std::fclose(f);
  }
  std::string s(buf);
  return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

}  // namespace reelkit::bench
