// Speed of the scan runner: planning a large library (the stages every queued file still needs,
// and the file queue reading the queue again after every file), and a scan of 200 short clips
// with the probe and subtitles stages, against the same scan with stand-in stages that skip
// ffprobe and ffmpeg (what the runner itself costs). The quick pass over 100 clips is also run
// in turn with its floor, ffprobe four at a time on the same files, and the ratio of the two
// is printed at the end with the load average.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "bench/support/clips.h"
#include "bench/support/run.h"
#include "reelkit/index/database.h"
#include "reelkit/index/repo/repo.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/recipes.h"
#include "reelkit/ingest/stages/probe.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/process.h"

namespace {

namespace fs = std::filesystem;
using namespace reelkit;

struct Temp {
  fs::path dir;
  Settings settings;
  std::unique_ptr<index::Database> db;
  explicit Temp(const std::string& name) {
    dir = fs::temp_directory_path() / ("rk-ingest-bench-" + name + "-" + util::uuid4());
    fs::create_directories(dir / "data");
    settings.data_dir = dir / "data";
    settings.keep_awake_while_scanning = false;
    db = std::make_unique<index::Database>(settings.db_path());
  }
  ~Temp() {
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A library of `n` probed files whose searchable stages were all recorded as not built.
std::string planned_library(Temp& t, int n) {
  auto lib = t.db->session([&](index::Connection& c) { return index::create_library(c, t.dir); });
  ingest::ScanChoices choices;
  ingest::ScanFeatures features;
  ingest::RecipeSource src{choices, t.settings, features};
  t.db->session([&](index::Connection& c) {
    for (int i = 0; i < n; ++i) {
      std::string path = (t.dir / ("f" + std::to_string(i) + ".mkv")).string();
      auto id = index::upsert_asset(c, lib.id, {path, 1000 + i, "fp" + std::to_string(i)}).first;
      index::ProbeFields p;
      p.has_video = true;
      p.streams_json = "{\"audio\": [], \"subtitle\": []}";
      index::save_probe(c, id, p);
      index::set_stage(c, id, "probe", 3, "done", "video", ingest::fingerprint("probe", src));
      index::set_stage(c, id, "subtitles", 1, "skipped", "no subtitles", ingest::fingerprint("subtitles", src));
      for (auto s : {"visual", "transcribe", "unloop", "semantic", "loudness", "frames", "voices"})
        index::set_stage(c, id, s, 0, "skipped", std::string(ingest::NOT_BUILT));
    }
  });
  return lib.id;
}

// One planning round: the queue read and pending_stages for every file.
void BM_PendingStages(benchmark::State& state) {
  Temp t("plan");
  const int n = static_cast<int>(state.range(0));
  const std::string lib = planned_library(t, n);
  auto registry = std::make_shared<ingest::StageRegistry>();
  registry->add("visual", [](ingest::StageContext&) { return std::string("ok"); });
  ingest::RunnerOptions o;
  o.stages = registry;
  ingest::IngestRunner runner(*t.db, t.settings, o);
  for (auto _ : state) {
    size_t listed = 0;
    t.db->session([&](index::Connection& c) {
      for (const auto& a : index::queue(c, lib)) listed += runner.pending_stages(c, a, false).size();
    });
    benchmark::DoNotOptimize(listed);
  }
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PendingStages)->Arg(1000)->Unit(benchmark::kMillisecond);

// The file queue over `n` files each with one trivial stage pending: what planning the next file
// costs, which must not grow with the length of the queue.
void BM_FileQueue(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Temp t("queue");
    const std::string lib = planned_library(t, n);
    auto registry = std::make_shared<ingest::StageRegistry>();
    registry->add("visual", [](ingest::StageContext&) { return std::string("ok"); });
    ingest::RunnerOptions o;
    o.stages = registry;
    ingest::IngestRunner runner(*t.db, t.settings, o);
    auto job = t.db->session([&](index::Connection& c) { return index::create_job(c, lib, "index"); });
    state.ResumeTiming();
    runner.run_queue(job.id, lib, false, nullptr, std::vector<std::string>{"visual"});
    state.PauseTiming();
    runner.shutdown();
    state.ResumeTiming();
  }
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FileQueue)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->Iterations(1);

struct ClipDir {
  fs::path path;
  ~ClipDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

const fs::path& clips() {
  static ClipDir holder;
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("rk-ingest-bench-clips-" + util::uuid4());
    holder.path = d;
    fs::create_directories(d);
    {
      std::ofstream srt(d / "en.srt");
      srt << "1\n00:00:00,100 --> 00:00:00,600\nHello\n\n";
    }
    bench::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-f", "lavfi", "-i",
                       "sine=frequency=440:duration=1", "-i", (d / "en.srt").string(), "-map", "0", "-map", "1",
                       "-map", "2", "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-c:s", "srt", "-metadata:s:s:0",
                       "language=eng"},
                      d / "c0.mkv", 60);
    fs::remove(d / "en.srt");
    bench::distinct_copies(d / "c0.mkv", d, "c", ".mkv", 200);
    return d;
  }();
  return dir;
}

std::string fake_probe(ingest::StageContext& ctx) {
  ctx.db->session([&](index::Connection& c) {
    index::ProbeFields p;
    p.has_video = true;
    p.duration_sec = 1.0;
    p.streams_json = "{\"audio\": [], \"subtitle\": []}";
    index::save_probe(c, ctx.asset.id, p);
  });
  return "video";
}

void scan_clips(benchmark::State& state, bool real) {
  const fs::path& dir = clips();
  for (auto _ : state) {
    state.PauseTiming();
    Temp t(real ? "real" : "standin");
    auto lib = t.db->session([&](index::Connection& c) { return index::create_library(c, dir); });
    auto registry = std::make_shared<ingest::StageRegistry>();
    if (real) {
      ingest::stages::add_probe_stages(*registry);
    } else {
      registry->add("probe", fake_probe);
      registry->add("subtitles", [](ingest::StageContext&) -> std::string { throw ingest::StageSkipped("none"); });
    }
    ingest::RunnerOptions o;
    o.stages = registry;
    ingest::IngestRunner runner(*t.db, t.settings, o);
    state.ResumeTiming();
    auto job = runner.run_index_sync(lib.id);
    state.PauseTiming();
    if (job.status != "completed") state.SkipWithError(("scan " + job.status).c_str());
    runner.shutdown();
    state.ResumeTiming();
  }
  state.counters["files/s"] = benchmark::Counter(200.0 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Scan200Clips(benchmark::State& state) { scan_clips(state, true); }
void BM_Scan200ClipsStandIn(benchmark::State& state) { scan_clips(state, false); }
BENCHMARK(BM_Scan200Clips)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Scan200ClipsStandIn)->Unit(benchmark::kMillisecond)->Iterations(1);


// The quick pass on 100 two-second clips, each with an .srt beside it: the whole scan (probe,
// subtitles, then every later stage finding nothing to do) against its floor, ffprobe alone on
// the same files, 4 at a time as the quick pass runs them.
const fs::path& srt_clips() {
  static ClipDir holder;
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("rk-ingest-bench-srt-" + util::uuid4());
    holder.path = d;
    fs::create_directories(d);
    bench::make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=24:duration=2", "-f", "lavfi", "-i",
                       "sine=frequency=440:duration=2", "-c:v", "mpeg4", "-c:a", "aac"},
                      d / "c0.mp4", 120);
    bench::distinct_copies(d / "c0.mp4", d, "c", ".mp4", 100);
    for (int i = 0; i < 100; ++i) {
      std::ofstream srt(d / ("c" + std::to_string(i) + ".srt"));
      srt << "1\n00:00:00,100 --> 00:00:00,900\nLine one of " << i << "\n\n2\n00:00:01,000 --> 00:00:01,800\nLine two\n\n";
    }
    return d;
  }();
  return dir;
}

// One quick pass over the 100 clips on a new index; the error when the scan did not complete
// or did not read every subtitle line.
std::optional<std::string> quick_pass_once(const fs::path& dir) {
  Temp t("quick");
  auto lib = t.db->session([&](index::Connection& c) { return index::create_library(c, dir); });
  auto registry = std::make_shared<ingest::StageRegistry>();
  ingest::stages::add_probe_stages(*registry);
  ingest::RunnerOptions o;
  o.stages = registry;
  ingest::IngestRunner runner(*t.db, t.settings, o);
  auto job = runner.run_index_sync(lib.id);
  runner.shutdown();
  if (job.status != "completed") return "scan " + job.status;
  int64_t lines = t.db->session([&](index::Connection& c) {
    return c.query("SELECT COUNT(*) FROM utterances")[0].integer(0);
  });
  if (lines != 200) return "lines " + std::to_string(lines);
  return std::nullopt;
}

void BM_QuickPass100Clips(benchmark::State& state) {
  const fs::path& dir = srt_clips();
  for (auto _ : state)
    if (auto error = quick_pass_once(dir)) state.SkipWithError(error->c_str());
  state.counters["files/s"] = benchmark::Counter(100.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QuickPass100Clips)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ffprobe over the 100 clips, four at a time, as the quick pass runs it.
void ffprobe_clips(const fs::path& dir) {
  const std::string ffprobe = util::which("ffprobe").value_or("ffprobe");
  std::vector<std::vector<std::string>> commands;
  for (int i = 0; i < 100; ++i)
    commands.push_back({ffprobe, "-v", "error", "-print_format", "json", "-show_format", "-show_streams", "-i",
                        (dir / ("c" + std::to_string(i) + ".mp4")).string()});
  util::ProcessOptions po;
  po.timeout_s = 60;
  bench::run_side_by_side(commands, po);
}

void BM_Ffprobe100ClipsAnchor(benchmark::State& state) {
  const fs::path& dir = srt_clips();
  for (auto _ : state) ffprobe_clips(dir);
  state.counters["files/s"] = benchmark::Counter(100.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ffprobe100ClipsAnchor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

double quick_total = 0, anchor_total = 0;

double seconds_of(const std::function<void()>& work) {
  auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The quick pass and its anchor in turn (the order turning each round), so both meet the same
// load on a shared machine; the ratio printed at the end is of the sums.
void BM_QuickPassAgainstFfprobe(benchmark::State& state) {
  const fs::path& dir = srt_clips();
  int round = 0;
  for (auto _ : state) {
    std::optional<std::string> error;
    auto quick = [&] { error = quick_pass_once(dir); };
    auto anchor = [&] { ffprobe_clips(dir); };
    if (round++ % 2 == 0) {
      anchor_total += seconds_of(anchor);
      quick_total += seconds_of(quick);
    } else {
      quick_total += seconds_of(quick);
      anchor_total += seconds_of(anchor);
    }
    if (error) state.SkipWithError(error->c_str());
  }
  state.counters["ratio"] = anchor_total > 0 ? quick_total / anchor_total : 0.0;
}
BENCHMARK(BM_QuickPassAgainstFfprobe)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto load = bench::run_benchmarks(argc, argv);
  if (!load) return 1;
  if (anchor_total > 0)
    std::printf("quick pass %.2f s against ffprobe four at a time %.2f s = %.3fx (goal: at most 1.1x); "
                "load average %.2f before, %.2f after\n",
                quick_total, anchor_total, quick_total / anchor_total, load->before, load->after);
  return 0;
}
