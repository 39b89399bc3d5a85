// Test program: the agent's `serve` with one extra route, POST /api/test/restart, that asks for
// a restart the way the storage and restore routes do. A restart starts this same program
// again with `serve --wait`.
#include <cstring>

#include "reelkit/app/launcher.h"

int main(int argc, char** argv) {
  reelkit::launcher::ServeOptions options;
  for (int i = 1; i < argc; ++i) options.wait = options.wait || std::strcmp(argv[i], "--wait") == 0;
  reelkit::api::Router routes;
  routes.post("/test/restart", [](reelkit::api::Request&) {
    reelkit::launcher::restart_agent(reelkit::get_settings());
    return reelkit::api::Response::json_body({{"restarting", true}});
  });
  options.extra_routers.push_back(routes);
  return reelkit::launcher::serve(options);
}
