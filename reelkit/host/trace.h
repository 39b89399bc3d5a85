// Where time goes: per-search timings and per-scan step traces.
//
// Search timings: a `timing` guard times one search and owns its record; `span` guards inside
// it add their seconds to that record under a part name. The current record lives in a
// thread-local slot, so searches on different worker threads never see each other's parts and
// nothing is passed down the call chain. A `span` with no timing open does nothing.
//
// Scan traces: one JSON-lines file per scan job in a traces folder, one line per stage run of a
// file, appended with one write each so that lanes on several threads can share a ScanTrace
// without a lock. The newest KEEP_SCANS traces are kept. chrome_trace turns one scan's steps
// into the Trace Event format that timeline viewers open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/util/pyjson.h"

namespace reelkit {

// ---- search timings ---------------------------------------------------------------------

// Seconds from a monotonic clock.
using TimingClock = std::function<double()>;
// The process's high-resolution monotonic counter, in seconds.
double perf_counter();

// One search's parts: name -> seconds rounded to 4 places, in the order each name first
// finished. "total" is the whole search. Written only by the thread running the search.
class TimingRecord {
 public:
  explicit TimingRecord(TimingClock clock) : clock_(std::move(clock)) {}
  const TimingClock& clock() const { return clock_; }
  std::optional<double> get(const std::string& name) const;
  bool contains(const std::string& name) const { return get(name).has_value(); }
  // Sets an entry, keeping its place when it exists.
  void set(const std::string& name, double seconds);
  const std::vector<std::pair<std::string, double>>& entries() const { return entries_; }
  // A plain copy as a JSON object (what the search answer and the search log carry).
  util::json to_json() const;

 private:
  TimingClock clock_;
  std::vector<std::pair<std::string, double>> entries_;
};

// Times one search while it is alive. The record stays readable after the guard is gone.
// On destruction (normal or by an exception) the previous current record is restored and
// "total" is set to the elapsed time, unless the caller set it.
class timing {
 public:
  explicit timing(TimingClock clock = perf_counter);
  ~timing();
  timing(const timing&) = delete;
  timing& operator=(const timing&) = delete;

  TimingRecord& record() { return *record_; }
  std::shared_ptr<TimingRecord> shared_record() const { return record_; }

 private:
  std::shared_ptr<TimingRecord> record_;
  TimingRecord* previous_;
  double start_;
};

// Adds the seconds spent in its lifetime to the current search's entry `name`. Never throws.
class span {
 public:
  explicit span(std::string name);
  ~span();
  span(const span&) = delete;
  span& operator=(const span&) = delete;

 private:
  std::string name_;
  TimingRecord* record_;
  double start_ = 0.0;
};

// The record of the search being timed on this thread, or null.
TimingRecord* current_timing();

// ---- scan traces ------------------------------------------------------------------------

inline constexpr int KEEP_SCANS = 20;
// The most a scan trace read back may hold (about a million steps): a larger file, or anything
// but a regular file of its own at its name, is set aside unread.
inline constexpr std::uint64_t TRACE_MAX_BYTES = 256ull << 20;

class ScanTrace {
 public:
  // Creates `folder` (and parents) and prunes old traces there so that KEEP_SCANS - 1 remain;
  // writes nothing else. Throws std::filesystem::filesystem_error.
  ScanTrace(const std::filesystem::path& folder, const std::string& job_id);
  ~ScanTrace();
  ScanTrace(const ScanTrace&) = delete;
  ScanTrace& operator=(const ScanTrace&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Appends one step line. Thread-safe (one append per line). Throws std::system_error.
  void step(const std::string& file, const std::string& stage, double start, double end,
            const std::string& lane) const;

 private:
  // The file, opened at the first line and kept open: a scan writes a line per step of every
  // file, and opening it for each cost more than the line.
  int output() const;

  std::filesystem::path path_;
  mutable std::mutex open_mutex_;
  mutable int fd_ = -1;
};

// The step records of a scan in file order; empty when it has no trace file (or one refused:
// see TRACE_MAX_BYTES). Throws
// nlohmann::json::parse_error on a line that is not JSON.
std::vector<util::json> read_scan(const std::filesystem::path& folder, const std::string& job_id);
// The job id of the trace modified last, or none.
std::optional<std::string> latest_scan(const std::filesystem::path& folder);
// The Trace Event export of a scan's steps. Throws nlohmann::json::exception when a step lacks
// one of "stage", "file", "start", "end", "lane".
util::json chrome_trace(const std::vector<util::json>& steps);

}  // namespace reelkit
