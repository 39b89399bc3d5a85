// A stand-in agent for the run-record tests: marks itself running the way the agent does, logs
// a few lines, then waits to be killed ("hang") or dies of a fault ("segv", "abort").
//   probes_crasher hang|segv|abort|overflow DATA_DIR LOGS_DIR
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "reelkit/host/crash.h"
#include "reelkit/util/log.h"
#include "reelkit/util/threads.h"

namespace {

// Deep enough to exhaust any thread stack; the volatile buffer keeps every frame alive.
volatile int limit = 1 << 30;

int recurse(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  if (depth >= limit) return pad[0];
  return recurse(depth + 1) + pad[0];
}

// A store through a null pointer that faults for real: the undefined-behaviour checks of the
// sanitizer build would otherwise stop the program first, without the signal under test.
__attribute__((no_sanitize("undefined"))) void store_to_null() { *static_cast<volatile int*>(nullptr) = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: probes_crasher hang|segv|abort|overflow DATA_DIR LOGS_DIR\n");
    return 2;
  }
  std::string mode = argv[1];
  std::filesystem::path data = argv[2], logs = argv[3];
  reelkit::util::setup_logging(false, logs / "agent.log");
  auto log = reelkit::util::get_logger("reelkit.crasher");
  reelkit::util::name_this_thread("main");
  reelkit::crash::start(data, logs, "0.5.0", reelkit::crash::wall_clock, [](double) { return false; });
  reelkit::util::Event never, named;
  auto worker = reelkit::util::start_thread("worker-a", [&] {
    named.set();
    never.wait();
  });
  worker.detach();
  named.wait();
  for (int i = 1; i <= 5; ++i) log->info("working on item {}", i);
  reelkit::util::flush_logs();
  std::printf("ready\n");
  std::fflush(stdout);
  if (mode == "segv") {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    store_to_null();
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "overflow") {
    return recurse(0);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
