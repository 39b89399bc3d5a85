// The report offer after an unexpected stop, and what a report about that stop carries.
// Whether the user still wants to be asked lives in crash-prompt.json; the stop itself is
// last-stop.json (crash.h). Nothing here sends anything. Every call may run on any thread
// without a lock: each write replaces a whole file and the deletion is one step.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/host/crash.h"

namespace reelkit::crash {

inline constexpr const char* CRASH_TRACE_HEAD = "--- crash trace ---";
inline constexpr const char* STUCK_HEAD = "--- what each thread was doing ---";

// Whether the panel offers a report after an unexpected stop (true unless turned off).
bool asks(const fs::path& data_dir);
// Turns the offer on or off. Throws on I/O errors.
void set_asks(const fs::path& data_dir, bool on);
// The stop record, or none.
std::optional<json> last_stop(const fs::path& data_dir);
// {kind, at, version} of the stop record, or none (no record, or the offer is off).
std::optional<json> pending(const fs::path& data_dir);
// Forgets the stop record; `never` also turns the offer off (which may throw on I/O errors).
void dismiss(const fs::path& data_dir, bool never = false);
// "Tavelin stopped unexpectedly (16 Dec 2026 10:15, version 0.5.0)." in local time.
std::string what_happened(const json& rec);
// The record's log lines, then its crash trace, then the first STACK_CHARS characters of the
// stuck-thread dump it names, each section after an empty line and its head.
std::vector<std::string> report_log(const json& rec, const fs::path& logs_dir);

}  // namespace reelkit::crash
