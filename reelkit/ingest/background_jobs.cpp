/*
 * Submits and runs two kinds of job on a library, "looks" and "names". A submit first checks that
 * there is work, then reserves the library, creates the job's row and posts the run. From then on
 * the run owns the reservation and gives it back with leave_job as its last step, whatever the
 * outcome. `mutex_` guards the placeholder counter and the set of libraries with a names job.
 */
#include "reelkit/ingest/background_jobs.h"

#include <algorithm>

#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/ingest/stage_base.h"
#include "reelkit/util/log.h"
#include "reelkit/util/work_children.h"

namespace reelkit::ingest {

namespace {
util::Logger log() { return util::get_logger("reelkit.ingest.pipeline"); }

void set_status(const index::Database& db, const std::string& job_id, const index::JobFields& fields) {
  db.session([&](index::Connection& conn) { index::update_job(conn, job_id, fields); });
}
}  // namespace

// The registry is keyed by job id, which doesn't exist until `make` has created the row, so the
// library is entered twice: under a placeholder, then under the row's id. Returns none when the
// library is taken at either step or `make` gives no row. On success the library stays entered,
// and the caller must post a job that leaves it.
template <class Make>
std::optional<index::Job> BackgroundJobs::reserve(const std::string& lib_id, bool looks, Make make) {
  std::string placeholder;
  {
    // The lock gives submits on different threads distinct names, "reserving-1" and "reserving-2".
    std::lock_guard lock(mutex_);
    placeholder = "reserving-" + std::to_string(++serial_);
  }
  // The placeholder keeps other submits for the library out while the row is made (a scan
  // submitted in that instant finds the library taken and answers the placeholder).
  if (!runner_.enter_job(lib_id, placeholder, false)) return std::nullopt;
  std::optional<index::Job> row;
  try {
    row = make();
  } catch (...) {
    // Without this a failed row creation would leave the library taken by a job that doesn't
    // exist.
    runner_.leave_job(lib_id, placeholder);
    throw;
  }
  runner_.leave_job(lib_id, placeholder);
  if (!row) return std::nullopt;
  if (!runner_.enter_job(lib_id, row->id, looks)) {
    // Another job took the library in the instant between the two registry calls.
    set_status(runner_.db(), row->id, {{"status", "cancelled"}});
    return std::nullopt;
  }
  return row;
}

// Stops at the first queued asset with the stage pending, so a library with nothing to do costs a
// walk over its whole queue.
bool BackgroundJobs::pending_looks(index::Connection& conn, const std::string& lib_id) {
  bool chars = runner_.features().characters_enabled();
  if (!runner_.features().looks_enabled()) return false;
  for (const auto& asset : index::queue(conn, lib_id)) {
    auto stages = runner_.pending_stages(conn, asset, chars);
    if (std::find(stages.begin(), stages.end(), "looks") != stages.end()) return true;
  }
  return false;
}

std::optional<index::Job> BackgroundJobs::submit_looks(const std::string& lib_id) {
  // The walk over the library's files runs before the library is reserved, so a scan submitted
  // meanwhile is never kept waiting behind it; a job that finds its work done meanwhile simply
  // completes with nothing to do.
  if (!runner_.db().session([&](index::Connection& conn) { return pending_looks(conn, lib_id); })) return std::nullopt;
  auto row = reserve(lib_id, true, [&]() -> std::optional<index::Job> {
    return runner_.db().session([&](index::Connection& conn) { return index::create_job(conn, lib_id, "looks"); });
  });
  if (row) {
    std::string job_id = row->id;
    // The lambda holds `self` so that this object outlives the posted run, which calls through
    // `this`.
    auto self = weak_from_this().lock();  // null when not owned by a shared_ptr (tests)
    runner_.post_job(lib_id, job_id, [this, self, job_id, lib_id] { run_looks(job_id, lib_id); });
  }
  return row;
}

bool BackgroundJobs::stop_looks() { return runner_.stop_looks(); }

std::optional<index::Job> BackgroundJobs::submit_library_steps(const std::string& lib_id) {
  if (!runner_.db().session([&](index::Connection& conn) { return steps_.library_steps_due(conn, lib_id); }))
    return std::nullopt;
  auto row = reserve(lib_id, false, [&]() -> std::optional<index::Job> {
    return runner_.db().session([&](index::Connection& conn) { return index::create_job(conn, lib_id, "names"); });
  });
  if (row) {
    {
      // Must come before post_job: the run erases this entry when it ends, and an insert after
      // that would list the library as running with no job left to remove it.
      std::lock_guard lock(mutex_);
      names_libs_.insert(lib_id);
    }
    std::string job_id = row->id;
    auto self = weak_from_this().lock();
    runner_.post_job(lib_id, job_id, [this, self, job_id, lib_id] { run_library_steps(job_id, lib_id); });
  }
  return row;
}

std::vector<std::string> BackgroundJobs::names_running() const {
  std::lock_guard lock(mutex_);
  return {names_libs_.begin(), names_libs_.end()};
}

// Records one of three endings: completed, cancelled or failed. The status writes inside the
// handlers have their own try because an exception escaping there would skip leave_job and keep
// the library taken. The detail is set to null at the end so that no progress text stays on a
// finished job.
void BackgroundJobs::run_looks(const std::string& job_id, const std::string& lib_id) {
  util::WorkOwner owner(job_id);
  const auto& db = runner_.db();
  try {
    runner_.start_job(job_id);
    set_status(db, job_id, {{"status", "running"}, {"detail", "Improving picture search"}});
    bool chars = runner_.features().characters_enabled();
    runner_.hooks().looks_pe_pass(job_id, lib_id, chars);
    runner_.run_queue(job_id, lib_id, chars, [](const std::string&, const std::string&) {},
                      std::vector<std::string>{"looks"});
    set_status(db, job_id, {{"status", "completed"}, {"detail", index::Null{}}});
  } catch (const JobCancelled&) {
    try {
      set_status(db, job_id, {{"status", "cancelled"}, {"detail", index::Null{}}});
    } catch (const std::exception& e) {
      log()->warn("couldn't record the end of refine job {}: {}", job_id, e.what());
    }
  } catch (const std::exception& e) {
    log()->error("refine job {} failed: {}", job_id, e.what());
    try {
      set_status(db, job_id, {{"status", "failed"}, {"error", std::string(e.what())}, {"detail", index::Null{}}});
    } catch (const std::exception& e2) {
      log()->warn("couldn't record the end of refine job {}: {}", job_id, e2.what());
    }
  }
  runner_.leave_job(lib_id, job_id);
}

void BackgroundJobs::run_library_steps(const std::string& job_id, const std::string& lib_id) {
  util::WorkOwner owner(job_id);
  const auto& db = runner_.db();
  try {
    runner_.start_job(job_id);
    set_status(db, job_id, {{"status", "running"}, {"detail", "Updating character names"}});
    steps_.library_steps(lib_id);
    set_status(db, job_id, {{"status", "completed"}, {"detail", index::Null{}}});
  } catch (const std::exception& e) {
    log()->error("character names job {} failed: {}", job_id, e.what());
    try {
      set_status(db, job_id, {{"status", "failed"}, {"error", std::string(e.what())}, {"detail", index::Null{}}});
    } catch (const std::exception& e2) {
      log()->warn("couldn't record the end of character names job {}: {}", job_id, e2.what());
    }
  }
  {
    // Erased while the library is still reserved: after leave_job a new names job could enter and
    // add its own entry, which a late erase would remove.
    std::lock_guard lock(mutex_);
    names_libs_.erase(lib_id);
  }
  runner_.leave_job(lib_id, job_id);
}

}  // namespace reelkit::ingest
