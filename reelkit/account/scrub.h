// The privacy scrub and the problem report. Text that leaves the PC for the maker's server
// first goes through scrub(): e-mail addresses, paths of footage files, user names (from
// home-folder paths, and wherever else those names appear) and long two-part tokens become
// short placeholders. report() builds the problem report: what the user wrote, a short summary
// of the PC and, when the user agrees, the end of the agent's log, every part that could hold
// private details scrubbed first. The preview route shows exactly what the send route sends.
//
// Pure functions apart from reading the log file; the patterns are compiled once for the
// process. Any thread may call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/util/pyjson.h"

namespace reelkit::account {

using util::json;

inline constexpr size_t REPORT_LOG_LINES = 200;
inline constexpr size_t REPORT_TEXT_MAX = 5000;    // code points
inline constexpr size_t REPORT_LOG_MAX = 30000;    // code points
inline const std::vector<std::string> REPORT_AREAS = {"scan",    "search",  "characters", "panel",
                                                      "desktop", "install", "export",     "other"};

// Placeholders.
inline constexpr const char* EMAIL_MARK = "<email>";
inline constexpr const char* USER_MARK = "<user>";
inline constexpr const char* TOKEN_MARK = "<token>";

// Never throws; "" gives "". `known_names` are user names found elsewhere (other parts of the
// same report), taken out as the names found in `text` itself are.
std::string scrub(const std::string& text, const std::vector<std::string>& known_names = {});

// The user names of the home-folder paths in `text` (trimmed, at least 3 characters, each once).
std::vector<std::string> user_names(const std::string& text);

// The problem report {"text", "app_version", "agent_version", "os", "cpu", "ram_gb", "gpu",
// "log_tail", "area"}. A user name found in any part is taken out of every part. `hardware` holds "cpu_cores", "ram_gb" and "gpus" (card names); absent
// members read as unknown. Log lines: none unless `include_log`; then `lines` when given,
// else the last REPORT_LOG_LINES lines of `log_file` (none when it cannot be read).
json report(const std::string& what, const std::string& version, const json& hardware,
            const std::filesystem::path& log_file, bool include_log, const std::string& area = "other",
            const std::optional<std::vector<std::string>>& lines = std::nullopt);

// Python's splitlines() of bytes decoded as UTF-8 with bad bytes replaced by U+FFFD.
std::vector<std::string> split_log_lines(const std::string& bytes);

}  // namespace reelkit::account
