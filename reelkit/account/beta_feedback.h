// The in-app feedback of the beta: the user's choices ("Help improve Tavelin", sharing the
// searches' wording, "don't ask again"), the occasional one-tap question and how rarely it may
// come, and the day's report counted from the search log and the index (searches, uses, time
// to use, footage scanned, failed jobs), the day's answers and a short PC description. The
// report never holds footage, frames, file or folder names or transcripts; the searches'
// wording only with its own tick.
//
// Ownership: feedback.json in the data folder belongs to FeedbackState. Every FeedbackState of
// one path shares one lock for the whole process, so updates from the HTTP workers and the
// maintenance thread never lose one another's change; a load without the lock sees the file
// before or after an update, never half of it (the file is replaced in one step). Everything
// else is plain functions over the file's mapping and the caller's index connection (read
// only). Feedback days are UTC days; times are seconds since the Unix epoch.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/util/errors.h"
#include "reelkit/util/pyjson.h"

namespace reelkit::account {

using util::json;
using Day = std::chrono::year_month_day;

inline constexpr bool BETA = true;
inline constexpr double SAME_SEARCH_SEC = 60;
inline constexpr double RETYPED_SEC = 30;
inline constexpr int TOP = 5;
inline constexpr size_t QUERIES_MAX = 100;
inline constexpr size_t TEXT_MAX = 300;
inline constexpr size_t PER_WEEK = 3;
inline constexpr double QUIET_FIRST_SEC = 3600;
inline constexpr double QUIET_AFTER_IGNORED = 604800;
inline constexpr double PMF_AFTER_SEC = 604800;
inline constexpr int PMF_MIN_SEARCHES = 10;
inline constexpr const char* FEEDBACK_FILE = "feedback.json";

struct Question {
  std::string id;
  std::vector<std::string> answers;
};
// found_it (whenever the limits allow), first_scan (once), pmf (once, after a week and 10
// searches), in this order.
extern const std::vector<Question> QUESTIONS;

// answered() was given a question id or an answer the question does not have.
class UnknownAnswer : public Error {
 public:
  UnknownAnswer() : Error(ErrorKind::invalid, "unknown question or answer") {}
};

class FeedbackState {
 public:
  explicit FeedbackState(std::filesystem::path path);
  const std::filesystem::path& path() const { return path_; }
  // The file's object; {} when missing, unreadable, not JSON or not an object. Never throws.
  json load() const;
  // Under the file's lock: load, set "first_seen" when missing, let `change` edit the mapping,
  // write it (indent 1, ASCII escapes) through a ".tmp" sibling, answer it. An error of
  // `change` or of writing passes through and leaves the file as it was.
  json update(const std::function<void(json&)>& change);

 private:
  std::filesystem::path path_;
  std::shared_ptr<std::mutex> lock_;
};

struct Choices {
  bool help_improve = BETA;
  bool share_queries = false;
  bool never_ask = false;
};
Choices choices(const json& data);

// {"day", "counts", ["queries"]} of one UTC day. Database errors pass through.
json summary(index::Connection& conn, Day day, bool share_queries = false);

// Whether the panel may show `question` now. `conn` may be null (no searches counted); `now`
// none is the current time.
bool may_ask(const json& data, const std::string& question, index::Connection* conn,
             std::optional<double> now = std::nullopt);

// Records a shown question in `data`; `answer` none means shown and not answered. Throws
// UnknownAnswer, changing nothing, for an unknown question or answer.
void answered(json& data, const std::string& question, const std::optional<std::string>& answer,
              const std::optional<std::string>& text = std::nullopt, std::optional<double> now = std::nullopt);

// The day's report: the summary's members, "app_version", "hardware" {"gpu", "ram_gb",
// "windows"}, "answers" (the day's answers). `hardware` holds "gpus" and "ram_gb".
json report(index::Connection& conn, const json& data, Day day, const std::string& version, const json& hardware);

// The day whose report is due: the day before `today` (the current UTC date when none), unless
// help is off or that day was sent.
std::optional<Day> due_day(const json& data, std::optional<Day> today = std::nullopt);

// Records that `day`'s report `sent` went (now: the current time when none).
void mark_sent(json& data, Day day, const json& sent, std::optional<double> now = std::nullopt);

// Helpers shared with the routes and the sender.
std::string day_text(Day day);                   // "YYYY-MM-DD"
std::string iso_time(double epoch_seconds);      // "2026-12-17T10:00:00.250000+00:00"
std::optional<double> parse_time(const std::string& text);  // SQLite's or ISO 8601; naive = UTC
Day utc_today();
Day local_today();
double now_seconds();

}  // namespace reelkit::account
