// Library-wide steps, the background refine and names jobs, improvements and releasing models.
#include "reelkit/ingest/background_jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "reelkit/index/repo/jobs.h"
#include "reelkit/ingest/improvements.h"
#include "reelkit/ingest/recipes.h"
#include "reelkit/ingest/release.h"
#include "tests/ingest/fixture.h"

namespace reelkit::ingest {
namespace {

using namespace std::chrono_literals;

// Checks order and side effects through fakes: switches a test can flip, and library work and
// models that append their calls to a log. The job tests share a fixture that sets up one library
// with one probed asset; a test adds a face when the library steps must be due. Jobs run on
// another thread, so those tests poll the index until the job's status is final, then wait for the
// runner to go idle before they look at the lists of running jobs. The release tests need no
// database and work on a bare ModelSlots.
struct Features : ScanFeatures {
  std::atomic<bool> chars{true}, looks{true};
  std::string model = "m1";
  bool characters_enabled() override { return chars; }
  bool looks_enabled() override { return looks; }
  std::optional<std::string> image_model_id() override { return model; }
};

struct Work : LibraryWork {
  std::vector<std::string> calls;
  int cast = 0, named = 0;
  bool classify_throws = false, cast_throws = false;
  // The call is logged before the throw, so a failing run still shows that it was tried. A null
  // library is logged as "*".
  int classify_missing(index::Connection&, const std::optional<std::string>& lib) override {
    calls.push_back("classify " + lib.value_or("*"));
    if (classify_throws) throw std::runtime_error("model missing");
    return 2;
  }
  // The flags are written in a fixed order, so true, false, true gives "assign rematch group".
  void assign_characters(index::Connection&, const std::string&, bool rematch, bool tidy, bool group) override {
    calls.push_back(std::string("assign") + (rematch ? " rematch" : "") + (tidy ? " tidy" : "") + (group ? " group" : ""));
  }
  int cast_members(index::Connection&, const std::string&) override {
    // Unlike the classify fake, this one leaves no log entry; tests see it through the thrown
    // error or the CastResult.
    if (cast_throws) throw std::runtime_error("cast failed");
    return cast;
  }
  int missing_portraits(index::Connection&, const std::string&) override { return 1; }
  // The 4 here, the 2 of link_characters and the value of named differ in the tests, so swapped
  // fields in a CastResult would show.
  int add_portraits(index::Connection&) override { return 4; }
  int link_characters(index::Connection&, const std::string&) override { return 2; }
  int name_from_portraits(index::Connection&, const std::string&) override { return named; }
};

struct JobsTest : ::testing::Test, testing::IndexFixture {
  // Shared with the runner through its options, so a switch changed by a test is seen by a runner
  // that already exists.
  std::shared_ptr<Features> features = std::make_shared<Features>();
  Work work;
  std::string lib_id, asset_id;
  std::shared_ptr<StageRegistry> registry = std::make_shared<StageRegistry>();

  void SetUp() override {
    lib_id = library(media_folder("lib")).id;
    asset_id = asset(lib_id, (scratch / "lib" / "a.mkv").string());
    step(asset_id, "probe", 3, "done");
  }
  void add_face() {
    db->session([&](index::Connection& c) {
      // The face row refers to shot s1, so the shot goes in first. Both ids are fixed, so this is
      // meant to run once per test.
      c.execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path) VALUES ('s1', ?, 0, 0, 1, 0.5, 't')", {asset_id});
      c.execute("INSERT INTO faces (id, shot_id, asset_id, score, crop_path) VALUES ('f1', 's1', ?, 0.9, 'x')",
                {asset_id});
    });
  }
  std::unique_ptr<IngestRunner> runner() {
    RunnerOptions o;
    o.stages = registry;
    o.features = features;
    // Replaced by a function that does nothing, so a test run leaves the machine's own state
    // alone.
    o.keep_awake = [](bool) { return false; };
    return std::make_unique<IngestRunner>(*db, settings, std::move(o));
  }
  bool due(LibrarySteps& s, const std::string& id) {
    return db->session([&](index::Connection& c) { return s.library_steps_due(c, id); });
  }
  index::Job wait_end(const std::string& id) {
    index::Job j;
    const bool ended = reelkit::testing::wait_until(
        [&] {
          // The result is dereferenced without a check, so the id must belong to a job that is in
          // the index.
          j = *db->session([&](index::Connection& c) { return index::get_job(c, id); });
          // A paused job can still go on, so it counts as not ended, like a queued or running one.
          return j.status != "queued" && j.status != "running" && j.status != "paused";
        },
        reelkit::testing::kPatienceSeconds, 10ms);
    if (ended) return j;
    ADD_FAILURE() << "job did not end";
    // After a timeout the caller gets an empty job, so its own status check fails too instead of
    // the test hanging.
    return {};
  }
};

TEST_F(JobsTest, LibraryStepsDue) {
  LibrarySteps steps(*db, *features, work);
  EXPECT_FALSE(due(steps, lib_id));  // no face
  add_face();
  EXPECT_TRUE(due(steps, lib_id));  // null code, faces
  EXPECT_FALSE(due(steps, "no-such-library"));
  features->chars = false;
  EXPECT_FALSE(due(steps, lib_id));
  features->chars = true;
  // A full run stores the code of the current setup, which is why the steps are no longer due
  // straight after it.
  steps.library_steps(lib_id);
  EXPECT_FALSE(due(steps, lib_id));
  features->model = "m2";  // another picture model
  EXPECT_TRUE(due(steps, lib_id));
}

TEST_F(JobsTest, LibraryStepsOrderAndFailures) {
  add_face();
  LibrarySteps steps(*db, *features, work);
  work.classify_throws = true;  // logged; the rest still runs and the code is stored
  steps.library_steps(lib_id);
  // The cast count is 0 here, so the cast update adds no second "assign" entry to the log.
  EXPECT_EQ(work.calls, (std::vector<std::string>{"classify " + lib_id, "assign rematch tidy group"}));
  EXPECT_FALSE(due(steps, lib_id));

  // With the old model the stored code would still match and the steps would not be due, whatever
  // the failed run did. The new model makes the check after the throw mean something.
  features->model = "m3";
  work.cast_throws = true;
  EXPECT_THROW(steps.library_steps(lib_id), std::runtime_error);
  EXPECT_TRUE(due(steps, lib_id));  // code unchanged
}

TEST_F(JobsTest, UpdateCast) {
  LibrarySteps steps(*db, *features, work);
  // With no cast members the result stays all zero, although the fakes would report 4 portraits
  // and 2 links if asked.
  EXPECT_EQ(steps.update_cast(lib_id), CastResult{});
  work.cast = 3;
  EXPECT_EQ(steps.update_cast(lib_id), (CastResult{4, 2, 0}));
  EXPECT_TRUE(work.calls.empty());  // named nothing: no second matching
  work.named = 1;
  EXPECT_EQ(steps.update_cast(lib_id), (CastResult{4, 2, 1}));
  // The log was still empty after the run before, so this one entry comes from the last call: one
  // new name leads to one more matching, without tidy.
  EXPECT_EQ(work.calls, (std::vector<std::string>{"assign rematch group"}));
}

TEST_F(JobsTest, NamesJobRunsToItsEndAndIsNotARefineJob) {
  add_face();
  auto r = runner();
  LibrarySteps steps(*db, *features, work);
  BackgroundJobs jobs(*r, steps);
  auto job = jobs.submit_library_steps(lib_id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->kind, "names");
  // Both checks hold whether the names job is still running or has already ended, so they need no
  // wait.
  EXPECT_TRUE(jobs.looks_running().empty());
  EXPECT_FALSE(jobs.stop_looks());
  auto end = wait_end(job->id);
  EXPECT_EQ(end.status, "completed");
  EXPECT_EQ(end.detail, std::nullopt);
  // The job's status in the index and the runner's busy state are separate, so the list of running
  // jobs is read only after both have settled.
  EXPECT_TRUE(reelkit::testing::wait_until([&] { return !r->busy(); }, reelkit::testing::kPatienceSeconds, 10ms));
  EXPECT_TRUE(jobs.names_running().empty());
  EXPECT_FALSE(jobs.submit_library_steps(lib_id));  // steps current now
}

TEST_F(JobsTest, RefineJobStartsStopsAndGivesWay) {
  // Declared ahead of the runner because the stage holds them by reference and may run until the
  // runner is gone.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  registry->add("looks", [&](StageContext& ctx) -> std::string {
    {
      std::lock_guard l(m);
      entered = true;
    }
    cv.notify_all();
    // Runs for at least 2.5 s (500 times 5 ms) if nobody stops it. The checkpoint in each round is
    // where a stop can end the stage early, which gives "cancelled" instead of "completed".
    for (int i = 0; i < 500; ++i) {
      ctx.checkpoint();
      std::this_thread::sleep_for(5ms);
    }
    return "done";
  });
  auto r = runner();
  LibrarySteps steps(*db, *features, work);
  BackgroundJobs jobs(*r, steps);

  features->looks = false;
  EXPECT_FALSE(jobs.submit_looks(lib_id));
  features->looks = true;
  auto job = jobs.submit_looks(lib_id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->kind, "looks");
  EXPECT_EQ(jobs.looks_running(), std::vector<std::string>{lib_id});
  EXPECT_FALSE(jobs.submit_looks(lib_id));          // one job per library
  EXPECT_FALSE(jobs.submit_library_steps(lib_id));  // any kind
  {
    // Waits until the stage has really begun, so the stop below meets a running stage and not a
    // job that is still queued.
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return entered; }));
  }
  EXPECT_TRUE(jobs.stop_looks());
  EXPECT_EQ(wait_end(job->id).status, "cancelled");
  EXPECT_TRUE(reelkit::testing::wait_until([&] { return !r->busy(); }, reelkit::testing::kPatienceSeconds, 10ms));
  EXPECT_TRUE(jobs.looks_running().empty());
  EXPECT_FALSE(jobs.stop_looks());
}

TEST_F(JobsTest, Improvements) {
  auto r = runner();
  Settings s = settings;
  ScanChoices choices = r->choices();
  RecipeSource src{choices, s, *features};
  auto b = asset(lib_id, (scratch / "lib" / "b.mkv").string());
  auto other_lib = library(media_folder("other")).id;
  auto c = asset(other_lib, (scratch / "other" / "c.mkv").string());
  EXPECT_TRUE(db->session([&](index::Connection& conn) { return improvements(conn, *r); }).empty());
  // The version from the table makes these rows up to date in version, so only the recipe
  // fingerprint can mark them as improvable.
  const int64_t tv = STAGE_VERSIONS.at("transcribe");
  step(asset_id, "transcribe", tv, "done", std::nullopt, std::string("old1"));
  step(b, "transcribe", tv, "done", std::nullopt, std::string("old2"));
  step(c, "transcribe", tv, "done", std::nullopt, fingerprint("transcribe", src));  // current
  step(c, "visual", STAGE_VERSIONS.at("visual") + 1, "done", std::nullopt, std::string("old"));  // redo anyway
  step(c, "probe", 3, "done", std::nullopt, std::string("old"));  // not improvable
  // A step that ended in error is not counted, even with an old fingerprint.
  step(c, "frames", STAGE_VERSIONS.at("frames"), "error", std::nullopt, std::string("old"));
  auto all = db->session([&](index::Connection& conn) { return improvements(conn, *r); });
  // Only the rows of the first two assets count, hence 2; the third asset already has the current
  // fingerprint.
  EXPECT_EQ(all, (std::vector<Improvement>{{"transcribe", "Better speech recognition", 2}}));
  // Limited to the other library, which holds only the third asset, so nothing is left to offer.
  auto none = db->session([&](index::Connection& conn) { return improvements(conn, *r, other_lib); });
  EXPECT_TRUE(none.empty());

  try {
    accept_improvement(*r, "probe");
    ADD_FAILURE() << "probe accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::invalid);
    EXPECT_STREQ(e.what(), "not an improvable step: probe");
  }
  // The refused call must not have recorded its step before it threw.
  EXPECT_FALSE(r->accepted("probe"));
  accept_improvement(*r, "transcribe");
  EXPECT_TRUE(r->accepted("transcribe"));
}

// ---- releasing models ----------------------------------------------------------------------

struct Model : HeldModel {
  // Held by reference, so the log has to outlive the model; the tests declare it before the slots.
  std::vector<std::string>& log;
  std::string name;
  // Decides what stop() answers. On false the release goes on to stop_server(), as the log for
  // "text" shows; on true it does not, as for "vle".
  bool own_stop;
  Model(std::vector<std::string>& l, std::string n, bool s = false) : log(l), name(std::move(n)), own_stop(s) {}
  bool stop() override {
    if (own_stop) log.push_back(name + " stop");
    return own_stop;
  }
  void stop_server() override { log.push_back(name + " server stop"); }
  void unload() override { log.push_back(name + " unload"); }
  void drop_sessions() override { log.push_back(name + " sessions"); }
};

struct Engine : ClosableEngine {
  ModelSlots& slots;
  std::vector<std::string>& log;
  Engine(ModelSlots& s, std::vector<std::string>& l) : slots(s), log(l) {}
  void close() override {
    // Finds out from inside close() whether the model lock is free, and gives it back at once if
    // it got it.
    bool free = slots.lock.try_lock();
    if (free) slots.lock.unlock();
    log.push_back(free ? "close unlocked" : "close locked");
  }
};

TEST(ReleaseFiles, OrderAndTranscriberClosedAfterLock) {
  std::vector<std::string> log;
  ModelSlots slots;
  EXPECT_TRUE(release_files(slots));  // nothing made: nothing happens
  EXPECT_TRUE(log.empty());
  slots.enhanced = {{"text", std::make_shared<Model>(log, "text")}, {"vle", std::make_shared<Model>(log, "vle", true)}};
  slots.tagger = std::make_shared<Model>(log, "tagger");
  slots.face_detector = std::make_shared<Model>(log, "faces");
  slots.embedder = std::make_shared<Model>(log, "embedder");
  slots.transcriber = std::make_shared<Engine>(slots, log);
  EXPECT_TRUE(release_files(slots));
  // The order comes from release_files, not from the assignments above: the tagger is set before
  // the face detector but unloaded after it.
  EXPECT_EQ(log, (std::vector<std::string>{"text server stop", "text unload", "vle stop", "vle unload", "faces unload",
                                           "tagger unload", "embedder sessions", "close unlocked"}));
  EXPECT_TRUE(slots.enhanced.empty());
  EXPECT_EQ(slots.transcriber, nullptr);
}

TEST(ReleaseFiles, HeldLockDefersInsteadOfWaiting) {
  std::vector<std::string> log;
  ModelSlots slots;
  slots.tagger = std::make_shared<Model>(log, "tagger");
  slots.lock.lock();  // a scan paused while it holds the model lock
  // Starts as true, so the false below can only come from release_files.
  bool done = true;
  // The call needs a thread of its own because this one already holds the lock; that makes it a
  // real wait, which gives up after 20 ms.
  std::thread t([&] { done = release_files(slots, 20ms); });
  t.join();
  EXPECT_FALSE(done);
  EXPECT_TRUE(slots.release_pending);
  EXPECT_TRUE(log.empty());
  slots.lock.unlock();
  // The lock must be free by now, as this call does the release that was put off and clears the
  // mark.
  release_if_pending(slots);
  EXPECT_EQ(log, std::vector<std::string>{"tagger unload"});
  EXPECT_FALSE(slots.release_pending);
}

}  // namespace
}  // namespace reelkit::ingest
