// Test program: the agent's `serve` with extra routes under /api/test:
// - POST /api/test/restart asks for a restart the way the storage and restore routes do (a
//   restart starts this same program again with `serve --wait`);
// - POST /api/test/hang writes "hanging" in the data folder and then never answers, as a
//   request stuck in a loop would.
// "--stop-wait S" sets how long requests under way may hold up a stop.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "reelkit/app/launcher.h"
#include "reelkit/util/fs.h"

int main(int argc, char** argv) {
  reelkit::launcher::ServeOptions options;
  for (int i = 1; i < argc; ++i) {
    options.wait = options.wait || std::strcmp(argv[i], "--wait") == 0;
    if (std::strcmp(argv[i], "--stop-wait") == 0 && i + 1 < argc) options.request_stop_wait_s = std::stod(argv[++i]);
  }
  reelkit::api::Router routes;
  routes.post("/test/restart", [](reelkit::api::Request&) {
    reelkit::launcher::restart_agent(reelkit::get_settings());
    return reelkit::api::Response::json_body({{"restarting", true}});
  });
  routes.post("/test/hang", [](reelkit::api::Request&) -> reelkit::api::Response {
    reelkit::util::write_file_atomic(reelkit::get_settings().data_dir / "hanging", "");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  options.extra_routers.push_back(routes);
  return reelkit::launcher::serve(options);
}
