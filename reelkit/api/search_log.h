// The search log's writer: searches hand it their log rows and answer at once. A search's row
// is a write, and a write waits for every other writer of the index: behind a scan's unit of
// work, or a checkpoint the commit ran, a search took seconds to answer although its results
// were ready. Rows are written in the order given, on the writer's own thread, as many as wait
// (up to BATCH) in one unit of work: a commit for each row was most of the writer's time, and
// under steady searching the queue outgrew it.
//
// A row waits up to `gather_s` after it was handed over for others to join its unit of work
// (BATCH rows waiting, a flush or a stop end the wait at once): every commit to the index makes
// each search connection drop its page cache and read its pages again, and a commit after every
// search made the served searches read far more than the same searches without a log. With a
// commit every second, twenty clients searching without a pause still took 4 to 9 % more of
// the agent's time per search than with no log at all; with a commit every three seconds, about
// 3 % less than with one every second.
//
// Bounds: at most `max_waiting` rows wait, each as the texts it is stored as; a row beyond that
// drops the oldest one waiting, and the writer counts the dropped rows in a warning. So a long
// write lock held elsewhere costs a bounded memory, not one row for every search meanwhile.
// `stop` writes what waits for at most `stop_write_s` (a wait for the write lock included) and
// drops the rest with a count in the log: the agent's stop does not wait for the queue.
//
// `flush` waits until every row handed over before it is written, failed or dropped, so a
// reader of the log (a rating of a result) finds the search it names. Thread-safe.
//
// The index's write-ahead log starts over only at a write that finds every frame in it copied
// into the index and no reader of them left. SQLite copies the frames (its checkpoint) in the
// commit that leaves LOG_FRAMES of them, while the searches begun before that commit still read
// their snapshot, so under steady searching it never copied them all: the log grew by 5 MB a
// second for as long as the searching went on (780 MB after some minutes), and each search's
// page reads went through its growing index. So the
// writer's own commits leave the copying to the writer: once the log is that long, it copies
// the frames before its next batch (the searches have mostly moved on to its last commit by
// then; if not, it waits SETTLE_S for them and copies again), and waits SETTLE_S, holding no
// lock, for the searches that began before the copy to end; the batch then starts the log over.
// A search still reading then only puts that off to the next batch. A flush or a stop ends
// these waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "reelkit/account/feedback.h"
#include "reelkit/util/pyjson.h"

struct sqlite3;

namespace reelkit::index {
class Connection;
class Database;
}

namespace reelkit::api {

class SearchLogWriter {
 public:
  // About 10 MB of rows at fifty results each.
  static constexpr size_t MAX_WAITING = 1000;
  static constexpr size_t BATCH = 1000;
  static constexpr double STOP_WRITE_S = 2.0;
  static constexpr double GATHER_S = 3.0;
  // SQLite's own checkpoint threshold, in frames of one page.
  static constexpr int LOG_FRAMES = 1000;
  static constexpr double SETTLE_S = 0.25;
  // A write-ahead log left longer (by a starved log before) is cut to this when it starts over.
  static constexpr int64_t KEPT_LOG_BYTES = 64LL << 20;

  explicit SearchLogWriter(size_t max_waiting = MAX_WAITING, double stop_write_s = STOP_WRITE_S,
                           double gather_s = GATHER_S);
  // As `stop`.
  ~SearchLogWriter();
  SearchLogWriter(const SearchLogWriter&) = delete;
  SearchLogWriter& operator=(const SearchLogWriter&) = delete;

  // Queues one search's row for `db` and returns the search's id (see feedback::log_search).
  // `results` is what the log keeps of the records, already as it stores it (the text of
  // feedback::logged_hits). After `stop` the row is not kept.
  std::string log(std::shared_ptr<const index::Database> db, const std::string& query, const util::json& filters,
                  std::string results, const std::optional<util::json>& timings);
  // Returns once every row queued before the call has been written, has failed or was dropped.
  void flush();
  // Rows queued and not yet taken by the writer.
  size_t waiting() const;
  // Writes the rows waiting for at most `stop_write_s`, drops the others (counted in a
  // warning) and joins the writer. Idempotent.
  void stop();

 private:
  struct Row {
    std::shared_ptr<const index::Database> db;
    feedback::LoggedSearch row;
    uint64_t seq = 0;  // in the order handed over, from 1
    std::chrono::steady_clock::time_point at;  // when it was handed over
  };
  void run();
  // SQLite's busy handler on the writer's connection: waits as the index's own connections
  // do, but no later than the stop's deadline.
  static int busy(void* self, int tries);
  // SQLite's hook after each commit of the writer's connection: the frames the log holds.
  static int committed(void* self, sqlite3* db, const char* name, int frames);
  // Copies the log's frames into the index without waiting, `g` let go meanwhile; true when
  // none is left to copy.
  bool copy_log(index::Connection& conn, std::unique_lock<std::mutex>& g);

  const size_t max_waiting_;
  const double stop_write_s_;
  const std::chrono::steady_clock::duration gather_;
  mutable std::mutex m_;
  std::condition_variable wake_, done_;
  std::deque<Row> rows_;
  uint64_t queued_ = 0;      // the last row's seq
  uint64_t writing_from_ = 0;  // the first seq of the batch being written; 0 when none
  uint64_t flush_to_ = 0;      // the last seq a flush waits for: written without gathering
  size_t dropped_ = 0;  // rows dropped from a full queue, not yet reported
  bool stop_ = false;
  std::chrono::steady_clock::time_point deadline_;  // set with stop_
  std::chrono::steady_clock::time_point busy_since_;
  int log_frames_ = 0;  // in the log after the writer's last commit; the writer's thread only
  std::thread thread_;
};

}  // namespace reelkit::api
