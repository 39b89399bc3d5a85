// The scan runner's two background job kinds, started by the agent's idle-time care, never by
// the user: the refine job ("looks") makes a library's missing looks vectors and gives way to
// the user (a search, a scan of the library, input, a game or low memory stops it at its next
// checkpoint; what it finished stays); the names job ("names") runs the library-wide steps
// again after an update changed their recipe, and always runs to its end.
//
// Ownership: keeps references to the runner (its job registry and pool) and the library-wide
// steps; both outlive it. Threads: every call is safe from any thread; the job bodies run on the
// runner's pool. A library with any active job gets no second one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reelkit/index/repo/records.h"
#include "reelkit/ingest/library_steps.h"
#include "reelkit/ingest/pipeline.h"

namespace reelkit::ingest {

class BackgroundJobs : public std::enable_shared_from_this<BackgroundJobs> {
 public:
  BackgroundJobs(IngestRunner& runner, LibrarySteps& steps) : runner_(runner), steps_(steps) {}
  // What must live as long as this object (the steps and their work): a job body queued on the
  // runner's pool keeps a shared owner of this object until it ends.
  void keep_alive(std::shared_ptr<void> owner) { keep_ = std::move(owner); }

  // The new "looks" job row, or none when the library is busy or has nothing to refine.
  std::optional<index::Job> submit_looks(const std::string& lib_id);
  bool pending_looks(index::Connection& conn, const std::string& lib_id);
  std::vector<std::string> looks_running() const { return runner_.looks_running(); }
  // Asks every refine job to stop; true when there was one. Does not wait.
  bool stop_looks();
  // The new "names" job row, or none when the library is busy or its steps are current.
  std::optional<index::Job> submit_library_steps(const std::string& lib_id);
  // Libraries whose names job is active.
  std::vector<std::string> names_running() const;

  // The job bodies (run on the pool; public for tests that run them in place).
  void run_looks(const std::string& job_id, const std::string& lib_id);
  void run_library_steps(const std::string& job_id, const std::string& lib_id);

 private:
  // Registers the library under a placeholder, runs `make` (which makes the row) and swaps the
  // placeholder for the row's id; none when the library already had a job.
  template <class Make>
  std::optional<index::Job> reserve(const std::string& lib_id, bool looks, Make make);

  IngestRunner& runner_;
  LibrarySteps& steps_;
  mutable std::mutex mutex_;
  std::set<std::string> names_libs_;
  long serial_ = 0;
  std::shared_ptr<void> keep_;
};

}  // namespace reelkit::ingest
