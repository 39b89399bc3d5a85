// The scan runner with stand-in stages: dispatch, outcomes, lanes, the quick pass's width, and
// job control (pause, resume, cancel, one job per library, refine jobs, shutdown).
#include "reelkit/ingest/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "reelkit/host/trace.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/process.h"
#include "reelkit/util/threads.h"
#include "tests/ingest/fixture.h"
#include "tests/support/tmpfs.h"

namespace reelkit::ingest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A gate a stand-in stage waits at until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void pass() {
    std::unique_lock l(m);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  bool wait_for_arrivals(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return waiting >= n; });
  }
};

using testing::fake_probe;

struct RunnerTest : ::testing::Test, testing::IndexFixture {
  fs::path root;
  index::Library lib;
  std::shared_ptr<StageRegistry> registry = std::make_shared<StageRegistry>();

  void SetUp() override {
    root = media_folder("lib");
    for (int i = 0; i < 3; ++i) write_media(root / ("f" + std::to_string(i) + ".mkv"), i);
    lib = library(root);
  }
  std::unique_ptr<IngestRunner> runner(RunnerOptions o = {}) {
    o.stages = registry;
    o.keep_awake = [](bool) { return false; };
    return std::make_unique<IngestRunner>(*db, settings, std::move(o));
  }
  index::Job job(const std::string& id) {
    return *db->session([&](index::Connection& c) { return index::get_job(c, id); });
  }
  // Polls the job row until `pred` holds (a hang ends at the tests' patience).
  index::Job wait_job(const std::string& id, const std::function<bool(const index::Job&)>& pred) {
    reelkit::testing::wait_until([&] { return pred(job(id)); }, reelkit::testing::kPatienceSeconds, 10ms);
    return job(id);
  }
  index::Job wait_end(const std::string& id) {
    return wait_job(id, [](const index::Job& j) {
      return j.status == "completed" || j.status == "failed" || j.status == "cancelled";
    });
  }
  std::vector<index::Asset> assets(const std::string& lib_id) {
    return db->session([&](index::Connection& c) { return index::list_assets(c, lib_id); });
  }
  std::map<std::string, index::StageRecord> steps(const std::string& asset_id) {
    return db->session([&](index::Connection& c) { return index::stage_states(c, asset_id); });
  }
};

TEST_F(RunnerTest, UnbuiltStagesFailOnceAndTheFileIsPartial) {
  std::atomic<int> probes{0};
  registry->add("probe", [&](StageContext& ctx) {
    ++probes;
    return fake_probe(ctx);
  });
  auto r = runner();
  auto j = r->run_index_sync(lib.id);
  EXPECT_EQ(j.status, "completed");
  EXPECT_FALSE(j.detail);
  EXPECT_EQ(probes, 3);
  // A finished job's records in memory go with it (the agent runs scans for weeks).
  EXPECT_EQ(r->run_index_sync(lib.id).status, "completed");
  EXPECT_EQ(r->live_records(), 0u);
  EXPECT_TRUE(fs::exists(settings.storage_root() / "traces"));
  for (const auto& a : assets(lib.id)) {
    // A step this build cannot run is a failure the file shows, not a silent gap.
    EXPECT_EQ(a.status, "partial") << a.path;
    ASSERT_TRUE(a.error);
    EXPECT_NE(a.error->find("visual: not in this build"), std::string::npos) << *a.error;
    auto s = steps(a.id);
    EXPECT_EQ(s.at("probe").status, "done");
    EXPECT_NE(s.at("probe").detail->find(" s]"), std::string::npos);
    EXPECT_EQ(s.at("probe").recipe->size(), 12u);
    EXPECT_EQ(s.at("visual").status, "error");
    EXPECT_EQ(s.at("visual").detail, std::string(NOT_BUILT));
    EXPECT_EQ(s.at("visual").version, STAGE_VERSIONS.at("visual"));
    EXPECT_EQ(s.at("subtitles").status, "error");
    // The later stages, recorded together, read the same as one recorded alone.
    for (const char* stage : {"transcribe", "unloop", "semantic", "loudness", "frames", "voices"}) {
      ASSERT_TRUE(s.count(stage)) << stage;
      EXPECT_EQ(s.at(stage).status, "error") << stage;
      EXPECT_EQ(s.at(stage).detail, std::string(NOT_BUILT)) << stage;
      EXPECT_EQ(s.at(stage).version, STAGE_VERSIONS.at(stage)) << stage;
      EXPECT_FALSE(s.at(stage).recipe) << stage;
    }
  }
  // A rescan of an unchanged library runs nothing: the failure is recorded once.
  EXPECT_EQ(r->run_index_sync(lib.id).status, "completed");
  EXPECT_EQ(probes, 3);
  // 3 files: probe and subtitles, then visual, transcribe, unloop, semantic, loudness, frames
  // and voices each.
  EXPECT_EQ(j.total, 27);
  EXPECT_EQ(j.done, 27);
  // Every recorded step has one trace line, from whichever lane recorded it.
  std::set<std::pair<std::string, std::string>> traced;
  const auto lines = read_scan(settings.storage_root() / "traces", j.id);
  for (const auto& line : lines) traced.insert({line["file"].get<std::string>(), line["stage"].get<std::string>()});
  EXPECT_EQ(lines.size(), 27u);
  EXPECT_EQ(traced.size(), 27u);
}

// A file left for a later scan stays in sight when the scan ends: the finished job names it.
TEST_F(RunnerTest, AFinishedScanNamesTheFilesStillDownloading) {
  registry->add("probe", fake_probe);
  RunnerOptions o;
  o.discovery = real_discovery();
  o.discovery->check_download = [](const fs::path& p, int64_t) {
    const bool waits = p.filename() == "f1.mkv";
    return media::DownloadCheck{waits, waits, 1};
  };
  auto j = runner(std::move(o))->run_index_sync(lib.id);
  EXPECT_EQ(j.status, "completed");
  EXPECT_EQ(j.detail, std::optional<std::string>("1 file still downloading: it's scanned once complete (f1.mkv)"));
  std::vector<std::string> names;
  for (const auto& a : assets(lib.id)) names.push_back(fs::path(a.path).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"f0.mkv", "f2.mkv"}));
}

// A file as a torrent client leaves it: the whole size reserved, the first and last `piece`
// bytes written (a WAV header first when `wav`), the middle zeros until `whole`.
void write_pieces(const fs::path& p, int64_t size, int64_t piece, bool wav, bool whole, int seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i)
    if (whole || i < piece || i >= size - piece) bytes[i] = static_cast<char>(((i * 31 + seed * 7) % 251) + 1);
  if (wav) {
    const std::string head = std::string("RIFF") + std::string(4, '\x7f') + "WAVEfmt ";
    bytes.replace(0, head.size(), head);
  }
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sets a file's modification time `offset_sec` from now (negative: the past).
void set_modified(const fs::path& p, long offset_sec) {
  struct timespec times[2];
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
  times[0].tv_sec += offset_sec;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Files scanned while they still had blank stretches are read again, as new files are, by the
// first scan after they change; files that were complete, or that have not changed (a finished
// recording's silence), are read once. Each scan's probes are counted per file, and a file read
// again has its old results replaced: its steps say what its content was at the last read.
TEST_F(RunnerTest, FilesScannedWithBlankStretchesAreReadAgainOnceTheyChange) {
  const int64_t mib = 1048576;
  struct Case {
    const char* name;
    int64_t size;
    int64_t piece;
    bool wav;
    long first_age;            // modification time before the first scan, seconds from now
    bool filled;               // the middle arrives after the first scan
    std::vector<int> probes;   // probes after the first, second and third scans
  };
  const std::vector<Case> cases = {
      {"stalled.mkv", 6 * mib, mib, false, -2 * 3600, true, {1, 2, 2}},
      {"reserved.wav", 12 * mib, 2 * mib, true, 0, true, {1, 2, 2}},
      {"ahead.mkv", 6 * mib, mib, false, 24 * 3600, true, {1, 2, 2}},
      {"downloading.mkv", 6 * mib, mib, false, 0, true, {0, 1, 1}},
      {"silence.wav", 12 * mib, 2 * mib, true, 0, false, {1, 1, 1}},
      {"complete.mkv", 6 * mib, 6 * mib, false, 0, false, {1, 1, 1}},
  };
  const fs::path folder = media_folder("pieces");
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    write_pieces(folder / c.name, c.size, c.piece, c.wav, false, static_cast<int>(i));
    set_modified(folder / c.name, c.first_age);
  }
  auto l = library(folder);
  std::mutex m;
  std::map<std::string, int> probes;
  registry->add("probe", [&](StageContext& ctx) {
    {
      std::lock_guard lock(m);
      ++probes[fs::path(ctx.asset.path).filename().string()];
    }
    fake_probe(ctx);
    // What the step saw: whether the middle of the file was there.
    std::ifstream in(ctx.asset.path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(fs::file_size(ctx.asset.path) / 2));
    char middle = 0;
    in.get(middle);
    return std::string(middle ? "whole" : "holes");
  });
  auto r = runner();
  auto counts = [&](size_t scan) {
    for (const auto& c : cases) EXPECT_EQ(probes[c.name], c.probes[scan]) << c.name << " after scan " << scan + 1;
  };
  auto probe_detail = [&](const std::string& name) -> std::string {
    for (const auto& a : assets(l.id))
      if (fs::path(a.path).filename() == name) return steps(a.id).at("probe").detail.value_or("");
    return "";
  };
  EXPECT_EQ(r->run_index_sync(l.id).status, "completed");
  counts(0);
  EXPECT_EQ(probe_detail("stalled.mkv").rfind("holes", 0), 0u);
  // The pieces arrive; each file's modification time moves.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (!c.filled) continue;
    write_pieces(folder / c.name, c.size, c.piece, c.wav, true, static_cast<int>(i));
    set_modified(folder / c.name, -10);
  }
  EXPECT_EQ(r->run_index_sync(l.id).status, "completed");
  counts(1);
  for (const auto& c : cases) {
    if (c.filled) {
      EXPECT_EQ(probe_detail(c.name).rfind("whole", 0), 0u) << c.name << ": " << probe_detail(c.name);
    }
  }
  // Nothing changed since: nothing is read again.
  EXPECT_EQ(r->run_index_sync(l.id).status, "completed");
  counts(2);
  EXPECT_EQ(assets(l.id).size(), cases.size());
}

// Download clients keep unfinished files apart and move them once complete. A file scanned in
// the client's folder while it showed blank blocks, then completed and moved, is read again at
// its new path, as it would be in place; one moved as it was is not. A copy still being
// downloaded of content the library holds complete waits, as any download does, and is read
// once complete.
TEST_F(RunnerTest, ADownloadCompletedAndMovedIsReadAgainAtItsNewPath) {
  const int64_t mib = 1048576;
  const fs::path folder = media_folder("moves");
  const fs::path incomplete = folder / "incomplete", done = folder / "done";
  fs::create_directories(incomplete);
  fs::create_directories(done);
  // Stalled for two hours, so scanned with their holes.
  write_pieces(incomplete / "finished.mkv", 6 * mib, mib, false, false, 1);
  set_modified(incomplete / "finished.mkv", -2 * 3600);
  write_pieces(incomplete / "moved.mkv", 6 * mib, mib, false, false, 2);
  set_modified(incomplete / "moved.mkv", -2 * 3600);
  write_pieces(folder / "held.mkv", 6 * mib, mib, false, true, 3);
  auto l = library(folder);
  std::mutex m;
  // By file name, what each picture step saw. A move keeps a file's results but for its probe,
  // so the picture step runs again only for a file read again.
  std::map<std::string, std::vector<std::string>> seen;
  registry->add("probe", fake_probe);
  registry->add("visual", [&](StageContext& ctx) {
    std::ifstream in(ctx.asset.path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(fs::file_size(ctx.asset.path) / 2));
    char middle = 0;
    in.get(middle);
    std::lock_guard lock(m);
    seen[fs::path(ctx.asset.path).filename().string()].push_back(middle ? "whole" : "holes");
    return std::string("shots");
  });
  auto r = runner();
  using Seen = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(r->run_index_sync(l.id).status, "completed");
  EXPECT_EQ(seen, (Seen{{"finished.mkv", {"holes"}}, {"moved.mkv", {"holes"}}, {"held.mkv", {"whole"}}}));

  // One completes and is moved; one is moved as it was (a move keeps the modification time);
  // a copy of held.mkv begins downloading.
  write_pieces(incomplete / "finished.mkv", 6 * mib, mib, false, true, 1);
  fs::rename(incomplete / "finished.mkv", done / "finished.mkv");
  set_modified(done / "finished.mkv", -10);
  fs::rename(incomplete / "moved.mkv", done / "moved.mkv");
  write_pieces(incomplete / "copy.mkv", 6 * mib, mib, false, false, 3);
  auto j = r->run_index_sync(l.id);
  EXPECT_EQ(j.status, "completed");
  EXPECT_EQ(j.detail, std::optional<std::string>("1 file still downloading: it's scanned once complete (copy.mkv)"));
  EXPECT_EQ(seen, (Seen{{"finished.mkv", {"holes", "whole"}}, {"moved.mkv", {"holes"}}, {"held.mkv", {"whole"}}}));

  // The copy completes; the file moved with its holes fills in where it is now.
  write_pieces(incomplete / "copy.mkv", 6 * mib, mib, false, true, 3);
  set_modified(incomplete / "copy.mkv", -10);
  write_pieces(done / "moved.mkv", 6 * mib, mib, false, true, 2);
  set_modified(done / "moved.mkv", -10);
  EXPECT_EQ(r->run_index_sync(l.id).status, "completed");
  EXPECT_EQ(seen, (Seen{{"finished.mkv", {"holes", "whole"}},
                        {"moved.mkv", {"holes", "whole"}},
                        {"held.mkv", {"whole"}},
                        {"copy.mkv", {"whole"}}}));
  std::set<std::string> paths;
  for (const auto& a : assets(l.id)) paths.insert(a.path);
  EXPECT_EQ(paths, (std::set<std::string>{(done / "finished.mkv").string(), (done / "moved.mkv").string(),
                                          (folder / "held.mkv").string(), (incomplete / "copy.mkv").string()}));
}

// The scan lets the PC sleep again after the job's row says how it ended and before its
// progress record goes: the row read there is what a panel polling at that moment shows.
TEST_F(RunnerTest, ACompletedJobAlreadyCountsEveryStep) {
  registry->add("probe", fake_probe);
  settings.keep_awake_while_scanning = true;
  // Editor copies come last, after the descriptions pass has written the counts.
  struct Copies : ScanFeatures {
    bool edit_copies_enabled() override { return true; }
    bool may_need_copy(const fs::path&) override { return true; }
  };
  RunnerOptions o;
  o.stages = registry;
  o.features = std::make_shared<Copies>();
  std::vector<index::Row> seen;
  o.keep_awake = [&](bool on) {
    if (!on)
      seen = db->session([&](index::Connection& c) {
        return c.query("SELECT status, done, total FROM jobs WHERE library_id = ?", {lib.id});
      });
    return true;
  };
  IngestRunner r(*db, settings, std::move(o));
  EXPECT_EQ(r.run_index_sync(lib.id).status, "completed");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text(0), "completed");
  EXPECT_GT(seen[0].integer(2), 0);
  EXPECT_EQ(seen[0].integer(1), seen[0].integer(2));
}

TEST_F(RunnerTest, OutcomesAreRecordedPerStep) {
  registry->add("probe", fake_probe);
  registry->add("subtitles", [](StageContext&) -> std::string { throw StageSkipped("no subtitles"); });
  registry->add("visual", [](StageContext&) -> std::string { throw std::runtime_error(std::string(5000, 'e')); });
  registry->add("transcribe", [](StageContext&) -> std::string { throw std::logic_error("broken"); });
  registry->add("voices", [](StageContext&) { return std::string("2 voices"); });
  for (auto stage : {"unloop", "semantic", "loudness", "frames"})
    registry->add(stage, [](StageContext&) { return std::string("ok"); });
  auto r = runner();
  EXPECT_EQ(r->run_index_sync(lib.id).status, "completed");
  for (const auto& a : assets(lib.id)) {
    auto s = steps(a.id);
    EXPECT_EQ(s.at("subtitles").status, "skipped");
    EXPECT_EQ(s.at("subtitles").detail, "no subtitles");
    EXPECT_EQ(s.at("visual").detail, std::string(2000, 'e'));
    EXPECT_EQ(s.at("transcribe").detail, "std::logic_error: broken");
    EXPECT_EQ(s.at("voices").status, "done");
    EXPECT_EQ(a.status, "partial");
    EXPECT_EQ(a.error, "transcribe: std::logic_error: broken; visual: " + std::string(2000, 'e'));
  }
}

TEST_F(RunnerTest, LanesAndQuickPassWidth) {
  for (int i = 3; i < 8; ++i) write_media(root / ("f" + std::to_string(i) + ".mkv"), i);
  std::atomic<int> inside{0}, most{0};
  Gate four;
  registry->add("probe", [&](StageContext& ctx) {
    int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    {
      std::unique_lock l(four.m);
      ++four.waiting;
      four.cv.notify_all();
      four.cv.wait_for(l, 5s, [&] { return four.waiting >= 4; });
    }
    --inside;
    return fake_probe(ctx);
  });
  std::mutex m;
  std::map<std::string, std::set<std::string>> threads;
  auto record = [&](StageContext& ctx) {
    std::lock_guard l(m);
    threads[ctx.stage].insert(util::this_thread_name());
    return std::string("ok");
  };
  registry->add("visual", record);
  registry->add("transcribe", record);
  registry->add("voices", record);
  auto r = runner();
  util::name_this_thread("job-thread");
  EXPECT_EQ(r->run_index_sync(lib.id).status, "completed");
  EXPECT_EQ(most, 4);
  EXPECT_EQ(threads["visual"], std::set<std::string>{"job-thread"});
  EXPECT_EQ(threads["transcribe"], std::set<std::string>{"dialogue-0"});
  EXPECT_EQ(threads["voices"], std::set<std::string>{"dialogue-0"});
}

// What a stand-in read-ahead made, named by the file it was made for.
struct ReadFor : PreparedWork {
  std::string asset_id;
};

// The loudness step's input is read ahead for the file in work and the next ones, four files at
// once, on the read-ahead pool; each step gets its own file's read, once; a read that failed
// gives its step nothing (the step then reads for itself).
TEST_F(RunnerTest, LoudnessInputIsReadAheadFourFilesAtOnce) {
  for (int i = 3; i < 8; ++i) write_media(root / ("f" + std::to_string(i) + ".mkv"), i);
  registry->add("probe", fake_probe);
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, int> reads;  // file id -> read-aheads started for it
  std::set<std::string> reader_threads;
  int inside = 0, most = 0;
  registry->set_read_ahead("loudness", [&](StageContext& ctx) -> std::shared_ptr<PreparedWork> {
    std::unique_lock l(m);
    ++reads[ctx.asset.id];
    reader_threads.insert(util::this_thread_name());
    most = std::max(most, ++inside);
    cv.notify_all();
    // Held until four reads are in flight (or the bound passes, and `most` tells).
    cv.wait_for(l, 30s, [&] { return most >= 4; });
    --inside;
    if (fs::path(ctx.asset.path).filename() == "f5.mkv") throw std::runtime_error("unreadable");
    auto read = std::make_shared<ReadFor>();
    read->asset_id = ctx.asset.id;
    return read;
  });
  // The file's speech step waits until its read has started, so that the read is the step's
  // to wait for, not one it would cancel and do itself.
  registry->add("transcribe", [&](StageContext& ctx) {
    std::unique_lock l(m);
    cv.wait_for(l, 30s, [&] { return reads.count(ctx.asset.id) > 0; });
    return std::string("ok");
  });
  std::map<std::string, std::string> given;  // file name -> what its loudness step was given
  registry->add("loudness", [&](StageContext& ctx) {
    auto read = std::dynamic_pointer_cast<ReadFor>(ctx.prepared());
    std::lock_guard l(m);
    given[fs::path(ctx.asset.path).filename().string()] =
        !read ? "nothing" : read->asset_id == ctx.asset.id ? "its own" : "another file's";
    return std::string("measured");
  });
  auto r = runner();
  EXPECT_EQ(r->run_index_sync(lib.id).status, "completed");
  EXPECT_EQ(most, 4);
  for (const auto& t : reader_threads) EXPECT_EQ(t.rfind("loudness-", 0), 0u) << t;
  ASSERT_EQ(reads.size(), 8u);
  for (const auto& [id, n] : reads) EXPECT_EQ(n, 1) << id;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 8; ++i) want["f" + std::to_string(i) + ".mkv"] = i == 5 ? "nothing" : "its own";
  EXPECT_EQ(given, want);
  for (const auto& a : assets(lib.id)) EXPECT_EQ(steps(a.id).at("loudness").status, "done") << a.path;
}

TEST_F(RunnerTest, PauseResumeAndOneJobPerLibrary) {
  Gate gate;
  std::atomic<int> checkpoints{0};
  registry->add("probe", fake_probe);
  registry->add("visual", [&](StageContext& ctx) {
    gate.pass();
    ctx.checkpoint();
    ++checkpoints;
    return std::string("shots");
  });
  auto r = runner();
  EXPECT_FALSE(r->busy());
  EXPECT_FALSE(r->pause(lib.id));
  auto j = r->submit_index(lib.id);
  EXPECT_EQ(j.status, "queued");
  EXPECT_EQ(r->submit_index(lib.id).id, j.id);  // one job per library
  EXPECT_TRUE(r->busy());
  ASSERT_TRUE(gate.wait_for_arrivals(1));
  EXPECT_EQ(r->scanning(), std::vector<std::string>{lib.id});
  EXPECT_TRUE(r->pause(lib.id));
  EXPECT_TRUE(r->pause(lib.id));
  EXPECT_EQ(r->pending(job(j.id)), "pausing");
  EXPECT_TRUE(r->scanning().empty());
  gate.release();
  auto paused = wait_job(j.id, [](const index::Job& x) { return x.status == "paused"; });
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(r->pending(paused), std::nullopt);
  EXPECT_TRUE(r->progress_report(paused).empty());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(checkpoints, 0);  // still waiting
  EXPECT_TRUE(r->resume(lib.id));
  auto end = wait_end(j.id);
  EXPECT_EQ(end.status, "completed");
  EXPECT_EQ(checkpoints, 3);
  EXPECT_TRUE(reelkit::testing::wait_until([&] { return !r->busy(); }, reelkit::testing::kPatienceSeconds, 10ms));
  EXPECT_FALSE(r->resume(lib.id));
}

TEST_F(RunnerTest, CancelAPausedScanAndAQueuedOne) {
  Gate gate;
  registry->add("probe", fake_probe);
  registry->add("visual", [&](StageContext& ctx) {
    gate.pass();
    ctx.checkpoint();
    return std::string("shots");
  });
  auto other_root = media_folder("other");
  write_media(other_root / "o.mkv", 9);
  auto other = library(other_root);
  auto r = runner();  // one ingest worker: the second library's job waits in the queue
  auto first = r->submit_index(lib.id);
  auto second = r->submit_index(other.id);
  ASSERT_TRUE(gate.wait_for_arrivals(1));
  EXPECT_FALSE(r->pause(other.id));  // queued: no resume event yet
  EXPECT_TRUE(r->cancel(other.id));
  // Taken out at once: its row is closed now, not when a worker gets to it.
  EXPECT_EQ(job(second.id).status, "cancelled");
  EXPECT_EQ(r->pending(job(second.id)), std::nullopt);
  EXPECT_TRUE(r->pause(lib.id));
  gate.release();
  wait_job(first.id, [](const index::Job& x) { return x.status == "paused"; });
  EXPECT_TRUE(r->cancel(lib.id));
  EXPECT_EQ(wait_end(first.id).status, "cancelled");
  auto s = wait_end(second.id);
  EXPECT_EQ(s.status, "cancelled");
  EXPECT_FALSE(s.detail);
  // The queued job never ran: the index's list of files is as it was.
  EXPECT_TRUE(reelkit::testing::wait_until([&] { return !r->busy(); }, reelkit::testing::kPatienceSeconds, 10ms));
  EXPECT_TRUE(assets(other.id).empty());
  // The step cut short by the stop left no row.
  int visual_rows = 0;
  for (const auto& a : assets(lib.id)) visual_rows += static_cast<int>(steps(a.id).count("visual"));
  EXPECT_EQ(visual_rows, 0);
}

// A stop taken back before the scan acted on it leaves the scan as it was: a running scan goes
// on, a pausing one pauses.
TEST_F(RunnerTest, AStopTakenBackLeavesTheScanAsItWas) {
  struct Case {
    const char* name;
    bool pausing;
  };
  for (const Case c : {Case{"running", false}, Case{"pausing", true}}) {
    SCOPED_TRACE(c.name);
    Gate gate;
    registry = std::make_shared<StageRegistry>();
    registry->add("probe", fake_probe);
    registry->add("visual", [&](StageContext& ctx) {
      gate.pass();
      ctx.checkpoint();
      return std::string("shots");
    });
    auto r = runner();
    db->session([&](index::Connection& conn) { conn.execute("DELETE FROM asset_stages"); });
    EXPECT_FALSE(r->withdraw_cancel(lib.id));  // nothing to take back
    auto j = r->submit_index(lib.id);
    ASSERT_TRUE(gate.wait_for_arrivals(1));
    if (c.pausing) {
      EXPECT_TRUE(r->pause(lib.id));
    }
    EXPECT_TRUE(r->cancel(lib.id));
    EXPECT_EQ(r->pending(job(j.id)), "stopping");
    EXPECT_TRUE(r->withdraw_cancel(lib.id));
    EXPECT_EQ(r->pending(job(j.id)), c.pausing ? std::optional<std::string>("pausing") : std::nullopt);
    gate.release();
    if (c.pausing) {
      EXPECT_EQ(wait_job(j.id, [](const index::Job& x) { return x.status == "paused"; }).status, "paused");
      EXPECT_TRUE(r->resume(lib.id));
    }
    EXPECT_EQ(wait_end(j.id).status, "completed");
  }
}

TEST_F(RunnerTest, ScanWaitsForARefineJobToStop) {
  registry->add("probe", fake_probe);
  auto r = runner();
  auto refine = db->session([&](index::Connection& c) { return index::create_job(c, lib.id, "looks"); });
  ASSERT_TRUE(r->enter_job(lib.id, refine.id, true));
  r->start_job(refine.id);
  EXPECT_EQ(r->looks_running(), std::vector<std::string>{lib.id});
  std::atomic<bool> stop_seen{false};
  std::thread refine_thread([&] {
    // The refine job notices its stop at a checkpoint and ends.
    for (int i = 0; i < 500; ++i) {
      try {
        r->checkpoint(refine.id);
      } catch (const JobCancelled&) {
        stop_seen = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    r->leave_job(lib.id, refine.id);
  });
  auto j = r->submit_index(lib.id);
  refine_thread.join();
  EXPECT_TRUE(stop_seen);
  EXPECT_NE(j.id, refine.id);
  EXPECT_EQ(j.kind, "index");
  EXPECT_EQ(wait_end(j.id).status, "completed");
}

TEST_F(RunnerTest, ShutdownDropsQueuedJobs) {
  Gate gate;
  registry->add("probe", [&](StageContext& ctx) {
    gate.pass();
    return fake_probe(ctx);
  });
  auto other_root = media_folder("other");
  write_media(other_root / "o.mkv", 9);
  auto other = library(other_root);
  std::string first, second;
  {
    auto r = runner();
    first = r->submit_index(lib.id).id;
    second = r->submit_index(other.id).id;
    ASSERT_TRUE(gate.wait_for_arrivals(1));
    r->shutdown();
    gate.release();
    EXPECT_EQ(wait_end(first).status, "completed");
  }  // the runner waits for its running jobs before it goes
  EXPECT_EQ(job(second).status, "queued");
  EXPECT_TRUE(assets(other.id).empty());
}

TEST_F(RunnerTest, FailuresThatEndTheJob) {
  registry->add("probe", fake_probe);
  registry->add("visual", [](StageContext&) -> std::string { throw LowDiskSpace("Not enough free space on /x"); });
  {
    auto r = runner();
    auto j = r->run_index_sync(lib.id);
    EXPECT_EQ(j.status, "failed");
    EXPECT_EQ(j.error, "Not enough free space on /x");
    EXPECT_FALSE(j.detail);
    for (const auto& a : assets(lib.id)) EXPECT_EQ(steps(a.id).count("visual"), 0u);
  }
  {
    RunnerOptions o;
    o.ensure_free = [](const fs::path&, double, const std::string&) { throw LowDiskSpace("full"); };
    auto fresh_root = media_folder("fresh");
    write_media(fresh_root / "n.mkv", 5);
    auto fresh = library(fresh_root);
    auto j = runner(o)->run_index_sync(fresh.id);
    EXPECT_EQ(j.status, "failed");
    EXPECT_EQ(j.error, "full");
    EXPECT_TRUE(assets(fresh.id).empty());  // nothing discovered or written
  }
  {
    fs::remove_all(root);
    auto j = runner()->run_index_sync(lib.id);
    EXPECT_EQ(j.status, "failed");
    EXPECT_EQ(j.error->rfind("Folder not found: ", 0), 0u);
  }
}

}  // namespace
}  // namespace reelkit::ingest

namespace reelkit::ingest {
namespace {

// A scan whose index's disk fills up ends "failed" with a sentence naming the drive and what to
// free, at once, also when the disk is too full to store that end; the row gets it once there
// is room again, and the next scan completes.
TEST_F(RunnerTest, AScanThatFillsTheDiskEndsFailedWithASentence) {
  reelkit::testing::Tmpfs disk(scratch / "small", "4m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  Settings small = settings;
  small.data_dir = scratch / "small";
  small.min_free_gb = 0;
  index::Database small_db(small.db_path());
  const index::Library here = small_db.session([&](index::Connection& c) { return index::create_library(c, root); });
  std::atomic<bool> fill{true};
  // The probe stores its rows, then the disk is full for everything after it.
  registry->add("probe", [&](StageContext& ctx) {
    std::string out = fake_probe(ctx);
    if (fill.exchange(false)) disk.fill();
    return out;
  });
  RunnerOptions o;
  o.stages = registry;
  o.keep_awake = [](bool) { return false; };
  IngestRunner r(small_db, small, o);

  const index::Job full = r.run_index_sync(here.id);
  EXPECT_EQ(full.status, "failed");
  ASSERT_TRUE(full.error);
  const std::string drive = fs::canonical(scratch / "small").string();
  EXPECT_EQ(full.error->rfind("The disk is full: " + drive + " has ", 0), 0u) << *full.error;
  // No reserve is kept here, and SQLite's own words stay in the log.
  EXPECT_NE(full.error->find(", so the scan could not go on. Free up some space there, then rescan to continue."),
            std::string::npos)
      << *full.error;
  EXPECT_FALSE(full.detail);
  // Too full even for the job's end: the row still says "running", the runner knows better.
  // Most runs come here; now and then, under load, what the failed writes left on the disk is
  // room enough for the end, and the row has it at once.
  const index::Job row = *small_db.session([&](index::Connection& c) { return index::get_job(c, full.id); });
  if (const auto end = r.unstored_end(full.id)) {
    EXPECT_EQ(end->status, "failed");
    EXPECT_EQ(end->error, full.error);
    EXPECT_EQ(row.status, "running");
  } else {
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error, full.error);
  }

  disk.empty();
  const index::Job next = r.run_index_sync(here.id);
  EXPECT_EQ(next.status, "completed") << next.error.value_or("");
  const index::Job earlier = *small_db.session([&](index::Connection& c) { return index::get_job(c, full.id); });
  EXPECT_EQ(earlier.status, "failed");
  EXPECT_EQ(earlier.error, full.error);
  EXPECT_FALSE(r.unstored_end(full.id));
}

TEST_F(RunnerTest, DestroyingTheRunnerStopsAPausedScan) {
  Gate gate;
  registry->add("probe", fake_probe);
  registry->add("visual", [&](StageContext& ctx) {
    gate.pass();
    ctx.checkpoint();
    return std::string("shots");
  });
  std::string id;
  {
    auto r = runner();
    id = r->submit_index(lib.id).id;
    ASSERT_TRUE(gate.wait_for_arrivals(1));
    EXPECT_TRUE(r->pause(lib.id));
    gate.release();
    ASSERT_EQ(wait_job(id, [](const index::Job& x) { return x.status == "paused"; }).status, "paused");
    r->shutdown();
  }  // the paused job is woken, stops at once, and its thread is joined
  // The agent's end is not the user's stop: the row stays as the user left it.
  EXPECT_EQ(job(id).status, "paused");
}

// The agent's end stops a running scan and a queued one, but neither is closed: the next start
// finds both interrupted and carries them on.
TEST_F(RunnerTest, TheRunnersEndLeavesScansResumable) {
  Gate gate;
  registry->add("probe", fake_probe);
  registry->add("visual", [&](StageContext& ctx) {
    gate.pass();
    ctx.checkpoint();
    return std::string("shots");
  });
  auto other_root = media_folder("other");
  write_media(other_root / "o.mkv", 9);
  auto other = library(other_root);
  std::string running, queued;
  {
    auto r = runner();
    running = r->submit_index(lib.id).id;
    queued = r->submit_index(other.id).id;
    ASSERT_TRUE(gate.wait_for_arrivals(1));
    r->shutdown();
    std::thread open([&] {
      std::this_thread::sleep_for(50ms);
      gate.release();
    });
    r.reset();
    open.join();
  }
  EXPECT_EQ(job(running).status, "running");
  EXPECT_EQ(job(queued).status, "queued");
  auto again = db->session([](index::Connection& c) { return index::interrupted_scans(c); });
  std::vector<std::string> both{lib.id, other.id};
  std::sort(again.begin(), again.end());  // jobs made in one second have no fixed order
  std::sort(both.begin(), both.end());
  EXPECT_EQ(again, both);
}

// A stage waiting on a program (ffmpeg reading a file at its own pace) does not hold the
// runner's end: the program is ended at once, and the step is not recorded, whether the stage
// fails with its program or makes do without it (what it made since may be partial): it runs
// again at the next start. The runner's own limit is far beyond any test's, so only ending the
// program ends this one.
TEST_F(RunnerTest, TheRunnersEndEndsTheProgramsItsStagesWaitOn) {
  struct Case {
    const char* name;
    bool throws;
  };
  for (const Case& c : {Case{"fails with its program", true}, Case{"makes do without it", false}}) {
    SCOPED_TRACE(c.name);
    auto folder = media_folder(c.throws ? "throws" : "makes-do");
    write_media(folder / "f.mkv", 9);
    auto l = library(folder);
    Gate gate;
    registry = std::make_shared<StageRegistry>();
    registry->add("probe", fake_probe);
    pid_t program = 0;
    registry->add("visual", [&](StageContext&) {
      util::ChildProcess sleeper({"sleep", "100000"}, {});
      program = sleeper.pid();
      gate.pass();
      sleeper.wait();
      if (c.throws) throw std::runtime_error("sleep was killed");
      return std::string("no shots");
    });
    RunnerOptions o;
    o.stop_wait_sec = 100000;
    std::string id;
    {
      auto r = runner(o);
      id = r->submit_index(l.id).id;
      ASSERT_TRUE(gate.wait_for_arrivals(1));
      gate.release();
    }
    EXPECT_EQ(job(id).status, "running");
    for (const auto& a : assets(l.id)) EXPECT_EQ(steps(a.id).count("visual"), 0u) << a.path;
    EXPECT_FALSE(util::pid_alive(program));
  }
}

// Stopping one scan ends the programs its stages wait on (a stalled ffprobe holds whoever
// waits for the stop, such as the removal of a library), whether the stage fails with its
// program or makes do without it; the step is not recorded, and no program of anyone else is
// touched. The waits are far beyond any test's, so only ending the program ends this one.
TEST_F(RunnerTest, StoppingAScanEndsItsProgramsAndNoOneElses) {
  struct Case {
    const char* name;
    bool throws;
  };
  for (const Case& c : {Case{"fails with its program", true}, Case{"makes do without it", false}}) {
    SCOPED_TRACE(c.name);
    auto folder = media_folder(c.throws ? "stop-throws" : "stop-makes-do");
    write_media(folder / "f.mkv", 9);
    auto l = library(folder);
    Gate gate;
    registry = std::make_shared<StageRegistry>();
    registry->add("probe", fake_probe);
    std::atomic<pid_t> program{0};
    registry->add("visual", [&](StageContext&) {
      util::ChildProcess sleeper({"sleep", "100000"}, {});
      program = sleeper.pid();
      gate.pass();
      sleeper.wait();
      if (c.throws) throw std::runtime_error("sleep was killed");
      return std::string("no shots");
    });
    auto r = runner();
    const std::string id = r->submit_index(l.id).id;
    ASSERT_TRUE(gate.wait_for_arrivals(1));
    gate.release();
    // A program of the test's own, started meanwhile: nobody's scan.
    util::ChildProcess other({"sleep", "100000"}, {});
    EXPECT_TRUE(r->cancel(l.id));
    // The stop ended a program: it cannot be taken back any more.
    EXPECT_FALSE(r->withdraw_cancel(l.id));
    EXPECT_TRUE(r->wait_stopped(l.id, 60));
    EXPECT_EQ(wait_end(id).status, "cancelled");
    for (const auto& a : assets(l.id)) EXPECT_EQ(steps(a.id).count("visual"), 0u) << a.path;
    EXPECT_FALSE(util::pid_alive(program));
    EXPECT_TRUE(util::pid_alive(other.pid()));
    EXPECT_FALSE(other.poll());
  }
}

// A folder renamed (or a drive gone) in the middle of its scan: the files left fail every
// step with "No such file or directory". The scan ends as a walk that lost the folder does,
// with nothing recorded against those files, and a scan once the folder is back reads them.
// An empty folder made in its place (what an unmounted drive's mount point looks like) is no
// folder of the library either.
TEST_F(RunnerTest, AFolderGoneDuringItsScanEndsItAsTheWalksFailure) {
  struct Case {
    const char* name;
    bool empty_in_its_place;
  };
  for (const Case& c : {Case{"moved away", false}, Case{"an empty folder in its place", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path folder = media_folder(c.empty_in_its_place ? "gone-replaced" : "gone-moved");
    for (int i = 0; i < 12; ++i) write_media(folder / ("f" + std::to_string(i) + ".mkv"), i);
    auto l = library(folder);
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    bool renamed = false, fourth_waits = false;
    std::atomic<int> calls{0};
    const fs::path moved = scratch / (folder.filename().string() + "-moved");
    registry = std::make_shared<StageRegistry>();
    registry->add("probe", [&](StageContext& ctx) {
      if (const int n = ++calls; n >= 4) {
        // From the fourth file on, each waits, the first three done, for the test to move the
        // folder.
        std::unique_lock lk(m);
        fourth_waits = true;
        cv.notify_all();
        cv.wait(lk, [&] { return renamed; });
      }
      if (!fs::exists(ctx.asset.path)) throw std::runtime_error(ctx.asset.path + ": No such file or directory");
      std::string out = fake_probe(ctx);
      std::lock_guard lk(m);
      ++done;
      cv.notify_all();
      return out;
    });
    registry->add("visual", [](StageContext& ctx) -> std::string {
      if (!fs::exists(ctx.asset.path)) throw std::runtime_error(ctx.asset.path + ": No such file or directory");
      return "shots";
    });
    auto r = runner();
    const std::string id = r->submit_index(l.id).id;
    {
      std::unique_lock lk(m);
      ASSERT_TRUE(cv.wait_for(lk, 600s, [&] { return fourth_waits && done >= 3; }));
      fs::rename(folder, moved);
      if (c.empty_in_its_place) fs::create_directory(folder);
      renamed = true;
      cv.notify_all();
    }
    auto j = wait_end(id);
    EXPECT_EQ(j.status, "failed");
    EXPECT_EQ(j.error, std::optional<std::string>(stopped_answering(l.root_path)));
    EXPECT_FALSE(j.detail);
    int probed = 0;
    for (const auto& a : assets(l.id)) {
      auto s = steps(a.id);
      for (const auto& [stage, rec] : s) EXPECT_NE(rec.status, "error") << a.path << " " << stage << ": " << *rec.detail;
      probed += s.count("probe") ? 1 : 0;
    }
    EXPECT_EQ(probed, 3);
    EXPECT_EQ(assets(l.id).size(), 12u);  // nothing was removed from the index
    // Back where it was: the next scan reads every file.
    fs::remove(folder);
    fs::rename(moved, folder);
    EXPECT_EQ(r->run_index_sync(l.id).status, "completed");
    for (const auto& a : assets(l.id)) EXPECT_EQ(steps(a.id).at("probe").status, "done") << a.path;
  }
}

// A file deleted during the scan while the rest of the folder stays fails its own step: the
// library is there.
TEST_F(RunnerTest, AFileDeletedDuringItsScanFailsItsOwnStep) {
  registry->add("probe", [&](StageContext& ctx) {
    if (fs::path(ctx.asset.path).filename() == "f1.mkv") fs::remove(ctx.asset.path);
    if (!fs::exists(ctx.asset.path)) throw std::runtime_error(ctx.asset.path + ": No such file or directory");
    return fake_probe(ctx);
  });
  auto j = runner()->run_index_sync(lib.id);
  EXPECT_EQ(j.status, "completed");
  std::map<std::string, std::string> status;
  for (const auto& a : assets(lib.id)) status[fs::path(a.path).filename().string()] = steps(a.id).at("probe").status;
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"f0.mkv", "done"}, {"f1.mkv", "error"}, {"f2.mkv", "done"}}));
}

TEST_F(RunnerTest, ResumeAfterCancelIsRefused) {
  Gate gate;
  registry->add("probe", fake_probe);
  registry->add("visual", [&](StageContext& ctx) {
    gate.pass();
    ctx.checkpoint();
    return std::string("shots");
  });
  auto r = runner();
  auto j = r->submit_index(lib.id);
  ASSERT_TRUE(gate.wait_for_arrivals(1));
  EXPECT_TRUE(r->pause(lib.id));
  EXPECT_TRUE(r->cancel(lib.id));
  EXPECT_FALSE(r->resume(lib.id));
  gate.release();
  EXPECT_EQ(wait_end(j.id).status, "cancelled");
}

// A scan held for resumption: a submit queues it, a cancel closes its row.
TEST_F(RunnerTest, HeldScansQueueOnSubmitAndCloseOnCancel) {
  registry->add("probe", fake_probe);
  auto other_root = media_folder("other");
  write_media(other_root / "o.mkv", 9);
  auto other = library(other_root);
  auto held = [&](const std::string& lib_id) {
    return db->session([&](index::Connection& c) { return index::create_job(c, lib_id, "index"); }).id;
  };
  auto r = runner();
  const std::string first = held(lib.id), second = held(other.id);
  r->hold(lib.id, first);
  r->hold(other.id, second);
  EXPECT_TRUE(r->busy());
  EXPECT_EQ(r->submit_index(lib.id).id, first);
  EXPECT_EQ(wait_end(first).status, "completed");
  EXPECT_TRUE(r->cancel(other.id));
  EXPECT_EQ(job(second).status, "cancelled");
  EXPECT_TRUE(r->wait_stopped(lib.id, 10));  // the first job leaves the registry after its row
  EXPECT_FALSE(r->busy());
  EXPECT_TRUE(assets(other.id).empty());
}

// Waits (with the tests' patience) for a call made on another thread; false when it never came.
template <class T>
bool answered(std::future<T>& f) {
  return f.wait_for(std::chrono::duration<double>(reelkit::testing::kPatienceSeconds)) == std::future_status::ready;
}

// No call waits for a scan. With one worker busy on another library's scan: a stop takes a
// queued scan out at once (its row closed, nothing of it run); twenty rescans at once then get
// one new job, at once. A rescan of a scan stopped while it runs, its stage not yet at the
// checkpoint where it stops, is a new job at once too, queued when the stopped one has ended; a
// stop of that new job takes it out in its turn. The new jobs then really scan.
TEST_F(RunnerTest, StopsAndRescansAnswerAtOnce) {
  Gate gate;
  registry->add("probe", fake_probe);
  std::atomic<int> pictures{0};
  registry->add("visual", [&](StageContext& ctx) {
    gate.pass();
    ctx.checkpoint();
    ++pictures;
    return std::string("shots");
  });
  auto other_root = media_folder("other");
  write_media(other_root / "o.mkv", 9);
  auto other = library(other_root);
  auto r = runner();
  const std::string running = r->submit_index(lib.id).id;
  const std::string queued = r->submit_index(other.id).id;
  ASSERT_TRUE(gate.wait_for_arrivals(1));

  EXPECT_TRUE(r->cancel(other.id));
  EXPECT_EQ(job(queued).status, "cancelled");
  EXPECT_FALSE(job(queued).detail);
  EXPECT_EQ(r->pending(job(queued)), std::nullopt);
  EXPECT_FALSE(r->has_job(other.id));
  EXPECT_FALSE(r->cancel(other.id));  // nothing left to stop
  EXPECT_TRUE(assets(other.id).empty());

  std::vector<std::future<index::Job>> asked;
  for (int i = 0; i < 20; ++i) asked.push_back(std::async(std::launch::async, [&] { return r->submit_index(other.id); }));
  std::set<std::string> ids;
  for (auto& a : asked) {
    ASSERT_TRUE(answered(a));
    const index::Job j = a.get();
    EXPECT_EQ(j.status, "queued");
    ids.insert(j.id);
  }
  ASSERT_EQ(ids.size(), 1u);
  const std::string again = *ids.begin();
  EXPECT_NE(again, queued);

  EXPECT_TRUE(r->cancel(lib.id));
  auto follow = std::async(std::launch::async, [&] { return r->submit_index(lib.id); });
  ASSERT_TRUE(answered(follow));
  const index::Job first_follower = follow.get();
  EXPECT_NE(first_follower.id, running);
  EXPECT_EQ(first_follower.status, "queued");
  EXPECT_EQ(r->submit_index(lib.id).id, first_follower.id);  // one new job, however many ask
  EXPECT_EQ(job(running).status, "running");                 // the stopped scan is still ending
  EXPECT_TRUE(r->cancel(lib.id));
  EXPECT_EQ(job(first_follower.id).status, "cancelled");
  const std::string next = r->submit_index(lib.id).id;
  EXPECT_NE(next, first_follower.id);

  gate.release();
  EXPECT_EQ(wait_end(running).status, "cancelled");
  EXPECT_EQ(wait_end(again).status, "completed");
  EXPECT_EQ(wait_end(next).status, "completed");
  EXPECT_EQ(job(first_follower.id).status, "cancelled");  // never ran
  ASSERT_EQ(assets(other.id).size(), 1u);
  for (const auto& l : {lib.id, other.id})
    for (const auto& a : assets(l)) EXPECT_EQ(steps(a.id).at("visual").status, "done") << a.path;
  EXPECT_EQ(pictures, 4);  // the three files of the first library once, the other's one
}

// A rescan while the library's refine job is active answers at once with a new scan: a refine
// job not yet begun is taken out, one that runs stops at its next checkpoint and the scan runs
// once it has ended.
TEST_F(RunnerTest, ARescanDuringARefineJobAnswersAtOnce) {
  struct Case {
    const char* name;
    bool begun;
  };
  registry->add("probe", fake_probe);
  auto r = runner();
  for (const Case c : {Case{"running", true}, Case{"not yet begun", false}}) {
    SCOPED_TRACE(c.name);
    auto refine = db->session([&](index::Connection& conn) { return index::create_job(conn, lib.id, "looks"); });
    ASSERT_TRUE(r->enter_job(lib.id, refine.id, true));
    if (c.begun) r->start_job(refine.id);
    auto asked = std::async(std::launch::async, [&] { return r->submit_index(lib.id); });
    ASSERT_TRUE(answered(asked));
    const index::Job scan = asked.get();
    EXPECT_EQ(scan.kind, "index");
    EXPECT_EQ(scan.status, "queued");
    if (c.begun) {
      // A search stops refine jobs, and only them: the scan behind this one stays.
      r->stop_looks();
      EXPECT_THROW(r->checkpoint(refine.id), JobCancelled);
      EXPECT_EQ(job(scan.id).status, "queued");  // behind the refine job
      r->leave_job(lib.id, refine.id);
    } else {
      EXPECT_EQ(job(refine.id).status, "cancelled");
    }
    EXPECT_EQ(wait_end(scan.id).status, "completed");
    EXPECT_TRUE(r->wait_stopped(lib.id, reelkit::testing::kPatienceSeconds));
  }
}

// A library's removal while its scan runs is left to the scan's end and runs on the scan's
// thread, the caller not waiting; meanwhile the library takes no job. A removal that leaves the
// library has the scan it stopped queued again. With nothing of the library begun, the removal
// is the caller's, now, and a queued job's row is closed in the caller's unit of work.
TEST_F(RunnerTest, ARemovalWaitsForTheLibrarysScanOffTheCallersThread) {
  using reelkit::testing::kPatienceSeconds;
  using reelkit::testing::wait_until;
  struct Case {
    const char* name;
    bool library_goes;
  };
  for (const Case c : {Case{"the library goes", true}, Case{"the library stays", false}}) {
    SCOPED_TRACE(c.name);
    auto folder = media_folder(c.library_goes ? "goes" : "stays");
    write_media(folder / "f.mkv", 3);
    auto l = library(folder);
    Gate gate;
    registry = std::make_shared<StageRegistry>();
    registry->add("probe", [&](StageContext& ctx) {
      gate.pass();
      ctx.checkpoint();
      return fake_probe(ctx);
    });
    auto r = runner();
    const std::string running = r->submit_index(l.id).id;
    ASSERT_TRUE(gate.wait_for_arrivals(1));
    std::atomic<int> removals{0};
    std::atomic<bool> on_caller{false};
    const auto caller = std::this_thread::get_id();
    const bool deferred = db->session([&](index::Connection& conn) {
      auto removal = r->begin_removal(conn, l.id, [&, goes = c.library_goes](index::Connection& rc) {
        ++removals;
        if (std::this_thread::get_id() == caller) on_caller = true;
        return goes && index::delete_library(rc, l.id);
      });
      return removal.deferred();
    });
    EXPECT_TRUE(deferred);
    EXPECT_TRUE(r->removing(l.id));
    EXPECT_THROW(r->submit_index(l.id), LibraryRemoving);
    EXPECT_THROW(db->session([&](index::Connection& conn) { (void)r->begin_removal(conn, l.id, {}); }),
                 LibraryRemoving);
    EXPECT_EQ(removals, 0);  // not under the running scan
    gate.release();
    ASSERT_TRUE(wait_until([&] { return !r->removing(l.id); }, kPatienceSeconds, 10ms));
    EXPECT_EQ(removals, 1);
    EXPECT_FALSE(on_caller);
    if (c.library_goes) {
      EXPECT_FALSE(db->session([&](index::Connection& conn) { return index::get_library(conn, l.id).has_value(); }));
      EXPECT_THROW(r->submit_index(l.id), LibraryGone);
    } else {
      EXPECT_EQ(job(running).status, "cancelled");
      // The scan the removal stopped is queued again, and runs.
      std::string next;
      ASSERT_TRUE(wait_until(
          [&] {
            for (const auto& j : db->session([&](index::Connection& conn) { return index::list_jobs(conn, l.id); }))
              if (j.id != running) next = j.id;
            return !next.empty();
          },
          kPatienceSeconds, 10ms));
      EXPECT_EQ(wait_end(next).status, "completed");
    }
  }
  {
    SCOPED_TRACE("nothing of the library begun");
    Gate gate;
    registry = std::make_shared<StageRegistry>();
    registry->add("probe", [&](StageContext& ctx) {
      gate.pass();
      return fake_probe(ctx);
    });
    auto behind = library(media_folder("behind"));
    auto r = runner();
    const std::string first = r->submit_index(lib.id).id;
    const std::string queued = r->submit_index(behind.id).id;
    ASSERT_TRUE(gate.wait_for_arrivals(1));
    db->session([&](index::Connection& conn) {
      auto removal = r->begin_removal(conn, behind.id, [](index::Connection&) {
        ADD_FAILURE() << "left to a job";
        return true;
      });
      EXPECT_FALSE(removal.deferred());
      EXPECT_EQ(index::get_job(conn, queued)->status, "cancelled");
      EXPECT_TRUE(r->removing(behind.id));
      EXPECT_TRUE(index::delete_library(conn, behind.id));
    });
    EXPECT_FALSE(r->removing(behind.id));
    EXPECT_FALSE(r->has_job(behind.id));
    gate.release();
    EXPECT_EQ(wait_end(first).status, "completed");
  }
}

// A scan asked for a library that is gone is refused as not found, and makes no job.
TEST_F(RunnerTest, AScanOfAGoneLibraryIsRefusedAsNotFound) {
  auto r = runner();
  db->session([&](index::Connection& conn) { index::delete_library(conn, lib.id); });
  for (const std::string& id : {lib.id, std::string("no-such-library")}) {
    SCOPED_TRACE(id);
    try {
      r->submit_index(id);
      ADD_FAILURE() << "a job was made";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::not_found);
      EXPECT_STREQ(e.what(), "library not found");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "refused as " << e.what();
    }
    EXPECT_THROW(r->submit_index_when_free(id), Error);
    EXPECT_FALSE(r->has_job(id));
    EXPECT_FALSE(r->busy());
  }
  EXPECT_EQ(db->session([](index::Connection& conn) { return conn.query_one("SELECT COUNT(*) FROM jobs")->integer(0); }),
            0);
}

}  // namespace
}  // namespace reelkit::ingest

namespace reelkit::ingest {
namespace {

// An improvement accepted while the queue is walked is done by that walk: the files it had found
// clean are planned again.
TEST_F(RunnerTest, AnImprovementAcceptedDuringAWalkIsDoneByIt) {
  std::vector<std::string> ids;
  for (const auto& name : {"f0.mkv", "f1.mkv", "f2.mkv"}) ids.push_back(asset(lib.id, (root / name).string()));
  for (const auto& id : ids) step(id, "probe", STAGE_VERSIONS.at("probe"), "done");
  // The first two files have pictures made by an older recipe: an improvement, not yet accepted.
  for (int i = 0; i < 2; ++i) step(ids[i], "visual", STAGE_VERSIONS.at("visual"), "done", "shots", "old-recipe");
  std::unique_ptr<IngestRunner> r;
  std::vector<std::string> ran;
  registry->add("visual", [&](StageContext& ctx) {
    ran.push_back(ctx.asset.id);
    r->add_accepted("visual");  // the owner accepts it while the last file is worked on
    return std::string("shots");
  });
  r = runner();
  auto job_row = db->session([&](index::Connection& c) { return index::create_job(c, lib.id, "index"); });
  r->run_queue(job_row.id, lib.id, false, nullptr, std::vector<std::string>{"visual"});
  EXPECT_EQ(ran, (std::vector<std::string>{ids[2], ids[0], ids[1]}));
}

// The walk takes a new order given while a file runs with the next file, and a file that came
// into the library after it read the order is still taken before it ends.
TEST_F(RunnerTest, TheWalkTakesANewOrderAndLateFilesUp) {
  std::vector<std::string> ids;
  for (const auto& name : {"f0.mkv", "f1.mkv", "f2.mkv"}) ids.push_back(asset(lib.id, (root / name).string()));
  for (const auto& id : ids) step(id, "probe", STAGE_VERSIONS.at("probe"), "done");
  std::unique_ptr<IngestRunner> r;
  std::vector<std::string> ran;
  std::string late;
  registry->add("visual", [&](StageContext& ctx) {
    ran.push_back(ctx.asset.id);
    if (ran.size() == 1) {
      db->session([&](index::Connection& c) { index::set_queue_order(c, lib.id, {ids[2]}); });
      r->queue_reordered();
    } else if (ran.size() == 2) {
      late = asset(lib.id, (root / "a-late.mkv").string());
      step(late, "probe", STAGE_VERSIONS.at("probe"), "done");
    }
    return std::string("shots");
  });
  r = runner();
  auto job_row = db->session([&](index::Connection& c) { return index::create_job(c, lib.id, "index"); });
  r->run_queue(job_row.id, lib.id, false, nullptr, std::vector<std::string>{"visual"});
  EXPECT_EQ(ran, (std::vector<std::string>{ids[0], ids[2], ids[1], late}));
}

}  // namespace
}  // namespace reelkit::ingest

namespace reelkit::ingest {
namespace {

// A subtitle file added beside a media file, or edited, is read again by the next scan.
TEST_F(RunnerTest, ChangedSubtitleFilesAreReadAgain) {
  std::vector<std::string> read;
  registry->add("probe", fake_probe);
  registry->add("subtitles", [&](StageContext& ctx) {
    read.push_back(fs::path(ctx.asset.path).filename().string());
    return std::string("cues");
  });
  auto r = runner();
  auto scan = [&] {
    read.clear();
    EXPECT_EQ(r->run_index_sync(lib.id).status, "completed");
    std::sort(read.begin(), read.end());
    return read;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(scan(), (Names{"f0.mkv", "f1.mkv", "f2.mkv"}));
  EXPECT_EQ(scan(), Names{});
  std::ofstream(root / "f1.en.srt") << "1\n00:00:01,000 --> 00:00:02,000\nHello\n";
  EXPECT_EQ(scan(), Names{"f1.mkv"});
  EXPECT_EQ(scan(), Names{});
  std::ofstream(root / "f1.en.srt", std::ios::app) << "\n2\n00:00:03,000 --> 00:00:04,000\nAgain\n";
  EXPECT_EQ(scan(), Names{"f1.mkv"});
  fs::remove(root / "f1.en.srt");
  EXPECT_EQ(scan(), Names{"f1.mkv"});
}

}  // namespace
}  // namespace reelkit::ingest
