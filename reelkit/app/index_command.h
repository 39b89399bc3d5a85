// The `index` command: add a folder as a library (if needed) and scan it in the foreground,
// printing a summary and the files with errors. Built without the HTTP service. On a terminal
// it redraws one progress line meanwhile; its log lines go to agent.log, and to standard error
// only with -v.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The lines that follow the summary for the files with errors (path, stored error), in order:
// "  ! PATH: ERROR", without the file's name that the error repeats. A step's sentence met in
// more than one file, or in `job_detail` (the line printed after them), is named by its step
// only ("transcribe, visual: as said below") and said once after the files, unless `job_detail`
// says it already. Control characters are escaped.
std::vector<std::string> error_lines(const std::vector<std::pair<std::string, std::string>>& files,
                                     const std::optional<std::string>& job_detail);

// Why the index command won't run while another process holds the data folder: the agent or
// another index run, named by its process id and how to end it (quitting the app leaves the
// agent running), when the system shows a reelkit-agent holding the folder's lock; otherwise
// what holds it, or where to find the agent, without naming a process.
std::string busy_line(const std::filesystem::path& data_dir);

// Scans `folder` (an existing folder, absolute, links resolved); 0 when the scan job ended
// "completed" and some file could be scanned (or there were none), else 1.
int index_folder(const std::string& folder, bool verbose);

// Registers the command on the parser; the result runs it when it was chosen (none otherwise).
std::function<std::optional<int>()> add_index_command(CLI::App& app);

}  // namespace reelkit::cli
