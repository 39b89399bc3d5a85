// Logging: one logger per module, named like it ("reelkit.index.repo"), all writing through
// the same handlers that setup_logging installs: standard error (when there is one that is
// not /dev/null) and the rotating agent.log. Line format:
//   2026-01-31 12:00:00,123 INFO    reelkit.index.repo: message
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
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

}  // namespace reelkit::util
