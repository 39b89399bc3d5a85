// One step's bookkeeping, apart from the runner so it can be tested as a table: the label shown
// in the job row while a stage runs, the trace lane, the detail text of a done step, and how a
// stage's failure is recorded. Pure functions; thread-safe.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace reelkit::ingest {

// "Reading", "Subtitles:", "Transcribing", ... for the 17 stages; throws std::out_of_range for
// any other name.
const std::string& stage_label(const std::string& stage);
// "quick (several files at once)", "dialogue", the stage's own name (deep stages), "picture".
std::string lane_of(const std::string& stage);
// The text with " [" seconds to one decimal " s]" appended (41.26 -> "[41.3 s]").
std::string done_detail(const std::string& text, double elapsed);
// The first n code points of a UTF-8 text.
std::string first_chars(const std::string& text, size_t n);

inline constexpr size_t MAX_ERROR_CHARS = 2000;

// How a failed stage call is recorded.
struct Failure {
  bool expected = false;  // logged as a warning without its type
  std::string detail;     // the row's detail (already cut to MAX_ERROR_CHARS)
  std::string message;    // the error's own text, for the log line
};
// Classifies the error in flight. Returns none for the errors that must pass through unrecorded:
// JobCancelled, LowDiskSpace and a thread's forced unwinding.
std::optional<Failure> classify_failure(const std::exception_ptr& error);

}  // namespace reelkit::ingest
