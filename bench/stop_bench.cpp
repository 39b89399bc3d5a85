// The agent's stop while a scan waits on ffprobe, as a file read at its own pace keeps it busy
// (a stand-in ffprobe that waits to be killed): from the stop signal to the end of the process,
// against the goal of a few seconds. RK_BENCH_BASELINE_AGENT names a second agent program (an
// older build) measured the same way in the same rounds, for figures before and after a change.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/run.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/process.h"

namespace {

namespace fs = std::filesystem;
using namespace reelkit;

// Scratch folder with a fresh uuid in its name, removed with all it holds on destruction. The
// error_code overload keeps a failed removal from throwing out of the destructor. In one_stop it
// is declared before the child, so it is destroyed after it.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("rk-stop-bench-" + util::uuid4());
  Folder() { fs::create_directories(path); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A non-empty body goes in with -d, which makes curl send a POST; without one it is a GET. The
// exit code is dropped, so callers learn of a failed request only from the text they get back.
std::string curl(int port, const std::string& token, const std::string& path, const std::string& body = "") {
  std::vector<std::string> argv = {"curl", "-s", "-H", "X-RK-Token: " + token, "-H", "Content-Type: application/json"};
  if (!body.empty()) argv.insert(argv.end(), {"-d", body});
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  return util::run_process(argv, {.timeout_s = 60}).out;
}

// Tests the condition before the deadline, so it runs at least once even with a limit of 0.
template <class F>
bool wait_until(F&& done, double seconds = 120) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One stop: seconds from the signal to the end, or a negative number (what failed in `error`).
double one_stop(const std::string& agent, int round, std::string& error) {
  Folder f;
  const fs::path media = f.path / "media", data = f.path / "data", mark = f.path / "probing";
  fs::create_directories(media);
  std::ofstream(media / "slow.mp4") << "not read";
  const fs::path probe = f.path / "ffprobe";
  // The mark file tells one_stop that the probe has begun. exec then puts sleep in the shell's own
  // process, so a kill aimed at this pid ends the sleep itself and leaves no child behind.
  std::ofstream(probe) << "#!/bin/sh\n: > '" << mark.string() << "'\nexec sleep 100000\n";
  fs::permissions(probe, fs::perms::owner_all);
  // Ports fall in 42000 to 61999, and successive rounds lie 13 apart: pid 1234 in round 1 gives
  // 8638 + 13 = 8651, so port 50651.
  const int port = 42000 + (getpid() * 7 + round * 13) % 20000;
  util::ChildProcess::Options o;
  o.env_set = {{"RK_DATA_DIR", data.string()}, {"RK_PORT", std::to_string(port)}, {"RK_WATCHDOG", "0"},
               {"RK_LOW_PRIORITY", "0"},       {"RK_FFPROBE_PATH", probe.string()}, {"RK_HUB_ENDPOINT", "http://127.0.0.1:9"},
               {"RK_ANILIST_URL", "http://127.0.0.1:9"}};
  util::ChildProcess child({agent, "serve"}, o);
  std::optional<util::json> file;
  // The file counts only once it parses and holds a token, so `file` is set wherever it is
  // dereferenced below.
  if (!wait_until([&] { return (file = util::read_json_file(data / "agent.json")) && file->contains("token"); })) {
    error = "the agent did not start";
    return -1;
  }
  const int at = (*file)["port"].get<int>();
  const std::string token = (*file)["token"];
  // With exceptions off, an empty or broken reply becomes a discarded value instead of a throw.
  auto terms = util::json::parse(curl(at, token, "/api/terms"), nullptr, false);
  if (terms.is_discarded()) {
    error = "no terms";
    return -1;
  }
  curl(at, token, "/api/terms", util::json{{"version", terms["version"]}}.dump());
  curl(at, token, "/api/libraries", util::json{{"path", media.string()}}.dump());
  if (!wait_until([&] { return fs::exists(mark); })) {
    error = "the scan never probed";
    return -1;
  }
  // The clock starts only now, with the probe known to be running, so start-up and requests stay
  // out of the figure.
  const auto t0 = std::chrono::steady_clock::now();
  ::kill(child.pid(), SIGTERM);
  child.wait();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Totals {
  double seconds = 0;
  int stops = 0;
};
Totals now_totals, baseline_totals;

// The framework's own time covers whole rounds, set-up included; the stop times alone are gathered
// in the totals, which main prints.
void BM_StopDuringAScanWaitingOnFfprobe(benchmark::State& state) {
  std::vector<std::pair<std::string, Totals*>> agents = {{std::string(RK_BINARY_DIR) + "/bin/reelkit-agent", &now_totals}};
  if (const char* baseline = std::getenv("RK_BENCH_BASELINE_AGENT"); baseline && *baseline)
    agents.push_back({baseline, &baseline_totals});
  int round = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < agents.size(); ++k) {
      // The starting agent rotates by round: with two, round 0 runs 0 then 1, round 1 runs 1 then
      // 0.
      auto& [program, totals] = agents[(k + static_cast<size_t>(round)) % agents.size()];
      std::string error;
      const double s = one_stop(program, round * 2 + static_cast<int>(k), error);
      if (s < 0) {
        state.SkipWithError(error.c_str());
        return;
      }
      totals->seconds += s;
      ++totals->stops;
    }
    ++round;
  }
}
BENCHMARK(BM_StopDuringAScanWaitingOnFfprobe)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void report(const char* who, const Totals& t) {
  // No stops means no baseline was named or none succeeded; returning here also avoids dividing by
  // zero.
  if (t.stops == 0) return;
  std::printf("%s: stop during a scan waiting on ffprobe took %.2f s on average over %d stops (goal: a few seconds)\n",
              who, t.seconds / t.stops, t.stops);
}

}  // namespace

int main(int argc, char** argv) {
  const auto load = bench::run_benchmarks(argc, argv);
  if (!load) return 1;
  report("this build", now_totals);
  report("baseline", baseline_totals);
  std::printf("load average %.2f before, %.2f after\n", load->before, load->after);
  return 0;
}
