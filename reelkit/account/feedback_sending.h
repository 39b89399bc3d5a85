// Sending the daily feedback report: send_due() sends the report of the UTC day just ended to
// the maker's server once, while "Help improve Tavelin" is on and a server address is set, and
// marks it sent only after the server accepted it. The maintenance loop calls it and, after the
// server failed or refused, waits an hour before the next try, so a failed day is tried again
// later (until the UTC date moves on), not lost.
//
// A day's report always goes with the same request id (made from the installation and the
// day), so a report the server received but whose answer was lost, or that was sent again
// because marking it failed, is still recorded once by the server.
//
// Threads: send_due runs on the maintenance thread, one round at a time; it shares
// feedback.json with the HTTP workers through FeedbackState's per-file lock.
#pragma once

#include <optional>
#include <string>

#include "reelkit/account/beta_feedback.h"
#include "reelkit/settings/settings.h"

namespace reelkit::index {
class Database;
}

namespace reelkit::account {

// True when a report went. `today` replaces the current date (the local date for the hold-back
// rule, the UTC date for the day due). Errors of the maker's server client (AccountUnavailable,
// ServerRefused) and of the index pass to the caller; nothing is written then.
bool send_due(const Settings& settings, index::Database& db, std::optional<Day> today = std::nullopt);

// The request id of one day's report from one installation: a stable uuid-shaped text.
std::string daily_request_id(const std::string& installation, Day day);

}  // namespace reelkit::account
