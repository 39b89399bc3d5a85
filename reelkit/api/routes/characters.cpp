#include "reelkit/api/routes/areas.h"

namespace reelkit::api::routes {

Router characters_router(AppState&) { return Router(); }

}  // namespace reelkit::api::routes
