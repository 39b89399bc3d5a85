// The scan runner's job registry: the active job of each library, pause, resume and stop, the
// checkpoint that carries them out, held and background jobs, the scan queued behind a stopping
// job, removals waiting for a job's end, and the file in work.
#include "reelkit/ingest/pipeline.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "reelkit/host/system.h"
#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/index/repo/stages.h"
#include "reelkit/ingest/needs.h"
#include "reelkit/ingest/recipes.h"
#include "reelkit/ingest/runner_detail.h"
#include "reelkit/ingest/step.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/log.h"
#include "reelkit/util/work_children.h"

namespace reelkit::ingest {

using namespace detail;

void detail::close_rows(index::Connection& conn, const std::vector<std::string>& jobs) {
  for (const auto& id : jobs)
    index::update_job(conn, id, {{"status", std::string("cancelled")}, {"detail", index::Null{}}});
}

bool IngestRunner::started_locked(const std::string& job_id) const {
  return claimed_.count(job_id) > 0 || resume_.count(job_id) > 0;
}

std::optional<std::string> IngestRunner::active_job_locked(const std::string& lib_id) const {
  for (const auto& [lib, job] : active_)
    if (lib == lib_id) return job;
  return std::nullopt;
}

bool IngestRunner::stop_locked(const std::string& lib_id, std::vector<std::string>& taken_out) {
  bool found = false;
  // A scan asked for behind a stopping job, or one still being stored, never starts.
  if (auto f = following_.find(lib_id); f != following_.end()) {
    taken_out.push_back(f->second);
    following_.erase(f);
    found = true;
  }
  if (auto m = making_.find(lib_id); m != making_.end()) {
    m->second->stopped = true;
    found = true;
  }
  auto job = active_job_locked(lib_id);
  if (!job) return found;
  stop_job_locked(*job, taken_out);
  return true;
}

void IngestRunner::stop_job_locked(const std::string& id, std::vector<std::string>& taken_out) {
  if (held_.count(id) || !started_locked(id)) {
    // Nothing of it runs yet: it goes now, rather than when a worker gets to it (behind
    // another library's scan, that may be hours).
    held_.erase(id);
    looks_jobs_.erase(id);
    if (auto t = tasks_.find(id); t != tasks_.end()) {
      pool_->drop(t->second);
      tasks_.erase(t);
    }
    active_.erase(std::remove_if(active_.begin(), active_.end(), [&](const auto& e) { return e.second == id; }),
                  active_.end());
    taken_out.push_back(id);
    active_changed_.notify_all();
    return;
  }
  cancelled_.insert(id);
  auto ev = resume_.find(id);
  if (ev != resume_.end()) {
    if (!ev->second->is_set()) paused_at_cancel_.insert(id);
    ev->second->set();
  }
  // A step waits on its ffprobe or ffmpeg for as long as the file takes to read (57 s on a
  // stalled probe), and whoever stops the scan waits for the step: its programs end now.
  // A step whose program was ended has failed into the stop, which then cannot be taken
  // back.
  if (util::end_owner_children(id) > 0) {
    stop_seen_.insert(id);
    children_ended_.insert(id);
  }
}

bool IngestRunner::stop_looks() {
  std::vector<std::string> taken_out;
  bool found = false;
  {
    std::lock_guard lock(active_mutex_);
    std::vector<std::string> refining;
    for (const auto& [lib, job] : active_)
      if (looks_jobs_.count(job) && !cancelled_.count(job)) refining.push_back(job);
    // Only the refine jobs: a scan queued behind one that gives way stays queued.
    for (const auto& job : refining) stop_job_locked(job, taken_out);
    found = !refining.empty();
  }
  if (!taken_out.empty()) db_.session([&](index::Connection& conn) { close_rows(conn, taken_out); });
  return found;
}

bool IngestRunner::cancel(const std::string& lib_id) {
  std::vector<std::string> taken_out;
  bool found;
  {
    std::lock_guard lock(active_mutex_);
    found = stop_locked(lib_id, taken_out);
  }
  // Nothing runs for a job taken out: its row is closed here, or the next start would resume it.
  if (!taken_out.empty()) db_.session([&](index::Connection& conn) { close_rows(conn, taken_out); });
  return found;
}

bool IngestRunner::withdraw_cancel(const std::string& lib_id) {
  std::lock_guard lock(active_mutex_);
  if (closing_) return false;
  for (const auto& [lib, job] : active_) {
    if (lib != lib_id) continue;
    if (!cancelled_.count(job) || stop_seen_.count(job)) return false;
    if (!util::release_owner(job)) {
      // A program it started since was ended.
      stop_seen_.insert(job);
      children_ended_.insert(job);
      return false;
    }
    cancelled_.erase(job);
    if (paused_at_cancel_.erase(job)) {
      auto ev = resume_.find(job);
      if (ev != resume_.end()) ev->second->clear();
    }
    return true;
  }
  return false;
}

IngestRunner::Removal::Removal(Removal&& other) noexcept
    : runner_(std::exchange(other.runner_, nullptr)), lib_id_(std::move(other.lib_id_)), deferred_(other.deferred_) {}

IngestRunner::Removal::~Removal() {
  if (runner_ && !deferred_) runner_->end_removal(lib_id_);
}

IngestRunner::Removal IngestRunner::begin_removal(index::Connection& conn, const std::string& lib_id,
                                                  RemoveFn remove) {
  std::vector<std::string> taken_out;
  bool deferred;
  {
    std::lock_guard lock(active_mutex_);
    if (removals_.count(lib_id)) throw LibraryRemoving();
    stop_locked(lib_id, taken_out);
    deferred = active_job_locked(lib_id).has_value();
    removals_[lib_id] = deferred ? std::move(remove) : RemoveFn{};
  }
  Removal removal(this, lib_id, deferred);
  close_rows(conn, taken_out);
  return removal;
}

bool IngestRunner::removing(const std::string& lib_id) const {
  std::lock_guard lock(active_mutex_);
  return removals_.count(lib_id) > 0;
}

void IngestRunner::end_removal(const std::string& lib_id) {
  std::lock_guard lock(active_mutex_);
  removals_.erase(lib_id);
  active_changed_.notify_all();
}

void IngestRunner::run_removal(const std::string& lib_id, const RemoveFn& remove) {
  bool gone = false;
  try {
    gone = db_.session([&](index::Connection& conn) {
      conn.begin_immediate();
      return remove(conn);
    });
    log()->info("library {} removed once its job had ended", lib_id);
  } catch (const std::exception& e) {
    // The library stays as it was, and can be removed again.
    log()->error("couldn't remove library {} after its job ended: {}", lib_id, e.what());
  }
  end_removal(lib_id);
  if (gone || closing_) return;
  // What was removed left the library (files added to it first): the scan the removal
  // stopped goes on.
  try {
    submit_index(lib_id);
  } catch (const std::exception& e) {
    log()->warn("couldn't queue the scan of library {} again: {}", lib_id, e.what());
  }
}

bool IngestRunner::paused_job_wakes(const std::string& job_id, const util::Event& resume) {
  std::lock_guard lock(active_mutex_);
  if (cancelled_.count(job_id)) {
    stop_seen_.insert(job_id);
    throw JobCancelled();
  }
  // Woken by a stop that was taken back: the job stays paused.
  return resume.is_set();
}

bool IngestRunner::wait_stopped(const std::string& lib_id, double seconds) {
  std::unique_lock lock(active_mutex_);
  return active_changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    return std::none_of(active_.begin(), active_.end(),
                        [&](const auto& e) { return e.first == lib_id && resume_.count(e.second); });
  });
}

std::vector<std::string> IngestRunner::scanning() const {
  std::lock_guard lock(active_mutex_);
  std::vector<std::string> out;
  for (const auto& [lib, job] : active_) {
    auto ev = resume_.find(job);
    if (ev != resume_.end() && ev->second->is_set()) out.push_back(lib);
  }
  return out;
}

bool IngestRunner::pause(const std::string& lib_id) {
  std::lock_guard lock(active_mutex_);
  for (const auto& [lib, job] : active_) {
    if (lib != lib_id) continue;
    auto ev = resume_.find(job);
    if (ev == resume_.end()) return false;
    ev->second->clear();
    return true;
  }
  return false;
}

bool IngestRunner::resume(const std::string& lib_id) {
  std::lock_guard lock(active_mutex_);
  for (const auto& [lib, job] : active_) {
    if (lib != lib_id) continue;
    // A stopped job ends at its next checkpoint: it does not go on.
    if (cancelled_.count(job)) return false;
    auto ev = resume_.find(job);
    if (ev == resume_.end()) return false;
    ev->second->set();
    return true;
  }
  return false;
}

std::optional<std::string> IngestRunner::pending(const index::Job& job) const {
  if (job.status != "queued" && job.status != "running") return std::nullopt;
  std::lock_guard lock(active_mutex_);
  bool active = std::any_of(active_.begin(), active_.end(), [&](const auto& e) { return e.second == job.id; });
  if (!active) return std::nullopt;
  if (cancelled_.count(job.id)) return "stopping";
  auto ev = resume_.find(job.id);
  if (ev != resume_.end() && !ev->second->is_set()) return "pausing";
  return std::nullopt;
}

void IngestRunner::checkpoint(const std::string& job_id) {
  std::shared_ptr<util::Event> ev;
  {
    std::lock_guard lock(active_mutex_);
    if (cancelled_.count(job_id)) {
      stop_seen_.insert(job_id);
      throw JobCancelled();
    }
    auto it = resume_.find(job_id);
    if (it != resume_.end()) ev = it->second;
  }
  if (!ev || ev->is_set()) return;
  // A paused scan shows every step it finished.
  if (auto progress = live(job_id)) progress->flush();
  db_.session([&](index::Connection& conn) { index::update_job(conn, job_id, {{"status", std::string("paused")}}); });
  log()->info("job {} paused", job_id);
  do {
    while (!ev->wait_for(0.5)) {
    }
  } while (!paused_job_wakes(job_id, *ev));
  db_.session([&](index::Connection& conn) { index::update_job(conn, job_id, {{"status", std::string("running")}}); });
  log()->info("job {} resumed", job_id);
}

bool IngestRunner::busy() const {
  std::lock_guard lock(active_mutex_);
  return !active_.empty();
}

bool IngestRunner::enter_job(const std::string& lib_id, const std::string& job_id, bool looks) {
  std::lock_guard lock(active_mutex_);
  if (removals_.count(lib_id) || making_.count(lib_id) || following_.count(lib_id)) return false;
  if (active_job_locked(lib_id)) return false;
  active_.emplace_back(lib_id, job_id);
  if (looks) looks_jobs_.insert(job_id);
  return true;
}

void IngestRunner::start_job(const std::string& job_id) {
  auto ev = std::make_shared<util::Event>();
  ev->set();
  std::lock_guard lock(active_mutex_);
  resume_[job_id] = ev;
}

bool IngestRunner::claim(const std::string& lib_id, const std::string& job_id) {
  std::lock_guard lock(active_mutex_);
  tasks_.erase(job_id);
  if (active_job_locked(lib_id) != job_id) return false;
  claimed_.insert(job_id);
  return true;
}

void IngestRunner::post_job(const std::string& lib_id, const std::string& job_id, std::function<void()> body) {
  std::lock_guard lock(active_mutex_);
  if (active_job_locked(lib_id) != job_id) return;
  tasks_[job_id] = pool_->submit([this, lib_id, job_id, body = std::move(body)] {
    if (claim(lib_id, job_id)) body();
  });
}

void IngestRunner::queue_scan_locked(const std::string& lib_id, const std::string& job_id) {
  tasks_[job_id] = pool_->submit([this, lib_id, job_id] {
    if (claim(lib_id, job_id)) run_index(job_id, lib_id);
  });
}

void IngestRunner::leave_job(const std::string& lib_id, const std::string& job_id) {
  RemoveFn removal;
  {
    std::lock_guard lock(active_mutex_);
    const auto before = active_.size();
    active_.erase(std::remove_if(active_.begin(), active_.end(),
                                 [&](const auto& e) { return e.first == lib_id && e.second == job_id; }),
                  active_.end());
    const bool was_active = active_.size() != before;
    cancelled_.erase(job_id);
    stop_seen_.erase(job_id);
    paused_at_cancel_.erase(job_id);
    children_ended_.erase(job_id);
    util::release_owner(job_id);
    resume_.erase(job_id);
    looks_jobs_.erase(job_id);
    claimed_.erase(job_id);
    tasks_.erase(job_id);
    current_.erase(lib_id);
    if (was_active) {
      if (auto r = removals_.find(lib_id); r != removals_.end() && r->second) {
        // The removal waited for this job: it runs now, here. The entry stays until it has run.
        removal = std::move(r->second);
        r->second = RemoveFn{};
      } else if (auto f = following_.find(lib_id); f != following_.end() && !closing_) {
        // The scan asked for while this job was stopping.
        active_.emplace_back(lib_id, f->second);
        queue_scan_locked(lib_id, f->second);
        following_.erase(f);
      }
    }
    active_changed_.notify_all();
  }
  if (removal) run_removal(lib_id, removal);
}

void IngestRunner::hold(const std::string& lib_id, const std::string& job_id) {
  std::lock_guard lock(active_mutex_);
  if (removals_.count(lib_id) || making_.count(lib_id) || active_job_locked(lib_id)) return;
  active_.emplace_back(lib_id, job_id);
  held_.insert(job_id);
}

std::vector<std::string> IngestRunner::looks_running() const {
  std::lock_guard lock(active_mutex_);
  std::vector<std::string> out;
  for (const auto& [lib, job] : active_)
    if (looks_jobs_.count(job)) out.push_back(lib);
  return out;
}

std::optional<std::string> IngestRunner::current(const std::string& lib_id) const {
  std::lock_guard lock(active_mutex_);
  auto it = current_.find(lib_id);
  if (it == current_.end()) return std::nullopt;
  return it->second;
}

}  // namespace reelkit::ingest
