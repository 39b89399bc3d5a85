// What other route areas share of the character routes: the 404 look-up of a character row
// and the relearning a correction asks for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "reelkit/api/http.h"
#include "reelkit/index/sqlite.h"

namespace reelkit::api {
struct AppState;
}

namespace reelkit::api::routes {

// Every column of the character row (merged rows too); 404 "character not found".
json _character_or_404(index::Connection& conn, const std::string& char_id);
// Hands the libraries and files a correction touched to the relearner (or, without one, places
// the waiting faces at once on `conn`). Reads through `conn`, so it sees the correction.
void relearn(AppState& st, index::Connection& conn, const std::optional<std::string>& char_id,
             const std::vector<std::string>& face_ids = {});

}  // namespace reelkit::api::routes
