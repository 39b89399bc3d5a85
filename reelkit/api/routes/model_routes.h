// The settings page's model and preference routes: the speech models that suit this computer
// with the choices in force (GET /models), saving and applying the preferences at once
// (PUT /preferences), and the model files this version no longer needs (GET /models/unused,
// POST /models/remove). Registered on the settings router; no state of their own: the
// preferences live in the store, the choices in the scan runner and its model registry.
#pragma once

#include <functional>

#include "reelkit/api/http.h"
#include "reelkit/host/system.h"

namespace reelkit::api {
struct AppState;
}

namespace reelkit::api::routes {

struct ModelRouteHooks {
  // This computer. Default: detect_hardware().
  std::function<Hardware()> hardware;
};

void add_model_routes(Router& router, AppState& state, ModelRouteHooks hooks = {});

}  // namespace reelkit::api::routes
