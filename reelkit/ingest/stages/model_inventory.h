// The model inventory's view of this build: every provider's pinned download constants (the
// catalogue the model clean-up compares the models folder with) and what the scan model
// registry says is in use now.
//
// Thread safety: the catalogue is a plain value; RegistryUse asks the registry, whose calls
// are thread-safe.
#pragma once

#include <memory>

#include "reelkit/ingest/stages/models.h"
#include "reelkit/models/models_cleanup.h"

namespace reelkit::ingest::stages {

// The pinned repositories, revisions and files of every model this version downloads.
models::ModelCatalogue model_catalogue();

class RegistryUse : public models::ModelUse {
 public:
  RegistryUse(const Settings& settings, ModelsMixin& registry) : settings_(settings), registry_(registry) {}
  std::filesystem::path models_dir() override { return settings_.models_dir(); }
  bool llama_enabled() override { return settings_.llama; }
  bool enhanced_search_active() override { return registry_.enhanced_search_active(); }
  bool looks_enabled() override { return registry_.looks_enabled(); }
  bool records_enabled() override { return registry_.records_enabled(); }
  bool moments_enabled() override { return registry_.moments_enabled(); }
  bool captions_enabled() override { return registry_.captions_enabled(); }
  bool characters_enabled() override { return registry_.characters_enabled(); }
  std::pair<std::string, std::string> speech_plan() override;
  std::optional<std::filesystem::path> whisper_cpp_exe() override;

 private:
  const Settings& settings_;
  ModelsMixin& registry_;
};

}  // namespace reelkit::ingest::stages
