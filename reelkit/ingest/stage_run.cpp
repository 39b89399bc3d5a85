// One step: every per-file stage run goes through here; it checks for pause and stop, records
// the outcome and recomputes the file's status.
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

void IngestRunner::run_stage(const std::string& job_id, const std::string& stage, const std::string& asset_id) {
  try {
    run_stage_inner(job_id, stage, asset_id);
  } catch (...) {
    release_prepared(stage, asset_id);
    throw;
  }
  release_prepared(stage, asset_id);
}

void IngestRunner::release_prepared(const std::string& stage, const std::string& asset_id) {
  // What was prepared or read ahead for a step serves that one run of it, whatever its
  // outcome: a later run of the step reads afresh.
  if (stage == "transcribe") discard_prefetch(asset_id);
  if (stage == stages_->read_ahead_stage()) take_read_ahead(asset_id);
}

void IngestRunner::run_stage_inner(const std::string& job_id, const std::string& stage, const std::string& asset_id) {
  const std::string& label = stage_label(stage);  // refuses a name outside the catalogue
  checkpoint(job_id);
  const StageFn* fn = stages_->find(stage);
  std::optional<index::Asset> asset;
  std::string name;
  if (!fn) {
    run_unbuilt(job_id, {stage}, asset_id);
    return;
  }
  // One unit of work reads the file and its steps and shows the step in the job row. The shown
  // step is gone with the next one, so its commit does not wait for the disk.
  db_.passing_session([&](index::Connection& conn) {
    asset = index::get_asset(conn, asset_id);
    if (!asset) return;
    if (stage != "probe") {
      auto states = index::stage_states(conn, asset_id);
      auto probe = states.find("probe");
      if (probe == states.end() || probe->second.status != "done") {
        asset.reset();
        return;
      }
    }
    name = file_name(asset->path);
    index::update_job(conn, job_id, {{"detail", label + " " + name}});
  });
  if (!asset) return;
  log()->info("{} {}", label, name);

  const double start = mono_now();
  const double wall_start = wall_now();
  std::string status, detail;
  int64_t version = STAGE_VERSIONS.at(stage);
  std::optional<std::string> recipe;
  {
    StageContext ctx = stage_context(job_id, stage, *asset);
    ctx.on_checkpoint = [this, job_id] { checkpoint(job_id); };
    ctx.on_detail = [this, job_id](const std::string& text) {
      db_.passing_session([&](index::Connection& conn) { index::update_job(conn, job_id, {{"detail", text}}); });
    };
    if (stage == "transcribe") ctx.on_prepared = [this, asset_id] { return take_prepared(asset_id); };
    if (stage == stages_->read_ahead_stage())
      ctx.on_prepared = [this, asset_id] { return take_read_ahead(asset_id); };
    try {
      detail = (*fn)(ctx);
      status = "done";
    } catch (const StageSkipped& skip) {
      ensure_library_there(job_id, asset->path);
      status = "skipped";
      detail = skip.reason();
      log()->debug("{} skipped for {}: {}", stage, name, detail);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      auto failure = classify_failure(std::current_exception());
      if (!failure) throw;
      {
        // A program ended by the stop fails its stage: that is the stop, not the step's fault.
        std::lock_guard lock(active_mutex_);
        if (cancelled_.count(job_id)) {
          stop_seen_.insert(job_id);
          throw JobCancelled();
        }
      }
      ensure_library_there(job_id, asset->path);
      status = "error";
      detail = failure->detail;
      if (failure->expected)
        log()->warn("{} failed for {}: {}", stage, asset->path, failure->message);
      else
        log()->error("{} failed for {} (unexpected): {}", stage, asset->path, failure->detail);
    }
    {
      // The agent's stop, or the job's, ended the programs the step may have been waiting on:
      // what it made since may be partial, so the step is left to run again at the next scan.
      std::lock_guard lock(active_mutex_);
      if (cancelled_.count(job_id) && (closing_ || children_ended_.count(job_id))) {
        stop_seen_.insert(job_id);
        throw JobCancelled();
      }
    }
    recipe = fingerprint(stage, RecipeSource{ctx.choices, settings_, *features_, &asset->path});
  }
  const double elapsed = mono_now() - start;
  if (auto t = trace(job_id)) t->step(name, stage, wall_start, wall_start + elapsed, lane_of(stage));
  if (status == "done") {
    detail = done_detail(detail, elapsed);
    log()->info("{} {} in {:.1f} s", stage, name, elapsed);
  }
  // The step's row and the file's status. The stage's own rows were committed before, durably:
  // a power cut can at worst lose this row, and then the step runs again at the next scan.
  db_.passing_session([&](index::Connection& conn) {
    index::set_stage(conn, asset_id, stage, version, status, detail, recipe);
    if (auto st = file_status(index::stage_states(conn, asset_id)))
      index::set_asset_status(conn, asset_id, st->status, st->error);
  });
}

void IngestRunner::ensure_library_there(const std::string& job_id, const std::optional<std::string>& file) {
  std::shared_ptr<const ScanRoot> root;
  {
    std::lock_guard lock(state_mutex_);
    auto it = roots_.find(job_id);
    if (it == roots_.end()) return;
    root = it->second;
  }
  // A folder renamed, or a drive gone, during the scan: every file left fails its steps with
  // "No such file or directory", and a job that went on would end "completed" with each file's
  // failure recorded as its own.
  if (!discovery_.is_folder(root->path)) throw std::runtime_error(stopped_answering(root->path));
  std::error_code ec;
  if (!file || std::filesystem::exists(*file, ec) || ec) return;
  // The first file still there ends the search: a file deleted alone is that file's failure.
  for (const auto& p : root->found) {
    if (std::filesystem::exists(p, ec) || ec) return;
  }
  if (!root->found.empty()) throw std::runtime_error(stopped_answering(root->path));
}

void IngestRunner::run_unbuilt(const std::string& job_id, const std::vector<std::string>& stages,
                               const std::string& asset_id) {
  // Catalogue stages this build does not have fail their steps: the file reads partial rather
  // than "indexed" with a step silently missing. There is no work to watch, so the job row shows
  // nothing, and all of them go into one unit of work.
  for (const auto& stage : stages) {
    stage_label(stage);  // refuses a name outside the catalogue
    checkpoint(job_id);
  }
  std::string name;
  const double wall_start = wall_now();
  const double start = mono_now();
  bool found = false;
  db_.passing_session([&](index::Connection& conn) {
    auto asset = index::get_asset(conn, asset_id);
    if (!asset) return;
    auto states = index::stage_states(conn, asset_id);
    auto probe = states.find("probe");
    const bool probed = probe != states.end() && probe->second.status == "done";
    name = file_name(asset->path);
    for (const auto& stage : stages) {
      if (stage != "probe" && !probed) continue;
      found = true;
      log()->warn("{} failed for {}: {}", stage, name, NOT_BUILT);
      index::set_stage(conn, asset_id, stage, STAGE_VERSIONS.at(stage), "error", NOT_BUILT, std::nullopt);
    }
    if (!found) return;
    if (auto st = file_status(index::stage_states(conn, asset_id)))
      index::set_asset_status(conn, asset_id, st->status, st->error);
  });
  if (!found) return;
  const double elapsed = mono_now() - start;
  if (auto t = trace(job_id))
    for (const auto& stage : stages) t->step(name, stage, wall_start, wall_start + elapsed, lane_of(stage));
}

}  // namespace reelkit::ingest
