// The scan runner: one per agent process (and one per `index` command). It takes a library,
// finds its media files, brings every file up to date by running the registered per-file
// stages in passes (a quick pass of probe and subtitles, 4 files at once; a searchable pass
// file by file with a dialogue and a picture lane side by side; a deep pass stage by stage;
// the library-wide steps; a descriptions pass; editor copies last), records each step's
// outcome, and holds the scan jobs: their queue, pause, stop and resume.
//
// Ownership: the runner keeps references to the Database and the Settings (both outlive it)
// and owns its job pool ("ingest" threads, `ingest_workers` of them). Stages, feature switches,
// library-wide hooks and the step timing are supplied through RunnerOptions by the caller.
//
// Threads and locks: every public call is thread-safe. The job registry (active jobs per
// library, their resume events, the cancel marks, background refine jobs, the file in work per
// library) sits under one lock that is never held while waiting, while a stage runs, or across
// database work; no call waits for a scan. Per-job records (progress, trace) and the
// prepared audio have a lock of their own. Pause and stop take effect at `checkpoint`, which the
// runner calls before every stage and between files, and stages call inside long work.
//
// Lifetime: `shutdown` drops queued jobs and closes the models without waiting; `stop_jobs`
// (and destroying the runner) asks every running job to stop and ends the child programs its
// stages wait on at once; the destructor then waits for the jobs and joins its threads. A job
// stopped this way keeps its row as it was ("queued", "running" or "paused"), exactly as after a
// crash, so that the next start finds an interrupted scan and carries it on. The wait is
// bounded: a stage still stuck after `stop_wait_sec` ends the process (no thread may outlive
// the runner).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reelkit/host/trace.h"
#include "reelkit/index/database.h"
#include "reelkit/index/repo/lines.h"
#include "reelkit/index/repo/records.h"
#include "reelkit/ingest/job_progress.h"
#include "reelkit/ingest/pool.h"
#include "reelkit/ingest/scan_files.h"
#include "reelkit/ingest/stage.h"
#include "reelkit/util/threads.h"

namespace reelkit::ingest {

// Called with (file id, stage) after every stage run that returns.
using TickFn = std::function<void(const std::string&, const std::string&)>;

// A library whose removal is under way takes no new job.
class LibraryRemoving : public Error {
 public:
  LibraryRemoving() : Error(ErrorKind::conflict, "This folder is being removed.") {}
};

// The library a job was asked for is gone.
class LibraryGone : public Error {
 public:
  LibraryGone() : Error(ErrorKind::not_found, "library not found") {}
};

struct RunnerOptions {
  ScanChoices choices;
  std::shared_ptr<const StageRegistry> stages;  // null: no stage is built
  std::shared_ptr<ScanFeatures> features;       // null: every optional feature off
  std::shared_ptr<ScanHooks> hooks;             // null: no library-wide work
  index::LoopFinder loops;                      // finds looping transcript stretches
  // The scan's expected-time bookkeeping, made at the start of each scan in one unit of work
  // (the estimates learn their rates from the stored step times). Null: plain step counts.
  std::function<std::unique_ptr<StepTiming>(index::Connection&)> make_timing;
  // Seams: keeping the PC awake, free space, the file system.
  std::function<bool(bool)> keep_awake;
  std::function<void(const std::filesystem::path&, double reserve_gb, const std::string& what)> ensure_free;
  std::optional<DiscoverySeams> discovery;
  // How long the runner's end waits for its stopped jobs (their programs already ended) before
  // it ends the process.
  double stop_wait_sec = 30;
};

class IngestRunner {
 public:
  IngestRunner(const index::Database& db, const Settings& settings, RunnerOptions options = {});
  ~IngestRunner();
  IngestRunner(const IngestRunner&) = delete;
  IngestRunner& operator=(const IngestRunner&) = delete;

  const index::Database& db() const { return db_; }
  const Settings& settings() const { return settings_; }
  ScanFeatures& features() const { return *features_; }
  ScanHooks& hooks() const { return *hooks_; }
  const StageRegistry& stages() const { return *stages_; }

  // The user's choices, read and replaced whole.
  ScanChoices choices() const;
  void set_choices(const ScanChoices& choices);
  // The user put a library's files in a new order: a running queue walk takes it up with its
  // next file.
  void queue_reordered();

  // ---- job control ------------------------------------------------------------------------
  // True when the library had a job. A job that has not started is taken out at once (its row
  // closed "cancelled", it never runs), as is a scan queued behind a stopping one; a started
  // job stops at its next checkpoint. Never waits.
  bool cancel(const std::string& lib_id);
  // Takes back a stop the library's job has not yet acted on (a paused or pausing job is paused
  // again): true when the job goes on as before. False when there is no stop to take back or the
  // job already began to end.
  bool withdraw_cancel(const std::string& lib_id);
  // Waits (up to `seconds`) until the library has no started job; true when it has none.
  bool wait_stopped(const std::string& lib_id, double seconds);

  // A library's removal under way, from begin_removal until this object goes, or, when the
  // removal was left to the library's running job (`deferred`), until that job has ended and
  // the removal has run on its thread.
  class Removal {
   public:
    Removal(Removal&& other) noexcept;
    Removal& operator=(Removal&&) = delete;
    ~Removal();
    bool deferred() const { return deferred_; }

   private:
    friend class IngestRunner;
    Removal(IngestRunner* runner, std::string lib_id, bool deferred)
        : runner_(runner), lib_id_(std::move(lib_id)), deferred_(deferred) {}
    IngestRunner* runner_;
    std::string lib_id_;
    bool deferred_;
  };
  // Takes out a library's rows in a unit of work of its own; true when the library went (a
  // library that stays has its scan queued again, the one its removal stopped).
  using RemoveFn = std::function<bool(index::Connection&)>;
  // Begins removing a library, inside the caller's unit of work `conn` (rows of jobs taken out
  // are closed there). Every job of the library is stopped as `cancel` does, and the library
  // takes no new job while the removal is under way (submits raise LibraryRemoving). When no job
  // of the library has started, the answer is not `deferred`: the caller removes the rows in
  // `conn` now. Otherwise `remove` runs once that job has ended (its late writes would name
  // rows the removal took), on the job's thread: nobody waits for the scan. Raises
  // LibraryRemoving when a removal of the library is under way already. Does not wait.
  [[nodiscard]] Removal begin_removal(index::Connection& conn, const std::string& lib_id, RemoveFn remove);
  // Whether a removal of the library is under way.
  bool removing(const std::string& lib_id) const;
  // Libraries whose job is running (started, not paused or pausing), in submission order.
  std::vector<std::string> scanning() const;
  bool pause(const std::string& lib_id);
  bool resume(const std::string& lib_id);
  // "stopping", "pausing" or none, for a job row.
  std::optional<std::string> pending(const index::Job& job) const;
  // Raises JobCancelled when the job was stopped; waits (row "paused") while it is paused.
  void checkpoint(const std::string& job_id);
  bool busy() const;
  // Drops the jobs not yet started and closes the models; a running job goes on.
  void shutdown();
  // The agent is ending: every job stops at its next checkpoint and keeps its row, and a
  // program of its stages ended from now on fails into the stop, not against the file. Returns
  // at once; the destructor waits for the job threads. The agent's stop ends the programs itself
  // (util::stop_work), after marking the stop for the requests' programs too: ending every
  // program here, before that mark, would have a request's cut report the stop as ffmpeg failing.
  void mark_jobs_stopping();
  // mark_jobs_stopping, then the programs the stages wait on are ended now.
  void stop_jobs();
  // Whether shutdown has begun: work of a job that runs long between checkpoints (downloads)
  // asks this to end early.
  bool closing() const { return closing_; }

  // ---- scans ------------------------------------------------------------------------------
  // Queues a scan of the library, or returns the job the library already has (a held job is
  // queued now). A library whose job is stopping (a stopped scan still ending, a refine job
  // giving way) gets a new job at once, queued when that job has ended. Never waits for a
  // scan. Raises LibraryGone for a library that does not exist and LibraryRemoving while its
  // removal is under way.
  index::Job submit_index(const std::string& lib_id);
  // Registers an existing "queued" index job row as the library's job without queueing it: the
  // scan of a library interrupted by the previous process, queued later by `submit_index`. Until
  // then the library counts as busy, a submit returns this job and a cancel closes its row.
  void hold(const std::string& lib_id, const std::string& job_id);
  // Runs one scan in the calling thread; returns the job row as it ended. Never throws for an
  // error of the scan itself (the row says "failed").
  index::Job run_index_sync(const std::string& lib_id);
  // Queues a scan of the library unless it has a job of any kind (queued, held, running, a
  // refine or names job) or the runner is ending; never waits and never stops another job. The
  // new job's row, or none.
  std::optional<index::Job> submit_index_when_free(const std::string& lib_id);
  // Whether the library has a job of any kind now.
  bool has_job(const std::string& lib_id) const;
  // What the latest scan of a library in this process left for later (files still being
  // downloaded), from the moment its download test ran. `scan` numbers such scans over all
  // libraries, so a reader tells a new list from one it has seen; a library whose latest scan
  // left nothing has an empty list, one not scanned in this process none.
  struct LeftWaiting {
    uint64_t scan = 0;
    std::vector<WaitingFile> files;
  };
  std::map<std::string, LeftWaiting> left_waiting() const;

  // The end of a job that could not be stored (the index's disk full): the status and error
  // its row should hold. It is stored with the next scan's start, or the next job's.
  struct JobEnd {
    std::string status;
    std::optional<std::string> error;
  };
  std::optional<JobEnd> unstored_end(const std::string& job_id) const;

  // ---- what the routes read ---------------------------------------------------------------
  std::vector<std::string> pending_stages(index::Connection& conn, const index::Asset& asset, bool characters_on) const;
  // {"progress", "eta_sec", "searchable_eta_sec"} for a running scan of this process; else {}.
  util::json progress_report(const index::Job& job) const;
  std::optional<std::string> current(const std::string& lib_id) const;
  // How many jobs' live records (progress, trace) are held: only running jobs have any.
  size_t live_records() const;
  bool overlap_after_speech() const;

  // ---- for the background jobs and the improvements -----------------------------------------
  // The improvements the owner accepted in this process.
  void add_accepted(const std::string& stage);
  bool accepted(const std::string& stage) const;
  // Registers a job under a library unless the library has one; `looks` marks a refine job.
  bool enter_job(const std::string& lib_id, const std::string& job_id, bool looks);
  // Makes the job's resume event (set): from here it can be paused.
  void start_job(const std::string& job_id);
  // Removes every registry entry of the job and the library's file in work, then lets what
  // waited for the job's end go: the library's removal, else the scan queued behind it.
  void leave_job(const std::string& lib_id, const std::string& job_id);
  // Runs `body` on the job pool for the library's registered job, unless the job is taken out
  // before a worker gets to it.
  void post_job(const std::string& lib_id, const std::string& job_id, std::function<void()> body);
  // Libraries whose background refine job is active.
  std::vector<std::string> looks_running() const;
  // Stops every refine job (one not yet begun is taken out), and nothing else of their
  // libraries; true when there was one. Does not wait.
  bool stop_looks();
  // The file queue: `only` limits the stages (none: all).
  void run_queue(const std::string& job_id, const std::string& lib_id, bool chars_on, const TickFn& tick,
                 const std::optional<std::vector<std::string>>& only = std::nullopt);
  // Every per-file stage run goes through here: checks for pause and stop, records the outcome
  // and recomputes the file's status; lets only JobCancelled and LowDiskSpace out.
  void run_stage(const std::string& job_id, const std::string& stage, const std::string& asset_id);
  // The running scan job's trace; null for other jobs and once the job has ended.
  std::shared_ptr<ScanTrace> trace(const std::string& job_id) const;

 private:
  struct Prefetch {
    TaskHandle task;
    std::shared_ptr<std::shared_ptr<PreparedWork>> result;
  };

  void run_index(const std::string& job_id, const std::string& lib_id);
  // The job's body has begun: true, unless the job was taken out meanwhile (it must not run).
  bool claim(const std::string& lib_id, const std::string& job_id);
  // The rest need active_mutex_ held.
  // Whether the job's body has begun (a job that has not is still queued, or a placeholder).
  bool started_locked(const std::string& job_id) const;
  // The library's registered job, if any.
  std::optional<std::string> active_job_locked(const std::string& lib_id) const;
  // Queues the body of the library's registered scan job on the pool.
  void queue_scan_locked(const std::string& lib_id, const std::string& job_id);
  // Stores a new scan job's row outside the lock (`lock` is held on entry and on return; the
  // library is marked in `making_` meanwhile), closing the rows of `taken_out` with it, then
  // registers the job: queued now, or behind the library's stopping job when `follows`. A stop
  // that came meanwhile closes the row (the answer says "cancelled"); a removal that began
  // meanwhile raises LibraryRemoving. Raises what storing raised (LibraryGone among them).
  index::Job store_scan_locked(std::unique_lock<std::mutex>& lock, const std::string& lib_id,
                               const std::vector<std::string>& taken_out, bool follows);
  // cancel's work: the ids of jobs taken out, whose rows are to be closed "cancelled".
  bool stop_locked(const std::string& lib_id, std::vector<std::string>& taken_out);
  // Stops one registered job: taken out when it has not begun, else marked to stop.
  void stop_job_locked(const std::string& job_id, std::vector<std::string>& taken_out);
  void end_removal(const std::string& lib_id);
  // Runs a removal left to a job that has now ended.
  void run_removal(const std::string& lib_id, const RemoveFn& remove);
  // Stores the job's end, or keeps it in memory when the write fails.
  void end_job(const std::string& job_id, const std::string& status, const std::optional<std::string>& error);
  void store_unstored_ends();
  // Returns what the finished job's row says of files left waiting (empty when none did).
  std::string scan(const std::string& job_id, const std::string& lib_id);
  void quick_pass(const std::string& job_id, const std::string& lib_id,
                  const std::map<std::string, std::vector<index::Asset>>& quick, JobProgress& progress);
  void searchable_and_deep_passes(const std::string& job_id, const std::string& lib_id, JobProgress& progress);
  void descriptions_pass(const std::string& job_id, const std::string& lib_id, JobProgress& progress);
  std::vector<std::string> run_file(const std::string& job_id, const std::string& lib_id, const std::string& asset_id,
                                    const std::vector<std::string>& stages, const TickFn& tick, WorkerPool& lane);
  void run_steps(const std::string& job_id, const std::string& lib_id, const std::string& asset_id,
                 const std::vector<std::string>& todo, const TickFn& tick);
  // What follows every step of a file, run or recorded: the library's characters brought up to
  // date after the characters step, and the tick.
  void after_step(const std::string& lib_id, const std::string& asset_id, const std::string& stage,
                  const TickFn& tick);
  // Drops what was prepared or read ahead for the file's step.
  void release_prepared(const std::string& stage, const std::string& asset_id);
  void run_parallel(const std::string& job_id, const std::string& stage, const std::vector<index::Asset>& assets,
                    const TickFn& tick);
  bool characters_fit(const std::string& job_id, const index::Asset& asset, const std::vector<std::string>& stages);
  void run_stage_inner(const std::string& job_id, const std::string& stage, const std::string& asset_id);
  // Records the stages this build does not have as failed, all in one unit of work.
  void run_unbuilt(const std::string& job_id, const std::vector<std::string>& stages, const std::string& asset_id);
  // What every step run on `asset` is handed; the caller adds its own hooks.
  StageContext stage_context(const std::string& job_id, const std::string& stage, const index::Asset& asset);
  void start_prefetch(const std::string& job_id, const index::Asset& asset, WorkerPool& pool);
  void discard_prefetch(const std::string& asset_id);
  std::shared_ptr<PreparedWork> take_prepared(const std::string& asset_id);
  // The read-ahead of the registry's read-ahead stage for one file, on `pool`.
  void start_read_ahead(const index::Asset& asset, WorkerPool& pool);
  // Removes the file's read-ahead and returns what it made: null when there was none, when it
  // had not started (it is cancelled) or when it failed.
  std::shared_ptr<PreparedWork> take_read_ahead(const std::string& asset_id);
  bool reading_ahead(const std::string& asset_id) const;
  std::shared_ptr<JobProgress> live(const std::string& job_id) const;
  // Raises the walk's own failure ("… stopped answering during the scan") when the folder of
  // the job's library has gone: a step that failed or found nothing then failed for that, not
  // for its file, and is not recorded. A folder still there may be another one in its place
  // (an unmounted drive's mount point, a folder moved away and an empty one made): when
  // `file` (the step's own, or none) is gone too and not one file the walk found is left,
  // the library went all the same.
  void ensure_library_there(const std::string& job_id, const std::optional<std::string>& file = std::nullopt);
  // A paused job woken: raises JobCancelled for a stop (which then cannot be taken back); true
  // when it was resumed, false when it stays paused.
  bool paused_job_wakes(const std::string& job_id, const util::Event& resume);

  const index::Database& db_;
  const Settings& settings_;
  std::shared_ptr<const StageRegistry> stages_;
  std::shared_ptr<ScanFeatures> features_;
  std::shared_ptr<ScanHooks> hooks_;
  index::LoopFinder loops_;
  std::function<std::unique_ptr<StepTiming>(index::Connection&)> make_timing_;
  std::function<bool(bool)> keep_awake_;
  std::function<void(const std::filesystem::path&, double, const std::string&)> ensure_free_;
  DiscoverySeams discovery_;

  mutable std::mutex choices_mutex_;
  ScanChoices choices_;
  // Counts changes of the choices and the accepted improvements: a queue walk forgets the files
  // it found clean when it sees this move, so that the next decision sees the change.
  std::atomic<uint64_t> plan_changes_{0};
  // Counts new queue orders: a queue walk reads the order again when it sees this move.
  std::atomic<uint64_t> queue_changes_{0};

  // The job registry.
  mutable std::mutex active_mutex_;
  std::condition_variable active_changed_;
  std::vector<std::pair<std::string, std::string>> active_;  // (library, job) in submission order
  std::map<std::string, std::shared_ptr<util::Event>> resume_;
  std::set<std::string> cancelled_;
  std::set<std::string> stop_seen_;         // cancelled jobs that began to end
  std::set<std::string> paused_at_cancel_;  // cancelled jobs that were paused or pausing
  std::set<std::string> children_ended_;    // cancelled jobs whose programs the stop ended
  std::set<std::string> looks_jobs_;
  std::set<std::string> held_;
  std::set<std::string> claimed_;                  // jobs whose body has begun on the pool
  std::map<std::string, TaskHandle> tasks_;        // the pool tasks of jobs not yet begun
  std::map<std::string, std::string> following_;   // library -> scan queued behind its stopping job
  // A scan row being stored for a library, outside the lock: a submit meanwhile answers it.
  struct Making {
    std::optional<index::Job> job;
    std::exception_ptr error;
    bool done = false;
    bool stopped = false;  // a stop came while it was made: it never runs
  };
  std::map<std::string, std::shared_ptr<Making>> making_;  // by library
  // Removals under way, by library; `remove` is set when the removal waits for a job's end.
  std::map<std::string, RemoveFn> removals_;
  std::map<std::string, std::string> current_;
  std::atomic<bool> closing_{false};  // the runner is ending: a stopped job keeps its row
  double stop_wait_sec_ = 30;
  int running_jobs_ = 0;  // job bodies running on any thread

  // Per-job records and prepared audio.
  mutable std::mutex state_mutex_;
  std::map<std::string, std::shared_ptr<JobProgress>> live_;
  std::map<std::string, std::shared_ptr<ScanTrace>> traces_;
  std::map<std::string, Prefetch> prefetch_;
  std::map<std::string, Prefetch> read_ahead_;  // by file id, see start_read_ahead
  std::set<std::string> accepted_;
  std::map<std::string, JobEnd> unstored_ends_;  // by job id
  std::map<std::string, LeftWaiting> left_waiting_;  // by library id
  uint64_t left_scans_ = 0;
  // A folder library's folder and the files its walk found, by scan job id.
  struct ScanRoot {
    std::string path;
    std::vector<std::filesystem::path> found;
  };
  std::map<std::string, std::shared_ptr<const ScanRoot>> roots_;

  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace reelkit::ingest
