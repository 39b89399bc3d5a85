// The scan runner as this build makes it, shared by `serve` and the `index` command: the user's
// scan choices from the saved preferences, the scan model registry (which makes every model on
// first use and answers the feature switches), and every stage whose model this build has.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "reelkit/app/served_models.h"
#include "reelkit/index/database.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/stages/models.h"
#include "reelkit/settings/preferences.h"
#include "reelkit/settings/settings.h"

namespace reelkit::app {

ingest::ScanChoices scan_choices(const Preferences& prefs);

struct Scan {
  std::shared_ptr<ingest::stages::ModelsMixin> models;
  std::shared_ptr<ingest::IngestRunner> runner;
};

// The registry and the runner with this build's stages and library-wide hooks. `db` and
// `settings` must outlive both. `factories`: the model providers (by default real_factories()
// with the text and served models added: agent_factories() of served_models.h). `probes`: the
// hardware facts the registry decides with (the real ones by default). The saved processor
// choice is put in force (`apply_processor`), for `serve` and `index` alike.
Scan make_scan(const index::Database& db, const Settings& settings, const Preferences& prefs,
               ingest::stages::ModelFactories factories = agent_factories(), ingest::stages::ModelProbes probes = {});
std::shared_ptr<ingest::IngestRunner> make_runner(const index::Database& db, const Settings& settings,
                                                  const Preferences& prefs);

// The stage registry make_scan builds for this registry.
std::shared_ptr<ingest::StageRegistry> scan_stages(const std::shared_ptr<ingest::stages::ModelsMixin>& models,
                                                   const Settings& settings);

// The model a stage needs ("the speech model" for transcribe), none for a stage without one.
std::optional<std::string> stage_model(const std::string& stage);

}  // namespace reelkit::app
