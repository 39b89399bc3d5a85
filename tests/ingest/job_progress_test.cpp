#include "reelkit/ingest/job_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "reelkit/index/repo/jobs.h"
#include "tests/ingest/fixture.h"
#include "tests/support/threads.h"

namespace reelkit::ingest {
namespace {

struct FixedTiming : StepTiming {
  double frac = 0;
  std::optional<double> left, searchable;
  void plan(const std::vector<PlannedStep>&) override {}
  void done(const std::string&, const std::string&) override {}
  double fraction() override { return frac; }
  std::optional<double> seconds_left() override { return left; }
  std::optional<double> seconds_until_searchable() override { return searchable; }
  bool characters_fit(std::optional<double>, const std::vector<std::string>&, const std::string&) override {
    return false;
  }
};

struct ProgressTest : ::testing::Test, testing::IndexFixture {
  std::string job_id;
  void SetUp() override {
    auto lib = library(media_folder());
    job_id = db->session([&](index::Connection& c) { return index::create_job(c, lib.id, "index").id; });
  }
  index::Job row() { return *db->session([&](index::Connection& c) { return index::get_job(c, job_id); }); }
};

TEST_F(ProgressTest, NewRecordAndEmptyAdd) {
  JobProgress p(*db, job_id, nullptr);
  auto r = p.report();
  EXPECT_EQ(r.dump(), R"({"progress":0.0,"eta_sec":0,"searchable_eta_sec":0})");
  p.add({});
  EXPECT_EQ(row().total, 0);
  p.add({{"a", "probe", 10.0}, {"b", "probe", std::nullopt}});
  EXPECT_EQ(row().total, 2);
  EXPECT_EQ(p.report()["eta_sec"], nullptr);  // the pace is not known yet
  p.tick("a", "probe");
  EXPECT_EQ(p.done(), 1);
  p.flush();
  EXPECT_EQ(row().done, 1);
  EXPECT_DOUBLE_EQ(p.report()["progress"].get<double>(), 0.5);
}

TEST_F(ProgressTest, ConcurrentTicksCountBoth) {
  JobProgress p(*db, job_id, nullptr);
  p.add({{"a", "probe", 1.0}, {"b", "probe", 1.0}, {"c", "probe", 1.0}});
  for (int round = 0; round < 5; ++round) {
    const int64_t before = p.done();
    std::thread t1([&] { p.tick("a", "probe"); });
    std::thread t2([&] { p.tick("b", "probe"); });
    t1.join();
    t2.join();
    EXPECT_EQ(p.done(), before + 2);
  }
  p.flush();
  EXPECT_EQ(row().done, 10);
}

// A count held back with no thread to write it later is written by the end: the scan goes on.
// The tick threw, failing the scan's step.
TEST_F(ProgressTest, ACountHeldBackWithNoThreadToBeHadIsWrittenByTheEnd) {
  const int status = reelkit::testing::in_child_with_threads(0, [&] {
    try {
      JobProgress p(*db, job_id, nullptr);
      p.add({{"a", "probe", 1.0}, {"b", "probe", 1.0}});
      p.tick("a", "probe");
      p.tick("b", "probe");
    } catch (const std::exception&) {
      return 1;
    }
    return row().done == 2 ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "1: a tick threw";
}

TEST_F(ProgressTest, StepsEndingCloseTogetherWriteTheRowOnceAGapAndTheLastCountAlwaysLands) {
  // Every write of the count to the job row is recorded.
  db->session([&](index::Connection& c) {
    c.execute_script(
        "CREATE TABLE written (done INTEGER);"
        "CREATE TRIGGER count_written AFTER UPDATE OF done ON jobs BEGIN INSERT INTO written VALUES (new.done); END;");
  });
  auto writes = [&] {
    return db->session([&](index::Connection& c) { return c.query("SELECT count(*) FROM written")[0].integer(0); });
  };
  auto wait_for_row = [&](int64_t done) {
    reelkit::testing::wait_until([&] { return row().done == done; }, reelkit::testing::kPatienceSeconds,
                                 std::chrono::milliseconds(10));
    return row().done;
  };
  {
    JobProgress p(*db, job_id, nullptr);
    std::vector<PlannedStep> steps(200, PlannedStep{"a", "probe", 1.0});
    p.add(steps);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) p.tick("a", "probe");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // With no tick after them, the held-back count still reaches the row.
    EXPECT_EQ(wait_for_row(100), 100);
    // One write for the add, then about one per gap the ticks took, and the one held back.
    EXPECT_LE(writes(), 3 + int64_t(took / ROW_GAP_S));
    // A tick after a quiet gap is written at once.
    std::this_thread::sleep_for(std::chrono::duration<double>(ROW_GAP_S * 1.2));
    p.tick("a", "probe");
    EXPECT_EQ(row().done, 101);
    // The last ticks before the record ends are written when it ends, without waiting.
    for (int i = 0; i < 5; ++i) p.tick("a", "probe");
  }
  EXPECT_EQ(row().done, 106);
}

TEST_F(ProgressTest, ReportRoundsHalfToEven) {
  auto timing = std::make_unique<FixedTiming>();
  auto* t = timing.get();
  JobProgress p(*db, job_id, std::move(timing));
  struct Case {
    double frac;
    std::optional<double> left, searchable;
    double want_frac;
    util::json want_left, want_searchable;
  };
  const std::vector<Case> cases = {
      {0.123456, 12.5, 13.5, 0.1235, 12, 14},
      {1.0, 0.49, 0.5, 1.0, 0, 0},
      {0.5, std::nullopt, 2.5, 0.5, nullptr, 2},
  };
  for (const auto& c : cases) {
    t->frac = c.frac;
    t->left = c.left;
    t->searchable = c.searchable;
    auto r = p.report();
    EXPECT_DOUBLE_EQ(r["progress"].get<double>(), c.want_frac);
    EXPECT_EQ(r["eta_sec"], c.want_left);
    EXPECT_EQ(r["searchable_eta_sec"], c.want_searchable);
  }
}

}  // namespace
}  // namespace reelkit::ingest
