// The search log's writer: searches hand it their log rows and answer at once. A search's row
// is a write, and a write waits for every other writer of the index: behind a scan's unit of
// work, or a checkpoint the commit ran, a search took seconds to answer although its results
// were ready. Rows are written in the order given, one unit of work each, on the writer's own
// thread. `flush` waits until every row handed over before it is written (or failed), so a
// reader of the log (a rating of a result) finds the search it names.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "reelkit/util/pyjson.h"

namespace reelkit::index {
class Database;
}

namespace reelkit::api {

class SearchLogWriter {
 public:
  SearchLogWriter();
  // Writes every row still waiting, then stops.
  ~SearchLogWriter();
  SearchLogWriter(const SearchLogWriter&) = delete;
  SearchLogWriter& operator=(const SearchLogWriter&) = delete;

  // Queues one search's row for `db` and returns the search's id (see feedback::log_search).
  std::string log(std::shared_ptr<const index::Database> db, const std::string& query, util::json filters,
                  util::json results, std::optional<util::json> timings);
  // Returns once every row queued before the call has been written or has failed.
  void flush();

 private:
  struct Row {
    std::shared_ptr<const index::Database> db;
    std::string id, query;
    util::json filters, results;
    std::optional<util::json> timings;
  };
  void run();

  std::mutex m_;
  std::condition_variable wake_, done_;
  std::deque<Row> rows_;
  uint64_t queued_ = 0, finished_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace reelkit::api
