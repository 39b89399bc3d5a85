// Two servers for the HTTP benchmark (bench/http_bench.sh): "agent" is the agent's own HTTP
// application with one extra token-checked route, GET /api/bench; "bare" is cpp-httplib alone
// answering the same JSON at /health and /api/bench with nothing in front.
#include <httplib.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "reelkit/app/agent.h"
#include "reelkit/settings/settings.h"
#include "reelkit/util/large_blocks.h"
#include "reelkit/util/pyjson.h"
#include "reelkit/util/version.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: http_servers agent|bare|bare-nodelay PORT\n";
    return 2;
  }
  std::string mode = argv[1];
  int port = std::atoi(argv[2]);
  const std::string body = reelkit::util::py_dumps(
      reelkit::util::json{{"status", "ok"}, {"version", reelkit::VERSION}, {"api_version", 25},
                          {"storage_missing", nullptr}, {"index_damaged", nullptr}},
      reelkit::util::DumpOptions::compact());
  if (mode == "bare" || mode == "bare-nodelay") {
    httplib::Server server;
    if (mode == "bare-nodelay")
      server.set_tcp_nodelay(true);
    auto answer = [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); };
    server.Get("/health", answer);
    server.Get("/api/bench", answer);
    return server.listen("127.0.0.1", port) ? 0 : 1;
  }
  reelkit::util::map_large_blocks_apart();  // as the agent's start-up sets it
  reelkit::Settings settings = reelkit::get_settings();
  reelkit::api::AppHooks hooks;
  reelkit::api::Router routes;
  routes.get("/bench", [&](reelkit::api::Request&) {
    reelkit::api::Response r;
    r.body = body;
    return r;
  });
  hooks.extra_routers.push_back(routes);
  auto app = reelkit::api::create_app(settings, hooks);
  reelkit::api::HttpServer server(app->http());
  if (!server.bind("127.0.0.1", port)) return 1;
  app->startup();
  std::cout << *app->state().token << std::endl;
  return server.serve() ? 0 : 1;
}
