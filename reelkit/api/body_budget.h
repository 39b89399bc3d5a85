// The memory that request bodies hold while the server has them. Each admitted body counts
// from its admission, before any of it is read, until its handler is done; what the handler
// builds from it (its parsed record, Request::charge_body_memory) counts beside it as it grows.
// All of them share one total (ServerLimits::body_budget_bytes): collected beside the heads, a
// body waits in memory, and stalled senders could otherwise hold the cap each (48 of them held
// 2.3 GB). What one request builds has its own cap (ServerLimits::built_body_bytes), so that
// no request takes more than a request of the largest body needs, and the total is sized for
// two of those.
//
// Thread-safe: a BodyBudget is shared by the workers and the thread that collects bodies. A
// BodyHold belongs to one request and moves with it; one thread at a time uses it.
#pragma once

#include <cstddef>
#include <mutex>

#include "reelkit/api/http_errors.h"

namespace reelkit::api {

class BodyBudget {
 public:
  explicit BodyBudget(size_t total) : total_(total) {}
  // Takes `bytes` of the total; false, taking nothing, when it has no room for them.
  bool take(size_t bytes);
  void give(size_t bytes);
  size_t used() const;

 private:
  mutable std::mutex mu_;
  const size_t total_;
  size_t used_ = 0;
};

// The room a request of a body of `body_bytes` is admitted with for what its handler builds
// from the body, taken with the body before any of it is read: twice the body, up to
// `built_cap`. A record keeps a body's texts whole, and the JSON reader holds a copy of each
// text while it reads it; were the room taken only as the handler builds, bodies admitted
// together could each be read whole and then refused for want of it (five 40 MB bodies at once
// were read, and most of them then refused, with three times the budget resident).
size_t build_room(size_t body_bytes, size_t built_cap);
// What a request of a body of `body_bytes` takes of the budget at its admission: the body and
// its room to build.
size_t admission_share(size_t body_bytes, size_t built_cap);

// One request's share of the budget: its body's bytes and its room to build, taken at its
// admission, and whatever its handler built from the body past that room. Given back when the
// request is done with, however that happens (answered, timed out while its body was
// collected, closed by a stop).
class BodyHold {
 public:
  BodyHold() = default;
  // Holds `body_bytes` and `room` bytes to build, already taken from `budget`; the handler may
  // build up to `built_cap`.
  BodyHold(BodyBudget* budget, size_t body_bytes, size_t room, size_t built_cap)
      : budget_(budget), body_(body_bytes), room_(room), built_cap_(built_cap) {}
  BodyHold(BodyHold&& other) noexcept;
  BodyHold& operator=(BodyHold&& other) noexcept;
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold() { release(); }

  enum class Growth {
    taken,
    over_cap,  // more than one request may build: refused however little else is under way
    no_room,   // the total has no room now
  };
  // Counts `more` bytes of what the handler builds: from the room while it lasts, then from the
  // total.
  Growth grow(size_t more);
  size_t built() const { return built_; }
  void release();

 private:
  BodyBudget* budget_ = nullptr;
  size_t body_ = 0, room_ = 0, built_ = 0, built_cap_ = 0;
};

// 503 with Retry-After: the bodies under way leave no room for this one now.
HttpError over_budget_error();
// 413: the body holds more than the agent builds from one request.
HttpError over_cap_error();

}  // namespace reelkit::api
