#include "reelkit/api/routes/areas.h"

namespace reelkit::api::routes {

Router libraries_router(AppState&) { return Router(); }

}  // namespace reelkit::api::routes
