/*
 * Drives the background care of the agent and the relearner without real models, games or waiting
 * for hours. Fixture hands Background a fake runner, a clock and probes that read plain members,
 * so a test sets a condition, calls one pass, and reads either its return value or the calls the
 * runner noted. The loops are run on a thread of their own with short intervals and ended through
 * an Event. The warm-up tests build a second Background with a fake warmer, and the Relearner
 * tests use the fixture's database with callbacks that note or refuse work.
 */
#include "reelkit/api/background.h"

#include <gtest/gtest.h>

#include <future>

#include <chrono>
#include <thread>

#include "reelkit/account/maker_client.h"
#include "reelkit/api/relearner.h"
#include "reelkit/api/state.h"
#include "reelkit/index/backups.h"
#include "reelkit/index/database.h"
#include "reelkit/index/repo/libraries.h"
#include "tests/support/support.h"

namespace reelkit::api {
namespace {

// Made 64 bits wide before the shift, so products such as 16 * GIB don't overflow an int.
constexpr int64_t GIB = int64_t(1) << 30;

// Stands in for the job runner. The plain members and sets decide what it answers, and the calls
// that would change something are noted in order in calls, so a test can check both what was asked
// and what was left alone.
struct FakeRunner : CareRunner {
  bool is_busy = false;
  std::vector<std::string> scans;
  std::set<std::string> unpausable;
  std::vector<std::string> looks;
  std::set<std::string> looks_ok, steps_ok, submit_fails;
  int loaded = 0;
  std::optional<std::string> editor;
  bool looks_on = true;
  std::optional<bool> small = true;
  std::vector<std::string> calls;

  bool busy() override { return is_busy; }
  std::vector<std::string> scanning() override { return scans; }
  bool pause(const std::string& id) override {
    calls.push_back("pause " + id);
    return !unpausable.count(id);
  }
  bool resume(const std::string& id) override {
    calls.push_back("resume " + id);
    return true;
  }
  void submit_index(const std::string& id) override {
    // Throws before noting the call, so a refused library doesn't show up in calls.
    if (submit_fails.count(id)) throw std::runtime_error("no such library");
    calls.push_back("index " + id);
  }
  std::vector<std::string> looks_running() override { return looks; }
  bool stop_looks() override {
    calls.push_back("stop_looks");
    // Says whether anything was running but leaves looks as it is; a test that wants the job gone
    // clears it.
    return !looks.empty();
  }
  std::optional<std::string> submit_looks(const std::string& id) override {
    // Noted even when the answer is no, which lets a test see which libraries were asked and in
    // what order.
    calls.push_back("looks " + id);
    return looks_ok.count(id) ? std::optional<std::string>("job-" + id) : std::nullopt;
  }
  std::optional<std::string> submit_library_steps(const std::string& id) override {
    calls.push_back("names " + id);
    return steps_ok.count(id) ? std::optional<std::string>("job-" + id) : std::nullopt;
  }
  int free_models() override {
    calls.push_back("free");
    int n = loaded;
    // The models count as gone after the first call: with loaded at 3, one call returns 3 and the
    // next returns 0, though both are noted.
    loaded = 0;
    return n;
  }
  void follow_editing(const std::optional<std::string>& e) override { calls.push_back("follow " + e.value_or("-")); }
  void unload_idle_models() override { calls.push_back("unload_idle"); }
  std::optional<std::string> editing() override { return editor; }
  bool looks_enabled() override { return looks_on; }
  std::optional<bool> make_small_text() override {
    calls.push_back("small");
    return small;
  }
  // Compares whole entries: counting "pause a" leaves out "pause ab".
  int count(const std::string& c) const { return static_cast<int>(std::count(calls.begin(), calls.end(), c)); }
};

// Everything Background needs, with quiet defaults: no game, input 1000 s ago, 16 GiB available, a
// sound index. The probes and services read these members when they are called, so assigning to
// one takes effect at the next pass. They hold this, so the fixture must stay where it was built.
struct Fixture {
  reelkit::testing::Scratch scratch{"rk-care"};
  AppState state;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  // Seconds, moved by hand. The start leaves room to place a search 1000 s in the past without
  // going below zero.
  double now = 10000;
  std::optional<double> input_idle = 1000.0;
  std::optional<std::string> game;
  std::optional<int64_t> available = 16 * GIB;
  std::string check_answer = "ok";
  int compacts = 0;
  std::function<bool()> feedback = [] { return false; };
  std::optional<std::string> missing;
  // Declared last so that it is destroyed first, while the state, the runner and the members its
  // callbacks read still exist.
  std::unique_ptr<Background> bg;

  Fixture() {
    state.settings.data_dir = scratch / "data";
    std::filesystem::create_directories(state.settings.data_dir);
    // Opened after data_dir is set and its folder made, since the path comes from the settings.
    state.db = std::make_shared<index::Database>(state.settings.db_path());
    CareProbes probes;
    probes.now = [this] { return now; };
    probes.input_idle = [this] { return input_idle; };
    probes.game_running = [this] { return game; };
    // Fixed, and separate from the runner's own editing(): this one reappears as "follow Resolve"
    // in the calls.
    probes.editor_running = [] { return std::optional<std::string>("Resolve"); };
    probes.available = [this] { return available; };
    CareServices services;
    services.check = [this](const std::filesystem::path&) { return check_answer; };
    // Returns the running count, so a result tells whether compaction ran: 1 for the first run, 2
    // for the second, 0 when the pass held it back.
    services.compact = [this](const std::filesystem::path&) { return int64_t(++compacts); };
    services.send_feedback_due = [this] { return feedback(); };
    // Real time, unlike now, which a test sets.
    services.wall_now = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    services.storage_missing = [this] { return missing; };
    bg = std::make_unique<Background>(state, runner, probes, services);
  }

  // Makes the folder and registers it as a library. Creation order matters to the tests that
  // expect the oldest to be asked first.
  std::string library(const std::string& name) {
    auto root = scratch / name;
    std::filesystem::create_directories(root);
    return state.db->session([&](index::Connection& c) { return index::create_library(c, root).id; });
  }
};

// ---- memory guard --------------------------------------------------------------------------

TEST(MemoryGuard, LowPausesScansAndKeepsModelsWhileBusy) {
  Fixture f;
  f.runner->scans = {"a"};
  f.runner->is_busy = true;  // the paused scan keeps the runner busy
  f.runner->loaded = 3;
  f.bg->check_memory(static_cast<int64_t>(2.9 * GIB));
  EXPECT_EQ(f.runner->count("pause a"), 1);
  EXPECT_EQ(f.runner->count("free"), 0);
  EXPECT_TRUE(f.bg->memory_low);
  EXPECT_EQ(f.bg->paused_for_memory(), std::set<std::string>{"a"});
  // Still low: "a" is not paused again even though the runner still lists it.
  f.bg->check_memory(static_cast<int64_t>(2.0 * GIB));
  EXPECT_EQ(f.runner->count("pause a"), 1);
}

// The second low reading comes 10 s after the models were freed and does nothing; the third comes
// exactly 60 s after and frees again. The fake has no models left by then, so it is the time that
// decides, not the number loaded.
TEST(MemoryGuard, IdleRunnerFreesModelsThrottledTo60s) {
  Fixture f;
  f.runner->loaded = 3;
  f.bg->check_memory(static_cast<int64_t>(2.9 * GIB));
  EXPECT_EQ(f.runner->count("free"), 1);
  f.now += 10;
  f.bg->check_memory(static_cast<int64_t>(2.9 * GIB));
  EXPECT_EQ(f.runner->count("free"), 1);
  f.now += 50;
  f.bg->check_memory(static_cast<int64_t>(2.9 * GIB));
  EXPECT_EQ(f.runner->count("free"), 2);
}

TEST(MemoryGuard, ThresholdsAndNoneReading) {
  Fixture f;
  // No reading is not taken for low memory.
  f.bg->check_memory(std::nullopt);
  EXPECT_FALSE(f.bg->memory_low);
  f.bg->check_memory(3 * GIB);  // exactly 3.0: not low
  EXPECT_FALSE(f.bg->memory_low);
  EXPECT_EQ(f.runner->count("free"), 0);
}

// Plenty has to last: in the second case the drop to 2 at 30 s throws away the first count, a new
// one starts at 40, and 90 is 50 s on, so the scan resumes at 100. In the first case 5 is neither
// low nor plenty and doesn't restart the count that began at 0.
TEST(MemoryGuard, ResumeAfter60sOfPlenty) {
  struct Reading {
    double at;
    double gb;
  };
  struct Case {
    std::vector<Reading> readings;
    double resumed_at;  // the reading time at which "a" resumes
  } cases[] = {
      {{{0, 7}, {10, 5}, {60, 7}}, 60},
      {{{0, 7}, {30, 2}, {40, 7}, {50, 7}, {90, 7}, {100, 7}}, 100},
      {{{0, 6}, {59, 6}, {60, 6}}, 60},  // exactly 6.0 counts as plenty
  };
  for (const auto& c : cases) {
    Fixture f;
    f.runner->scans = {"a"};
    f.bg->check_memory(static_cast<int64_t>(2.9 * GIB));
    // The runner no longer lists the scan, so resuming it has to rest on what the guard itself
    // remembers having paused.
    f.runner->scans.clear();
    double base = f.now + 5;
    // Keeps the first reading at which the scan resumed. It stays empty if that never happens, and
    // the comparison below then fails.
    std::optional<double> resumed;
    for (const auto& r : c.readings) {
      f.now = base + r.at;
      f.bg->check_memory(static_cast<int64_t>(r.gb * GIB));
      if (!resumed && f.runner->count("resume a")) resumed = r.at;
    }
    EXPECT_EQ(resumed, c.resumed_at);
    EXPECT_FALSE(f.bg->memory_low);
    EXPECT_TRUE(f.bg->paused_for_memory().empty());
  }
}

TEST(MemoryGuard, LoopReadsThroughProbeAndStops) {
  Fixture f;
  f.runner->scans = {"a"};
  f.available = 1 * GIB;
  util::Event stop;
  std::thread t([&] { f.bg->memory_guard(stop, 0.01); });
  // Waits for the state instead of a fixed time, so a slow machine takes longer but doesn't fail.
  reelkit::testing::wait_until([&] { return bool(f.bg->memory_low); }, reelkit::testing::kPatienceSeconds,
                               std::chrono::milliseconds(5));
  stop.set();
  t.join();
  EXPECT_TRUE(f.bg->memory_low);
  // Read after the join, when no other thread adds to calls. However many rounds the loop made,
  // the scan was paused once.
  EXPECT_EQ(f.runner->count("pause a"), 1);
}

// ---- maintenance ---------------------------------------------------------------------------

TEST(Maintenance, StopDuringFirstWaitSkipsCheck) {
  Fixture f;
  f.check_answer = "broken";
  util::Event stop;
  // Set before the loop starts. Had the check still run, the answer "broken" would be found in the
  // state.
  stop.set();
  f.bg->maintenance_loop(stop, 0.01, 0.01);
  EXPECT_EQ(f.state.index_damaged(), std::nullopt);
  EXPECT_TRUE(f.runner->calls.empty());
}

TEST(Maintenance, DamagedIndexStopsCompactionAndBackup) {
  Fixture f;
  f.check_answer = "*** in database main ***";
  f.bg->check_index();
  // Any damage text is kept word for word, and the pass after it must leave the file alone: no
  // compaction, and no backup made from a damaged index.
  EXPECT_EQ(f.state.index_damaged(), f.check_answer);
  f.bg->maintenance_pass();
  EXPECT_EQ(f.compacts, 0);
  EXPECT_TRUE(index::list_backups(f.state.settings.backups_dir()).empty());
}

TEST(Maintenance, PassOrderBackupAndUnloadSwitch) {
  Fixture f;
  // 0 turns the unloading of idle models off; the second half sets 1800 and sees the call.
  f.state.settings.model_idle_unload_sec = 0;
  f.bg->maintenance_pass();
  // The editor is followed before the runner is asked for anything else.
  EXPECT_EQ(f.runner->calls.front(), "follow Resolve");
  EXPECT_EQ(f.runner->count("unload_idle"), 0);
  EXPECT_EQ(f.compacts, 1);
  EXPECT_EQ(index::list_backups(f.state.settings.backups_dir()).size(), 1u);
  // A fresh backup: no second one.
  f.state.settings.model_idle_unload_sec = 1800;
  f.bg->maintenance_pass();
  EXPECT_EQ(f.runner->count("unload_idle"), 1);
  EXPECT_EQ(index::list_backups(f.state.settings.backups_dir()).size(), 1u);
}

TEST(Maintenance, BusyRunnerGetsNoBackup) {
  Fixture f;
  f.runner->is_busy = true;
  // No backup exists yet, so one would be due; the busy runner is what holds it back.
  EXPECT_FALSE(f.bg->daily_backup());
}

TEST(Maintenance, LoopRunsPassesUntilStopped) {
  Fixture f;
  util::Event stop;
  std::thread t([&] { f.bg->maintenance_loop(stop, 0.0, 0.01); });
  reelkit::testing::wait_until([&] { return f.compacts >= 2; }, reelkit::testing::kPatienceSeconds,
                               std::chrono::milliseconds(5));
  stop.set();
  t.join();
  EXPECT_GE(f.compacts, 2);
}

// A game is handled once for as long as it runs. The pass that finds no game forgets it, so the
// next one frees the models again.
TEST(Maintenance, FreeForGamesOncePerGame) {
  Fixture f;
  f.runner->loaded = 2;
  f.game = "eldenring";
  f.bg->free_for_games();
  f.bg->free_for_games();
  EXPECT_EQ(f.runner->count("free"), 1);
  f.game.reset();
  f.bg->free_for_games();
  f.game = "a full-screen app";
  f.bg->free_for_games();
  EXPECT_EQ(f.runner->count("free"), 2);
  // While a scan runs nothing is freed; when it ends and the game still runs, it is.
  Fixture g;
  g.game = "eldenring";
  g.runner->is_busy = true;
  g.bg->free_for_games();
  EXPECT_EQ(g.runner->count("free"), 0);
  // The passes during the scan must not mark the game as handled, or the models would stay loaded
  // for the rest of it.
  g.runner->is_busy = false;
  g.bg->free_for_games();
  EXPECT_EQ(g.runner->count("free"), 1);
}

// A failed connection is swallowed, returns false and holds further tries back. At 3599 s the
// callback isn't reached, so tries stays 1; one second later the hour is full and it is called
// again.
TEST(Maintenance, FeedbackRetriesAfterAnHour) {
  Fixture f;
  int tries = 0;
  f.feedback = [&]() -> bool {
    ++tries;
    throw account::AccountUnavailable("server unreachable");
  };
  EXPECT_FALSE(f.bg->send_feedback());
  f.now += 3599;
  EXPECT_FALSE(f.bg->send_feedback());
  EXPECT_EQ(tries, 1);
  f.now += 1;
  f.feedback = [&] {
    ++tries;
    return true;
  };
  EXPECT_TRUE(f.bg->send_feedback());
  EXPECT_TRUE(f.bg->send_feedback());  // success does not hold the next call back
  EXPECT_EQ(tries, 3);
  f.feedback = []() -> bool { throw std::logic_error("bug"); };
  // Errors other than an unavailable account are passed on to the caller.
  EXPECT_THROW(f.bg->send_feedback(), std::logic_error);
}

// ---- idle-time work ------------------------------------------------------------------------

TEST(IdleWork, LooksStartsForFirstLibraryWithWorkOldestFirst) {
  Fixture f;
  auto a = f.library("a");
  auto b = f.library("b");
  f.library("c");
  f.runner->looks_ok = {b};
  EXPECT_EQ(f.bg->looks_when_idle(), b);
  // Library a is asked first and has no work, b starts, and c is not asked at all.
  EXPECT_EQ(f.runner->calls, (std::vector<std::string>{"looks " + a, "looks " + b}));
}

// Looks are already running here, so the question is whether they are stopped. An unknown input
// time counts as nobody at the PC: with nothing else against it, the job goes on.
TEST(IdleWork, LooksStoppedWhenPcInUse) {
  struct Case {
    const char* name;
    double last_search_ago;
    std::optional<double> input;
    std::optional<std::string> game;
    bool low;
    bool stops;
  } cases[] = {
      {"quiet", 1000, 1000.0, std::nullopt, false, false},
      {"searched 299 s ago", 299, 1000.0, std::nullopt, false, true},
      {"input 10 s ago", 1000, 10.0, std::nullopt, false, true},
      {"input unknown", 1000, std::nullopt, std::nullopt, false, false},
      {"game", 1000, 1000.0, "eldenring", false, true},
      {"memory low", 1000, 1000.0, std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.library("a");
    f.runner->looks = {"x"};
    f.state.set_last_search(f.now - c.last_search_ago);
    f.input_idle = c.input;
    f.game = c.game;
    // Set directly, without a reading through check_memory.
    f.bg->memory_low = c.low;
    EXPECT_EQ(f.bg->looks_when_idle(), std::nullopt) << c.name;
    EXPECT_EQ(f.runner->count("stop_looks"), c.stops ? 1 : 0) << c.name;
  }
}

TEST(IdleWork, SettingOffAndNoLibraries) {
  Fixture f;
  // With the setting off the pass keeps its hands off altogether: even a search this very second
  // doesn't stop the running job.
  f.state.settings.looks_when_idle = false;
  f.runner->looks = {"x"};
  f.state.set_last_search(f.now);
  EXPECT_EQ(f.bg->looks_when_idle(), std::nullopt);
  EXPECT_EQ(f.runner->count("stop_looks"), 0);
  Fixture g;
  EXPECT_EQ(g.bg->looks_when_idle(), std::nullopt);
  EXPECT_EQ(g.bg->names_when_idle(), std::nullopt);
}

// Each row breaks one condition of an otherwise idle machine. The library has work waiting through
// steps_ok, so a missing start can come from nothing but that condition.
TEST(IdleWork, NamesHeldBackByEachCondition) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    bool starts;
  } cases[] = {
      {"idle", [](Fixture&) {}, true},
      {"busy", [](Fixture& f) { f.runner->is_busy = true; }, false},
      {"memory low", [](Fixture& f) { f.bg->memory_low = true; }, false},
      {"game", [](Fixture& f) { f.game = "x"; }, false},
      {"search", [](Fixture& f) { f.state.set_last_search(f.now - 10); }, false},
      {"input", [](Fixture& f) { f.input_idle = 5.0; }, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto a = f.library("a");
    f.runner->steps_ok = {a};
    c.setup(f);
    EXPECT_EQ(f.bg->names_when_idle().has_value(), c.starts) << c.name;
  }
}

// The returned number shows which calls got through: 1 at the start, 0 for each one held back, and
// 2 at the end, since the calls between never reached the compact service.
TEST(IdleWork, CompactionRules) {
  Fixture f;
  f.game = "x";
  f.bg->memory_low = true;  // neither holds compaction back
  EXPECT_EQ(f.bg->compact_when_idle(), 1);
  f.runner->looks = {"l"};
  EXPECT_EQ(f.bg->compact_when_idle(), 0);
  f.runner->looks.clear();
  f.state.set_index_damaged("bad");
  EXPECT_EQ(f.bg->compact_when_idle(), 0);
  f.state.set_index_damaged(std::nullopt);
  // Never under a data move or another whole-file job.
  f.state.set_moving(api::json{{"status", "moving"}});
  EXPECT_EQ(f.bg->compact_when_idle(), 0);
  f.state.set_moving(api::json{{"status", "done"}});
  {
    std::lock_guard moving(f.state.index_file_work);
    // Asked from another thread, as a second job would be. The lock is held until this block ends,
    // so get() returns because compaction gives up at once; waiting for the lock would hang here.
    EXPECT_EQ(std::async(std::launch::async, [&] { return f.bg->compact_when_idle(); }).get(), 0);
  }
  EXPECT_EQ(f.bg->compact_when_idle(), 2);
}

// 8 GiB is enough and 7.9 is not. An empty result means nothing was settled, so a later pass asks
// again, while true or false is final. The two calls counted at the end are the one that found no
// download and the one that answered false; the passes held back by memory or an editor, and the
// last one, didn't ask.
TEST(IdleWork, SmallModelCopy) {
  Fixture f;
  f.available = static_cast<int64_t>(7.9 * GIB);
  EXPECT_EQ(f.bg->small_models_when_idle(), std::nullopt);
  f.available = 8 * GIB;
  f.runner->editor = "Premiere";
  EXPECT_EQ(f.bg->small_models_when_idle(), std::nullopt);
  f.runner->editor.reset();
  f.runner->small = std::nullopt;  // not downloaded: tried again later
  EXPECT_EQ(f.bg->small_models_when_idle(), std::nullopt);
  f.runner->small = false;
  EXPECT_EQ(f.bg->small_models_when_idle(), false);
  EXPECT_EQ(f.bg->small_models_when_idle(), std::nullopt);  // never again
  EXPECT_EQ(f.runner->count("small"), 2);
}

// ---- resumption, storage, warm-up ----------------------------------------------------------

TEST(ResumeScans, SkipsFailuresAndHonoursStop) {
  Fixture f;
  f.runner->submit_fails = {"b"};
  util::Event stop;
  // The library that throws is left out of the result and the one after it is still submitted.
  EXPECT_EQ(f.bg->resume_scans({"a", "b", "c"}, stop, 0.0), (std::vector<std::string>{"a", "c"}));
  stop.set();
  // The stop is already set, so the library isn't submitted, whatever the delay.
  EXPECT_TRUE(f.bg->resume_scans({"d"}, stop, 5.0).empty());
  EXPECT_EQ(f.runner->count("index d"), 0);
}

TEST(WaitForStorage, RestartsWhenBackAndReturnsOnStop) {
  Fixture f;
  int restarts = 0;
  // Replaced by a counter, so nothing is restarted here.
  f.state.restart = [&] { ++restarts; };
  f.missing = "/media/usb/Reelkit";
  util::Event stop;
  std::thread t([&] { f.bg->wait_for_storage(stop, 0.01); });
  // Time for several rounds at 0.01 s, all of which still find the storage missing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(restarts, 0);
  f.missing.reset();
  // No stop has been set yet: the join returns because the loop ends by itself after asking for
  // the restart.
  t.join();
  EXPECT_EQ(restarts, 1);
  f.missing = "x";
  stop.set();
  // With the stop set the call returns without a restart, although the storage is missing again.
  f.bg->wait_for_storage(stop, 10);
  EXPECT_EQ(restarts, 1);
}

// A warmer whose first later step fails each time. The picture step is offered when said is false,
// and the quick search runs whatever function the test puts in quick.
struct FakeWarmer : Warmer {
  std::vector<std::string> ran;
  std::function<void()> quick = [] {};
  void quick_search() override {
    ran.push_back("quick");
    quick();
  }
  std::vector<std::pair<std::string, std::function<void()>>> steps(bool said) override {
    std::vector<std::pair<std::string, std::function<void()>>> out;
    out.emplace_back("reranker", [this] { throw std::runtime_error("no model"); });
    if (!said) out.emplace_back("picture re-rank", [this] { ran.push_back("picture"); });
    return out;
  }
};

TEST(WarmUp, OneAtATimeStepsGoOnAfterFailure) {
  Fixture f;
  auto warmer = std::make_shared<FakeWarmer>();
  // Shares the fixture's state and runner, with empty probes and services; the warm-up needs
  // neither here.
  Background bg(f.state, f.runner, {}, {}, warmer);
  bool inner_warming = false;
  // Runs in the middle of the warm-up, on the same thread, so it can look at warming() and try to
  // start a second one. If that one ran, it would call quick again and never come to an end.
  warmer->quick = [&] {
    inner_warming = bg.warming();
    bg.warm_everything();  // a second one returns at once
  };
  bg.warm_everything();
  EXPECT_TRUE(inner_warming);
  EXPECT_FALSE(bg.warming());
  // A single "quick" shows that the inner call did nothing, and "picture" that the step after the
  // failing one still ran.
  EXPECT_EQ(warmer->ran, (std::vector<std::string>{"quick", "picture"}));
  warmer->ran.clear();
  warmer->quick = [] {};
  bg.warm_everything(true);
  EXPECT_EQ(warmer->ran, (std::vector<std::string>{"quick"}));
  f.runner->is_busy = true;
  warmer->ran.clear();
  // A busy runner keeps the quick search from running too.
  bg.warm_search();
  EXPECT_TRUE(warmer->ran.empty());
}

// A stop while the warm-up runs: the step under way ends, no later step or warm-up starts.
TEST(WarmUp, AStopEndsTheWarmUpAfterTheStepUnderWay) {
  Fixture f;
  auto warmer = std::make_shared<FakeWarmer>();
  Background bg(f.state, f.runner, {}, {}, warmer);
  // Called from inside the step, so the stop is certain to arrive during the warm-up without a
  // second thread or any timing.
  warmer->quick = [&] { bg.stop_warming(); };
  bg.warm_everything();
  EXPECT_EQ(warmer->ran, std::vector<std::string>{"quick"});
  EXPECT_FALSE(bg.warming());
  warmer->ran.clear();
  bg.warm_everything();
  bg.warm_search();
  EXPECT_TRUE(warmer->ran.empty());
}

// ---- relearner -----------------------------------------------------------------------------

TEST(Relearner, BatchesInOrderAndStopsAtFailure) {
  Fixture f;
  std::mutex m;
  std::vector<std::string> done;
  bool fail_b = true;
  // Declared after the mutex, the list and the flag, so it is destroyed before the things its
  // callbacks use.
  Relearner r(
      *f.state.db,
      [&](index::Connection&, const std::string& lib) {
        if (lib == "b" && fail_b) throw std::runtime_error("locked");
        std::lock_guard l(m);
        done.push_back("lib " + lib);
      },
      [&](index::Connection&, const std::string& asset) {
        std::lock_guard l(m);
        done.push_back("asset " + asset);
      },
      0.05);
  EXPECT_TRUE(r.wait(0));
  r.request({"c", "a"}, {"z"});
  r.request({"a"}, {"y"});
  // The work waits 0.05 s for more requests to join it, so right after asking it isn't done yet.
  EXPECT_FALSE(r.wait(0));
  ASSERT_TRUE(r.wait(5));
  // Both requests became one batch: a was named twice and is done once, each group comes out
  // sorted, and libraries go before files.
  EXPECT_EQ(done, (std::vector<std::string>{"lib a", "lib c", "asset y", "asset z"}));
  done.clear();
  r.request({"a", "b", "c"}, {"z"});
  ASSERT_TRUE(r.wait(5));
  EXPECT_EQ(done, (std::vector<std::string>{"lib a"}));  // c and every file skipped
  done.clear();
  fail_b = false;
  // An empty request does nothing, and it shows that the work dropped after the failure isn't
  // taken up again, though b would now succeed.
  r.request({}, {});
  ASSERT_TRUE(r.wait(5));
  EXPECT_TRUE(done.empty());
}

TEST(Relearner, WorkStoppedByALockedIndexIsKeptAndDoneNextPass) {
  Fixture f;
  std::mutex m;
  std::vector<std::string> done;
  int locked = 2;  // the second library meets another writer's lock twice
  Relearner r(
      *f.state.db,
      [&](index::Connection&, const std::string& lib) {
        std::lock_guard l(m);
        if (lib == "b" && locked > 0) {
          --locked;
          // 5 is SQLITE_BUSY. Unlike the runtime_error in the test above, it keeps the rest of the
          // batch for another pass.
          throw index::SqliteError("database is locked", 5, 5);
        }
        done.push_back("lib " + lib);
      },
      [&](index::Connection&, const std::string& asset) {
        std::lock_guard l(m);
        done.push_back("asset " + asset);
      },
      0.05);
  r.request({"a", "b", "c"}, {"z"});
  // Must not return true between passes: it covers the two refused tries as well as the one that
  // gets through.
  ASSERT_TRUE(r.wait(10));
  std::lock_guard l(m);
  // "lib a" appears once, so a later pass takes up the work at the library that was locked and
  // doesn't repeat what was finished before it.
  EXPECT_EQ(done, (std::vector<std::string>{"lib a", "lib b", "lib c", "asset z"}));
  EXPECT_EQ(locked, 0);
}

}  // namespace
}  // namespace reelkit::api
