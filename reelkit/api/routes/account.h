// What the account routes share with the feedback routes: one call to the maker's server with
// its failures turned into HTTP answers.
#pragma once

#include <string>

#include "reelkit/api/http.h"
#include "reelkit/settings/settings.h"

namespace reelkit::api::routes {

// One POST through the maker's server client with the `server_url` setting and the default
// time-out. No address, unreachable or failing (5xx): 503 with the client's sentence. Refused:
// the server's status when it is 401, 403, 404, 409 or 429, else 400, with the detail
// {"message", "code", ...every member of the server's error record}.
json maker_server(const Settings& settings, const std::string& path, const json& body);

}  // namespace reelkit::api::routes
