// What the settings page asks about this computer and the agent as a whole: the search-model
// warm-up the search box starts on focus (POST /warm), the support report the user can copy
// (GET /diagnostics: versions, system, settings, storage, index health and the end of the log,
// no footage, transcripts or searches) and what this computer will use for indexing
// (GET /system). None of them loads a model on the request's thread.
//
// Registered on the settings router (settings.cpp); the routes keep no state of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "reelkit/api/http.h"
#include "reelkit/host/system.h"
#include "reelkit/speech/whisper_plan.h"

namespace reelkit::api {
struct AppState;
}

namespace reelkit::api::routes {

inline constexpr int DIAGNOSTIC_LINES = 300;
inline constexpr int DIAGNOSTIC_LINES_MAX = 2000;

// The services behind these routes; every empty member takes its default.
struct SystemHooks {
  // A scan job is active. Default: the runner's busy(), false without a runner.
  std::function<bool()> busy;
  // A warm-up holds the warming lock now. Default: the background's warming().
  std::function<bool()> warming;
  // One warm-up of the search models, run on the "warm" thread; `said` skips the picture
  // re-rank models (the Dialogue tab). Default: the background's warm_everything. Without a
  // background (the reduced modes) the route starts nothing.
  std::function<void(bool said)> warm_everything;
  // Starts the warm-up thread. Default: a daemon thread named "warm".
  std::function<void(std::function<void()>)> spawn;
  // This computer. Default: detect_hardware().
  std::function<Hardware()> hardware;
  // The speech plan for the settings, the hardware and the runner's choices. Default:
  // plan_engine.
  std::function<speech::EnginePlan(const Settings&, const Hardware&, const std::string& model, bool fast)> plan;
  // The optional features in force, {"enhanced_search", "characters", "shot_records",
  // "moments"}. Default: the runner's feature switches (all false without a runner).
  std::function<json()> features;
};

void add_system_routes(Router& router, AppState& state, SystemHooks hooks = {});

// The last `n` lines of a UTF-8 text (undecodable bytes replaced), split at every line break
// Python's str.splitlines knows; oldest first.
std::vector<std::string> tail_lines(const std::string& bytes, size_t n);

}  // namespace reelkit::api::routes
