// One update attempt and the agent's busy check. The attempt checks the release, downloads and
// verifies the package, waits while the agent scans (asking again every 300 s), tells the user
// through notifications and hands the package to the installer. Everything that touches the
// outside (the updater, notifications, the clock) comes in through UpdatePorts, so an attempt
// runs the same against a stand-in release server and a recording notifier.
//
// Threads: an attempt runs on the thread that calls it (a task thread of the shell). One attempt
// runs at a time in the process: another one started meanwhile (a second "Check for updates",
// or the daily check during a manual one) ends at once, and a manual one says so.
//
// A version that was not installed is remembered in FAILED_FILE in the data folder; the daily
// check does not offer it again (no new download, no new password prompt) until a newer one is
// published. A manual check tries it again: the user asked.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "desktop/update/updater.h"

namespace reelkit::update {

inline constexpr double BUSY_RECHECK_SEC = 300;
inline constexpr int BUSY_RECEIVE_TIMEOUT_SEC = 10;
inline constexpr double FIRST_CHECK_SEC = 60;
inline constexpr double CHECK_INTERVAL_SEC = 86400;

struct UpdatePorts {
  UpdaterConfig updater;
  std::function<void(const std::string& title, const std::string& body)> notify;
  std::function<void(double seconds)> sleep;
  std::string whats_new;  // "<web site host>/whatsnew.html", no scheme
};

inline constexpr const char* FAILED_FILE = "update-not-installed.json";

struct UpdateOutcome {
  bool installed = false;
  std::optional<std::string> error;
  // The error has been shown to the user already (an update that was not installed).
  bool shown = false;
  // Another attempt was under way; this one did nothing.
  bool busy = false;
  // The release's version was not installed before; the daily check left it alone.
  bool skipped = false;
};

// The version remembered as not installed in `data_dir`, if any.
std::optional<std::string> remembered_failure(const std::filesystem::path& data_dir);

UpdateOutcome run_update_flow(const UpdatePorts& ports, const std::filesystem::path& data_dir, bool manual);

// The daily task: the first attempt after 60 s, then one 86400 s after the end of each; a failed
// attempt writes "update check failed: <text>" to `errors`, an installed one calls
// `on_installed`. Runs for ever, or `rounds` attempts when given.
void periodic_updates(const UpdatePorts& ports, const std::filesystem::path& data_dir,
                      const std::function<void()>& on_installed, std::ostream& errors,
                      std::optional<int> rounds = std::nullopt);

// True while the agent of agent.json in `data_dir` lists a job "queued" or "running", or answers
// that it is updating its index (503 with the state "updating_index"); every failure to ask
// answers false, so an unreachable agent never blocks an update.
bool agent_busy(const std::filesystem::path& data_dir);

// The release notes as shown: trimmed, "Fixes and improvements." when empty, at most 160
// characters (159 and "…" when longer).
std::string notes_text(const std::optional<std::string>& notes);

}  // namespace reelkit::update
