#include "reelkit/api/search_log.h"

#include "reelkit/account/feedback.h"
#include "reelkit/index/database.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"

namespace reelkit::api {

namespace {
std::shared_ptr<spdlog::logger> logger() { return util::get_logger("reelkit.api.routes.search"); }
}  // namespace

SearchLogWriter::SearchLogWriter() : thread_([this] { run(); }) {}

SearchLogWriter::~SearchLogWriter() {
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::string SearchLogWriter::log(std::shared_ptr<const index::Database> db, const std::string& query,
                                 util::json filters, util::json results, std::optional<util::json> timings) {
  Row row{std::move(db), util::uuid4(), query, std::move(filters), std::move(results), std::move(timings)};
  std::string id = row.id;
  {
    std::lock_guard<std::mutex> g(m_);
    rows_.push_back(std::move(row));
    ++queued_;
  }
  wake_.notify_one();
  return id;
}

void SearchLogWriter::flush() {
  std::unique_lock<std::mutex> g(m_);
  const uint64_t target = queued_;
  done_.wait(g, [&] { return finished_ >= target; });
}

void SearchLogWriter::run() {
  std::unique_lock<std::mutex> g(m_);
  for (;;) {
    wake_.wait(g, [&] { return stop_ || !rows_.empty(); });
    if (rows_.empty()) return;  // stopping, and nothing is left to write
    Row row = std::move(rows_.front());
    rows_.pop_front();
    g.unlock();
    try {
      // On a kept connection: a new one would read the whole schema first, which cost more
      // than the write.
      row.db->warm_session([&](index::Connection& conn) {
        feedback::log_search_as(conn, row.id, row.query, row.filters, row.results, row.timings);
      });
    } catch (const std::exception& e) {
      logger()->warn("search not logged ({}; {} characters)", e.what(), util::char_count(row.query));
    }
    g.lock();
    ++finished_;
    done_.notify_all();
  }
}

}  // namespace reelkit::api
