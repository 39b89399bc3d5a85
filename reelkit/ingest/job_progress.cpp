#include "reelkit/ingest/job_progress.h"

#include <chrono>
#include <cmath>

#include "reelkit/index/repo/jobs.h"
#include "reelkit/ingest/runner_detail.h"
#include "reelkit/util/text.h"
#include "reelkit/util/threads.h"

namespace reelkit::ingest {

void StepCounts::plan(const std::vector<PlannedStep>& steps) {
  std::lock_guard lock(mutex_);
  planned_count_ += static_cast<int64_t>(steps.size());
}

void StepCounts::done(const std::string&, const std::string&) {
  std::lock_guard lock(mutex_);
  ++done_count_;
}

double StepCounts::fraction() {
  std::lock_guard lock(mutex_);
  if (planned_count_ <= 0) return 0.0;
  return std::min(1.0, static_cast<double>(done_count_) / static_cast<double>(planned_count_));
}

std::optional<double> StepCounts::seconds_left() {
  std::lock_guard lock(mutex_);
  if (planned_count_ == 0) return 0.0;
  return std::nullopt;
}

std::optional<double> StepCounts::seconds_until_searchable() { return seconds_left(); }

JobProgress::JobProgress(const index::Database& db, std::string job_id, std::unique_ptr<StepTiming> timing)
    : db_(db), job_id_(std::move(job_id)), timing_(std::move(timing)) {
  if (!timing_) timing_ = std::make_unique<StepCounts>();
}

JobProgress::~JobProgress() {
  {
    std::lock_guard lock(later_mutex_);
    ending_ = true;
  }
  later_.notify_all();
  if (writer_.joinable()) writer_.join();
  try {
    flush();
  } catch (...) {
    // The row keeps the count written last; the job's end is recorded on its own.
  }
}

void JobProgress::add(const std::vector<PlannedStep>& steps) {
  timing_->plan(steps);
  {
    std::lock_guard lock(mutex_);
    total_ += static_cast<int64_t>(steps.size());
  }
  std::lock_guard order(write_mutex_);
  int64_t total, done;
  {
    std::lock_guard lock(mutex_);
    total = total_;
    done = done_;
  }
  db_.passing_session([&](index::Connection& conn) {
    index::update_job(conn, job_id_, {{"total", total}, {"done", done}});
  });
  written_ = done;
  written_at_ = detail::mono_now();
}

void JobProgress::tick(const std::string& asset_id, const std::string& stage) {
  timing_->done(asset_id, stage);
  {
    std::lock_guard lock(mutex_);
    ++done_;
  }
  write_done(false);
}

void JobProgress::flush() { write_done(true); }

void JobProgress::write_done(bool now) {
  // The counts are shown, not kept: their commits do not wait for the disk.
  // The value is read again under the write lock: of two ticks racing, the later write carries
  // the higher count.
  std::lock_guard order(write_mutex_);
  int64_t done;
  {
    std::lock_guard lock(mutex_);
    done = done_;
  }
  if (done == written_) return;
  const double at = detail::mono_now();
  if (!now && at - written_at_ < ROW_GAP_S) {
    hold_back();
    return;
  }
  db_.passing_session([&](index::Connection& conn) { index::update_job(conn, job_id_, {{"done", done}}); });
  written_ = done;
  written_at_ = at;
}

void JobProgress::hold_back() {
  std::lock_guard lock(later_mutex_);
  // Without a thread to write it later, a later tick or the end writes the count: the scan
  // goes on either way.
  try {
    if (!writer_.joinable()) writer_ = util::start_thread("progress-rows", [this] { write_later(); });
  } catch (const util::ThreadUnavailable&) {
    return;
  }
  held_ = true;
  later_.notify_all();
}

void JobProgress::write_later() {
  std::unique_lock lock(later_mutex_);
  for (;;) {
    later_.wait(lock, [&] { return held_ || ending_; });
    if (ending_) return;
    // Past the gap, whatever came in meanwhile goes in one write.
    later_.wait_for(lock, std::chrono::duration<double>(ROW_GAP_S), [&] { return ending_; });
    if (ending_) return;
    held_ = false;
    lock.unlock();
    try {
      write_done(true);
    } catch (...) {
      // The next tick or the record's end writes the count again.
    }
    lock.lock();
  }
}

util::json JobProgress::report() {
  auto left = timing_->seconds_left();
  auto searchable = timing_->seconds_until_searchable();
  double fraction = timing_->fraction();
  util::json out = util::json::object();
  out["progress"] = util::round_half_even(fraction, 4);
  out["eta_sec"] = left ? util::json(static_cast<int64_t>(util::round_half_even(*left))) : util::json(nullptr);
  out["searchable_eta_sec"] =
      searchable ? util::json(static_cast<int64_t>(util::round_half_even(*searchable))) : util::json(nullptr);
  return out;
}

int64_t JobProgress::total() {
  std::lock_guard lock(mutex_);
  return total_;
}

int64_t JobProgress::done() {
  std::lock_guard lock(mutex_);
  return done_;
}

}  // namespace reelkit::ingest
