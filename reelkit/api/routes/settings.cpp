#include "reelkit/api/routes/areas.h"

namespace reelkit::api::routes {

Router settings_router(AppState&) { return Router(); }

}  // namespace reelkit::api::routes
