// The watch of files a scan left still downloading: what it looks at (sizes and times; the
// download test only for a file that changed and was then left alone), when it queues the
// library's scan (once complete, or once nobody has written the file for an hour, never while
// the library has a job), and how it finds such files again after a start.
#include "reelkit/ingest/download_watch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/libraries.h"
#include "tests/ingest/fixture.h"

namespace reelkit::ingest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr double EVERY = 60;

using testing::fake_probe;

void set_modified(const fs::path& p, Clock::time_point when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = static_cast<long>(ns % 1000000000);
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// A library of two files, f0.mkv complete and f1.mkv downloading; a clock the test moves; a
// download test that answers from the files the test calls blank and that clock, for the
// scans and the watch alike (the watch's calls are counted).
struct WatchTest : ::testing::Test, testing::IndexFixture {
  fs::path root;
  index::Library lib;
  std::shared_ptr<StageRegistry> registry = std::make_shared<StageRegistry>();
  Clock::time_point clock = Clock::now();
  std::set<std::string> blank;  // file names
  int checks = 0;               // the watch's download tests
  std::unique_ptr<IngestRunner> runner;

  void SetUp() override {
    registry->add("probe", fake_probe);
    begin("lib");
  }
  void TearDown() override {
    if (runner) runner->shutdown();
  }
  // A new library in its own folder, with a runner that has scanned nothing.
  void begin(const std::string& folder) {
    if (runner) runner->shutdown();
    runner.reset();
    clock = Clock::now();
    blank = {"f1.mkv"};
    checks = 0;
    root = media_folder(folder);
    write_media(root / "f0.mkv", 0);
    write_media(root / "f1.mkv", 1);
    set_modified(root / "f1.mkv", clock - 10s);
    lib = library(root);
    runner = make_runner();
  }
  media::DownloadCheck check(const fs::path& p) {
    media::DownloadCheck out;
    out.modified_ns = media::modified_ns(p).value_or(0);
    out.blank = blank.count(p.filename().string()) > 0;
    const double age = std::chrono::duration<double>(clock - Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                                                std::chrono::nanoseconds(out.modified_ns))))
                           .count();
    out.waiting = out.blank && age >= 0 && age < media::SETTLED_SEC;
    return out;
  }
  std::unique_ptr<IngestRunner> make_runner() {
    RunnerOptions o;
    o.stages = registry;
    o.keep_awake = [](bool) { return false; };
    o.discovery = real_discovery();
    o.discovery->check_download = [this](const fs::path& p, int64_t) { return check(p); };
    return std::make_unique<IngestRunner>(*db, settings, std::move(o));
  }
  DownloadWatch watch() {
    WatchProbes p = WatchProbes::real();
    p.check = [this](const fs::path& path, int64_t) {
      ++checks;
      return check(path);
    };
    p.now = [this] { return clock; };
    return DownloadWatch(*runner, *db, EVERY, p);
  }
  std::vector<std::string> indexed() {
    std::vector<std::string> out;
    db->session([&](index::Connection& c) {
      for (const auto& a : index::list_assets(c, lib.id)) out.push_back(fs::path(a.path).filename().string());
    });
    return out;
  }
  // The library's jobs, oldest first.
  std::vector<index::Job> jobs() {
    auto list = db->session([&](index::Connection& c) { return index::list_jobs(c, lib.id); });
    return {list.rbegin(), list.rend()};
  }
  bool wait_idle() {
    for (int i = 0; i < 1000 && runner->has_job(lib.id); ++i) std::this_thread::sleep_for(10ms);
    return !runner->has_job(lib.id);
  }
  // The download ends: the file written whole, last modified `ago` before the clock.
  void complete(const std::string& name, std::chrono::seconds ago) {
    write_media(root / name, 1, 8192);
    set_modified(root / name, clock - ago);
    blank.erase(name);
  }
};

TEST_F(WatchTest, TheLibraryIsScannedOnceAFileLeftDownloadingIsComplete) {
  enum class Then { untouched, written_just_now, completed, still_blank, stalled, deleted, library_busy };
  struct Case {
    const char* name;
    Then then;
    bool queued;  // the pass queues the library's scan
    int checks;   // download tests the pass made
    size_t watched;
  };
  const std::vector<Case> cases = {
      {"untouched: sizes and times only", Then::untouched, false, 0, 1},
      {"written a moment ago: still being written", Then::written_just_now, false, 0, 1},
      {"completed and left alone", Then::completed, true, 1, 1},
      {"changed but still blank", Then::still_blank, false, 1, 1},
      {"nobody wrote it for an hour", Then::stalled, true, 0, 1},
      {"deleted", Then::deleted, false, 0, 0},
      {"completed while the library has a job", Then::library_busy, false, 0, 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    begin("case" + std::to_string(i));
    ASSERT_EQ(runner->run_index_sync(lib.id).status, "completed");
    ASSERT_EQ(indexed(), std::vector<std::string>{"f0.mkv"});
    auto w = watch();
    EXPECT_EQ(w.pass(), std::vector<std::string>{});
    EXPECT_EQ(w.watched(), 1u);
    switch (c.then) {
      case Then::untouched:
        break;
      case Then::written_just_now:
        complete("f1.mkv", 10s);
        break;
      case Then::completed:
      case Then::library_busy:
        complete("f1.mkv", 2min);
        break;
      case Then::still_blank:
        write_media(root / "f1.mkv", 1, 8192);
        set_modified(root / "f1.mkv", clock - 2min);
        break;
      case Then::stalled:
        clock += std::chrono::seconds(static_cast<int>(media::SETTLED_SEC));
        break;
      case Then::deleted:
        fs::remove(root / "f1.mkv");
        break;
    }
    if (c.then == Then::library_busy) {
      const auto held = db->session([&](index::Connection& conn) { return index::create_job(conn, lib.id, "index"); });
      runner->hold(lib.id, held.id);
    }
    checks = 0;
    const auto queued = w.pass();
    EXPECT_EQ(queued, c.queued ? std::vector<std::string>{lib.id} : std::vector<std::string>{});
    EXPECT_EQ(checks, c.checks);
    EXPECT_EQ(w.watched(), c.watched);
    // Looked at again unchanged: no further test, and no second scan.
    checks = 0;
    EXPECT_EQ(w.pass(), std::vector<std::string>{});
    if (c.then != Then::written_just_now) {
      EXPECT_EQ(checks, 0);
    }
    if (!c.queued) {
      EXPECT_EQ(jobs().size(), c.then == Then::library_busy ? 2u : 1u);
      continue;
    }
    ASSERT_TRUE(wait_idle());
    ASSERT_EQ(jobs().size(), 2u);
    EXPECT_EQ(jobs().back().status, "completed");
    EXPECT_EQ(jobs().back().detail, std::nullopt);
    EXPECT_EQ(indexed(), (std::vector<std::string>{"f0.mkv", "f1.mkv"}));
    // The scan left nothing waiting: nothing more is watched or queued.
    EXPECT_EQ(w.pass(), std::vector<std::string>{});
    EXPECT_EQ(w.watched(), 0u);
  }
}

// A file written a moment ago is tested once it has been left alone for a period.
TEST_F(WatchTest, AFileBeingWrittenIsTestedOnceLeftAlone) {
  ASSERT_EQ(runner->run_index_sync(lib.id).status, "completed");
  auto w = watch();
  complete("f1.mkv", 10s);
  EXPECT_EQ(w.pass(), std::vector<std::string>{});
  EXPECT_EQ(checks, 0);
  clock += std::chrono::seconds(static_cast<int>(EVERY));
  EXPECT_EQ(w.pass(), std::vector<std::string>{lib.id});
  EXPECT_EQ(checks, 1);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(indexed(), (std::vector<std::string>{"f0.mkv", "f1.mkv"}));
}

// A write sets the file's time before its bytes land: a test that read the place blank meanwhile
// sees the same file as the one whose write has landed. The file is tested again once its age
// has doubled, and no sooner.
TEST_F(WatchTest, AWriteThatLandsAfterTheTestReadItIsFoundWithoutAChange) {
  ASSERT_EQ(runner->run_index_sync(lib.id).status, "completed");
  auto w = watch();
  write_media(root / "f1.mkv", 1, 8192);  // still blank in part, as the test below reads it
  set_modified(root / "f1.mkv", clock - 2min);
  EXPECT_EQ(w.pass(), std::vector<std::string>{});
  EXPECT_EQ(checks, 1);
  blank.erase("f1.mkv");  // the write's bytes land; its size and time stay as they were
  EXPECT_EQ(w.pass(), std::vector<std::string>{});
  clock += 1min;
  EXPECT_EQ(w.pass(), std::vector<std::string>{});
  EXPECT_EQ(checks, 1);
  clock += 1min;  // four minutes old: twice its age at the test
  EXPECT_EQ(w.pass(), std::vector<std::string>{lib.id});
  EXPECT_EQ(checks, 2);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(indexed(), (std::vector<std::string>{"f0.mkv", "f1.mkv"}));
}

// The list is not kept: after a start, the libraries whose newest completed scan says it left
// files downloading have their folders listed, and the files the index does not hold are
// watched as the scan's own list would be. Other libraries are not listed.
TEST_F(WatchTest, AfterAStartTheFilesLeftDownloadingAreFoundAgain) {
  set_modified(root / "f1.mkv", clock - 2min);
  ASSERT_EQ(runner->run_index_sync(lib.id).status, "completed");
  ASSERT_NE(jobs().back().detail.value_or("").find("1 file still downloading"), std::string::npos);
  const fs::path other_root = media_folder("other");
  write_media(other_root / "g0.mkv", 5);
  const auto other = library(other_root);
  ASSERT_EQ(runner->run_index_sync(other.id).status, "completed");
  write_media(other_root / "new.mkv", 6);  // not indexed, but its library left nothing waiting
  runner->shutdown();
  // The next start: a new runner that has scanned nothing.
  runner = make_runner();
  std::vector<fs::path> listed;
  WatchProbes p = WatchProbes::real();
  auto list = p.list_media;
  p.list_media = [&](const fs::path& r) {
    listed.push_back(r);
    return list(r);
  };
  p.check = [this](const fs::path& path, int64_t) {
    ++checks;
    return check(path);
  };
  p.now = [this] { return clock; };
  DownloadWatch w(*runner, *db, EVERY, p);
  w.rediscover();
  EXPECT_EQ(listed, std::vector<fs::path>{fs::path(lib.root_path)});
  EXPECT_EQ(w.watched(), 1u);
  // Still downloading: tested once, then left until it changes.
  EXPECT_EQ(w.pass(), std::vector<std::string>{});
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(w.pass(), std::vector<std::string>{});
  EXPECT_EQ(checks, 1);
  complete("f1.mkv", 2min);
  EXPECT_EQ(w.pass(), std::vector<std::string>{lib.id});
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(indexed(), (std::vector<std::string>{"f0.mkv", "f1.mkv"}));
  // That scan's list (empty) replaces the one found at the start.
  EXPECT_EQ(w.pass(), std::vector<std::string>{});
  EXPECT_EQ(w.watched(), 0u);
  // Once the newest completed scan left nothing, a later start lists nothing.
  listed.clear();
  DownloadWatch later(*runner, *db, EVERY, p);
  later.rediscover();
  EXPECT_EQ(listed, std::vector<fs::path>{});
}

// A scan the watch queued that still finds the file downloading (the watch's test and the
// scan's disagree: the file changed again in between) gives the new list, and the file is
// watched from that scan's look at it: not tested again until it changes.
TEST_F(WatchTest, AScanThatStillFindsItDownloadingGivesTheNewList) {
  ASSERT_EQ(runner->run_index_sync(lib.id).status, "completed");
  WatchProbes p = WatchProbes::real();
  p.check = [this](const fs::path&, int64_t) {
    ++checks;
    return media::DownloadCheck{};
  };
  p.now = [this] { return clock; };
  DownloadWatch w(*runner, *db, EVERY, p);
  write_media(root / "f1.mkv", 1, 8192);
  set_modified(root / "f1.mkv", clock - 2min);
  EXPECT_EQ(w.pass(), std::vector<std::string>{lib.id});
  EXPECT_EQ(checks, 1);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(indexed(), std::vector<std::string>{"f0.mkv"});
  EXPECT_EQ(w.pass(), std::vector<std::string>{});
  EXPECT_EQ(w.watched(), 1u);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(jobs().size(), 2u);
}

// The stop ends a pass between two files, and the loop with it.
TEST_F(WatchTest, ItsLoopEndsAtTheStopBetweenTwoFiles) {
  write_media(root / "f2.mkv", 2);
  set_modified(root / "f2.mkv", clock - 10s);
  blank.insert("f2.mkv");
  ASSERT_EQ(runner->run_index_sync(lib.id).status, "completed");
  ASSERT_EQ(runner->left_waiting().at(lib.id).files.size(), 2u);
  util::Event stop;
  int looks = 0;
  WatchProbes p = WatchProbes::real();
  auto look = p.look;
  p.look = [&](const fs::path& path) {
    ++looks;
    stop.set();
    return look(path);
  };
  p.now = [this] { return clock; };
  DownloadWatch w(*runner, *db, 0.01, p);
  std::thread t([&] { w.run(stop); });
  t.join();
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(w.watched(), 2u);
}

TEST_F(WatchTest, AScanIsQueuedOnlyForALibraryWithoutAJob) {
  const auto held = db->session([&](index::Connection& conn) { return index::create_job(conn, lib.id, "index"); });
  runner->hold(lib.id, held.id);
  EXPECT_TRUE(runner->has_job(lib.id));
  EXPECT_EQ(runner->submit_index_when_free(lib.id), std::nullopt);
  const fs::path other_root = media_folder("other");
  write_media(other_root / "g0.mkv", 5);
  const auto other = library(other_root);
  EXPECT_FALSE(runner->has_job(other.id));
  auto job = runner->submit_index_when_free(other.id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, "queued");
  EXPECT_EQ(runner->submit_index_when_free(other.id), std::nullopt);
}

}  // namespace
}  // namespace reelkit::ingest
