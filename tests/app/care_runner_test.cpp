// The background care's view of the scan runner: the memory guard's `scanning` lists scans only,
// never a refine or names job, and no names job starts without the character layers; the cast
// update asked for by a show pick runs only while no job runs, holds the model lock only for its
// model runs (never across a download), downloads through one client and ends when asked to stop.
#include "reelkit/app/care.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "reelkit/app/character_work.h"
#include "reelkit/image/image.h"
#include "reelkit/index/database.h"
#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/index/repo/stages.h"
#include "reelkit/models/base.h"
#include "reelkit/models/faces.h"
#include "reelkit/models/loads_ahead.h"
#include "reelkit/people/anilist.h"
#include "tests/fakes/fake_anilist.h"
#include "tests/support/support.h"

using namespace reelkit;
using namespace std::chrono_literals;

namespace {

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, open = false;
  void pass() {
    std::unique_lock l(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(l, 10s, [&] { return open; });
  }
  bool wait_entered() {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return entered; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

struct Features : ingest::ScanFeatures {
  bool characters_enabled() override { return true; }
  bool looks_enabled() override { return true; }
  std::optional<std::string> image_model_id() override { return "m1"; }
};

struct BlockingWork : ingest::LibraryWork {
  Gate& gate;
  explicit BlockingWork(Gate& g) : gate(g) {}
  void assign_characters(index::Connection&, const std::string&, bool, bool, bool) override { gate.pass(); }
};

// Character work that notes, while it links, whether another thread could take the model lock.
struct LockWatch : app::CharacterWork {
  ingest::stages::ModelsMixin* models = nullptr;
  int links = 0;
  bool lock_held = false;
  int link_characters(index::Connection&, const std::string&) override {
    ++links;
    auto other = std::async(std::launch::async, [this] {
      const bool got = models->slots().lock.try_lock();
      if (got) models->slots().lock.unlock();
      return got;
    });
    lock_held = !other.get();
    return 0;
  }
};

struct CareRunnerTest : ::testing::Test {
  reelkit::testing::Scratch scratch{"rk-care-runner"};
  Settings settings;
  std::unique_ptr<index::Database> db;
  std::string lib_id;
  Gate gate;
  std::shared_ptr<ingest::StageRegistry> registry = std::make_shared<ingest::StageRegistry>();

  void SetUp() override {
    settings.data_dir = scratch / "data";
    std::filesystem::create_directories(settings.data_dir);
    std::filesystem::create_directories(scratch / "media");
    db = std::make_unique<index::Database>(settings.db_path());
    db->session([&](index::Connection& c) {
      lib_id = index::create_library(c, scratch / "media").id;
      auto [asset, changed] = index::upsert_asset(c, lib_id, {(scratch / "media" / "a.mkv").string(), 100, "fp"});
      index::ProbeFields p;
      p.has_video = true;
      p.streams_json = "{\"audio\": [], \"subtitle\": []}";
      index::save_probe(c, asset, p);
      index::set_stage(c, asset, "probe", 3, "done", std::nullopt, std::nullopt);
      c.execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path) "
                "VALUES ('s1', ?, 0, 0, 1, 0.5, 't')", {asset});
      c.execute("INSERT INTO faces (id, shot_id, asset_id, score, crop_path) VALUES ('f1', 's1', ?, 0.9, 'x')",
                {asset});
    });
    registry->add("looks", [this](ingest::StageContext&) -> std::string {
      gate.pass();
      return "done";
    });
  }
  std::shared_ptr<ingest::IngestRunner> runner() {
    ingest::RunnerOptions o;
    o.stages = registry;
    o.features = std::make_shared<Features>();
    o.keep_awake = [](bool) { return false; };
    return std::make_shared<ingest::IngestRunner>(*db, settings, std::move(o));
  }
};

TEST_F(CareRunnerTest, RefineJobIsNotAScanForTheGuard) {
  auto r = runner();
  api::RunnerCare care(r, nullptr);
  ASSERT_TRUE(care.submit_looks(lib_id));
  ASSERT_TRUE(gate.wait_entered());
  EXPECT_TRUE(care.busy());
  EXPECT_EQ(r->scanning(), std::vector<std::string>{lib_id});  // the runner lists every running job
  EXPECT_TRUE(care.scanning().empty());
  EXPECT_EQ(care.looks_running(), std::vector<std::string>{lib_id});
  EXPECT_FALSE(care.submit_library_steps(lib_id));  // no character layers: never a names job
  gate.release();
  EXPECT_TRUE(reelkit::testing::wait_until([&] { return !r->busy(); }, reelkit::testing::kPatienceSeconds, 10ms));
  EXPECT_FALSE(care.busy());
}

TEST_F(CareRunnerTest, NamesJobIsNotAScanForTheGuard) {
  auto r = runner();
  api::RunnerCare care(r, std::make_shared<BlockingWork>(gate));
  ASSERT_TRUE(care.submit_library_steps(lib_id));
  ASSERT_TRUE(gate.wait_entered());
  EXPECT_TRUE(care.busy());
  EXPECT_EQ(r->scanning(), std::vector<std::string>{lib_id});  // the runner lists every running job
  EXPECT_TRUE(care.scanning().empty());
  EXPECT_TRUE(care.looks_running().empty());
  gate.release();
  EXPECT_TRUE(reelkit::testing::wait_until([&] { return !r->busy(); }, reelkit::testing::kPatienceSeconds, 10ms));
  EXPECT_FALSE(care.busy());
}

TEST_F(CareRunnerTest, CastUpdateRunsOnlyWhenIdleWithoutHoldingTheModelLock) {
  db->session([&](index::Connection& c) {
    c.execute("INSERT INTO cast_shows (id, title) VALUES ('anilist:7', 'Harbor')");
    c.execute("INSERT INTO cast_members (id, show_id, name) VALUES ('anilist:1', 'anilist:7', 'Oren')");
    c.execute("INSERT INTO library_shows (library_id, show_id) VALUES (?, 'anilist:7')", {lib_id});
  });
  auto r = runner();
  auto models = std::make_shared<ingest::stages::ModelsMixin>(settings, ingest::ScanChoices{},
                                                              ingest::stages::ModelFactories{});
  auto work = std::make_shared<LockWatch>();
  work->models = models.get();
  api::RunnerCare care(r, work, models);

  ASSERT_TRUE(care.submit_looks(lib_id));
  ASSERT_TRUE(gate.wait_entered());
  EXPECT_EQ(care.update_cast_when_idle(lib_id), std::nullopt);  // the end of that job does it
  EXPECT_EQ(work->links, 0);
  gate.release();
  ASSERT_TRUE(reelkit::testing::wait_until([&] { return !r->busy(); }, reelkit::testing::kPatienceSeconds, 10ms));

  EXPECT_EQ(care.update_cast_when_idle(lib_id), ingest::CastResult{});
  EXPECT_EQ(work->links, 1);
  // Index work of the update leaves the models free for searches.
  EXPECT_FALSE(work->lock_held);
  // Let go again afterwards.
  EXPECT_TRUE(models->slots().lock.try_lock());
  models->slots().lock.unlock();
}

// A picture embedder that needs no model file.
struct FlatEmbedder : models::ImageEmbedder {
  std::string model_id() const override { return "m1"; }
  models::Matrix embed_images(const std::vector<std::string>& jpegs) override { return ones(jpegs.size()); }
  models::Matrix embed_text(const std::vector<std::string>& texts) override { return ones(texts.size()); }
  static models::Matrix ones(size_t n) { return {n, 2, std::vector<float>(n * 2, 1.0f)}; }
};

// A picture embedder whose first load (the download of its files on first use) waits at a gate.
struct SlowFirstLoad : models::ImageEmbedder, models::LoadsAhead {
  explicit SlowFirstLoad(Gate& g) : gate(g) {}
  std::string model_id() const override { return "m1"; }
  void load_ahead() override {
    std::lock_guard l(m);
    if (!loaded) gate.pass();
    loaded = true;
  }
  models::Matrix embed_images(const std::vector<std::string>& jpegs) override {
    load_ahead();
    ++runs;
    return FlatEmbedder::ones(jpegs.size());
  }
  models::Matrix embed_text(const std::vector<std::string>& texts) override { return FlatEmbedder::ones(texts.size()); }
  Gate& gate;
  std::mutex m;
  bool loaded = false;
  std::atomic<int> runs{0};
};

// The cast update with portrait models in the registry and portraits to download from the
// AniList stand-in.
struct PortraitUpdate : CareRunnerTest {
  reelkit::testing::FakeAniList fake;
  std::shared_ptr<ingest::stages::ModelsMixin> models;
  std::shared_ptr<app::CharacterWork> work;
  std::shared_ptr<models::ImageEmbedder> pictures;  // none: a FlatEmbedder

  void SetUp() override {
    CareRunnerTest::SetUp();
    ingest::stages::ModelFactories f;
    const auto models_dir = scratch / "models";
    f.face_detector = [models_dir](const Settings&, int) {
      auto h = std::make_shared<ingest::stages::Held>();
      h->offer(std::make_shared<models::AnimeFaceDetector>(models_dir, 1));
      h->available_fn = [] { return true; };
      return h;
    };
    f.embedder = [this](const Settings&, int) {
      auto h = std::make_shared<ingest::stages::Held>();
      h->offer<models::ImageEmbedder>(pictures ? pictures : std::make_shared<FlatEmbedder>());
      return h;
    };
    models = std::make_shared<ingest::stages::ModelsMixin>(settings, ingest::ScanChoices{}, f);
    work = std::make_shared<app::CharacterWork>(models, &settings);
    work->portrait_client.image_domain = "127.0.0.1";
    work->portrait_client.image_scheme = "http";
  }
  // Portraits of `bytes` + i bytes each (the stand-in cuts or pads its picture to that).
  void members(int n, size_t bytes = 100) {
    db->session([&](index::Connection& c) {
      c.execute("INSERT INTO cast_shows (id, title) VALUES ('anilist:7', 'Harbor')");
      c.execute("INSERT INTO library_shows (library_id, show_id) VALUES (?, 'anilist:7')", {lib_id});
      for (int i = 1; i <= n; ++i)
        c.execute("INSERT INTO cast_members (id, show_id, name, image_url) VALUES (?, 'anilist:7', ?, ?)",
                  {"anilist:" + std::to_string(i), "Member " + std::to_string(i), fake.image(bytes + size_t(i))});
    });
  }
};

TEST_F(PortraitUpdate, AStalledPortraitDownloadLeavesTheModelsFreeAndAStopEndsIt) {
  members(2);
  fake.hold_images();
  auto r = runner();
  api::RunnerCare care(r, work, models);
  std::atomic<bool> stop{false};
  auto update = std::async(std::launch::async, [&] { return care.update_cast_when_idle(lib_id, [&] { return stop.load(); }); });
  ASSERT_TRUE(fake.wait_held(1));
  // A search takes the model lock through the registry's accessors: it is free, and they answer.
  const bool free = models->slots().lock.try_lock();
  if (free) models->slots().lock.unlock();
  EXPECT_TRUE(free);
  if (free) {
    EXPECT_NE(models->embedder()->as<models::ImageEmbedder>(), nullptr);
  }
  stop = true;
  EXPECT_THROW(update.get(), people::AniListStopped);
  // The second portrait was never asked for.
  EXPECT_EQ(fake.image_peers().size(), 1u);
}

// The names job's cast update downloads portraits outside any pick: the agent's stop ends the
// waiting download and the job, and no later portrait is asked for.
TEST_F(PortraitUpdate, TheAgentsStopEndsTheNamesJobsPortraitDownloads) {
  members(2);
  fake.hold_images();
  auto r = runner();
  api::RunnerCare care(r, work, models);
  ASSERT_TRUE(care.submit_library_steps(lib_id));
  ASSERT_TRUE(fake.wait_held(1));
  r->shutdown();
  EXPECT_TRUE(r->wait_stopped(lib_id, 10));
  EXPECT_EQ(fake.image_peers().size(), 1u);
}

// Searches take the model lock: the picture model's first load, which may be a download, is
// made before the lock is taken, and only the run holds it.
TEST_F(PortraitUpdate, ThePictureModelsFirstLoadLeavesTheModelLockFree) {
  Gate loading;
  auto slow = std::make_shared<SlowFirstLoad>(loading);
  pictures = slow;
  auto held = work->portrait_models();
  ASSERT_TRUE(held);
  auto run = std::async(std::launch::async, [&] { return held->identity.embed_images({"picture"}); });
  ASSERT_TRUE(loading.wait_entered());
  const bool free = models->slots().lock.try_lock();
  if (free) models->slots().lock.unlock();
  EXPECT_TRUE(free);
  loading.release();
  EXPECT_EQ(run.get().size(), 1u);
  EXPECT_EQ(slow->runs, 1);
}

// A scan that starts while the update downloads is seen under the model lock at the next model
// run: nothing runs beside the scan's models, and the scan's end makes the rest.
TEST_F(PortraitUpdate, AScanStartedDuringTheDownloadsGetsTheRemainingPortraits) {
  const std::string picture = util::encode_jpeg(util::RgbImage(64, 64));
  members(2, picture.size() + 1000);
  fake.set_picture(picture);
  fake.hold_images();
  auto r = runner();
  api::RunnerCare care(r, work, models);
  auto update = std::async(std::launch::async, [&] { return care.update_cast_when_idle(lib_id); });
  ASSERT_TRUE(fake.wait_held(1));
  ASSERT_TRUE(care.submit_looks(lib_id));
  ASSERT_TRUE(gate.wait_entered());
  fake.release();
  EXPECT_EQ(update.get(), std::nullopt);
  EXPECT_EQ(fake.image_peers().size(), 1u);
  db->session([&](index::Connection& c) {
    EXPECT_EQ(c.query_one("SELECT COUNT(*) FROM cast_members WHERE portrait_model IS NOT NULL")->integer(0), 0);
  });
  gate.release();
  EXPECT_TRUE(r->wait_stopped(lib_id, 10));

  // Asked under the lock before every run of either model.
  bool scanning = true;
  auto guarded = work->portrait_models([&] { return scanning; });
  ASSERT_TRUE(guarded);
  EXPECT_THROW(guarded->detect("picture"), app::ScanRunning);
  EXPECT_THROW(guarded->identity.embed_images({"picture"}), app::ScanRunning);
}

TEST_F(PortraitUpdate, OneUpdateDownloadsEveryPortraitOnOneConnection) {
  members(3);
  auto r = runner();
  api::RunnerCare care(r, work, models);
  ASSERT_TRUE(care.update_cast_when_idle(lib_id));
  const auto peers = fake.image_peers();
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(std::set<std::string>(peers.begin(), peers.end()).size(), 1u) << peers[0] << " " << peers[1];
}

}  // namespace
