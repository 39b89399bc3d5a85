// A scan of media made with ffmpeg, with the real probe and subtitles stages and a stand-in
// picture stage that holds at a gate: pause, resume and cancel seen in the job row.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "reelkit/index/database.h"
#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/index/repo/stages.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/stages/probe.h"
#include "tests/stages/scan_media.h"

namespace reelkit::ingest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds the picture stage at a known point while the test acts on the job. The stage calls `pass`
// on the runner's side; the test waits in `arrivals`, makes its request, then calls `release`.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;
  void pass() {
    std::unique_lock l(m);
    ++arrived;
    // The stage and the test wait on the same condition variable for different things, so every
    // waiter is woken and checks its own condition.
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void release() {
    std::lock_guard l(m);
    // The gate stays open once released, so later files go straight through until a test closes it
    // again.
    open = true;
    cv.notify_all();
  }
  bool arrivals(int n) {
    std::unique_lock l(m);
    // The wait is bounded at 20 seconds and then returns false, so a scan that never reaches the
    // stage fails the test instead of hanging it.
    return cv.wait_for(l, 20s, [&] { return arrived >= n; });
  }
};

struct ScanControl : ::testing::Test {
  reelkit::testing::Scratch scratch{"rk-scan-control"};
  Settings settings;
  std::unique_ptr<index::Database> db;
  index::Library lib;
  std::shared_ptr<StageRegistry> registry = std::make_shared<StageRegistry>();
  Gate gate;
  // Atomic because the stage raises it on the runner's side while the test reads it.
  std::atomic<int> pictures{0};

  void SetUp() override {
    settings.data_dir = scratch / "data";
    fs::create_directories(settings.data_dir);
    db = std::make_unique<index::Database>(settings.db_path());
    auto media = scratch / "media";
    fs::create_directories(media);
    ingest::testing::make_clip(media / "a.mkv", scratch.root(), 300);
    ingest::testing::make_plain(media / "b.mp4", 500);
    reelkit::testing::write_text(media / "c.mkv", "not a video");
    lib = db->session([&](index::Connection& c) { return index::create_library(c, media); });
    stages::add_probe_stages(*registry);
    registry->add("visual", [this](StageContext& ctx) {
      gate.pass();
      // A pause or cancel requested at the gate takes effect at this checkpoint. It has to stand
      // between the gate and the counter, so that `pictures` counts only the files that got past
      // it.
      ctx.checkpoint();
      ++pictures;
      return std::string("1 shot");
    });
  }
  std::unique_ptr<IngestRunner> runner() {
    RunnerOptions o;
    o.stages = registry;
    o.keep_awake = [](bool) { return false; };
    return std::make_unique<IngestRunner>(*db, settings, o);
  }
  index::Job row(const std::string& id) {
    return *db->session([&](index::Connection& c) { return index::get_job(c, id); });
  }
  // Polls up to 2000 times, 10 ms apart, so about 20 seconds. On timeout it returns the row as it
  // stands, and the caller's check then shows the status the job was stuck in.
  index::Job wait_for(const std::string& id, const std::set<std::string>& statuses) {
    for (int i = 0; i < 2000; ++i) {
      auto j = row(id);
      if (statuses.count(j.status)) return j;
      std::this_thread::sleep_for(10ms);
    }
    return row(id);
  }
};

TEST_F(ScanControl, PauseResumeThenCancelARescan) {
  auto r = runner();
  auto job = r->submit_index(lib.id);
  ASSERT_TRUE(gate.arrivals(1));
  // The quick pass is over: probe rows and subtitle lines are stored, the broken file is "error".
  auto assets = db->session([&](index::Connection& c) { return index::list_assets(c, lib.id); });
  ASSERT_EQ(assets.size(), 3u);
  for (const auto& a : assets) {
    auto steps = db->session([&](index::Connection& c) { return index::stage_states(c, a.id); });
    if (fs::path(a.path).filename() == "c.mkv") {
      EXPECT_EQ(a.status, "error");
      EXPECT_EQ(steps.at("probe").status, "error");
      EXPECT_EQ(steps.count("subtitles"), 0u);
    } else {
      EXPECT_EQ(steps.at("probe").status, "done");
      EXPECT_EQ(steps.count("subtitles"), 1u);
    }
  }
  EXPECT_EQ(row(job.id).detail, "Finding shots in a.mkv");
  // The pause is requested while the stage is still held. Releasing the gate first would let the
  // picture step finish before the pause arrived, and the count of 0 below would no longer hold.
  EXPECT_TRUE(r->pause(lib.id));
  gate.release();
  EXPECT_EQ(wait_for(job.id, {"paused"}).status, "paused");
  EXPECT_EQ(pictures, 0);
  EXPECT_TRUE(r->resume(lib.id));
  auto end = wait_for(job.id, {"completed", "failed", "cancelled"});
  EXPECT_EQ(end.status, "completed");
  EXPECT_EQ(pictures, 2);  // the broken file gets no other step
  EXPECT_EQ(end.done, end.total);

  // A rescan that has the picture stage to do again: cancelled at the gate, the finished steps
  // stay and nothing half-done is stored.
  db->session([&](index::Connection& c) { c.execute("DELETE FROM asset_stages WHERE stage = 'visual'"); });
  {
    std::lock_guard l(gate.m);
    gate.open = false;
    // The count must go back to 0 along with closing the gate, or `arrivals(1)` would return at
    // once on the first scan's arrivals.
    gate.arrived = 0;
  }
  // The job row can read "completed" before the runner itself is idle, so this waits for the
  // runner and then submits; the next check makes sure a new job was created.
  ASSERT_TRUE(reelkit::testing::wait_until([&] { return !r->busy(); }, reelkit::testing::kPatienceSeconds, 10ms));
  auto again = r->submit_index(lib.id);
  ASSERT_NE(again.id, job.id);
  ASSERT_TRUE(gate.arrivals(1));
  EXPECT_TRUE(r->cancel(lib.id));
  gate.release();
  EXPECT_EQ(wait_for(again.id, {"completed", "failed", "cancelled"}).status, "cancelled");
  int visual_rows = 0;
  for (const auto& a : db->session([&](index::Connection& c) { return index::list_assets(c, lib.id); }))
    visual_rows += static_cast<int>(db->session([&](index::Connection& c) { return index::stage_states(c, a.id); }).count("visual"));
  EXPECT_EQ(visual_rows, 0);
}

}  // namespace
}  // namespace reelkit::ingest
