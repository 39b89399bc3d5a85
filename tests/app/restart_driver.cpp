// Test program: the agent's `serve` with extra routes under /api/test:
// - POST /api/test/restart asks for a restart the way the storage and restore routes do (a
//   restart starts this same program again with `serve --wait`);
// - POST /api/test/hang writes "hanging" in the data folder and then never answers, as a
//   request stuck in a loop would.
// - POST /api/test/close-listener shuts the listening socket down, as a failing socket would:
//   serving then ends without a stop signal.
// "--stop-wait S" sets how long requests under way may hold up a stop.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "reelkit/app/launcher.h"
#include "reelkit/util/fs.h"

namespace {

int close_listener(int port) {
  int closed = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_storage a{};
    socklen_t alen = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) continue;
    const int bound = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                               : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    // Shut down, not closed: the server closes its descriptor itself, and no other file may
    // take its number first.
    if (bound == port && shutdown(fd, SHUT_RDWR) == 0) ++closed;
  }
  return closed;
}

}  // namespace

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
  routes.post("/test/close-listener", [](reelkit::api::Request&) {
    return reelkit::api::Response::json_body({{"closed", close_listener(reelkit::get_settings().port)}});
  });
  options.extra_routers.push_back(routes);
  return reelkit::launcher::serve(options);
}
