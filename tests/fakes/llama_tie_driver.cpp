// Starts one model server (the stand-in named by RK_LLAMA_SERVER) and waits to be killed:
//   llama_tie_driver <models folder> <repo> <revision> <model file name> [exit]
// Prints "pid <child pid>" once the server answers, then sleeps: the test kills this program
// with SIGKILL and checks that the server went with it. With "exit" it leaves through exit()
// instead, the server still held, so only the exit hook can stop it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "reelkit/models/llama_server.h"

// Where the server is held through exit(): never destroyed, yet reachable, so the sanitizer
// build's leak check does not take it for lost (outside any anonymous namespace, so that the
// compiler keeps the store to it).
std::shared_ptr<reelkit::models::LlamaServer>* held_server = nullptr;

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: llama_tie_driver MODELS REPO REVISION FILE\n");
    return 2;
  }
  reelkit::models::LlamaServerOptions o;
  o.models_dir = argv[1];
  o.model.repo = argv[2];
  o.model.revision = argv[3];
  o.model.file = argv[4];
  o.name = "tied";
  auto server = reelkit::models::LlamaServer::make(o);
  try {
    server->request("/props");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "start failed: %s\n", e.what());
    return 1;
  }
  std::printf("pid %d\n", server->pid().value_or(-1));
  std::fflush(stdout);
  if (argc == 6) {
    held_server = new std::shared_ptr<reelkit::models::LlamaServer>(server);
    std::exit(0);
  }
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}
