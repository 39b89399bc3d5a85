#include "reelkit/api/search_log.h"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include "reelkit/index/database.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"
#include "reelkit/util/threads.h"

namespace reelkit::api {

namespace {
std::shared_ptr<spdlog::logger> logger() { return util::get_logger("reelkit.api.routes.search"); }

using Clock = std::chrono::steady_clock;

void report_dropped(size_t n, const char* why) {
  if (n) logger()->warn("{} searches not logged: {}", n, why);
}
}  // namespace

SearchLogWriter::SearchLogWriter(size_t max_waiting, double stop_write_s, double gather_s)
    : max_waiting_(std::max<size_t>(1, max_waiting)),
      stop_write_s_(stop_write_s),
      gather_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, gather_s)))) {
  thread_ = util::start_thread("search-log", [this] { run(); });
}

SearchLogWriter::~SearchLogWriter() { stop(); }

void SearchLogWriter::stop() {
  {
    std::lock_guard<std::mutex> g(m_);
    if (!stop_) {
      stop_ = true;
      deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stop_write_s_));
    }
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string SearchLogWriter::log(std::shared_ptr<const index::Database> db, const std::string& query,
                                 const util::json& filters, std::string results,
                                 const std::optional<util::json>& timings) {
  // Kept as text: a tree of fifty records costs ten times the memory of its text while it waits.
  Row row{std::move(db), feedback::logged_search_stored(util::uuid4(), query, filters, std::move(results), timings),
          0, Clock::now()};
  std::string id = row.row.id;
  bool wake = false, dropped = false;
  {
    std::lock_guard<std::mutex> g(m_);
    if (stop_) return id;
    if (rows_.size() >= max_waiting_) {
      rows_.pop_front();
      ++dropped_;
      dropped = true;
    }
    // The writer waits for a first row, or gathers until a batch is full: a row in between
    // changes nothing it waits for, and waking it for each would cost a switch per search.
    wake = rows_.empty() || dropped || rows_.size() + 1 >= BATCH;
    row.seq = ++queued_;
    rows_.push_back(std::move(row));
  }
  if (wake) wake_.notify_one();
  if (dropped) done_.notify_all();  // a dropped row is finished for a flush
  return id;
}

void SearchLogWriter::flush() {
  std::unique_lock<std::mutex> g(m_);
  // Rows go in order, and a dropped one is the oldest waiting: every row up to the target is done
  // once none of them waits or is being written. (A count of rows done would take a row dropped
  // after the call for an earlier one still being written.)
  const uint64_t target = queued_;
  if (target > flush_to_) {
    flush_to_ = target;
    wake_.notify_all();
  }
  done_.wait(g, [&] {
    return (writing_from_ == 0 || writing_from_ > target) && (rows_.empty() || rows_.front().seq > target);
  });
}

size_t SearchLogWriter::waiting() const {
  std::lock_guard<std::mutex> g(m_);
  return rows_.size();
}

int SearchLogWriter::busy(void* self, int tries) {
  auto& w = *static_cast<SearchLogWriter*>(self);
  std::unique_lock<std::mutex> g(w.m_);
  const auto now = Clock::now();
  if (tries == 0) w.busy_since_ = now;
  auto until = w.busy_since_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(index::BUSY_TIMEOUT_S));
  if (w.stop_) until = std::min(until, w.deadline_);
  if (now >= until) return 0;
  // As SQLite's own steps: short at first, for the common short write ahead of this one.
  const auto step = std::chrono::milliseconds(std::min(100, 1 << std::min(tries, 7)));
  const bool stopping = w.stop_;
  w.wake_.wait_until(g, std::min(until, now + step), [&] { return w.stop_ != stopping; });
  return 1;
}

int SearchLogWriter::committed(void* self, sqlite3*, const char*, int frames) {
  static_cast<SearchLogWriter*>(self)->log_frames_ = frames;
  return SQLITE_OK;
}

bool SearchLogWriter::copy_log(index::Connection& conn, std::unique_lock<std::mutex>& g) {
  g.unlock();
  int frames = 0, copied = 0;
  // PASSIVE: it waits for no reader or writer, and copies what no reader still needs.
  const int rc = sqlite3_wal_checkpoint_v2(conn.raw(), "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  g.lock();
  if (rc != SQLITE_OK) return false;
  log_frames_ = frames - copied;
  return frames == copied;
}

void SearchLogWriter::run() {
  std::optional<index::Connection> conn;
  std::shared_ptr<const index::Database> conn_db;  // the index `conn` is of
  std::vector<Row> batch;
  std::unique_lock<std::mutex> g(m_);
  for (;;) {
    wake_.wait(g, [&] { return stop_ || !rows_.empty() || dropped_; });
    if (const size_t n = std::exchange(dropped_, 0)) {
      g.unlock();
      report_dropped(n, "more were waiting to be written than the log keeps");
      g.lock();
      continue;
    }
    if (rows_.empty()) break;  // stopping, and nothing is left to write
    if (stop_ && Clock::now() >= deadline_) {
      const size_t n = rows_.size();
      rows_.clear();
      done_.notify_all();
      g.unlock();
      report_dropped(n, "the agent stopped before they were written");
      g.lock();
      break;
    }
    // Others may join the oldest row until its time is up, unless they are enough already or
    // someone waits for them.
    if (!stop_ && rows_.size() < BATCH && rows_.front().seq > flush_to_) {
      const auto until = rows_.front().at + gather_;
      wake_.wait_until(g, until, [&] {
        return stop_ || dropped_ || rows_.empty() || rows_.size() >= BATCH || rows_.front().seq <= flush_to_;
      });
      if (Clock::now() < until) continue;  // woken for one of the above: look again
    }
    if (log_frames_ >= LOG_FRAMES && conn && conn_db == rows_.front().db) {
      // Searches begun before the copy still read the frames, and the log starts over only at
      // a write none of them reads; those begun since read the index itself. A moment for them
      // to end, unless someone waits for the rows. Frames a search begun before the last commit
      // still read are left by the copy: a moment for it, and a second copy.
      const auto settle = [&] {
        wake_.wait_until(g, Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(SETTLE_S)),
                         [&] { return stop_ || dropped_ || rows_.empty() || rows_.front().seq <= flush_to_; });
        return !stop_ && !dropped_ && !rows_.empty() && rows_.front().seq > flush_to_;
      };
      if (copy_log(*conn, g) || (settle() && copy_log(*conn, g))) settle();
      if (dropped_) continue;
    }
    // One unit of work for the rows of one index that wait, up to BATCH of them.
    batch.clear();
    std::shared_ptr<const index::Database> db = rows_.front().db;
    while (!rows_.empty() && batch.size() < BATCH && rows_.front().db == db) {
      batch.push_back(std::move(rows_.front()));
      rows_.pop_front();
    }
    writing_from_ = batch.front().seq;
    g.unlock();
    try {
      if (!conn || conn_db != db) {
        conn.reset();
        conn_db = nullptr;
        // A connection of its own, kept between batches: its busy handler is the writer's.
        conn.emplace(index::connect(db->path()));
        conn_db = db;
        sqlite3_busy_handler(conn->raw(), &SearchLogWriter::busy, this);
        // Its commits leave the log's copying to copy_log (see LOG_FRAMES).
        sqlite3_wal_hook(conn->raw(), &SearchLogWriter::committed, this);
        conn->execute_script("PRAGMA journal_size_limit = " + std::to_string(KEPT_LOG_BYTES));
        log_frames_ = 0;
      }
      for (const Row& r : batch) feedback::insert_logged(*conn, r.row);
      conn->commit();
    } catch (const std::exception& e) {
      if (batch.size() == 1)
        logger()->warn("search not logged ({}; {} characters)", e.what(), util::char_count(batch.front().row.query));
      else
        logger()->warn("{} searches not logged ({})", batch.size(), e.what());
      // A connection that failed is not trusted with the next batch; closing it rolls back.
      conn.reset();
      conn_db = nullptr;
    }
    batch.clear();
    g.lock();
    writing_from_ = 0;
    done_.notify_all();
  }
}

}  // namespace reelkit::api
