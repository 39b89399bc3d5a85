// Route tests through the HTTP application without sockets: an agent state on a scratch data
// folder, the /api router with the token and availability checks, the area routers under test,
// and a stand-in maker's server.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/api/auth.h"
#include "reelkit/api/deps.h"
#include "reelkit/api/http.h"
#include "reelkit/api/routes/areas.h"
#include "reelkit/api/state.h"
#include "reelkit/index/database.h"
#include "reelkit/util/pyjson.h"
#include "tests/account/maker_stand_in.h"
#include "tests/support/support.h"

namespace reelkit::testing {

using api::json;

class RouteFixture {
 public:
  static constexpr const char* TOKEN = "test-token";

  RouteFixture() {
    state.settings.data_dir = scratch / "data";
    state.settings.server_url = maker.url();
    state.settings.website = "https://tavelin.example/";
    state.token = TOKEN;
    state.db = std::make_shared<index::Database>(scratch / "index.db");
    build();
  }

  // Rebuilds the application after a settings change.
  void build() {
    api::AppState* st = &state;
    api::Router root;
    api::Router api_router("/api", {[st](api::Request& r) { api::require_token(*st, r); },
                                    [st](api::Request& r) { api::not_moving(*st, r); }});
    api_router.include(api::routes::account_router(state));
    api_router.include(api::routes::beta_feedback_router(state));
    // A stand-in for the routes that start scans: only the terms check in front of it.
    api::Router scans;
    scans.post("/libraries/add", [](api::Request&) { return api::Response::json_body({{"queued", true}}); },
               {[st](api::Request& r) { api::terms_accepted(*st, r); }});
    api_router.include(scans);
    root.include(api_router);
    api::HttpPolicy policy{api::TRUSTED_HOSTS, api::PANEL_ORIGINS};
    app = std::make_unique<api::HttpApp>(std::move(root), policy);
  }

  api::Response call(const std::string& method, const std::string& target, const std::string& body = "",
                     bool with_token = true) {
    api::Request r;
    r.method = method;
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) {
      std::string query = target.substr(q + 1);
      size_t eq = query.find('=');
      r.query.emplace(query.substr(0, eq), eq == std::string::npos ? "" : query.substr(eq + 1));
    }
    r.headers.emplace_back("Host", "127.0.0.1:47321");
    if (with_token) r.headers.emplace_back("X-RK-Token", TOKEN);
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    r.body = body;
    r.remote_addr = "127.0.0.1";
    return app->handle(r);
  }
  // As call, on a request the test keeps: what the route left of it can be read afterwards.
  api::Response call(api::Request& r) {
    r.headers.emplace_back("Host", "127.0.0.1:47321");
    r.headers.emplace_back("X-RK-Token", TOKEN);
    r.headers.emplace_back("Content-Type", "application/json");
    r.remote_addr = "127.0.0.1";
    return app->handle(r);
  }
  static json parsed(const api::Response& r) { return r.body.empty() ? json(nullptr) : json::parse(r.body); }

  Scratch scratch;
  MakerStandIn maker;
  api::AppState state;
  std::unique_ptr<api::HttpApp> app;
};

}  // namespace reelkit::testing
