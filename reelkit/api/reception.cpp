/*
 * Holds waiting sockets on a single poll thread until each has a whole head or body, runs out of
 * time, or has had its refused body dropped. Other threads queue connections in incoming_ under
 * mu_ and write a byte to the wake pipe; loop then moves them into its own list, which needs no
 * lock. Finished ones leave through dispatch_, which takes over the descriptor, and the rest are
 * closed here. Once stopping_ is set, new arrivals are closed instead of queued.
 */
#include "reelkit/api/reception.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "reelkit/api/socket_io.h"
#include "reelkit/util/threads.h"

namespace reelkit::api {

namespace {

// A negative setting counts as zero, so its deadline is already due when the loop first looks at
// it.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::max(0.0, s)));
}

}  // namespace

Reception::Reception(Dispatch dispatch, const ServerLimits& limits, std::vector<std::string> allowed_origins)
    : dispatch_(std::move(dispatch)), limits_(limits), allowed_origins_(std::move(allowed_origins)) {
  // Both ends are non-blocking: the loop can empty the pipe without hanging, and a writer facing a
  // full pipe can drop its byte because a wake-up is already pending.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  thread_ = util::start_serving_thread("http-heads", [this] { loop(); });
}

Reception::~Reception() {
  stop();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void Reception::park(int fd, std::string received, int served, std::shared_ptr<Pending> resume) {
  const auto limit = resume ? limits_.body_deadline_s : limits_.head_deadline_s;
  add(Conn{fd, std::move(received), served, Clock::now() + seconds(limit), std::move(resume), std::nullopt});
}

void Reception::drain(int fd, std::optional<size_t> left) {
  // A body that would still be coming once the bound is read ends in a reset however much of it
  // is dropped: the connection ends now, and reads none of it.
  if (left == 0 || (left && *left > limits_.drain_bytes)) {
    close_connection(fd);
    return;
  }
  // With an unknown length the drain_bytes limit stands in for the bytes left, so the drain ends
  // at that amount, at the client's close or at its deadline.
  Conn c{fd, std::string(), 0, Clock::now() + seconds(limits_.drain_s), nullptr, left.value_or(limits_.drain_bytes)};
  add(std::move(c));
}

void Reception::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  char one = 1;
  (void)!::write(wake_[1], &one, 1);
  if (thread_.joinable()) thread_.join();
}

void Reception::add(Conn c) {
  int fd = c.fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // stopping_ is read under the lock that guards the queue, so a connection is either queued
    // before the stop, and closed by the loop's last step, or closed here by the caller.
    if (!stopping_) {
      incoming_.push_back(std::move(c));
      fd = -1;
    }
  }
  if (fd >= 0) {
    close_connection(fd);
    return;
  }
  char one = 1;
  (void)!::write(wake_[1], &one, 1);
}

size_t Reception::body_left(const Conn& c) {
  const size_t length = c.resume->framing.length;
  // The min keeps the unsigned subtraction from wrapping: a length of 10 with 4 bytes held leaves
  // 6, and with 12 held leaves 0.
  return length - std::min(length, c.resume->request.body.size());
}

bool Reception::ready(Conn& c) {
  if (c.drain || (c.resume ? body_left(c) > 0 : !head_arrived(c.buf))) return false;
  // From here the descriptor belongs to dispatch_ and c is moved from, so after true the caller
  // must neither close nor keep it.
  dispatch_(c.fd, std::move(c.buf), c.served, std::move(c.resume));
  return true;
}

void Reception::trim(std::vector<Conn>& conns) const {
  size_t draining = 0;
  for (const auto& c : conns) draining += c.drain ? 1 : 0;
  while (conns.size() > limits_.max_waiting_connections || draining > limits_.max_draining_connections) {
    // A drain ends at a fixed time after its refusal, so the earliest deadline is the oldest.
    auto first = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      // While any drain remains, only drains are candidates, even when the total is what exceeds
      // its cap. Waiting connections are closed only once no drain is left.
      if (draining > 0 && !it->drain) continue;
      if (first == conns.end() || it->deadline < first->deadline) first = it;
    }
    if (first->drain) --draining;
    close_connection(first->fd);
    conns.erase(first);
  }
}

void Reception::loop() {
  std::vector<Conn> conns;
  std::vector<pollfd> polled;
  std::vector<char> chunk(16384);
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
      for (auto& c : incoming_)
        if (!ready(c)) conns.push_back(std::move(c));
      incoming_.clear();
    }
    trim(conns);
    auto now = Clock::now();
    int timeout_ms = 1000;
    for (const auto& c : conns) {
      // The cast drops part of a millisecond; adding 1 keeps a deadline 0.4 ms away from giving a
      // zero timeout and a busy loop. The clamp carries the smallest wait forward, at most 1000
      // ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count() + 1;
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, timeout_ms));
    }
    polled.assign(1, pollfd{wake_[0], POLLIN, 0});
    for (const auto& c : conns) polled.push_back(pollfd{c.fd, POLLIN, 0});
    int rc = ::poll(polled.data(), polled.size(), timeout_ms);
    if (rc < 0 && errno != EINTR) break;
    if (polled[0].revents) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    now = Clock::now();
    std::vector<Conn> kept;
    kept.reserve(conns.size());
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      bool open = true;
      // Slot 0 of polled is the wake pipe, so connection i sits at i + 1. conns must not change
      // between building polled and this loop.
      if (rc > 0 && polled[i + 1].revents) {
        while (open) {
          // A body is read up to its end: what follows is the next request, read later.
          const size_t room = c.drain ? *c.drain : c.resume ? body_left(c) : chunk.size();
          if (room == 0) break;
          ssize_t n = ::recv(c.fd, chunk.data(), std::min(room, chunk.size()), MSG_DONTWAIT);
          if (n > 0) {
            if (c.drain)
              *c.drain -= static_cast<size_t>(n);
            else if (c.resume)
              c.resume->request.body.append(chunk.data(), static_cast<size_t>(n));
            else
              c.buf.append(chunk.data(), static_cast<size_t>(n));
            // Stops reading once the head cap is passed, so a fast sender cannot keep the thread
            // here.
            if (!c.resume && !c.drain && c.buf.size() > limits_.max_head_bytes) break;
            continue;
          }
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
          open = false;  // the client closed, or the socket failed
        }
        if (c.drain && *c.drain == 0) open = false;  // all of the refused body came, or all we drop
        // Size alone is no refusal: a complete head may be followed by body bytes that push the
        // buffer past the cap.
        if (open && !c.resume && !c.drain && c.buf.size() > limits_.max_head_bytes && !head_complete(c.buf)) {
          send_best_effort(c.fd, closing_answer(431, "Request Header Fields Too Large",
                                                cors_lines(c.buf, allowed_origins_)));
          open = false;
        }
        if (!open) {
          close_connection(c.fd);
          continue;
        }
        if (ready(c)) continue;
      }
      if (now >= c.deadline) {
        // The body's share goes back before the client can read the answer.
        if (c.resume) c.resume->hold.release();
        // An idle connection that sent nothing is closed without an answer; a late body still gets
        // its 408, since buf holds its head.
        if (!c.buf.empty() && !c.drain)
          send_best_effort(c.fd, closing_answer(408, "Request Timeout", cors_lines(c.buf, allowed_origins_)));
        close_connection(c.fd);
        continue;
      }
      kept.push_back(std::move(c));
    }
    conns = std::move(kept);
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& c : conns) close_connection(c.fd);
  for (auto& c : incoming_) close_connection(c.fd);
  incoming_.clear();
}

}  // namespace reelkit::api
