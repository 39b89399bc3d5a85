#include "reelkit/api/routes/areas.h"

namespace reelkit::api::routes {

Router search_router(AppState&) { return Router(); }

}  // namespace reelkit::api::routes
