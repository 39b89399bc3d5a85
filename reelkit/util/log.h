// Logging: one logger per module, named like it ("reelkit.index.repo"), all writing through
// the same handlers that setup_logging installs: standard error (when there is one that is
// not /dev/null) and the rotating agent.log. Line format:
//   2026-01-31 12:00:00,123 INFO    reelkit.index.repo: message
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace reelkit::util {

using Logger = std::shared_ptr<spdlog::logger>;

// The named logger; cheap after the first call. Usable before setup_logging (then it writes
// nowhere).
Logger get_logger(const std::string& name);

inline constexpr size_t LOG_MAX_BYTES = 5242880;
inline constexpr int LOG_BACKUPS = 3;

// Replaces the handlers of every logger; a second call starts afresh. Creates the log file's
// folder. Throws std::filesystem::filesystem_error when it cannot. `to_stderr` false keeps the
// lines off standard error even when there is one (a command that shows its own progress).
void setup_logging(bool verbose, const std::optional<std::filesystem::path>& log_file = std::nullopt,
                   bool to_stderr = true);
bool logging_verbose();
// Writes any buffered lines (before _exit).
void flush_logs();

// Logs CRITICAL on "reelkit.crash": "uncaught error" (thread empty) or "uncaught error in
// thread <name>", followed by the error's type and text.
void log_uncaught(const std::exception_ptr& error, const std::string& thread_name = "");
// Installs std::terminate handling that logs "uncaught error" before the process ends.
void install_crash_hooks();

// The readable name of a C++ type or symbol from its mangled name (the name itself when it
// is not one).
std::string demangle(const char* name);

// A line that would come on every request while a state lasts (a machine at its limit of
// threads, a model that cannot load) is said once per stretch: the first time its key comes,
// and again only after it has not come for `quiet_s` seconds, with the count of those left out
// meanwhile. Keys are the lines' kinds (their text without what differs per request). Keeps at
// most a few hundred keys, forgetting the longest quiet first. Thread-safe.
class OncePerStretch {
 public:
  explicit OncePerStretch(double quiet_s = 60, std::function<double()> clock = {});
  // Whether to say the line of `key` now; `left_out` (when given) gets how many times it came
  // since it was last said without being said.
  bool say(const std::string& key, size_t* left_out = nullptr);

 private:
  struct Seen {
    double last = 0;
    size_t left_out = 0;
  };
  const double quiet_s_;
  std::function<double()> clock_;
  std::mutex mutex_;
  std::map<std::string, Seen> seen_;
};

}  // namespace reelkit::util
