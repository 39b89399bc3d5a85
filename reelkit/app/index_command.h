// The `index` command: add a folder as a library (if needed) and scan it in the foreground,
// printing a summary and the files with errors. Built without the HTTP service. On a terminal
// it redraws one progress line meanwhile; its log lines go to agent.log, and to standard error
// only with -v.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace reelkit::cli {

// Scans `folder` (an existing folder, absolute, links resolved); 0 when the scan job ended
// "completed" and some file could be scanned (or there were none), else 1.
int index_folder(const std::string& folder, bool verbose);

// Registers the command on the parser; the result runs it when it was chosen (none otherwise).
std::function<std::optional<int>()> add_index_command(CLI::App& app);

}  // namespace reelkit::cli
