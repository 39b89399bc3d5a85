/*
 * Checks the text a scan shows on the terminal while it runs, from two tables of cases: one for
 * the wording of the time left, one for the whole line, which includes that wording and is cut to
 * a number of columns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reelkit/app/scan_progress.h"

namespace reelkit::cli {
namespace {

// Time is rounded up to the next unit shown: 61 s gives 2 min, 3599 s gives a full hour, and
// 3660.5 s, just over 61 minutes, gives 1 h 02 min. Negative time reads as zero.
TEST(ScanProgress, TimeLeftReadsAsAPersonWouldSayIt) {
  struct Case {
    double seconds;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "0 s"},       {0.2, "1 s"},     {59, "59 s"},      {60, "1 min"},        {61, "2 min"},
      {3599, "1 h 00 min"}, {3600, "1 h 00 min"}, {3660.5, "1 h 02 min"}, {36000, "10 h 00 min"}, {-5, "0 s"},
  };
  for (const Case& c : cases) EXPECT_EQ(time_left_text(c.seconds), c.text) << c.seconds;
}

TEST(ScanProgress, TheLineFitsItsTerminal) {
  struct Case {
    std::string name;
    ScanProgress state;
    int columns;
    std::string line;
  };
  // The cut lines stay one column short of the width: at 40 columns, "1 of 2 files · " takes 15
  // and the shortened name 24, which makes 39. At 32 the time left fills 31, so the name is
  // dropped entirely.
  const std::vector<Case> cases = {
      {"before the files are found", {0, 0, "", std::nullopt}, 80, "finding the files\u2026"},
      {"one file", {0, 1, "a.mp4", std::nullopt}, 80, "0 of 1 file \u00b7 a.mp4"},
      {"with the time left", {3, 12, "ep03.mkv", 230.0}, 80, "3 of 12 files \u00b7 ep03.mkv \u00b7 about 4 min left"},
      {"between files", {3, 12, "", 45.0}, 80, "3 of 12 files \u00b7 about 45 s left"},
      {"nothing left to wait for", {12, 12, "", 0.0}, 80, "12 of 12 files"},
      // The name gives way first, keeping its end (the episode number, the extension).
      {"long name", {1, 2, "Season 1 Episode 12 The Long Way Round.mkv", std::nullopt}, 40,
       "1 of 2 files \u00b7 Season 1 Episod\u2026ound.mkv"},
      {"wide characters count twice", {1, 2, "\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb\u540d.mp4", std::nullopt}, 30,
       "1 of 2 files \u00b7 \u65e5\u672c\u8a9e\u2026\u540d.mp4"},
      {"no room for a name", {1, 2, "a-name.mp4", 90.0}, 32, "1 of 2 files \u00b7 about 2 min left"},
      {"a tiny terminal", {1, 2, "a.mp4", 90.0}, 8, "1 of 2 "},
      // Control characters in a name are shown escaped, never sent to the terminal.
      {"an escape sequence in the name", {1, 2, "x\x1b]0;owned\x07\x1b[2J.mp4", std::nullopt}, 80,
       "1 of 2 files \u00b7 x\\x1b]0;owned\\x07\\x1b[2J.mp4"},
      {"a line break and a C1 control", {1, 2, "a\nb\rc\u009b1m.mkv", std::nullopt}, 80,
       "1 of 2 files \u00b7 a\\nb\\rc\\u009b1m.mkv"},
      {"a long escaped name is cut as shown", {1, 2, "\x1b\x1b\x1b\x1b\x1b\x1b\x1b\x1b.mkv", std::nullopt}, 30,
       "1 of 2 files \u00b7 \\x1b\\x1\u20261b.mkv"},
  };
  for (const Case& c : cases) EXPECT_EQ(progress_text(c.state, c.columns), c.line) << c.name;
}

}  // namespace
}  // namespace reelkit::cli
