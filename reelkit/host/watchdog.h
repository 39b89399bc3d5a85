// The agent watches itself: from its own thread it asks its /health once every EVERY_SEC; after
// STRIKES misses in a row it writes every thread's stack to logs/stuck-<time>.txt and calls the
// restart it was given. /health is served by the same request workers as every route, so a
// stall of those workers shows up here.
//
// Threads: watch() runs on the daemon thread "watchdog" and shares only the stop event (read)
// and the log with the rest of the agent. answers() and dump_threads() may run on any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "reelkit/util/threads.h"

namespace reelkit::watchdog {

inline constexpr double EVERY_SEC = 60;
inline constexpr double TIMEOUT_SEC = 20;
inline constexpr int STRIKES = 3;

// One GET of url + "/health" over plain HTTP (url like "http://127.0.0.1:47321"), no token, the
// body not read; the time-out covers connecting and each wait for data. True only for status
// 200; any failure gives false.
bool answers(const std::string& url, double timeout = TIMEOUT_SEC);

// Writes every thread's stack to logs_dir/stuck-%Y%m%d-%H%M%S.txt (local time of `now`),
// creating the folder; returns the path, or none (with a warning) when writing failed.
std::optional<std::filesystem::path> dump_threads(const std::filesystem::path& logs_dir,
                                                  const std::function<double()>& now = {});

using HealthCheck = std::function<bool(const std::string& url)>;

// Checks `every` seconds (first check `every` after the start) until `stop` is set (returns
// false) or `strikes` checks in a row failed: then dumps the stacks, logs the error line, calls
// `restart` and returns true. Errors of `check` and `restart` pass to the caller.
bool watch(const std::string& url, const std::filesystem::path& logs_dir,
           const std::function<void()>& restart, const util::Event& stop,
           const HealthCheck& check = {}, double every = EVERY_SEC, int strikes = STRIKES);

}  // namespace reelkit::watchdog
