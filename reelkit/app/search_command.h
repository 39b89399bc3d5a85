// The `search` and `score-tests` commands: one search answered from the index in the
// foreground, and the owner's test searches replayed through the search as the app runs it now.
// Neither contacts a running agent; both build their own vector indexes in memory and their own
// model registry, the one the agent's search routes use (character route, re-rankers).
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "reelkit/index/database.h"
#include "reelkit/search/providers.h"
#include "reelkit/search/visual.h"

namespace CLI {
class App;
}

namespace reelkit::cli {

// Prints two lines per result (or "no results"); parts a missing model left out go to `err`.
// `visual`: the picture index the providers' character search ranks against (none: a new one).
int search_index(const index::Database& db, search::SearchProviders& models,
                 std::shared_ptr<search::VisualIndex> visual, const std::string& query, int limit, std::ostream& out,
                 std::ostream& err);

// Prints one line per tab, or the no-test-searches message.
int score_test_searches(const index::Database& db, search::SearchProviders& models,
                        std::shared_ptr<search::VisualIndex> visual, std::ostream& out);

// Registers `search` and `score-tests`; the returned function runs the chosen one, or gives none.
std::function<std::optional<int>()> add_search_commands(CLI::App& app);

}  // namespace reelkit::cli
