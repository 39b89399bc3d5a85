// The search models as the model registry provides them, shared by `serve` and the search
// commands (each with its own registry): the picture model, the meaning model, the re-ranker
// and picture re-ranker, and the character route ranked against the given picture index. Also
// the warm-up's throwaway search.
#pragma once

#include <memory>

#include "reelkit/api/background.h"
#include "reelkit/api/state.h"
#include "reelkit/ingest/stages/models.h"
#include "reelkit/search/providers.h"
#include "reelkit/settings/settings.h"

namespace reelkit::app {

// The search models of a scan model registry, so a search embeds its query with the model that
// made the stored vectors and shares the loaded picture model.
// `visual`: the agent's picture index, which the character search ranks against. `settings`:
// the registry's, for where the model files are looked for.
std::shared_ptr<search::SearchProviders> make_search_models(std::shared_ptr<ingest::stages::ModelsMixin> models,
                                                            std::shared_ptr<search::VisualIndex> visual,
                                                            const Settings& settings);

// One quick search for "a person" (10 results, no library, no filters) on a connection of its
// own, so the vectors and query models are loaded before the first real search; the full
// warm-up's steps load the re-ranker and, unless for the Dialogue tab, the picture and video
// re-rank models. Nothing is loaded while the index holds no line and no shot, and a model
// whose files are not there is not asked for.
std::shared_ptr<api::Warmer> make_warmer(api::AppState& state);

}  // namespace reelkit::app
