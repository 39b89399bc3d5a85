// The summary line `index` prints once the scan has ended, and the count of files still
// downloading that it reads from the job's detail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reelkit/app/index_command.h"

namespace reelkit::cli {
namespace {

TEST(IndexSummary, SaysWhatWasScannedWhatCouldNotBeReadAndWhatWaits) {
  struct Case {
    std::string name;
    std::string status;
    ScanSummary counts;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"nothing", "completed", {}, "completed: 0 files scanned in 'Season 1' (0 with errors)"},
      {"one file", "completed", {1, 0, 0, 0, 0}, "completed: 1 file scanned in 'Season 1' (0 with errors)"},
      {"unreadable files are not scanned ones", "completed", {9, 9, 3, 0, 0},
       "completed: 9 files scanned in 'Season 1' (9 with errors), 3 couldn't be read"},
      {"one unreadable", "completed", {0, 0, 1, 0, 0}, "completed: 0 files scanned in 'Season 1' (0 with errors), 1 couldn't be read"},
      {"one waiting", "completed", {1, 0, 0, 0, 1}, "completed: 1 file scanned in 'Season 1' (0 with errors), 1 still downloading"},
      {"everything at once", "completed", {2, 1, 1, 0, 4},
       "completed: 2 files scanned in 'Season 1' (1 with errors), 1 couldn't be read, 4 still downloading"},
      {"a scan that stopped", "failed", {3, 0, 1, 5, 0},
       "failed: 3 files scanned in 'Season 1' (0 with errors), 1 couldn't be read, 5 not scanned yet"},
  };
  for (const Case& c : cases) EXPECT_EQ(summary_line(c.status, "Season 1", c.counts), c.line) << c.name;
  EXPECT_EQ(summary_line("completed", "a\x1b[2Jb", {}), "completed: 0 files scanned in 'a\\x1b[2Jb' (0 with errors)");
}

TEST(IndexSummary, ReadsTheFilesStillDownloadingFromTheDetail) {
  struct Case {
    std::optional<std::string> detail;
    size_t waiting;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0},
      {"couldn't download the speech model (ggml-small-q8_0.bin): no network connection", 0},
      {"1 file still downloading: it's scanned once complete (a.mkv)", 1},
      {"12 files still downloading: they're scanned once complete (a.mkv, b.mkv, \u2026)", 12},
      {"couldn't download the speech model: no network connection. 3 files still downloading: they're scanned once "
       "complete (a.mkv, b.mkv, c.mkv)",
       3},
  };
  for (const Case& c : cases) EXPECT_EQ(waiting_files(c.detail), c.waiting) << c.detail.value_or("(none)");
}

}  // namespace
}  // namespace reelkit::cli
