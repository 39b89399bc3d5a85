// Sending the daily feedback report: send_due() sends the report of the UTC day just ended to
// the maker's server once, while "Help improve Tavelin" is on and a server address is set, and
// marks it sent only after the server accepted it. FeedbackSender is the maintenance loop's
// step around it: after the server failed or refused, it waits FEEDBACK_RETRY_SEC before the
// next try, so a failed day is tried again later (until the UTC date moves on), not lost.
//
// A day's report always goes with the same request id (made from the installation and the
// day), so a report the server received but whose answer was lost, or that was sent again
// because marking it failed, is still recorded once by the server.
//
// Threads: send_due runs on the maintenance thread, one round at a time; it shares
// feedback.json with the HTTP workers through FeedbackState's per-file lock. A FeedbackSender
// belongs to the one thread that calls step().
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "reelkit/account/beta_feedback.h"
#include "reelkit/settings/settings.h"

namespace reelkit::index {
class Database;
}

namespace reelkit::account {

inline constexpr double FEEDBACK_RETRY_SEC = 3600;

// True when a report went. `today` replaces the current date (the local date for the hold-back
// rule, the UTC date for the day due). Errors of the maker's server client (AccountUnavailable,
// ServerRefused) and of the index pass to the caller; nothing is written then.
bool send_due(const Settings& settings, index::Database& db, std::optional<Day> today = std::nullopt);

// The request id of one day's report from one installation: a stable uuid-shaped text.
std::string daily_request_id(const std::string& installation, Day day);

class FeedbackSender {
 public:
  // `send` sends what is due and answers whether something went (send_due bound to the
  // agent's settings and index).
  explicit FeedbackSender(std::function<bool()> send) : send_(std::move(send)) {}
  // One maintenance round at monotonic time `now` (seconds): skipped while less than
  // FEEDBACK_RETRY_SEC have passed since the last failure; a failure of the maker's server is
  // logged ("feedback report postponed: ...") and answered false. Other errors pass through.
  bool step(double now);

 private:
  std::function<bool()> send_;
  std::optional<double> failed_at_;
};

}  // namespace reelkit::account
