// The route areas mounted under /api, in this order: libraries, settings, storage, search,
// characters, cast, account, feedback ("/beta-feedback"), vocals, editing. Each area lives in its own
// file here (libraries.cpp, storage.cpp, ...) with the request bodies it reads, and writes its
// paths whole ("/libraries", "/storage/move"); the /api router adds the prefix and the token
// and availability checks.
#pragma once

#include <vector>

#include "reelkit/api/http.h"

namespace reelkit::api {
struct AppState;
}

namespace reelkit::api::routes {

Router libraries_router(AppState& state);
Router settings_router(AppState& state);
Router storage_router(AppState& state);
Router search_router(AppState& state);
Router characters_router(AppState& state);
Router cast_router(AppState& state);
Router account_router(AppState& state);
Router beta_feedback_router(AppState& state);
Router vocals_router(AppState& state);
// Previews, trimmed clips, sequence exports, Resolve picks and editor copies (editing.cpp).
Router editing_router(AppState& state);

// All of them, in mounting order (editing last).
std::vector<Router> area_routers(AppState& state);

}  // namespace reelkit::api::routes
