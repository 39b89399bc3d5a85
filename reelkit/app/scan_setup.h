// The scan runner's options as this build makes them, shared by `serve` and the `index`
// command: the user's scan choices from the saved preferences, and every stage whose services
// this build has and whose model can be had (probe and subtitles; dialogue, voices and the
// picture stages once their models are pinned), the models made on first use.
#pragma once

#include <memory>

#include "reelkit/index/database.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/settings/preferences.h"
#include "reelkit/settings/settings.h"

namespace reelkit::app {

ingest::ScanChoices scan_choices(const Preferences& prefs);

// The runner with this build's stages and library-wide hooks. `db` and `settings` must outlive it.
std::shared_ptr<ingest::IngestRunner> make_runner(const index::Database& db, const Settings& settings,
                                                  const Preferences& prefs);

}  // namespace reelkit::app
