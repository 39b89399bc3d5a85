// The one line `index` keeps redrawing on a terminal while it scans: how many of the library's
// files are done, the file in work and the time left, for example
//   3 of 12 files · ep03.mkv · about 4 min left
// A thread of its own reads the state once a second and rewrites the line in place. The caller
// decides whether there is a terminal to draw on; this module only draws.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace reelkit::cli {

struct ScanProgress {
  int64_t done = 0;        // files whose scan is over (indexed, partial or in error)
  int64_t total = 0;       // the library's files found so far
  std::string current;     // the name of the file in work; empty between files
  std::optional<double> seconds_left;
};

// "45 s", "4 min", "1 h 05 min": rounded up, so that "0 min" never shows while work is left.
std::string time_left_text(double seconds);

// The line for a terminal `columns` wide. It stays narrower than the terminal (a line that
// fills its row wraps on some terminals, and the next redraw would leave the old one above):
// the file's name is shortened first, then the line is cut.
std::string progress_text(const ScanProgress& progress, int columns);

// Columns of the terminal on `fd`; 80 when it does not say.
int terminal_columns(int fd);

class ProgressLine {
 public:
  // Draws on `fd` at once and then once a second until `stop`. `read` runs on the line's own
  // thread and must be safe there.
  ProgressLine(int fd, std::function<ScanProgress()> read);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // Draws the last state once more and then clears the line, so what is printed next starts on
  // a clean row. Safe to call twice.
  void stop();

 private:
  void draw();

  int fd_;
  std::function<ScanProgress()> read_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace reelkit::cli
