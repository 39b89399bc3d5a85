/*
 * Builds each area's router over the one shared AppState and returns them as a list whose order is
 * the mounting order.
 */
#include "reelkit/api/routes/areas.h"

namespace reelkit::api::routes {

std::vector<Router> area_routers(AppState& state) {
  return {libraries_router(state), settings_router(state), storage_router(state),
          search_router(state),    characters_router(state), cast_router(state),
          account_router(state),   beta_feedback_router(state), vocals_router(state),
          editing_router(state)};
}

}  // namespace reelkit::api::routes
