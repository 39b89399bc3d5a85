// A scan of one library: queueing it, its job's outcome, and the passes it runs in order (quick,
// searchable and deep, descriptions, editor copies).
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
#include "reelkit/ingest/full_disk.h"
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

// A new scan job's row, refused for a library that is gone (its row would break the index's
// link to the library). The unit of work holds the write lock from its first read, so the
// library cannot go between the look and the row.
index::Job new_scan_row(index::Connection& conn, const std::string& lib_id) {
  if (!index::get_library(conn, lib_id)) throw LibraryGone();
  return index::create_job(conn, lib_id, "index");
}

}  // namespace

// The registry lock is never held across the row's write (a scan's long write would hold every
// caller of the registry, the job list's among them): a row being stored is marked in `making_`,
// and a submit for the same library meanwhile answers that row once it is stored.
index::Job IngestRunner::submit_index(const std::string& lib_id) {
  store_unstored_ends();
  std::unique_lock lock(active_mutex_);
  std::optional<std::string> answer;  // an existing job whose row is the answer
  std::vector<std::string> taken_out;
  bool follows = false;
  for (;;) {
    if (removals_.count(lib_id)) throw LibraryRemoving();
    auto m = making_.find(lib_id);
    if (m == making_.end()) break;
    // Another request stores the library's new job now: a short write, not a scan.
    auto made = m->second;
    active_changed_.wait(lock, [&] { return made->done; });
    if (made->error) std::rethrow_exception(made->error);
    if (made->job && !made->stopped) return *made->job;
  }
  if (auto job = active_job_locked(lib_id)) {
    const std::string id = *job;
    if (held_.erase(id)) {
      queue_scan_locked(lib_id, id);
      answer = id;
    } else if (looks_jobs_.count(id) && !cancelled_.count(id)) {
      // A refine job gives way to the scan; what it finished stays.
      stop_job_locked(id, taken_out);
      follows = active_job_locked(lib_id).has_value();
    } else if (!cancelled_.count(id)) {
      answer = id;  // queued, running, paused, or a names job
    } else if (auto f = following_.find(lib_id); f != following_.end()) {
      answer = f->second;
    } else {
      follows = true;  // a stopped job still ending: the new scan goes once it has ended
    }
  }
  if (answer) {
    lock.unlock();
    const std::string id = *answer;
    auto row = db_.session([&](index::Connection& conn) { return index::get_job(conn, id); });
    if (row) return *row;
    index::Job gone;
    gone.id = id;
    gone.library_id = lib_id;
    return gone;
  }
  return store_scan_locked(lock, lib_id, taken_out, follows);
}

index::Job IngestRunner::store_scan_locked(std::unique_lock<std::mutex>& lock, const std::string& lib_id,
                                           const std::vector<std::string>& taken_out, bool follows) {
  auto made = std::make_shared<Making>();
  making_[lib_id] = made;
  lock.unlock();
  std::exception_ptr error;
  index::Job job;
  try {
    job = db_.session([&](index::Connection& conn) {
      conn.begin_immediate();
      close_rows(conn, taken_out);
      return new_scan_row(conn, lib_id);
    });
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  making_.erase(lib_id);
  made->done = true;
  active_changed_.notify_all();
  if (error) {
    made->error = error;
    std::rethrow_exception(error);
  }
  const bool removing = removals_.count(lib_id) > 0;
  if (made->stopped || removing) {
    // Stopped (or the library's removal begun) while the row was stored: it never runs.
    made->stopped = true;
    lock.unlock();
    db_.session([&](index::Connection& conn) { close_rows(conn, {job.id}); });
    lock.lock();
    if (removing) throw LibraryRemoving();
    job.status = "cancelled";
    return job;
  }
  made->job = job;
  if (follows && active_job_locked(lib_id)) {
    following_[lib_id] = job.id;
  } else {
    active_.emplace_back(lib_id, job.id);
    queue_scan_locked(lib_id, job.id);
  }
  return job;
}

std::optional<index::Job> IngestRunner::submit_index_when_free(const std::string& lib_id) {
  if (closing_) return std::nullopt;
  store_unstored_ends();
  std::unique_lock lock(active_mutex_);
  if (closing_ || removals_.count(lib_id) || making_.count(lib_id) || active_job_locked(lib_id)) return std::nullopt;
  try {
    index::Job job = store_scan_locked(lock, lib_id, {}, false);
    if (job.status == "cancelled") return std::nullopt;
    return job;
  } catch (const LibraryRemoving&) {
    return std::nullopt;
  }
}

bool IngestRunner::has_job(const std::string& lib_id) const {
  std::lock_guard lock(active_mutex_);
  for (const auto& entry : active_)
    if (entry.first == lib_id) return true;
  return false;
}

std::map<std::string, IngestRunner::LeftWaiting> IngestRunner::left_waiting() const {
  std::lock_guard lock(state_mutex_);
  return left_waiting_;
}

index::Job IngestRunner::run_index_sync(const std::string& lib_id) {
  auto job = db_.session([&](index::Connection& conn) { return index::create_job(conn, lib_id, "index"); });
  run_index(job.id, lib_id);
  auto row = db_.session([&](index::Connection& conn) { return index::get_job(conn, job.id); });
  index::Job out = row ? *row : job;
  if (auto end = unstored_end(job.id)) {
    out.status = end->status;
    out.error = end->error;
    out.detail = std::nullopt;
  }
  return out;
}

void IngestRunner::run_index(const std::string& job_id, const std::string& lib_id) {
  // Every program the scan starts, on this thread or its pools', is the job's: a stop of the
  // job ends them.
  util::WorkOwner owner(job_id);
  {
    std::lock_guard lock(active_mutex_);
    ++running_jobs_;
  }
  bool awake = false;
  Finally release{[&] {
    if (awake) keep_awake_(false);
    {
      // The trace file stays for the trace command; the records in memory go with the job.
      std::lock_guard lock(state_mutex_);
      live_.erase(job_id);
      traces_.erase(job_id);
      roots_.erase(job_id);
    }
    {
      // What waited for this job's end (a removal, a scan queued behind it) is not its own.
      util::WorkOwner nobody{""};
      leave_job(lib_id, job_id);
    }
    {
      std::lock_guard lock(active_mutex_);
      --running_jobs_;
      active_changed_.notify_all();
    }
  }};
  awake = settings_.keep_awake_while_scanning && keep_awake_(true);
  // Ends that an earlier job could not store (a full disk) go in first, now that there may be
  // room again.
  store_unstored_ends();
  try {
    const std::string waited = scan(job_id, lib_id);
    // A model that could not be downloaded left its steps undone, and files still downloading
    // were left for later: the detail says which, so a finished scan never hides a file.
    index::Value detail = index::Null{};
    std::string text;
    for (const auto& m : features_->models_missing()) text += (text.empty() ? "" : "; ") + m;
    if (!waited.empty()) text += (text.empty() ? "" : ". ") + waited;
    if (!text.empty()) detail = text;
    db_.session([&](index::Connection& conn) {
      index::update_job(conn, job_id, {{"status", std::string("completed")}, {"detail", detail}});
    });
    log()->info("index job {} completed", job_id);
    return;
  } catch (const JobCancelled&) {
    if (closing_) {
      // Stopped by the agent's end, not by the user: the row stays as it is, as after a crash.
      log()->info("index job {} stopped with the agent; it goes on at the next start", job_id);
      return;
    }
    log()->info("index job {} cancelled", job_id);
    end_job(job_id, "cancelled", std::nullopt);
    return;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    log()->error("index job {} failed: {}", job_id, e.what());
    // A job the disk stopped ends with a sentence the user can act on.
    end_job(job_id, "failed", full_disk_sentence(e, settings_).value_or(e.what()));
  } catch (...) {
    log()->error("index job {} failed: unknown error", job_id);
    end_job(job_id, "failed", std::string("unknown error"));
  }
}

namespace {

// A job's end in its row: the status, the error when there is one, and no detail.
void write_end(index::Connection& conn, const std::string& job_id, const std::string& status,
               const std::optional<std::string>& error) {
  if (error)
    index::update_job(conn, job_id, {{"status", status}, {"error", *error}, {"detail", index::Null{}}});
  else
    index::update_job(conn, job_id, {{"status", status}, {"detail", index::Null{}}});
}

}  // namespace

void IngestRunner::end_job(const std::string& job_id, const std::string& status,
                           const std::optional<std::string>& error) {
  try {
    db_.session([&](index::Connection& conn) { write_end(conn, job_id, status, error); });
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    // Most often the disk that ended the scan, full: the job shows its end from memory, and the
    // row is written once a write goes through.
    log()->error("couldn't store the end of job {} ({}): {}; kept until it can be stored", job_id, status, e.what());
    std::lock_guard lock(state_mutex_);
    unstored_ends_[job_id] = JobEnd{status, error};
  }
}

std::optional<IngestRunner::JobEnd> IngestRunner::unstored_end(const std::string& job_id) const {
  std::lock_guard lock(state_mutex_);
  auto it = unstored_ends_.find(job_id);
  if (it == unstored_ends_.end()) return std::nullopt;
  return it->second;
}

void IngestRunner::store_unstored_ends() {
  std::map<std::string, JobEnd> ends;
  {
    std::lock_guard lock(state_mutex_);
    ends = unstored_ends_;
  }
  if (ends.empty()) return;
  try {
    db_.session([&](index::Connection& conn) {
      for (const auto& [id, end] : ends) write_end(conn, id, end.status, end.error);
    });
  } catch (const std::exception& e) {
    log()->warn("couldn't store the end of {} earlier jobs yet: {}", ends.size(), e.what());
    return;
  }
  std::lock_guard lock(state_mutex_);
  for (const auto& [id, end] : ends) unstored_ends_.erase(id);
  log()->info("stored the end of {} earlier jobs", ends.size());
}

std::string IngestRunner::scan(const std::string& job_id, const std::string& lib_id) {
  // 1, 2. The library, and the job marked running. It can be paused from before it shows as
  // running, so that a pause asked for on seeing it run is never refused as too early however
  // long the mark takes to commit: the first checkpoint takes it.
  start_job(job_id);
  auto lib = db_.session([&](index::Connection& conn) {
    auto row = index::get_library(conn, lib_id);
    if (!row) throw std::runtime_error("library was deleted");
    index::update_job(conn, job_id,
                      {{"status", std::string("running")}, {"detail", std::string("Scanning folder\u2026")}});
    return *row;
  });
  // 3. Free space on the data folder's drive and on the drive that receives the bulky writes.
  ensure_free_(settings_.data_dir, settings_.min_free_gb, "indexing");
  if (settings_.storage_root() != settings_.data_dir) ensure_free_(settings_.storage_root(), settings_.min_free_gb, "indexing");
  // 4, 5. The media files now, the rows to keep, and files still downloading.
  Discovered found = discover_library(db_, lib, discovery_);
  if (lib.kind != "files") {
    std::vector<std::filesystem::path> found_paths;
    found_paths.reserve(found.files.size());
    for (const auto& f : found.files) found_paths.push_back(f.path);
    auto root = std::make_shared<const ScanRoot>(ScanRoot{lib.root_path, std::move(found_paths)});
    std::lock_guard lock(state_mutex_);
    roots_[job_id] = std::move(root);
  }
  Completion completion = complete_files(db_, lib_id, found.files, discovery_);
  const auto& ready = completion.ready;
  const auto& waiting = completion.waiting;
  {
    // Whatever becomes of this scan, these files are not in the index: the download watch
    // looks at them again from here.
    std::lock_guard lock(state_mutex_);
    left_waiting_[lib_id] = LeftWaiting{++left_scans_, waiting_files(completion)};
  }
  if (!completion.reread.empty())
    log()->info("library {}: {} files scanned with blank blocks changed since; read again", lib_id,
                completion.reread.size());
  // 6.
  std::string waited;
  if (!waiting.empty()) {
    std::string names;
    for (size_t i = 0; i < waiting.size() && i < 5; ++i) {
      if (i) names += ", ";
      names += waiting[i].path.filename().string();
    }
    log()->info("{} files still downloading; scanned once they're complete: {}", waiting.size(), names);
    const std::string detail = waiting.size() == 1 ? std::string("1 file still downloading: it's scanned once complete")
                                                   : std::to_string(waiting.size()) +
                                                         " files still downloading: they're scanned once complete";
    db_.session([&](index::Connection& conn) { index::update_job(conn, job_id, {{"detail", detail}}); });
    // The stages' own details soon replace that line; the finished job's says it again, with
    // the names, so a file left waiting is never out of sight.
    waited = detail + " (" + names + (waiting.size() > 5 ? ", \u2026" : "") + ")";
  }
  // 7, 8, 9. Progress record and trace.
  std::unique_ptr<StepTiming> timing;
  if (make_timing_) timing = db_.session([&](index::Connection& conn) { return make_timing_(conn); });
  auto progress = std::make_shared<JobProgress>(db_, job_id, std::move(timing));
  auto scan_trace = std::make_shared<ScanTrace>(settings_.storage_root() / "traces", job_id);
  {
    std::lock_guard lock(state_mutex_);
    live_[job_id] = progress;
    traces_[job_id] = scan_trace;
  }
  // 10. The index's list of files, all of it or nothing.
  std::vector<index::AssetFile> files;
  files.reserve(ready.size());
  for (const auto& f : ready) files.push_back({f.path.string(), f.size_bytes, f.fingerprint});
  int64_t removed = 0;
  std::map<std::string, std::vector<index::Asset>> quick;
  db_.session([&](index::Connection& conn) {
    if (lib.kind != "files") {
      int64_t moved = index::move_vanished_assets(conn, lib_id, files, found.keep);
      if (moved) log()->info("library {}: {} files renamed or moved keep their index", lib_id, moved);
    }
    forget_reread(conn, lib_id, completion);
    for (const auto& f : files) index::upsert_asset(conn, lib_id, f);
    keep_blank_marks(conn, lib_id, completion);
    removed = index::remove_missing_assets(conn, lib_id, found.keep);
    for (auto s : QUICK_STAGES) {
      std::string stage(s);
      quick[stage] = index::assets_needing(conn, lib_id, stage, STAGE_VERSIONS.at(stage));
    }
  });
  // Subtitles read before the files beside them changed are read again.
  {
    const ScanChoices snapshot = choices();
    auto& redo = quick["subtitles"];
    auto read = db_.session([&](index::Connection& conn) {
      return index::assets_with_step(conn, lib_id, "subtitles", STAGE_VERSIONS.at("subtitles"));
    });
    for (const auto& [asset, recipe] : read) {
      if (!recipe) continue;
      if (*recipe != fingerprint("subtitles", RecipeSource{snapshot, settings_, *features_, &asset.path}))
        redo.push_back(asset);
    }
    std::sort(redo.begin(), redo.end(), [](const index::Asset& a, const index::Asset& b) { return a.path < b.path; });
  }
  // 11, 12.
  std::vector<PlannedStep> steps;
  for (auto s : QUICK_STAGES)
    for (const auto& a : quick[std::string(s)]) steps.push_back({a.id, std::string(s), a.duration_sec});
  progress->add(steps);
  log()->info("library {}: {} files, {} removed", lib_id, ready.size(), removed);
  // 13 - 16. The passes.
  quick_pass(job_id, lib_id, quick, *progress);
  searchable_and_deep_passes(job_id, lib_id, *progress);
  descriptions_pass(job_id, lib_id, *progress);
  auto tick = [progress](const std::string& a, const std::string& s) { progress->tick(a, s); };
  const bool chars_on = features_->characters_enabled();
  const auto last = to_strings(LAST_STAGES);
  auto due = [&](const std::string& s) { return may_be_pending(s, chars_on, *features_); };
  if (std::any_of(last.begin(), last.end(), due)) run_queue(job_id, lib_id, chars_on, tick, last);
  // 17.
  hooks_->prune_thumbnails();
  hooks_->prune_looks_cache();
  // The count held back for the last steps goes in before the job's row says it ended: a
  // finished job never shows a step still to do.
  progress->flush();
  // A folder gone by the end ends the job as a walk that lost it would, whatever its steps
  // made of it.
  ensure_library_there(job_id);
  return waited;
}

void IngestRunner::quick_pass(const std::string& job_id, const std::string& lib_id,
                              const std::map<std::string, std::vector<index::Asset>>& quick, JobProgress& progress) {
  auto tick = [&progress](const std::string& a, const std::string& s) { progress.tick(a, s); };
  for (auto s : QUICK_STAGES) {
    std::string stage(s);
    auto it = quick.find(stage);
    if (it != quick.end()) run_parallel(job_id, stage, it->second, tick);
  }
  try {
    hooks_->backfill_embeddings(job_id, lib_id);
  } catch (const JobCancelled&) {
    throw;
  } catch (const LowDiskSpace&) {
    throw;
  } catch (const std::exception& e) {
    log()->warn("updating visual search embeddings failed: {}", e.what());
  }
}

void IngestRunner::searchable_and_deep_passes(const std::string& job_id, const std::string& lib_id,
                                              JobProgress& progress) {
  const bool chars_on = features_->characters_enabled();
  const bool idle_looks = settings_.looks_when_idle;
  std::vector<PlannedStep> steps;
  db_.session([&](index::Connection& conn) {
    const ScanChoices snapshot = choices();
    NeedsInputs in{*features_, snapshot, settings_, [this](const std::string& s) { return accepted(s); },
                   stages_.get(), loops_};
    for (const auto& a : index::queue(conn, lib_id)) {
      for (const auto& s : ingest::pending_stages(conn, a, chars_on, in)) {
        if (idle_looks && s == "looks") continue;
        steps.push_back({a.id, s, a.duration_sec});
      }
    }
  });
  progress.add(steps);
  auto tick = [&progress](const std::string& a, const std::string& s) { progress.tick(a, s); };
  run_queue(job_id, lib_id, chars_on, tick, to_strings(SEARCHABLE_STAGES));
  for (auto s : DEEP_STAGES) {
    std::string stage(s);
    if (stage == "looks" && idle_looks) continue;
    if (stage == "looks" && features_->looks_enabled()) hooks_->looks_pe_pass(job_id, lib_id, chars_on);
    if (may_be_pending(stage, chars_on, *features_))
      run_queue(job_id, lib_id, chars_on, tick, std::vector<std::string>{stage});
  }
  bool faces_off = db_.session([&](index::Connection& conn) { return index::faces_off(conn, lib_id); });
  if (chars_on && !faces_off) hooks_->library_steps(lib_id);
}

void IngestRunner::descriptions_pass(const std::string& job_id, const std::string& lib_id, JobProgress& progress) {
  const std::string describe = choices().describe_shots;
  std::vector<index::Asset> todo;
  db_.session([&](index::Connection& conn) {
    if (describe != "on") {
      for (const auto& a : index::queue(conn, lib_id))
        if (hooks_->is_anime(conn, a.id)) hooks_->clear_captions(conn, a.id);
    }
    if (features_->captions_enabled() && !features_->records_enabled())
      todo = index::assets_needing(conn, lib_id, "captions", STAGE_VERSIONS.at("captions"));
  });
  todo.erase(std::remove_if(todo.begin(), todo.end(), [](const index::Asset& a) { return a.kind != "video"; }),
             todo.end());
  std::vector<PlannedStep> steps;
  for (const auto& a : todo) steps.push_back({a.id, "captions", a.duration_sec});
  progress.add(steps);
  for (const auto& a : todo) {
    run_stage(job_id, "captions", a.id);
    progress.tick(a.id, "captions");
  }
}

}  // namespace reelkit::ingest
