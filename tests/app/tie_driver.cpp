// Test program: starts a program tied to itself in the way its first argument names, then waits
// to be killed. The program writes its pid to the file named by the second argument and then
// sleeps until killed; the test kills this process with SIGKILL and expects the program to end
// too. The ways:
// - "service": through children::start_tied, as the model servers start;
// - "run": through run_process, waited on (a scan's ffprobe, a request's ffmpeg);
// - "handle": a ChildProcess made on a thread that has ended since (a frame reader a scan lane
//   made and handed on).
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/host/children.h"
#include "reelkit/util/process.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string way = argv[1];
  const std::vector<std::string> program = {
      "sh", "-c", "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && exec sleep 100000", "sh", argv[2]};
  std::unique_ptr<reelkit::util::ChildProcess> child;
  if (way == "service") {
    child = reelkit::children::start_tied(program);
  } else if (way == "run") {
    std::thread([&] { reelkit::util::run_process(program); }).detach();
  } else if (way == "handle") {
    std::thread([&] { child = std::make_unique<reelkit::util::ChildProcess>(program, reelkit::util::ChildProcess::Options{}); })
        .join();
  } else {
    return 2;
  }
  while (true) pause();
}
