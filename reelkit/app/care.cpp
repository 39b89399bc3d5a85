#include "reelkit/app/care.h"

#include <algorithm>

#include "reelkit/models/llama_server.h"

namespace reelkit::api {

namespace {
// Stands in for the character layers until they are wired: no work, so no names job.
struct NoLibraryWork : ingest::LibraryWork {};
}  // namespace

RunnerCare::RunnerCare(std::shared_ptr<ingest::IngestRunner> runner, std::shared_ptr<ingest::LibraryWork> work)
    : runner_(std::move(runner)), work_(std::move(work)) {
  ingest::LibraryWork& w = work_ ? *work_ : *(work_ = std::make_shared<NoLibraryWork>());
  steps_ = std::make_shared<ingest::LibrarySteps>(runner_->db(), runner_->features(), w);
  jobs_ = std::make_shared<ingest::BackgroundJobs>(*runner_, *steps_);
  // A job still on the runner's pool when the care is dropped keeps its steps and work alive.
  jobs_->keep_alive(std::make_shared<std::pair<std::shared_ptr<ingest::LibrarySteps>,
                                               std::shared_ptr<ingest::LibraryWork>>>(steps_, work_));
}

std::vector<std::string> RunnerCare::scanning() {
  auto out = runner_->scanning();
  auto looks = jobs_->looks_running();
  auto names = jobs_->names_running();
  out.erase(std::remove_if(out.begin(), out.end(),
                           [&](const std::string& lib) {
                             return std::find(looks.begin(), looks.end(), lib) != looks.end() ||
                                    std::find(names.begin(), names.end(), lib) != names.end();
                           }),
            out.end());
  return out;
}

std::optional<std::string> RunnerCare::submit_looks(const std::string& lib_id) {
  auto job = jobs_->submit_looks(lib_id);
  return job ? std::optional<std::string>(job->id) : std::nullopt;
}

std::optional<std::string> RunnerCare::submit_library_steps(const std::string& lib_id) {
  if (dynamic_cast<NoLibraryWork*>(work_.get())) return std::nullopt;
  auto job = jobs_->submit_library_steps(lib_id);
  return job ? std::optional<std::string>(job->id) : std::nullopt;
}

int RunnerCare::free_models() {
  // The model servers are the models search loads in this build; their count is not kept, so
  // the guard's log says "nothing left to free" even when servers were stopped.
  models::LlamaServer::stop_all();
  return 0;
}

}  // namespace reelkit::api
