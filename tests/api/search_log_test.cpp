// The search log's writer behind a write lock held elsewhere: what waits is bounded, and a stop
// does not wait for the lock. Rows wait a while for others to share their unit of work, and
// whoever needs them written does not wait for that.
#include "reelkit/api/search_log.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "reelkit/index/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace reelkit::testing {
namespace {

using util::json;

class SearchLog : public ::testing::Test {
 protected:
  std::vector<std::string> logged_queries() {
    std::vector<std::string> out;
    db->session([&](index::Connection& c) {
      for (const auto& r : c.query("SELECT query FROM search_log ORDER BY rowid")) out.push_back(r.text(0));
    });
    return out;
  }
  std::string log(api::SearchLogWriter& w, const std::string& q) {
    const json hit = {{"key", "a@1.00@visual"}, {"asset_id", "a"}, {"start_sec", 1.0}};
    return w.log(db, q, json::object(), util::py_dumps(feedback::logged_hits(json::array({hit}))),
                 json{{"total", 0.01}});
  }

  Scratch scratch{"rk-search-log"};
  std::shared_ptr<index::Database> db = std::make_shared<index::Database>(scratch / "index.db");
  LogCapture warnings{"reelkit.api.routes.search", false};
};

TEST_F(SearchLog, AFullQueueDropsItsOldestRowsAndSaysHowMany) {
  api::SearchLogWriter writer(4);
  auto scan = index::connect(db->path());
  scan.begin_immediate();
  log(writer, "taken");
  // The writer holds the first row and waits for the lock; the queue is what comes after.
  ASSERT_TRUE(wait_until([&] { return writer.waiting() == 0; }));
  for (int i = 0; i < 7; ++i) log(writer, "q" + std::to_string(i));
  EXPECT_EQ(writer.waiting(), 4u);
  scan.commit();
  writer.flush();
  EXPECT_EQ(logged_queries(), (std::vector<std::string>{"taken", "q3", "q4", "q5", "q6"}));
  EXPECT_TRUE(wait_until([&] { return warnings.count("3 searches not logged") == 1; }));
}

// A flush waits for the rows handed over before it, whatever is dropped after it: rows dropped
// from a full queue while an earlier one was still being written counted as that one written.
TEST_F(SearchLog, AFlushWaitsForItsRowsWhateverIsDroppedAfterIt) {
  api::SearchLogWriter writer(2);
  auto scan = index::connect(db->path());
  scan.begin_immediate();
  log(writer, "taken");
  ASSERT_TRUE(wait_until([&] { return writer.waiting() == 0; }));  // being written, behind the lock
  std::atomic<pid_t> flusher{0};
  auto flushed = std::async(std::launch::async, [&] {
    flusher = static_cast<pid_t>(::syscall(SYS_gettid));
    writer.flush();
    return logged_queries();
  });
  // The flush waiting (asleep in its thread) before more rows come and push the older ones out.
  ASSERT_TRUE(wait_until([&] {
    const pid_t tid = flusher;
    if (!tid) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    return line.size() > line.rfind(')') + 2 && line[line.rfind(')') + 2] == 'S';
  }));
  for (int i = 0; i < 5; ++i) log(writer, "q" + std::to_string(i));
  scan.commit();
  const std::vector<std::string> seen = flushed.get();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "taken");
}

TEST_F(SearchLog, AStopDoesNotWaitForALockHeldElsewhere) {
  api::SearchLogWriter writer(api::SearchLogWriter::MAX_WAITING, 0.1);
  auto scan = index::connect(db->path());
  scan.begin_immediate();
  for (int i = 0; i < 3; ++i) log(writer, "q" + std::to_string(i));
  // Each row waited out the index's whole busy time-out before.
  auto stopped = std::async(std::launch::async, [&] { writer.stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  scan.commit();
  EXPECT_TRUE(logged_queries().empty());
  EXPECT_GE(warnings.count("not logged"), 1u);
  // What is logged after the stop is not kept.
  log(writer, "late");
  writer.flush();
  EXPECT_TRUE(logged_queries().empty());
}

TEST_F(SearchLog, AStopWritesTheRowsWaitingAndOnlyWhatTheLogKeeps) {
  std::vector<std::string> ids;
  {
    api::SearchLogWriter writer;
    for (int i = 0; i < 300; ++i) ids.push_back(log(writer, "q" + std::to_string(i)));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) expected.push_back("q" + std::to_string(i));
  EXPECT_EQ(logged_queries(), expected);
  db->session([&](index::Connection& c) {
    auto r = c.query_one("SELECT results, timings FROM search_log WHERE id = ?", {ids[7]});
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->text(0)),
              json::parse(R"([{"key": "a@1.00@visual", "asset_id": "a", "start_sec": 1.0, "end_sec": null,
                               "kind": null, "shot_id": null, "match": null}])"));
    EXPECT_EQ(json::parse(r->text(1)), (json{{"total", 0.01}}));
  });
  EXPECT_EQ(warnings.count("not logged"), 0u);
}

// A gather longer than any test: whatever is written comes from a flush, a full batch or a stop.
constexpr double kLongGather = 3600.0;

TEST_F(SearchLog, ARowWaitsForOthersToJoinItAndAFlushWritesItAtOnce) {
  api::SearchLogWriter writer(api::SearchLogWriter::MAX_WAITING, api::SearchLogWriter::STOP_WRITE_S, kLongGather);
  log(writer, "first");
  log(writer, "second");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(logged_queries().empty());
  EXPECT_EQ(writer.waiting(), 2u);
  const auto t0 = std::chrono::steady_clock::now();
  writer.flush();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_EQ(logged_queries(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(SearchLog, AFullBatchIsWrittenWithoutWaitingOutTheGather) {
  api::SearchLogWriter writer(api::SearchLogWriter::MAX_WAITING, api::SearchLogWriter::STOP_WRITE_S, kLongGather);
  for (size_t i = 0; i < api::SearchLogWriter::BATCH; ++i) log(writer, "q" + std::to_string(i));
  EXPECT_TRUE(wait_until([&] { return logged_queries().size() == api::SearchLogWriter::BATCH; }));
  EXPECT_EQ(writer.waiting(), 0u);
}

TEST_F(SearchLog, AStopWritesTheRowsGatheringWithoutWaitingOutTheGather) {
  auto stopped = std::async(std::launch::async, [&] {
    api::SearchLogWriter writer(api::SearchLogWriter::MAX_WAITING, api::SearchLogWriter::STOP_WRITE_S, kLongGather);
    for (int i = 0; i < 3; ++i) log(writer, "q" + std::to_string(i));
  });
  ASSERT_EQ(stopped.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(logged_queries(), (std::vector<std::string>{"q0", "q1", "q2"}));
}

TEST_F(SearchLog, ARowIsWrittenOnceItsGatherIsOverWithNobodyAsking) {
  api::SearchLogWriter writer(api::SearchLogWriter::MAX_WAITING, api::SearchLogWriter::STOP_WRITE_S, 0.05);
  log(writer, "alone");
  EXPECT_TRUE(wait_until([&] { return logged_queries() == std::vector<std::string>{"alone"}; }));
}

// Readers of the index that never pause, each in a read transaction of its own; their work
// differs in length so that their transactions overlap rather than begin together.
class EndlessReaders {
 public:
  EndlessReaders(const std::filesystem::path& db_path, int n) {
    for (int r = 0; r < n; ++r)
      threads_.emplace_back([this, db_path, r] {
        auto conn = index::connect(db_path);
        const std::string work = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                                 std::to_string(20000 * (r + 1)) + ") SELECT count(*) FROM c";
        while (!done_) {
          conn.execute_script("BEGIN");
          conn.query("SELECT count(*) FROM search_log");
          conn.query(work);
          conn.execute_script("COMMIT");
        }
      });
  }
  // Ends them however the test ends, a failed assertion included.
  ~EndlessReaders() {
    done_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

// A row of about 32 KB of results: eight pages of the write-ahead log.
const std::string& big_results() {
  static const std::string text = util::py_dumps(json::array({std::string(32000, 'r')}));
  return text;
}

// SQLite's own copying of the write-ahead log, run in the commit, never found it all unread
// with such readers, and the log never started over. Here it starts over, so its file stays a
// few batches long.
TEST_F(SearchLog, TheWriteAheadLogStartsOverUnderSearchesThatNeverPause) {
  api::SearchLogWriter writer(api::SearchLogWriter::MAX_WAITING, api::SearchLogWriter::STOP_WRITE_S, 0.01);
  {
    EndlessReaders readers(db->path(), 4);
    // 64 MB in all.
    for (int round = 0; round < 40; ++round) {
      for (int i = 0; i < 50; ++i) writer.log(db, "q", json::object(), big_results(), std::nullopt);
      ASSERT_TRUE(wait_until([&] { return writer.waiting() == 0; }));
    }
    writer.flush();
  }
  EXPECT_EQ(logged_queries().size(), 2000u);
  const auto wal = std::filesystem::file_size(db->path().string() + "-wal");
  // Half what was written: a search the machine kept from ending in time only puts the start
  // off to the next batch.
  EXPECT_LT(wal, 32u << 20) << "the log's file grew to " << wal << " bytes";
  EXPECT_EQ(warnings.count("not logged"), 0u);
}

// A stop that comes while the log is long enough to be copied before the next batch: beside a
// scan holding the write lock, it ends without the rows and the scan's write stands; with
// nobody holding it, the rows are written.
TEST_F(SearchLog, AStopWhileTheLogIsToBeCopiedEndsBesideAScanAndWritesWithoutOne) {
  for (const bool scanning : {true, false}) {
    SCOPED_TRACE(scanning ? "beside a scan" : "alone");
    db->session([](index::Connection& c) { c.execute("DELETE FROM search_log"); });
    const size_t warned = warnings.count("not logged");
    auto stopped = std::async(std::launch::async, [&] {
      api::SearchLogWriter writer(api::SearchLogWriter::MAX_WAITING, 0.1, kLongGather);
      // Past the length at which the writer copies the log first: 1,200 pages.
      for (int i = 0; i < 150; ++i) writer.log(db, "big", json::object(), big_results(), std::nullopt);
      writer.flush();
      std::optional<index::Connection> scan;
      if (scanning) {
        scan.emplace(index::connect(db->path()));
        scan->execute("INSERT INTO search_log (id, query, filters, results) VALUES ('s', 'scan', '{}', '[]')");
      }
      for (int i = 0; i < 3; ++i) log(writer, "q" + std::to_string(i));
      writer.stop();
      if (scan) scan->commit();
    });
    ASSERT_EQ(stopped.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    stopped.get();
    const auto logged = logged_queries();
    ASSERT_GE(logged.size(), 150u);
    const std::vector<std::string> after(logged.begin() + 150, logged.end());
    const std::vector<std::string> want = scanning ? std::vector<std::string>{"scan"}
                                                   : std::vector<std::string>{"q0", "q1", "q2"};
    EXPECT_EQ(after, want);
    EXPECT_EQ(warnings.count("not logged") - warned, scanning ? 1u : 0u);
    db->session([](index::Connection& c) {
      EXPECT_EQ(c.query_one("PRAGMA integrity_check")->text(0), "ok");
    });
  }
}

}  // namespace
}  // namespace reelkit::testing
