// The agent's background care wired into start-up and shutdown: an interrupted scan resumed
// after a restart, the memory guard pausing and resuming a real scan from injected readings, the
// maintenance loop's index check and compaction, and a shutdown while a scan is paused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "reelkit/app/agent.h"
#include "reelkit/index/backups.h"
#include "reelkit/index/database.h"
#include "reelkit/index/maintenance.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/models/onnx_runtime.h"
#include "reelkit/util/walk_away.h"
#include "tests/support/held_file.h"
#include "tests/support/support.h"

using namespace reelkit;
using namespace reelkit::api;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int64_t GIB = int64_t(1) << 30;

Settings settings_for(const fs::path& data, bool warm_search = false) {
  Environment env = {{"RK_DATA_DIR", data.string()}, {"RK_WATCHDOG", "0"}, {"RK_LOW_PRIORITY", "0"},
                     {"RK_WARM_SEARCH", warm_search ? "1" : "0"}};
  BuildContext ctx;
  ctx.release = true;
  ctx.compiled = true;
  ctx.warn = [](const std::string&) {};
  return build_settings(env, ctx);
}

std::string make_library(const fs::path& data, const fs::path& media, int files) {
  fs::create_directories(media);
  for (int i = 0; i < files; ++i) {
    std::ofstream out(media / ("clip" + std::to_string(i) + ".mkv"), std::ios::binary);
    for (int j = 0; j < 2048; ++j) out.put(static_cast<char>((i * 131 + j * 7) & 0xff));
  }
  fs::create_directories(data);
  index::Database db(data / "index.db");
  return db.session([&](index::Connection& c) { return index::create_library(c, media).id; });
}

std::vector<index::Job> jobs(App& app, const std::string& lib) {
  return app.state().db->session([&](index::Connection& c) { return index::list_jobs(c, lib); });
}

// Polls until `pred` holds (a hang ends at the tests' patience).
bool eventually(const std::function<bool()>& pred) {
  return reelkit::testing::wait_until(pred, reelkit::testing::kPatienceSeconds, 10ms);
}

struct Memory {
  std::atomic<int64_t> bytes{16 * GIB};
  std::atomic<double> now{1000};
  std::atomic<int> reads{0};  // counted before the reading, so a read counted later sees `bytes` as set by then
};

AppHooks care_hooks(Memory& mem) {
  AppHooks hooks;
  hooks.memory_every = 0.01;
  hooks.maintenance_first = 3600;  // the loop is exercised on its own below
  hooks.resume_after = 0.0;
  hooks.care_probes.available = [&mem] {
    ++mem.reads;
    return std::optional<int64_t>(mem.bytes.load());
  };
  hooks.care_probes.now = [&mem] { return mem.now.load(); };
  hooks.care_probes.input_idle = [] { return std::optional<double>(0.0); };  // the user is busy
  hooks.care_probes.game_running = [] { return std::optional<std::string>(); };
  return hooks;
}

TEST(CareAgent, InterruptedScanIsResumedAfterRestart) {
  reelkit::testing::Scratch s("rk-care-resume");
  auto lib = make_library(s / "data", s / "media", 2);
  {
    index::Database db(s / "data" / "index.db");
    db.session([&](index::Connection& c) {
      auto job = index::create_job(c, lib, "index");
      index::update_job(c, job.id, {{"status", "running"}});
    });
  }
  Memory mem;
  auto app = create_app(settings_for(s / "data"), care_hooks(mem));
  app->startup();
  EXPECT_EQ(app->started_threads(), (std::vector<std::string>{"resume-scans", "maintenance", "memory-guard", "download-watch", "alive"}));
  ASSERT_TRUE(eventually([&] { return jobs(*app, lib).size() == 2; }));
  auto list = jobs(*app, lib);
  bool failed_old = false;
  for (const auto& j : list)
    if (j.status == "failed" && j.error == std::optional<std::string>("agent restarted")) failed_old = true;
  EXPECT_TRUE(failed_old);
  app->shutdown();
}

TEST(CareAgent, MemoryGuardPausesAndResumesAScanAndShutdownIsQuickWhilePaused) {
  reelkit::testing::Scratch s("rk-care-guard");
  auto lib = make_library(s / "data", s / "media", 400);
  Memory mem;
  mem.bytes = 1 * GIB;  // low from the first reading
  auto app = create_app(settings_for(s / "data"), care_hooks(mem));
  app->startup();
  auto& bg = *app->state().background;
  app->state().runner->submit_index(lib);
  ASSERT_TRUE(eventually([&] { return bg.paused_for_memory().count(lib) == 1; }));
  EXPECT_TRUE(bg.memory_low);
  ASSERT_TRUE(eventually([&] { return jobs(*app, lib).front().status == "paused"; }));

  // Plenty of memory for 60 s of the injected clock: the scan resumes.
  // The guard must have read the plenty at the present time before the clock moves on, or the
  // 60 s start from the later time: the second read after the change begins once the guard has
  // dealt with the first.
  mem.bytes = 8 * GIB;
  const int reads = mem.reads;
  ASSERT_TRUE(eventually([&] { return mem.reads >= reads + 2; }));
  mem.now = mem.now + 61;
  ASSERT_TRUE(eventually([&] { return !bg.memory_low; }));
  EXPECT_TRUE(bg.paused_for_memory().empty());
  ASSERT_TRUE(eventually([&] { return jobs(*app, lib).front().status != "paused"; }));

  // Low again: paused again, then the agent stops while the scan waits in its checkpoint.
  mem.bytes = 1 * GIB;
  ASSERT_TRUE(eventually([&] {
    auto st = jobs(*app, lib).front().status;
    return st == "paused" || st == "completed";
  }));
  auto started = std::chrono::steady_clock::now();
  app->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The warm-up's quick search loads a model: here a session load of ONNX Runtime that reads
// a file the test holds back.
class LoadingWarmer : public Warmer {
 public:
  explicit LoadingWarmer(fs::path model) : model_(std::move(model)) {}
  void quick_search() override {
    models::SessionOptions o;
    o.intra_op_threads = 1;
    models::ort_library()->open_session(model_, o);
  }
  std::vector<std::pair<std::string, std::function<void()>>> steps(bool) override { return {}; }

 private:
  fs::path model_;
};

// A stop while the start-up warm-up is inside a model load, which cannot be interrupted: the
// stop does not wait for it, and when the load ends later, after the agent is gone, nothing of
// the agent is touched.
TEST(CareAgent, AStopDoesNotWaitForTheWarmUpsModelLoad) {
  reelkit::testing::Scratch s("rk-care-warm");
  fs::create_directories(s / "data");
  reelkit::testing::HeldFile model(s / "model.onnx");
  Memory mem;
  AppHooks hooks = care_hooks(mem);
  hooks.warmer = std::make_shared<LoadingWarmer>(model.path());
  auto app = create_app(settings_for(s / "data", true), hooks);
  app->startup();
  model.wait_for_reader();  // the warm-up's load is reading the model

  auto stop = std::async(std::launch::async, [&] { app->shutdown(); });
  const bool stopped = stop.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(stopped) << "the stop waited for the warm-up's model load";
  if (!stopped) {
    model.release("");  // the load fails at once, and the stop ends
    stop.get();
    return;
  }
  stop.get();
  app.reset();
  EXPECT_EQ(util::helpers_running(), 1u) << "the load goes on after the agent is gone";

  model.release(reelkit::testing::read_text(fs::path(RK_SOURCE_DIR) / "tests/fixtures/models/mixed_types.onnx"));
  util::wait_for_helpers();
  EXPECT_EQ(util::helpers_running(), 0u);
}

TEST(CareAgent, MaintenanceChecksTheIndexBacksUpAndLeavesASmallIndexUncompacted) {
  reelkit::testing::Scratch s("rk-care-maint");
  fs::create_directories(s / "data");
  Memory mem;
  mem.bytes = 16 * GIB;
  AppHooks hooks = care_hooks(mem);
  hooks.maintenance_first = 0.0;
  hooks.maintenance_every = 0.01;
  hooks.care_probes.input_idle = [] { return std::optional<double>(10000.0); };  // idle: compaction is tried
  auto app = create_app(settings_for(s / "data"), hooks);
  app->startup();
  auto& state = app->state();
  ASSERT_TRUE(eventually([&] { return !index::list_backups(state.settings.backups_dir()).empty(); }));
  EXPECT_EQ(state.index_damaged(), std::nullopt);  // the quick check answered "ok"
  // Far below the compaction thresholds: the index file keeps its size.
  auto size = fs::file_size(state.settings.db_path());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(index::compact(state.settings.db_path()), 0);
  EXPECT_EQ(fs::file_size(state.settings.db_path()), size);
  app->shutdown();
}

}  // namespace
