/*
 * Counts the memory of large request bodies against one total guarded by a mutex. A request takes
 * its admission_share up front and a BodyHold then owns it; grow returns to the total only once
 * the handler has built past its room. release gives back all the hold took, so takes and gives
 * balance.
 */
#include "reelkit/api/body_budget.h"

#include <algorithm>
#include <string>
#include <utility>

#include "reelkit/util/branding.h"

namespace reelkit::api {

bool BodyBudget::take(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Compared by subtraction, since used_ + bytes could wrap for a huge request. With a total of
  // 100 and 70 used, 30 fits and 31 does not.
  if (bytes > total_ - std::min(total_, used_)) return false;
  used_ += bytes;
  return true;
}

void BodyBudget::give(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  used_ -= std::min(used_, bytes);
}

size_t BodyBudget::used() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

size_t build_room(size_t body_bytes, size_t built_cap) {
  return body_bytes > built_cap / 2 ? built_cap : 2 * body_bytes;
}

size_t admission_share(size_t body_bytes, size_t built_cap) { return body_bytes + build_room(body_bytes, built_cap); }

// The source loses its budget pointer, so its destructor gives nothing back and the share is
// returned once.
BodyHold::BodyHold(BodyHold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), body_(other.body_), room_(other.room_), built_(other.built_),
      built_cap_(other.built_cap_) {}

BodyHold& BodyHold::operator=(BodyHold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    body_ = other.body_;
    room_ = other.room_;
    built_ = other.built_;
    built_cap_ = other.built_cap_;
  }
  return *this;
}

BodyHold::Growth BodyHold::grow(size_t more) {
  if (!budget_) return Growth::no_room;
  if (more > built_cap_ - std::min(built_cap_, built_)) return Growth::over_cap;
  // Only what passes the room comes from the total.
  const size_t past_before = built_ > room_ ? built_ - room_ : 0;
  // With a room of 80, 70 built and 30 more, past_before is 0 and past_after 20, so just 20 comes
  // from the total.
  const size_t past_after = built_ + more > room_ ? built_ + more - room_ : 0;
  if (past_after > past_before && !budget_->take(past_after - past_before)) return Growth::no_room;
  built_ += more;
  return Growth::taken;
}

void BodyHold::release() {
  // The larger of room and built equals the room plus whatever grow took past it.
  if (budget_) budget_->give(body_ + std::max(room_, built_));
  budget_ = nullptr;
}

HttpError over_budget_error() {
  return HttpError(503,
                   std::string(branding::APP_NAME) +
                       " is receiving too many large requests at once to take this one. Try again in a moment.",
                   {{"Retry-After", "5"}});
}

HttpError over_cap_error() {
  return HttpError(413, std::string("This request holds more than ") + branding::APP_NAME +
                            " can read at once. Send it in smaller parts.");
}

}  // namespace reelkit::api
