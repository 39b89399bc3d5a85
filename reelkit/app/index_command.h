// The `index` command: add a folder as a library (if needed) and scan it in the foreground,
// printing a summary and the files with errors. Built without the HTTP service. On a terminal
// it redraws one progress line meanwhile; its log lines go to agent.log, and to standard error
// only with -v.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace reelkit::cli {

// What the summary line says of the library's files once the scan has ended.
struct ScanSummary {
  size_t scanned = 0;      // read, their steps run or failed (status "indexed" or "partial")
  size_t with_errors = 0;  // of those, the ones with a failed step ("partial")
  size_t unreadable = 0;   // could not be read at all ("error"): not counted as scanned
  size_t unfinished = 0;   // not reached, by a scan that stopped early
  size_t waiting = 0;      // still downloading: not in the index, scanned once complete
};

// The summary line, for example
//   completed: 9 files scanned in 'Season 1' (2 with errors), 3 couldn't be read, 1 still downloading
// Counts that are nought after the first are left out; the library's name is printed with its
// control characters escaped.
std::string summary_line(const std::string& status, const std::string& library, const ScanSummary& counts);

// How many files a finished scan's detail says are still downloading ("2 files still
// downloading: …"); 0 when it names none.
size_t waiting_files(const std::optional<std::string>& detail);

// Scans `folder` (an existing folder, absolute, links resolved); 0 when the scan job ended
// "completed" and some file could be scanned (or there were none), else 1.
int index_folder(const std::string& folder, bool verbose);

// Registers the command on the parser; the result runs it when it was chosen (none otherwise).
std::function<std::optional<int>()> add_index_command(CLI::App& app);

}  // namespace reelkit::cli
