#include "reelkit/app/care.h"

#include <algorithm>

#include "reelkit/app/character_work.h"
#include "reelkit/models/llama_server.h"
#include "reelkit/models/pe_core.h"

namespace reelkit::api {

namespace {
// Stands in for the character layers until they are wired: no work, so no names job.
struct NoLibraryWork : ingest::LibraryWork {};

// The character work with the portrait models already in hand (had from the registry before the
// update, so that nothing in it asks the registry again) and the update's stop question.
class HeldModelsWork : public ingest::LibraryWork {
 public:
  HeldModelsWork(app::CharacterWork& inner, std::optional<app::PortraitModels> models, std::function<bool()> stopped)
      : inner_(inner), models_(std::move(models)), stopped_(std::move(stopped)) {}
  void assign_characters(index::Connection& c, const std::string& lib, bool rematch, bool tidy, bool group) override {
    inner_.assign_characters(c, lib, rematch, tidy, group);
  }
  int cast_members(index::Connection& c, const std::string& lib) override { return inner_.cast_members(c, lib); }
  int missing_portraits(index::Connection& c, const std::string& model) override {
    return models_ ? inner_.missing_portraits(c, model) : 0;
  }
  int add_portraits(index::Connection& c) override {
    return models_ ? inner_.add_portraits_with(c, *models_, stopped_) : 0;
  }
  int link_characters(index::Connection& c, const std::string& lib) override { return inner_.link_characters(c, lib); }
  int name_from_portraits(index::Connection& c, const std::string& lib) override {
    return inner_.name_from_portraits(c, lib);
  }

 private:
  app::CharacterWork& inner_;
  std::optional<app::PortraitModels> models_;
  std::function<bool()> stopped_;
};
}  // namespace

RunnerCare::RunnerCare(std::shared_ptr<ingest::IngestRunner> runner, std::shared_ptr<ingest::LibraryWork> work,
                       std::shared_ptr<ingest::stages::ModelsMixin> models)
    : runner_(std::move(runner)), work_(std::move(work)), models_(std::move(models)) {
  ingest::LibraryWork& w = work_ ? *work_ : *(work_ = std::make_shared<NoLibraryWork>());
  // The names job's portraits end with the runner; the runner outlives every job on its pool.
  if (auto* characters = dynamic_cast<app::CharacterWork*>(work_.get()); characters && !characters->stopping)
    characters->stopping = [runner = runner_.get()] { return runner->closing(); };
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

std::optional<ingest::CastResult> RunnerCare::update_cast_when_idle(const std::string& lib_id,
                                                                   const std::function<bool()>& stopped) {
  auto* characters = dynamic_cast<app::CharacterWork*>(work_.get());
  if (!characters || !models_) {
    if (runner_->busy()) return std::nullopt;
    return steps_->update_cast(lib_id);
  }
  // While a scan runs, its end updates the cast: models must not load beside it. Asked under
  // the model lock, which a scan holds while it makes its models.
  {
    std::lock_guard<std::timed_mutex> lock(models_->slots().lock);
    if (runner_->busy()) return std::nullopt;
  }
  // The models are had first (the registry's accessors take the model lock themselves); each
  // model run then takes that lock for itself, so no download or index work of the update
  // holds it and a search never waits on a portrait download. A scan that starts meanwhile is
  // seen under the lock at the next model run, which then leaves the rest to the scan's end.
  const std::optional<app::PortraitModels> held =
      characters->portrait_models([runner = runner_.get()] { return runner->busy(); });
  // A stop of the agent ends the downloads too, not only the caller's own stop.
  HeldModelsWork work(*characters, held, [stopped, runner = runner_.get()] {
    return runner->closing() || (stopped && stopped());
  });
  // No portrait model: the id stays empty and no portrait is tried (nor the registry asked).
  std::optional<ingest::CastResult> result;
  try {
    result = ingest::LibrarySteps(runner_->db(), runner_->features(), work)
                 .update_cast(lib_id, held ? held->identity.model_id : std::string());
  } catch (const app::ScanRunning&) {
    // As when the scan ran from the start: the portraits stored so far stay.
  }
  ingest::release_if_pending(models_->slots());
  return result;
}

int RunnerCare::free_models() {
  if (models_) return models_->free_models();
  // Without a registry the model servers are all search may have loaded; their count is not
  // known here.
  models::LlamaServer::stop_all();
  return 0;
}

void RunnerCare::follow_editing(const std::optional<std::string>& editor) {
  if (models_) models_->follow_editing(editor);
}

void RunnerCare::unload_idle_models() {
  if (models_) models_->unload_idle_models();
}

std::optional<std::string> RunnerCare::editing() { return models_ ? models_->editing() : std::nullopt; }

std::optional<bool> RunnerCare::make_small_text() {
  if (!models_ || !models_->factories().pe_core) return std::nullopt;
  auto pe = models_->pe_core()->as<models::PECoreEmbedder>();
  return pe ? pe->make_small_text() : std::nullopt;
}

}  // namespace reelkit::api
