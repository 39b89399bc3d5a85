// The agent's view of its scan runner for the background care: job control of scans only (the
// memory guard pauses scans, never a refine or names job, which have no checkpoint to wait in
// or are stopped instead), the background jobs, and the models search loaded.
//
// Ownership: made by the agent's start-up; shares the runner and owns the library-wide steps and
// the background jobs, which need the runner alive (the agent drops this before the runner).
// Threads: every call is safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/api/background.h"
#include "reelkit/ingest/background_jobs.h"
#include "reelkit/ingest/library_steps.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/stages/models.h"

namespace reelkit::api {

class RunnerCare : public CareRunner {
 public:
  // `work`: the character and cast layers; without it no names job is started (their steps
  // could not be done, and storing their code would mark them current).
  // `models`: the runner's model registry; none leaves the models alone (only the model servers
  // are stopped when memory is short).
  RunnerCare(std::shared_ptr<ingest::IngestRunner> runner, std::shared_ptr<ingest::LibraryWork> work,
             std::shared_ptr<ingest::stages::ModelsMixin> models = nullptr);

  bool busy() override { return runner_->busy(); }
  std::vector<std::string> scanning() override;
  bool pause(const std::string& lib_id) override { return runner_->pause(lib_id); }
  bool resume(const std::string& lib_id) override { return runner_->resume(lib_id); }
  void submit_index(const std::string& lib_id) override { runner_->submit_index(lib_id); }
  std::vector<std::string> looks_running() override { return jobs_->looks_running(); }
  bool stop_looks() override { return jobs_->stop_looks(); }
  std::optional<std::string> submit_looks(const std::string& lib_id) override;
  std::optional<std::string> submit_library_steps(const std::string& lib_id) override;
  std::optional<ingest::CastResult> update_cast_when_idle(const std::string& lib_id,
                                                         const std::function<bool()>& stopped = {}) override;
  int free_models() override;
  void follow_editing(const std::optional<std::string>& editor) override;
  void unload_idle_models() override;
  std::optional<std::string> editing() override;
  bool looks_enabled() override { return runner_->features().looks_enabled(); }
  std::optional<bool> make_small_text() override;

  ingest::BackgroundJobs& jobs() { return *jobs_; }

 private:
  std::shared_ptr<ingest::IngestRunner> runner_;
  std::shared_ptr<ingest::LibraryWork> work_;
  std::shared_ptr<ingest::LibrarySteps> steps_;
  std::shared_ptr<ingest::BackgroundJobs> jobs_;
  std::shared_ptr<ingest::stages::ModelsMixin> models_;
};

}  // namespace reelkit::api
