// A scan of 20 short clips by the agent program, as a user runs it (`reelkit-agent index FOLDER`
// on a new data folder, no model files and no network: every model step fails with its
// sentence), against its floor: the very ffmpeg and ffprobe runs that scan made, replayed four
// at a time. The ratio printed is of the sums over the rounds; the scan and its replay take
// turns going first, so that both meet the same load on a shared machine.
//
// Each clip: 6 s of 1280x720 H.264 with spoken English (espeak-ng) in AAC, and an .srt beside
// it, so that every file has lines and its loudness step decodes its audio.
//
// RK_BENCH_BASELINE_AGENT names a second agent program (an older build) measured the same way
// in the same rounds, for figures before and after a change.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/clips.h"
#include "bench/support/run.h"
#include "reelkit/index/database.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/process.h"

namespace {

namespace fs = std::filesystem;
using namespace reelkit;

constexpr int CLIPS = 20;

struct Folder {
  fs::path path;
  explicit Folder(const std::string& what)
      : path(fs::temp_directory_path() / ("rk-scan-bench-" + what + "-" + util::uuid4())) {
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void run_or_throw(const std::vector<std::string>& argv) {
  util::ProcessOptions po;
  po.timeout_s = 120;
  auto r = util::run_process(argv, po);
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

const fs::path& clips() {
  static Folder holder("clips");
  static const bool made = [] {
    const fs::path& d = holder.path;
    for (int i = 0; i < CLIPS; ++i) {
      const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
      const fs::path speech = d / ("s" + n + ".wav");
      run_or_throw({"espeak-ng", "-w", speech.string(),
                    "Clip number " + n + ". The quick brown fox jumps over the lazy dog near the river bank."});
      bench::make_media({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=24:duration=6", "-i", speech.string(),
                         "-filter_complex", "[1:a]apad=whole_dur=6[a]", "-map", "0:v", "-map", "[a]", "-c:v",
                         "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"},
                        d / ("c" + n + ".mp4"), 120);
      fs::remove(speech);
      std::ofstream(d / ("c" + n + ".srt")) << "1\n00:00:00,300 --> 00:00:02,500\nClip number " << n
                                            << ".\n\n2\n00:00:02,600 --> 00:00:05,200\nThe quick brown fox "
                                               "jumps over the lazy dog.\n\n";
    }
    return true;
  }();
  (void)made;
  return holder.path;
}

// ffmpeg and ffprobe as the scan sees them: each run is written to a file of its own in the
// folder SCAN_BENCH_LOG names (when set), then the real program takes the process over.
const fs::path& tools() {
  static Folder holder("tools");
  static const bool made = [] {
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      const fs::path p = holder.path / tool;
      std::ofstream(p) << "#!/bin/sh\nif [ -n \"$SCAN_BENCH_LOG\" ]; then printf '%s\\037' " << tool
                       << " \"$@\" > \"$SCAN_BENCH_LOG/$$\"; fi\nexec " << tool << " \"$@\"\n";
      fs::permissions(p, fs::perms::owner_all);
    }
    return true;
  }();
  (void)made;
  return holder.path;
}

using Command = std::vector<std::string>;

std::vector<Command> logged(const fs::path& dir) {
  std::vector<Command> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    Command c;
    std::string part;
    for (char ch : text) {
      if (ch == '\037') {
        c.push_back(part);
        part.clear();
      } else {
        part += ch;
      }
    }
    if (!c.empty()) {
      c[0] = (tools() / c[0]).string();
      out.push_back(std::move(c));
    }
  }
  return out;
}

double seconds_of(const std::function<void()>& work) {
  auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Round {
  std::unique_ptr<Folder> data;
  std::vector<Command> commands;
};

// One scan on a new data folder; the error when it did not end as expected.
std::string scan_once(const std::string& agent, Round& round, double& seconds) {
  round.data = std::make_unique<Folder>("data");
  const fs::path log = round.data->path / "tool-runs";
  fs::create_directories(log);
  util::ProcessOptions po;
  po.timeout_s = 600;
  po.env_set = {{"RK_DATA_DIR", (round.data->path / "agent").string()},
                {"RK_FFMPEG_PATH", (tools() / "ffmpeg").string()},
                {"RK_FFPROBE_PATH", (tools() / "ffprobe").string()},
                {"RK_LOW_PRIORITY", "0"},
                // No model can be downloaded, and nothing leaves this machine.
                {"RK_HUB_ENDPOINT", "http://127.0.0.1:9"},
                {"RK_ANILIST_URL", "http://127.0.0.1:9"},
                {"SCAN_BENCH_LOG", log.string()}};
  util::ProcessResult r;
  seconds = seconds_of([&] { r = util::run_process({agent, "index", clips().string()}, po); });
  round.commands = logged(log);
  if (r.out.find("completed: " + std::to_string(CLIPS) + " assets") == std::string::npos)
    return "scan did not complete: " + r.out.substr(0, 300) + r.err.substr(0, 300);
  // Every file's lines were measured: the loudness work is part of the floor.
  index::Database db(round.data->path / "agent" / "index.db");
  int64_t measured = db.session([&](index::Connection& c) {
    return c.query("SELECT COUNT(*) FROM asset_stages WHERE stage = 'loudness' AND status = 'done'")[0].integer(0);
  });
  if (measured != CLIPS) return "loudness measured for " + std::to_string(measured) + " files";
  return "";
}

// The scan's own ffmpeg and ffprobe runs, four at a time, through the same stand-in programs.
double replay(const std::vector<Command>& commands) {
  util::ProcessOptions po;
  po.timeout_s = 600;
  po.capture_stdout = false;
  po.capture_stderr = false;
  return seconds_of([&] { bench::run_side_by_side(commands, po); });
}

struct Totals {
  double scan = 0, floor = 0;
  size_t ffmpeg = 0, ffprobe = 0;
  int rounds = 0;
};
Totals now_totals, baseline_totals;

void count_tools(const std::vector<Command>& commands, Totals& t) {
  for (const auto& c : commands) (fs::path(c[0]).filename() == "ffprobe" ? t.ffprobe : t.ffmpeg)++;
}

// One agent's rounds: scan and replay in turn, the order turning each round; the replay of an
// odd round is of the previous round's runs, whose data folder is kept until then.
struct Agent {
  std::string program;
  Totals* totals;
  Round previous;
  int rounds = 0;
};

std::string round_of(Agent& a) {
  Round round;
  double scan_s = 0;
  if (a.rounds % 2 == 1) a.totals->floor += replay(a.previous.commands);
  std::string error = scan_once(a.program, round, scan_s);
  a.totals->scan += scan_s;
  if (a.rounds % 2 == 0) a.totals->floor += replay(round.commands);
  count_tools(round.commands, *a.totals);
  a.previous = std::move(round);
  ++a.rounds;
  ++a.totals->rounds;
  return error;
}

std::string this_agent() { return std::string(RK_BINARY_DIR) + "/bin/reelkit-agent"; }

// This build's agent and, when RK_BENCH_BASELINE_AGENT names one, the baseline's, a round of
// each in turn (which goes first turning every round).
void BM_Scan20ClipsAgainstTheirTools(benchmark::State& state) {
  clips();
  std::vector<Agent> agents;
  agents.push_back({this_agent(), &now_totals, {}, 0});
  if (const char* baseline = std::getenv("RK_BENCH_BASELINE_AGENT"); baseline && *baseline)
    agents.push_back({baseline, &baseline_totals, {}, 0});
  int n = 0;
  for (auto _ : state) {
    std::string error;
    for (size_t k = 0; k < agents.size() && error.empty(); ++k)
      error = round_of(agents[(k + static_cast<size_t>(n)) % agents.size()]);
    ++n;
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.counters["ratio"] = now_totals.floor > 0 ? now_totals.scan / now_totals.floor : 0.0;
  if (baseline_totals.floor > 0) state.counters["baseline ratio"] = baseline_totals.scan / baseline_totals.floor;
}
BENCHMARK(BM_Scan20ClipsAgainstTheirTools)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

void report(const char* who, const Totals& t) {
  if (t.floor <= 0) return;
  const int rounds = t.rounds;
  std::printf("%s: scan of %d clips %.2f s against the same ffmpeg and ffprobe work four at a time %.2f s = %.3fx "
              "(goal: at most 1.2x); per scan %.1f ffmpeg and %.1f ffprobe runs\n",
              who, CLIPS, t.scan, t.floor, t.scan / t.floor, double(t.ffmpeg) / rounds, double(t.ffprobe) / rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const auto load = bench::run_benchmarks(argc, argv);
  if (!load) return 1;
  report("this build", now_totals);
  report("baseline", baseline_totals);
  if (now_totals.scan > 0 && baseline_totals.scan > 0)
    std::printf("this build's scan / the baseline's = %.3f\n", now_totals.scan / baseline_totals.scan);
  std::printf("load average %.2f before, %.2f after\n", load->before, load->after);
  return 0;
}
