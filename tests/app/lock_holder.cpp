// Test program: holds the data folder as an agent that is about to end would, and does not end
// until it is signalled. It takes the instance lock of RK_DATA_DIR (its record: this process,
// "serving" at 127.0.0.1:RK_PORT), answers GET /health there as an agent does, and with
// "--agent-file" writes an agent.json naming itself, as an agent still serving leaves it. It
// prints "ready" once all of that holds, then waits for a signal; the lock goes with the process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "reelkit/app/launcher.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/pyjson.h"

int main(int argc, char** argv) {
  bool agent_file = argc > 1 && std::strcmp(argv[1], "--agent-file") == 0;
  const reelkit::Settings& settings = reelkit::get_settings();
  reelkit::launcher::InstanceLock lock(settings.data_dir);
  if (lock.state() != reelkit::launcher::InstanceLock::State::Held) return 2;

  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(settings.port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(server, 16) != 0) return 3;
  std::thread([server] {
    const std::string body = R"({"status": "ok", "api_version": 1})";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (;;) {
      int c = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[4096];
      (void)!read(c, buf, sizeof buf);  // one small request; its text does not matter
      (void)!write(c, answer.data(), answer.size());
      close(c);
    }
  }).detach();

  lock.record("serving", "127.0.0.1", settings.port);
  if (agent_file)
    reelkit::util::write_file_atomic(settings.agent_file(),
                                     reelkit::util::py_dumps(reelkit::util::json{{"host", "127.0.0.1"},
                                                                                 {"port", settings.port},
                                                                                 {"pid", static_cast<int64_t>(getpid())},
                                                                                 {"token", "stale"}}));
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
