// The scan runner's lifetime, its choices and what the routes read. The rest of the class is
// defined by concept: job_registry.cpp (the jobs and their control), scan_passes.cpp (a scan and
// its passes), file_queue.cpp (the queue and the lanes), prefetch.cpp (prepared audio) and
// stage_run.cpp (one step); runner_detail.h holds the helpers they share.
//
// NOTES ON THE DESIGN
// - Nothing is undone when a job ends early: every finished step is recorded at once, and the
//   next scan does only the steps still pending (pending_stages reads the stored steps).
// - Only JobCancelled and LowDiskSpace leave a stage run; every other failure is recorded
//   against that one step, and the scan goes on.
// - The registry lock (active_mutex_) is never held while waiting, while a stage runs, or
//   across database work, so a caller inside a unit of work (a removal deciding in its write
//   transaction) may take it. The per-job records lock (state_mutex_) guards only single
//   look-ups and changes.
// - No caller waits for a scan: a stop takes a job that has not begun out at once, a scan asked
//   for behind a stopping job is queued when that job has ended, and a library's removal that
//   must wait for its job runs on that job's thread at its end.
#include "reelkit/ingest/pipeline.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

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

IngestRunner::IngestRunner(const index::Database& db, const Settings& settings, RunnerOptions options)
    : db_(db),
      settings_(settings),
      stages_(options.stages ? options.stages : std::make_shared<StageRegistry>()),
      features_(options.features ? options.features : std::make_shared<ScanFeatures>()),
      hooks_(options.hooks ? options.hooks : std::make_shared<ScanHooks>()),
      loops_(std::move(options.loops)),
      make_timing_(std::move(options.make_timing)),
      keep_awake_(options.keep_awake ? std::move(options.keep_awake) : [](bool on) { return keep_awake(on); }),
      ensure_free_(options.ensure_free ? std::move(options.ensure_free)
                                       : [](const fs::path& p, double reserve, const std::string& what) {
                                           reelkit::ensure_free(p, 0, reserve, what);
                                         }),
      discovery_(options.discovery ? *options.discovery : real_discovery()),
      choices_(std::move(options.choices)),
      pool_(std::make_unique<WorkerPool>("ingest", settings.ingest_workers)) {
  stop_wait_sec_ = options.stop_wait_sec;
}

IngestRunner::~IngestRunner() {
  // No job thread may outlive the runner: they are stopped, then waited for.
  stop_jobs();
  std::unique_lock lock(active_mutex_);
  if (!active_changed_.wait_for(lock, std::chrono::duration<double>(stop_wait_sec_), [&] { return running_jobs_ == 0; })) {
    log()->error("a scan stage does not stop within {:.0f} s of the stop; ending the process (finished steps are kept)",
                 stop_wait_sec_);
    util::flush_logs();
    std::_Exit(EXIT_FAILURE);
  }
  lock.unlock();
  pool_->shutdown(true, true);
  // A last try for ends a full disk kept from their rows (the next start would call them
  // interrupted).
  store_unstored_ends();
}

void IngestRunner::mark_jobs_stopping() {
  // A stopped job keeps its row, so the next start carries it on.
  closing_ = true;
  {
    std::lock_guard lock(active_mutex_);
    for (const auto& [lib, job] : active_) {
      cancelled_.insert(job);
      auto ev = resume_.find(job);
      if (ev != resume_.end()) ev->second->set();
    }
  }
  pool_->shutdown(false, true);
}

void IngestRunner::stop_jobs() {
  // Every job is marked first, so that a stage whose program is ended below fails into the stop
  // rather than recording the failure against its file.
  mark_jobs_stopping();
  // A stage waits on its ffmpeg or ffprobe for as long as the file takes to read (a file read
  // at its own pace takes its length): the stop does not wait for it.
  util::end_work_children();
}

ScanChoices IngestRunner::choices() const {
  std::lock_guard lock(choices_mutex_);
  return choices_;
}

void IngestRunner::set_choices(const ScanChoices& choices) {
  std::lock_guard lock(choices_mutex_);
  choices_ = choices;
  ++plan_changes_;
}

void IngestRunner::queue_reordered() { ++queue_changes_; }

void IngestRunner::shutdown() {
  closing_ = true;
  pool_->shutdown(false, true);
  features_->close();
}

void IngestRunner::add_accepted(const std::string& stage) {
  std::lock_guard lock(state_mutex_);
  accepted_.insert(stage);
  ++plan_changes_;
}

bool IngestRunner::accepted(const std::string& stage) const {
  std::lock_guard lock(state_mutex_);
  return accepted_.count(stage) > 0;
}

size_t IngestRunner::live_records() const {
  std::lock_guard lock(state_mutex_);
  return live_.size() + traces_.size();
}

std::shared_ptr<JobProgress> IngestRunner::live(const std::string& job_id) const {
  std::lock_guard lock(state_mutex_);
  auto it = live_.find(job_id);
  return it == live_.end() ? nullptr : it->second;
}

std::shared_ptr<ScanTrace> IngestRunner::trace(const std::string& job_id) const {
  std::lock_guard lock(state_mutex_);
  auto it = traces_.find(job_id);
  return it == traces_.end() ? nullptr : it->second;
}

util::json IngestRunner::progress_report(const index::Job& job) const {
  auto record = live(job.id);
  if (!record || job.status != "running") return util::json::object();
  return record->report();
}

bool IngestRunner::overlap_after_speech() const {
  return settings_.overlap_after_speech && features_->gpu_for_llama();
}

std::vector<std::string> IngestRunner::pending_stages(index::Connection& conn, const index::Asset& asset,
                                                      bool characters_on) const {
  const ScanChoices snapshot = choices();
  NeedsInputs in{*features_, snapshot, settings_, [this](const std::string& s) { return accepted(s); },
                 stages_.get(), loops_};
  return ingest::pending_stages(conn, asset, characters_on, in);
}

}  // namespace reelkit::ingest
