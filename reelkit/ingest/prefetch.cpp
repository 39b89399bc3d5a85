// Prepared audio: the next file's speech audio made while the current file is worked on, taken
// by its transcription or discarded.
#include "reelkit/ingest/pipeline.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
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

namespace {

// Removes the file's entry under `mutex` and hands it over; nothing when there is none.
template <class Map>
std::optional<typename Map::mapped_type> take_entry(Map& entries, std::mutex& mutex, const std::string& asset_id) {
  // Finding, moving out and erasing happen under one lock, so of two callers asking for the same
  // file only one gets the entry.
  std::lock_guard lock(mutex);
  auto it = entries.find(asset_id);
  if (it == entries.end()) return std::nullopt;
  auto entry = std::move(it->second);
  entries.erase(it);
  return entry;
}

}  // namespace

StageContext IngestRunner::stage_context(const std::string& job_id, const std::string& stage,
                                         const index::Asset& asset) {
  StageContext ctx;
  ctx.job_id = job_id;
  ctx.stage = stage;
  ctx.lane = lane_of(stage);
  ctx.asset = asset;
  // The database, settings and features are borrowed pointers into the runner, so a context must
  // not be used after the runner is gone.
  ctx.db = &db_;
  ctx.settings = &settings_;
  ctx.choices = choices();
  ctx.features = features_.get();
  return ctx;
}

// The worker writes its answer into the shared `result` slot, which the map entry also holds. The
// slot may be read only once the task is done; it stays null if the task was cancelled.
void IngestRunner::start_prefetch(const std::string& job_id, const index::Asset& asset, WorkerPool& pool) {
  auto result = std::make_shared<std::shared_ptr<PreparedWork>>();
  const PrepareFn& prepare = stages_->prepare();
  StageContext ctx = stage_context(job_id, "transcribe", asset);
  ctx.on_checkpoint = [this, job_id] { checkpoint(job_id); };
  auto task = pool.submit([prepare, ctx, result]() mutable { *result = prepare(ctx); });
  std::lock_guard lock(state_mutex_);
  prefetch_[asset.id] = Prefetch{task, result};
}

std::shared_ptr<PreparedWork> IngestRunner::take_prepared(const std::string& asset_id) {
  Prefetch p;
  {
    std::lock_guard lock(state_mutex_);
    auto it = prefetch_.find(asset_id);
    if (it == prefetch_.end()) return nullptr;
    // The entry is copied, not removed, so a later discard_prefetch for the same file still finds
    // it and deletes the wav.
    p = it->second;
  }
  // Waits with state_mutex_ released, so other files' entries stay reachable meanwhile. A failed
  // preparation is rethrown to the caller here.
  p.task->get();
  return *p.result;
}

void IngestRunner::discard_prefetch(const std::string& asset_id) {
  auto taken = take_entry(prefetch_, state_mutex_, asset_id);
  if (!taken) return;
  Prefetch& p = *taken;
  // A task cancelled before it started has written no result, so there is nothing to delete.
  if (p.task->cancel()) return;
  p.task->wait();
  if (p.task->error()) return;
  // The preparation may have finished without a result or without a wav. A failed removal is
  // ignored through `ec`.
  if (*p.result && (*p.result)->wav) {
    std::error_code ec;
    fs::remove(*(*p.result)->wav, ec);
  }
}

void IngestRunner::start_read_ahead(const index::Asset& asset, WorkerPool& pool) {
  auto result = std::make_shared<std::shared_ptr<PreparedWork>>();
  const PrepareFn& read = stages_->read_ahead();
  // Read-ahead carries an empty job id and, unlike start_prefetch, sets no checkpoint callback.
  StageContext ctx = stage_context({}, stages_->read_ahead_stage(), asset);
  auto task = pool.submit([read, ctx, result]() mutable { *result = read(ctx); });
  std::lock_guard lock(state_mutex_);
  read_ahead_[asset.id] = Prefetch{task, result};
}

std::shared_ptr<PreparedWork> IngestRunner::take_read_ahead(const std::string& asset_id) {
  // The entry leaves the map at once, so reading_ahead answers false from here on, even while the
  // task is still running.
  auto taken = take_entry(read_ahead_, state_mutex_, asset_id);
  if (!taken) return nullptr;
  Prefetch& p = *taken;
  // Not started yet: the step does the work itself rather than wait behind other files.
  if (p.task->cancel()) return nullptr;
  p.task->wait();
  // An error is not rethrown, unlike in take_prepared: the caller gets null, the same as when
  // nothing was read ahead.
  if (p.task->error()) return nullptr;
  return *p.result;
}

bool IngestRunner::reading_ahead(const std::string& asset_id) const {
  std::lock_guard lock(state_mutex_);
  return read_ahead_.count(asset_id) > 0;
}

}  // namespace reelkit::ingest
