/*
 * Joins the model routes and the system routes into one router over the same state.
 */
#include "reelkit/api/routes/areas.h"
#include "reelkit/api/routes/model_routes.h"
#include "reelkit/api/routes/system.h"

namespace reelkit::api::routes {

Router settings_router(AppState& state) {
  Router r;
  add_model_routes(r, state);
  add_system_routes(r, state);
  return r;
}

}  // namespace reelkit::api::routes
