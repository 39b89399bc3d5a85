// What the shell's tests share, with a display (gui_test) and without (busy_test and the
// others): stand-in servers on a loopback port of their own, waiting for a condition, and the
// real agent's agent.json.
//
// Waits are for a condition, bounded only so that a hang ends as a failure: the bounds are
// generous enough for a machine running many builds at once, and a test never passes or fails
// because something took a little longer than usual.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/support.h"

namespace reelkit::testing {

// A TCP socket listening on 127.0.0.1 at a port the system picks, for a stand-in server that
// answers by hand (a fixed text, or an answer held back until the test says so).
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("no socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot listen on a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  // The next connection, or -1 once `shut` was called (or on an error).
  int accept_one() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  // Wakes a thread waiting in accept_one; no connection is taken after it.
  void shut() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The agent.json of an agent started on `data` once it is there and whole (with its token and
// process id); none when `ended` says the agent is gone first, or after kPatienceSeconds.
inline std::optional<nlohmann::json> wait_for_agent_file(const std::filesystem::path& data,
                                                         const std::function<bool()>& ended = {}) {
  std::optional<nlohmann::json> file;
  wait_until([&] {
    std::error_code ec;
    if (std::filesystem::exists(data / "agent.json", ec)) {
      auto j = nlohmann::json::parse(read_text(data / "agent.json"), nullptr, false);
      if (j.is_object() && j.contains("token") && j.contains("pid")) file = j;
    }
    return file.has_value() || (ended && ended());
  });
  return file;
}

}  // namespace reelkit::testing
