// The search models as this build has them, shared by `serve` and the search commands: the
// picture model once its revision is pinned (until then picture search is left out, as no scan
// of this build makes picture vectors); the meaning model, re-ranker and picture re-ranker join
// as the model registry provides them. Also the warm-up's throwaway search.
#pragma once

#include <memory>

#include "reelkit/api/background.h"
#include "reelkit/api/state.h"
#include "reelkit/ingest/stages/models.h"
#include "reelkit/search/providers.h"
#include "reelkit/settings/settings.h"

namespace reelkit::app {

// `threads`: the picture model's threads (the search command gives 2).
std::shared_ptr<search::SearchProviders> make_search_models(const Settings& settings, int threads = 2);
// The running agent's search models: the scan model registry's own, so a search embeds its
// query with the model that made the stored vectors and shares the loaded picture model.
// `visual`: the agent's picture index, which the character search ranks against.
std::shared_ptr<search::SearchProviders> make_search_models(std::shared_ptr<ingest::stages::ModelsMixin> models,
                                                            std::shared_ptr<search::VisualIndex> visual);

// One quick search for "a person" (10 results, no library, no filters) on a connection of its
// own, so the vectors and query models are loaded before the first real search.
std::shared_ptr<api::Warmer> make_warmer(api::AppState& state);

}  // namespace reelkit::app
