// NOTES ON THE DESIGN
// - Nothing is undone when a job ends early: every finished step is recorded at once, and the
//   next scan does only the steps still pending (pending_stages reads the stored steps).
// - Only JobCancelled and LowDiskSpace leave a stage run; every other failure is recorded
//   against that one step, and the scan goes on.
// - The registry lock (active_mutex_) is never held while waiting, while a stage runs, or
//   across database work other than the submit's own row. The per-job records lock
//   (state_mutex_) guards only single look-ups and changes.
#include "reelkit/ingest/pipeline.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "reelkit/host/system.h"
#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/index/repo/stages.h"
#include "reelkit/ingest/needs.h"
#include "reelkit/ingest/recipes.h"
#include "reelkit/ingest/step.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/log.h"

namespace reelkit::ingest {

namespace fs = std::filesystem;

namespace {

util::Logger log() { return util::get_logger("reelkit.ingest.pipeline"); }

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double mono_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

template <class F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;

std::vector<std::string> to_strings(const auto& group) { return std::vector<std::string>(group.begin(), group.end()); }

}  // namespace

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
      pool_(std::make_unique<WorkerPool>("ingest", settings.ingest_workers)) {}

IngestRunner::~IngestRunner() {
  // Ask every job to stop, then wait for the job bodies: stages reach a checkpoint within
  // seconds, the longest within about a minute. No job thread may outlive the runner.
  {
    std::lock_guard lock(active_mutex_);
    for (const auto& [lib, job] : active_) {
      cancelled_.insert(job);
      auto ev = resume_.find(job);
      if (ev != resume_.end()) ev->second->set();
    }
  }
  pool_->shutdown(false, true);
  {
    std::unique_lock lock(active_mutex_);
    while (!active_changed_.wait_for(lock, std::chrono::seconds(30), [&] { return running_jobs_ == 0; }))
      log()->warn("waiting for {} scan job(s) to stop", running_jobs_);
  }
  pool_->shutdown(true, true);
}

ScanChoices IngestRunner::choices() const {
  std::lock_guard lock(choices_mutex_);
  return choices_;
}

void IngestRunner::set_choices(const ScanChoices& choices) {
  std::lock_guard lock(choices_mutex_);
  choices_ = choices;
}

// ---- job control ------------------------------------------------------------------------

bool IngestRunner::cancel(const std::string& lib_id) {
  std::lock_guard lock(active_mutex_);
  for (const auto& [lib, job] : active_) {
    if (lib != lib_id) continue;
    cancelled_.insert(job);
    auto ev = resume_.find(job);
    if (ev != resume_.end()) ev->second->set();
    return true;
  }
  return false;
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
    if (cancelled_.count(job_id)) throw JobCancelled();
    auto it = resume_.find(job_id);
    if (it != resume_.end()) ev = it->second;
  }
  if (!ev || ev->is_set()) return;
  db_.session([&](index::Connection& conn) { index::update_job(conn, job_id, {{"status", std::string("paused")}}); });
  log()->info("job {} paused", job_id);
  while (!ev->wait_for(0.5)) {
  }
  {
    std::lock_guard lock(active_mutex_);
    if (cancelled_.count(job_id)) throw JobCancelled();
  }
  db_.session([&](index::Connection& conn) { index::update_job(conn, job_id, {{"status", std::string("running")}}); });
  log()->info("job {} resumed", job_id);
}

bool IngestRunner::busy() const {
  std::lock_guard lock(active_mutex_);
  return !active_.empty();
}

void IngestRunner::shutdown() {
  pool_->shutdown(false, true);
  features_->close();
}

bool IngestRunner::enter_job(const std::string& lib_id, const std::string& job_id, bool looks) {
  std::lock_guard lock(active_mutex_);
  for (const auto& e : active_)
    if (e.first == lib_id) return false;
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

void IngestRunner::leave_job(const std::string& lib_id, const std::string& job_id) {
  std::lock_guard lock(active_mutex_);
  active_.erase(std::remove_if(active_.begin(), active_.end(),
                               [&](const auto& e) { return e.first == lib_id && e.second == job_id; }),
                active_.end());
  cancelled_.erase(job_id);
  resume_.erase(job_id);
  looks_jobs_.erase(job_id);
  current_.erase(lib_id);
  active_changed_.notify_all();
}

void IngestRunner::post(std::function<void()> work) { pool_->submit(std::move(work)); }

std::vector<std::string> IngestRunner::looks_running() const {
  std::lock_guard lock(active_mutex_);
  std::vector<std::string> out;
  for (const auto& [lib, job] : active_)
    if (looks_jobs_.count(job)) out.push_back(lib);
  return out;
}

void IngestRunner::add_accepted(const std::string& stage) {
  std::lock_guard lock(state_mutex_);
  accepted_.insert(stage);
}

bool IngestRunner::accepted(const std::string& stage) const {
  std::lock_guard lock(state_mutex_);
  return accepted_.count(stage) > 0;
}

std::optional<std::string> IngestRunner::current(const std::string& lib_id) const {
  std::lock_guard lock(active_mutex_);
  auto it = current_.find(lib_id);
  if (it == current_.end()) return std::nullopt;
  return it->second;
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

// ---- scans ------------------------------------------------------------------------------

index::Job IngestRunner::submit_index(const std::string& lib_id) {
  auto refining = [&] {
    auto libs = looks_running();
    return std::find(libs.begin(), libs.end(), lib_id) != libs.end();
  };
  if (refining()) {
    cancel(lib_id);
    for (int i = 0; i < 600 && refining(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  index::Job job;
  {
    std::lock_guard lock(active_mutex_);
    for (const auto& [lib, active] : active_) {
      if (lib != lib_id) continue;
      const auto& job_id = active;  // clang before 16 cannot capture a structured binding
      auto row = db_.session([&](index::Connection& conn) { return index::get_job(conn, job_id); });
      if (row) return *row;
      index::Job gone;
      gone.id = active;
      gone.library_id = lib_id;
      return gone;
    }
    job = db_.session([&](index::Connection& conn) { return index::create_job(conn, lib_id, "index"); });
    active_.emplace_back(lib_id, job.id);
  }
  const std::string job_id = job.id;
  pool_->submit([this, job_id, lib_id] { run_index(job_id, lib_id); });
  return job;
}

index::Job IngestRunner::run_index_sync(const std::string& lib_id) {
  auto job = db_.session([&](index::Connection& conn) { return index::create_job(conn, lib_id, "index"); });
  run_index(job.id, lib_id);
  auto row = db_.session([&](index::Connection& conn) { return index::get_job(conn, job.id); });
  return row ? *row : job;
}

void IngestRunner::run_index(const std::string& job_id, const std::string& lib_id) {
  {
    std::lock_guard lock(active_mutex_);
    ++running_jobs_;
  }
  bool awake = false;
  Finally release{[&] {
    if (awake) keep_awake_(false);
    leave_job(lib_id, job_id);
    std::lock_guard lock(active_mutex_);
    --running_jobs_;
    active_changed_.notify_all();
  }};
  awake = settings_.keep_awake_while_scanning && keep_awake_(true);
  try {
    scan(job_id, lib_id);
    // A model that could not be downloaded left its steps undone: the detail says which.
    index::Value detail = index::Null{};
    if (auto missing = features_->models_missing(); !missing.empty()) {
      std::string text;
      for (const auto& m : missing) text += (text.empty() ? "" : "; ") + m;
      detail = text;
    }
    db_.session([&](index::Connection& conn) {
      index::update_job(conn, job_id, {{"status", std::string("completed")}, {"detail", detail}});
    });
    log()->info("index job {} completed", job_id);
    return;
  } catch (const JobCancelled&) {
    log()->info("index job {} cancelled", job_id);
    db_.session([&](index::Connection& conn) {
      index::update_job(conn, job_id, {{"status", std::string("cancelled")}, {"detail", index::Null{}}});
    });
    return;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    log()->error("index job {} failed: {}", job_id, e.what());
    const std::string message = e.what();
    db_.session([&](index::Connection& conn) {
      index::update_job(conn, job_id,
                        {{"status", std::string("failed")}, {"error", message}, {"detail", index::Null{}}});
    });
  } catch (...) {
    log()->error("index job {} failed: unknown error", job_id);
    db_.session([&](index::Connection& conn) {
      index::update_job(conn, job_id, {{"status", std::string("failed")},
                                       {"error", std::string("unknown error")},
                                       {"detail", index::Null{}}});
    });
  }
}

void IngestRunner::scan(const std::string& job_id, const std::string& lib_id) {
  // 1. The library, and the job marked running.
  auto lib = db_.session([&](index::Connection& conn) {
    auto row = index::get_library(conn, lib_id);
    if (!row) throw std::runtime_error("library was deleted");
    index::update_job(conn, job_id,
                      {{"status", std::string("running")}, {"detail", std::string("Scanning folder\u2026")}});
    return *row;
  });
  // 2. From here the scan can be paused.
  start_job(job_id);
  // 3. Free space on the data folder's drive and on the drive that receives the bulky writes.
  ensure_free_(settings_.data_dir, settings_.min_free_gb, "indexing");
  if (settings_.storage_root() != settings_.data_dir) ensure_free_(settings_.storage_root(), settings_.min_free_gb, "indexing");
  // 4, 5. The media files now, the rows to keep, and files still downloading.
  Discovered found = discover_library(db_, lib, discovery_);
  auto [ready, waiting] = complete_files(db_, lib_id, found.files, discovery_);
  // 6.
  if (!waiting.empty()) {
    std::string names;
    for (size_t i = 0; i < waiting.size() && i < 5; ++i) {
      if (i) names += ", ";
      names += waiting[i].path.filename().string();
    }
    log()->info("{} files still downloading; scanned once they're complete: {}", waiting.size(), names);
    const std::string detail = std::to_string(waiting.size()) + " files still downloading: they're scanned once complete";
    db_.session([&](index::Connection& conn) { index::update_job(conn, job_id, {{"detail", detail}}); });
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
    for (const auto& f : files) index::upsert_asset(conn, lib_id, f);
    removed = index::remove_missing_assets(conn, lib_id, found.keep);
    for (auto s : QUICK_STAGES) {
      std::string stage(s);
      quick[stage] = index::assets_needing(conn, lib_id, stage, STAGE_VERSIONS.at(stage));
    }
  });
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
  run_queue(job_id, lib_id, features_->characters_enabled(), tick, to_strings(LAST_STAGES));
  // 17.
  hooks_->prune_thumbnails();
  hooks_->prune_looks_cache();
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

// ---- the file queue and lanes --------------------------------------------------------------

void IngestRunner::run_queue(const std::string& job_id, const std::string& lib_id, bool chars_on, const TickFn& tick,
                             const std::optional<std::vector<std::string>>& only) {
  std::set<std::string> tried;
  // Files with nothing to do for `only` in this call: skipped when the queue is read again, so
  // that a long finished head of the queue is not planned again after every file.
  std::set<std::string> clean;
  std::set<std::string> prefetched;
  TaskHandle tail;
  WorkerPool prefetch("prefetch", 1), dialogue("dialogue", 1), after("after-speech", 1);
  const bool searchable = only && *only == to_strings(SEARCHABLE_STAGES);
  auto finish = [&] {
    for (const auto& id : prefetched) discard_prefetch(id);
    after.shutdown(true, false);
    dialogue.shutdown(true, false);
    prefetch.shutdown(true, false);
  };
  try {
    for (;;) {
      checkpoint(job_id);
      std::vector<std::pair<index::Asset, std::vector<std::string>>> todo;
      db_.session([&](index::Connection& conn) {
        const ScanChoices snapshot = choices();
        NeedsInputs in{*features_, snapshot, settings_, [this](const std::string& s) { return accepted(s); },
                       stages_.get(), loops_};
        // The queue order (the user's positions first, then by path) read as ids alone: files
        // already taken or found clean in this call cost one id, not a whole row.
        for (const auto& row : conn.query("SELECT id FROM media_assets WHERE library_id = ? "
                                          "ORDER BY queue_pos IS NULL, queue_pos, path",
                                          {lib_id})) {
          const std::string id = row.text(0);
          if (tried.count(id) || clean.count(id)) continue;
          auto found = index::get_asset(conn, id);
          if (!found) continue;
          index::Asset& a = *found;
          std::vector<std::string> stages;
          for (auto& s : ingest::pending_stages(conn, a, chars_on, in))
            if (!only || std::find(only->begin(), only->end(), s) != only->end()) stages.push_back(s);
          if (searchable && std::find(stages.begin(), stages.end(), "characters") != stages.end() &&
              !characters_fit(job_id, a, stages))
            stages.erase(std::find(stages.begin(), stages.end(), "characters"));
          if (stages.empty()) {
            clean.insert(a.id);
            continue;
          }
          todo.emplace_back(std::move(a), std::move(stages));
          if (todo.size() == 2) break;
        }
      });
      if (todo.empty()) {
        if (tail) {
          auto t = std::move(tail);
          tail = nullptr;
          t->get();
        }
        break;
      }
      const index::Asset& file = todo[0].first;
      tried.insert(file.id);
      if (todo.size() == 2) {
        const auto& next = todo[1];
        bool transcribes = std::find(next.second.begin(), next.second.end(), "transcribe") != next.second.end();
        bool known;
        {
          std::lock_guard lock(state_mutex_);
          known = prefetch_.count(next.first.id) > 0;
        }
        if (transcribes && !known && stages_->prepare()) {
          start_prefetch(job_id, next.first, prefetch);
          prefetched.insert(next.first.id);
        }
      }
      {
        std::lock_guard lock(active_mutex_);
        current_[lib_id] = file.id;
      }
      auto rest = run_file(job_id, lib_id, file.id, todo[0].second, tick, dialogue);
      if (tail) {
        auto t = std::move(tail);
        tail = nullptr;
        t->get();
      }
      if (!rest.empty()) {
        const std::string id = file.id;
        tail = after.submit([this, job_id, lib_id, id, rest, tick] { run_steps(job_id, lib_id, id, rest, tick); });
      }
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

std::vector<std::string> IngestRunner::run_file(const std::string& job_id, const std::string& lib_id,
                                                const std::string& asset_id, const std::vector<std::string>& stages,
                                                const TickFn& tick, WorkerPool& lane) {
  std::vector<std::string> dialogue, picture, rest;
  for (const auto& s : stages) (in_group(DIALOGUE_LANE, s) ? dialogue : picture).push_back(s);
  if (std::find(dialogue.begin(), dialogue.end(), "transcribe") != dialogue.end() && overlap_after_speech()) {
    std::vector<std::string> keep;
    for (const auto& s : dialogue) (in_group(AFTER_SPEECH, s) ? rest : keep).push_back(s);
    dialogue = keep;
  }
  if (dialogue.empty() || picture.empty()) {
    std::vector<std::string> all = dialogue;
    all.insert(all.end(), picture.begin(), picture.end());
    run_steps(job_id, lib_id, asset_id, all, tick);
    return rest;
  }
  auto side = lane.submit([this, job_id, lib_id, asset_id, dialogue, tick] {
    run_steps(job_id, lib_id, asset_id, dialogue, tick);
  });
  try {
    run_steps(job_id, lib_id, asset_id, picture, tick);
  } catch (...) {
    side->wait();
    throw;
  }
  side->get();
  return rest;
}

void IngestRunner::run_steps(const std::string& job_id, const std::string& lib_id, const std::string& asset_id,
                             const std::vector<std::string>& todo, const TickFn& tick) {
  for (const auto& stage : todo) {
    run_stage(job_id, stage, asset_id);
    if (stage == "characters")
      db_.session([&](index::Connection& conn) { hooks_->after_characters(conn, lib_id, asset_id); });
    if (tick) tick(asset_id, stage);
  }
}

void IngestRunner::run_parallel(const std::string& job_id, const std::string& stage,
                                const std::vector<index::Asset>& assets, const TickFn& tick) {
  if (assets.empty()) return;
  const int workers = std::min<int>(IO_WORKERS, std::max<int>(1, static_cast<int>(assets.size())));
  WorkerPool pool(stage, workers);
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<size_t> order;
  };
  auto done = std::make_shared<Done>();
  std::vector<TaskHandle> tasks;
  tasks.reserve(assets.size());
  for (size_t i = 0; i < assets.size(); ++i) {
    const std::string id = assets[i].id;
    tasks.push_back(pool.submit([this, job_id, stage, id, i, done] {
      Finally report{[&] {
        std::lock_guard lock(done->mutex);
        done->order.push_back(i);
        done->cv.notify_all();
      }};
      run_stage(job_id, stage, id);
    }));
  }
  for (size_t taken = 0; taken < assets.size(); ++taken) {
    size_t i;
    {
      std::unique_lock lock(done->mutex);
      done->cv.wait(lock, [&] { return done->order.size() > taken; });
      i = done->order[taken];
    }
    try {
      tasks[i]->get();
    } catch (...) {
      pool.shutdown(true, true);
      throw;
    }
    if (tick) tick(assets[i].id, stage);
  }
}

bool IngestRunner::characters_fit(const std::string& job_id, const index::Asset& asset,
                                  const std::vector<std::string>& stages) {
  auto record = live(job_id);
  const std::string order = choices().scan_order;
  if (record) return record->timing().characters_fit(asset.duration_sec, stages, order);
  std::unique_ptr<StepTiming> timing;
  if (make_timing_) timing = db_.session([&](index::Connection& conn) { return make_timing_(conn); });
  if (!timing) timing = std::make_unique<StepCounts>();
  return timing->characters_fit(asset.duration_sec, stages, order);
}

// ---- prepared audio -----------------------------------------------------------------------

void IngestRunner::start_prefetch(const std::string& job_id, const index::Asset& asset, WorkerPool& pool) {
  auto result = std::make_shared<std::shared_ptr<PreparedWork>>();
  const PrepareFn& prepare = stages_->prepare();
  StageContext ctx;
  ctx.job_id = job_id;
  ctx.stage = "transcribe";
  ctx.lane = lane_of("transcribe");
  ctx.asset = asset;
  ctx.db = &db_;
  ctx.settings = &settings_;
  ctx.choices = choices();
  ctx.features = features_.get();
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
    p = it->second;
  }
  p.task->get();
  return *p.result;
}

void IngestRunner::discard_prefetch(const std::string& asset_id) {
  Prefetch p;
  {
    std::lock_guard lock(state_mutex_);
    auto it = prefetch_.find(asset_id);
    if (it == prefetch_.end()) return;
    p = std::move(it->second);
    prefetch_.erase(it);
  }
  if (p.task->cancel()) return;
  p.task->wait();
  if (p.task->error()) return;
  if (*p.result && (*p.result)->wav) {
    std::error_code ec;
    fs::remove(*(*p.result)->wav, ec);
  }
}

// ---- one step ---------------------------------------------------------------------------

void IngestRunner::run_stage(const std::string& job_id, const std::string& stage, const std::string& asset_id) {
  try {
    run_stage_inner(job_id, stage, asset_id);
  } catch (...) {
    if (stage == "transcribe") discard_prefetch(asset_id);
    throw;
  }
  if (stage == "transcribe") discard_prefetch(asset_id);
}

void IngestRunner::run_stage_inner(const std::string& job_id, const std::string& stage, const std::string& asset_id) {
  const std::string& label = stage_label(stage);  // refuses a name outside the catalogue
  checkpoint(job_id);
  const StageFn* fn = stages_->find(stage);
  std::optional<index::Asset> asset;
  std::string name;
  // One unit of work reads the file and its steps and shows the step in the job row (a stage
  // this build does not have shows nothing: there is no work to watch).
  db_.session([&](index::Connection& conn) {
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
    if (fn) index::update_job(conn, job_id, {{"detail", label + " " + name}});
  });
  if (!asset) return;
  if (fn) log()->info("{} {}", label, name);

  const double start = mono_now();
  const double wall_start = wall_now();
  std::string status, detail;
  int64_t version = STAGE_VERSIONS.at(stage);
  std::optional<std::string> recipe;
  if (!fn) {
    // A catalogue stage this build does not have: recorded so that the file's status is not
    // held back, with version 0 so that a build that has the stage runs it.
    status = "skipped";
    detail = NOT_BUILT;
    version = 0;
    log()->debug("{} skipped for {}: {}", stage, name, detail);
  } else {
    StageContext ctx;
    ctx.job_id = job_id;
    ctx.stage = stage;
    ctx.lane = lane_of(stage);
    ctx.asset = *asset;
    ctx.db = &db_;
    ctx.settings = &settings_;
    ctx.choices = choices();
    ctx.features = features_.get();
    ctx.on_checkpoint = [this, job_id] { checkpoint(job_id); };
    ctx.on_detail = [this, job_id](const std::string& text) {
      db_.session([&](index::Connection& conn) { index::update_job(conn, job_id, {{"detail", text}}); });
    };
    if (stage == "transcribe") ctx.on_prepared = [this, asset_id] { return take_prepared(asset_id); };
    try {
      detail = (*fn)(ctx);
      status = "done";
    } catch (const StageSkipped& skip) {
      status = "skipped";
      detail = skip.reason();
      log()->debug("{} skipped for {}: {}", stage, name, detail);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      auto failure = classify_failure(std::current_exception());
      if (!failure) throw;
      status = "error";
      detail = failure->detail;
      if (failure->expected)
        log()->warn("{} failed for {}: {}", stage, asset->path, failure->message);
      else
        log()->error("{} failed for {} (unexpected): {}", stage, asset->path, failure->detail);
    }
    recipe = fingerprint(stage, RecipeSource{ctx.choices, settings_, *features_});
  }
  const double elapsed = mono_now() - start;
  if (auto t = trace(job_id)) t->step(name, stage, wall_start, wall_start + elapsed, lane_of(stage));
  if (status == "done") {
    detail = done_detail(detail, elapsed);
    log()->info("{} {} in {:.1f} s", stage, name, elapsed);
  }
  db_.session([&](index::Connection& conn) {
    index::set_stage(conn, asset_id, stage, version, status, detail, recipe);
    if (auto st = file_status(index::stage_states(conn, asset_id)))
      index::set_asset_status(conn, asset_id, st->status, st->error);
  });
}

}  // namespace reelkit::ingest
