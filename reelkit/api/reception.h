// Reception: the one thread that waits on every connection no worker holds. It collects request
// heads, and the bodies of admitted requests that did not come with their heads, each under its
// deadline, and hands a connection to the server's dispatch once its head (or its admitted
// request's body) is whole; so the workers only ever see whole requests, and slow or idle
// clients occupy none of them, with or without a token. It also drops what still comes of a
// body refused from its head, so that its client reads the refusal rather than a reset.
//
// Threads: park and drain are called from any thread (the accept loop, the workers); the
// connections themselves are touched only by Reception's thread until they are handed back.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/api/body_budget.h"
#include "reelkit/api/framing.h"
#include "reelkit/api/request.h"
#include "reelkit/api/router.h"
#include "reelkit/api/server_limits.h"

namespace reelkit::api {

// What one worker knows about the request it processes, between the HTTP library's callbacks. A
// request whose body is still on its way travels with its connection to Reception and back.
struct Pending {
  bool decided = false;
  bool answered = false;   // an answer was made from the head; the body was not read
  bool body_unread = false;
  bool handed_off = false;  // admitted, body incomplete: Reception collects it
  bool resumed = false;     // the second pass, with the whole body received
  BodyFraming framing;      // read from the head once, when it is decided
  Request request;
  const Router::Route* route = nullptr;
  BodyHold hold;  // the body's share of the budget, from admission until the handler is done
};

class Reception {
 public:
  // `resume` is set for a connection whose request was admitted and whose body is now whole.
  using Dispatch = std::function<void(int fd, std::string head, int served, std::shared_ptr<Pending> resume)>;
  Reception(Dispatch dispatch, const ServerLimits& limits, std::vector<std::string> allowed_origins);
  ~Reception();
  Reception(const Reception&) = delete;
  Reception& operator=(const Reception&) = delete;

  // Takes over `fd`; `received` holds bytes of its next request that came already.
  void park(int fd, std::string received, int served) { park(fd, std::move(received), served, nullptr); }

  // Takes over `fd` until the admitted request `resume` holds its whole body, read into the
  // request, or the body deadline passes; `received` holds its head to process it again.
  void park(int fd, std::string received, int served, std::shared_ptr<Pending> resume);

  // Takes over `fd`, whose request was answered without reading all it sent, to read and drop
  // what still comes (the `left` bytes of its body, when its length is known), then closes it.
  // A client that sends a small body before it reads (as most do without "Expect:
  // 100-continue") then gets to read the answer: a connection closed with bytes still coming is
  // reset, and the answer can be lost with it. Only a moment and a small amount are dropped
  // (ServerLimits::drain_s, drain_bytes): a connection whose body has more than that still to
  // come is closed at once. Such connections go first when connections are too many
  // (max_draining_connections, max_waiting_connections).
  void drain(int fd, std::optional<size_t> left);

  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Conn {
    int fd;
    std::string buf;
    int served;
    Clock::time_point deadline;
    std::shared_ptr<Pending> resume;  // set while a body is collected into its request
    std::optional<size_t> drain;      // set while a refused body is dropped: the bytes still to drop
  };

  void add(Conn c);
  // The bytes still to come of the body that `c` collects.
  static size_t body_left(const Conn& c);
  // Hands the connection on when its head (or its admitted request's body) is whole; false
  // when it must wait for more.
  bool ready(Conn& c);
  // Closes connections while there are more than the caps allow: drains first, past their own
  // cap or the cap of all, the oldest of them first; then the connections waiting longest.
  void trim(std::vector<Conn>& conns) const;
  void loop();

  Dispatch dispatch_;
  ServerLimits limits_;
  std::vector<std::string> allowed_origins_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<Conn> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace reelkit::api
