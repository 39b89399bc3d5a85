// What route handlers share: the settings, the path map and the index from the shared state;
// the availability check in front of every /api route; paths turned into the editing
// program's view; and the terms-of-use check in front of the routes that start scans.
#pragma once

#include <string>
#include <string_view>

#include "reelkit/api/http.h"
#include "reelkit/search/hit.h"
#include "reelkit/settings/paths.h"
#include "reelkit/settings/settings.h"

namespace reelkit::index {
class Database;
}

namespace reelkit::api {

struct AppState;

// 503 while the storage drive is missing (every route), while the index could not be
// updated, or while the data moves (every route outside /api/storage).
void not_moving(const AppState& state, const Request& request);
const Settings& app_settings(const AppState& state);
const PathMap& app_paths(const AppState& state);
// The open index; 503 in the reduced modes (the availability check refuses those first).
index::Database& db(const AppState& state);
// Paths of a result, asset or library row in the editing program's form (in place).
json& present(const PathMap& paths, json& row);
// The same for a search hit: its own path when it names one, its clips' always.
void present(const PathMap& paths, search::SearchHit& hit);
// 428 until the current terms are accepted, when the setting asks for it.
void terms_accepted(const AppState& state, const Request& request);
// A request value echoed in an answer: at most `max` bytes (cut at a character boundary) and
// "\u2026" after a cut, so a huge value never comes back whole.
std::string echoed(std::string_view value, size_t max = 200);

}  // namespace reelkit::api
