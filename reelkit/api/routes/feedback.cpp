#include "reelkit/api/routes/areas.h"

namespace reelkit::api::routes {

Router beta_feedback_router(AppState&) { return Router("/beta-feedback"); }

}  // namespace reelkit::api::routes
