// The summary line `index` prints once the scan has ended, and the count of files still
// downloading that it reads from the job's detail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reelkit/app/index_command.h"

namespace reelkit::cli {
namespace {

// Checks the exact text of the line, so a change of wording, order or punctuation in summary_line
// fails here. The scanned and error counts appear even when zero; the other three are appended
// only when they aren't.
TEST(IndexSummary, SaysWhatWasScannedWhatCouldNotBeReadAndWhatWaits) {
  struct Case {
    std::string name;
    std::string status;
    // Filled by position in the cases: scanned, with errors, couldn't be read, not scanned yet,
    // still downloading. {3, 0, 1, 5, 0} therefore ends in "1 couldn't be read, 5 not scanned
    // yet". Reordering the struct's fields would silently change what the cases mean.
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
  // The folder name is escaped too: the single ESC byte becomes the four visible characters \x1b,
  // so a name can't send control sequences to a terminal.
  EXPECT_EQ(summary_line("completed", "a\x1b[2Jb", {}), "completed: 0 files scanned in 'a\\x1b[2Jb' (0 with errors)");
}

TEST(IndexSummary, ReadsTheFilesStillDownloadingFromTheDetail) {
  struct Case {
    // nullopt stands for a job that has no detail, which counts as nothing waiting.
    std::optional<std::string> detail;
    size_t waiting;
  };
  // The count comes from the number in the sentence, not from the names listed: 12 files are
  // waiting though two are named. Digits in a model's file name must not be taken for it, and the
  // sentence may follow another one, as with the 3.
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

// The lines for the files with errors: the file's name is said once, and a step's sentence that
// every file shares (a model that could not be had) is said once, not once per file.
TEST(IndexSummary, ErrorLinesSayEachSentenceOnce) {
  const std::string speech = "couldn't download the speech model (ggml-tiny-q8_0.bin): no network connection";
  // The "; " inside this sentence is also what separates one step's error from the next, so
  // cutting an error at each "; " would break the sentence in two.
  const std::string pictures = "couldn't download the picture search model (x.onnx): no network; try again";
  const std::string both = "transcribe: " + speech + "; visual: " + pictures;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    // When this already holds the shared sentences, no lines for them follow the files; with
    // nullopt they are added at the end, one per step.
    std::optional<std::string> detail;
    std::vector<std::string> lines;
  };
  // In the third case b.mp4 has three errors: loudness is its own and is kept in full and put
  // first, while transcribe and visual are shared and shrink to "as said below". A file name is
  // dropped only where it opens the error.
  const std::vector<Case> cases = {
      {"the name the error repeats",
       {{"/m/notes.mp4", "notes.mp4: it isn't a video or sound file Tavelin can read"}},
       std::nullopt,
       {"  ! /m/notes.mp4: it isn't a video or sound file Tavelin can read"}},
      {"a name elsewhere in the error stays", {{"/m/a.mp4", "b.mp4: a.mp4: odd"}}, std::nullopt, {"  ! /m/a.mp4: b.mp4: a.mp4: odd"}},
      {"model errors the job's line says",
       {{"/m/a.mp4", both}, {"/m/b.mp4", both + "; loudness: ffmpeg stopped"}},
       speech + "; " + pictures,
       {"  ! /m/a.mp4: transcribe, visual: as said below",
        "  ! /m/b.mp4: loudness: ffmpeg stopped; transcribe, visual: as said below"}},
      {"shared sentences without a job line are said once after the files",
       {{"/m/a.mp4", both}, {"/m/b.mp4", both}},
       std::nullopt,
       {"  ! /m/a.mp4: transcribe, visual: as said below", "  ! /m/b.mp4: transcribe, visual: as said below",
        "  transcribe: " + speech, "  visual: " + pictures}},
      {"one file keeps its sentences", {{"/m/a.mp4", both}}, std::nullopt, {"  ! /m/a.mp4: " + both}},
      {"controls escaped", {{"/m/\x1b[2J.mp4", "x\x1b]0;t"}}, std::nullopt, {"  ! /m/\\x1b[2J.mp4: x\\x1b]0;t"}},
  };
  // Whole lists are compared, so an extra line or a different order fails as well.
  for (const Case& c : cases) EXPECT_EQ(error_lines(c.files, c.detail), c.lines) << c.name;
}

}  // namespace
}  // namespace reelkit::cli
