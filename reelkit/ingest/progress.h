// Scan progress estimates: every step of a scan (one stage on one file) is weighed by the time
// it is expected to take, a rate (seconds of work per second of footage) times the file's
// length, with rates learned from this PC's past steps recorded in the index and built-in
// defaults for stages never measured here; the time left is scaled by how fast the running scan
// actually goes. The same expected times decide whether a file's characters step runs beside
// its speech in the searchable pass (`characters_fit`).
//
// Threads: a ScanEstimate is read-only after construction and may be read from any thread
// without a lock. A ScanProgress is shared by the threads of one scan and by progress readers:
// every public call holds its one (non-re-entrant) lock for its whole body.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/ingest/job_progress.h"

namespace reelkit::ingest {

extern const std::map<std::string, double> DEFAULT_RATES;
inline constexpr double MIN_STEP_SEC = 0.5;
inline constexpr double MIN_EVIDENCE_SEC = 5.0;
// Stages whose steps count toward "everything searchable".
extern const std::set<std::string> SEARCHABLE;

// (stage, seconds the step took, seconds of footage of its file or none)
using StepTimingSample = std::tuple<std::string, double, std::optional<double>>;

// Expected seconds for a step on a file of a given length.
class ScanEstimate {
 public:
  explicit ScanEstimate(const std::map<std::string, double>& rates = {});
  // Median rate per stage over the samples with a positive footage length.
  static ScanEstimate from_history(const std::vector<StepTimingSample>& timings);
  // Learned from every step stored as done with a recorded time, on files longer than 60 s.
  // Errors of the query reach the caller.
  static ScanEstimate from_index(index::Connection& conn);
  double seconds(const std::string& stage, std::optional<double> duration) const;
  const std::map<std::string, double>& rates() const { return rates_; }

 private:
  std::map<std::string, double> rates_;
};

// The seconds a recorded step took, read from its detail ("... [12.3 s]"); none without one or
// when the digits do not read as one number.
std::optional<double> recorded_seconds(const std::string& detail);

// One scan's planned steps, what's done, and the time left.
class ScanProgress {
 public:
  using Clock = std::function<double()>;
  explicit ScanProgress(ScanEstimate estimate, Clock clock = {});
  void plan(const std::vector<PlannedStep>& steps);
  void done(const std::string& asset, const std::string& stage);
  double fraction();
  std::optional<double> seconds_left();
  std::optional<double> seconds_until_searchable();
  const ScanEstimate& estimate() const { return estimate_; }

 private:
  double done_sec() const;
  std::optional<double> corrected(double expected_left) const;

  ScanEstimate estimate_;
  Clock clock_;
  double started_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, double> planned_;
  std::set<std::pair<std::string, std::string>> done_;
};

// Whether a file's characters step should run in the searchable pass beside its speech.
bool characters_fit(const ScanEstimate& estimate, std::optional<double> duration,
                    const std::vector<std::string>& stages, const std::string& order = "everything");

// The runner's step timing backed by a ScanProgress (RunnerOptions::make_timing).
class EstimatedTiming : public StepTiming {
 public:
  explicit EstimatedTiming(ScanEstimate estimate, ScanProgress::Clock clock = {})
      : progress_(std::move(estimate), std::move(clock)) {}
  void plan(const std::vector<PlannedStep>& steps) override { progress_.plan(steps); }
  void done(const std::string& asset_id, const std::string& stage) override { progress_.done(asset_id, stage); }
  double fraction() override { return progress_.fraction(); }
  std::optional<double> seconds_left() override { return progress_.seconds_left(); }
  std::optional<double> seconds_until_searchable() override { return progress_.seconds_until_searchable(); }
  bool characters_fit(std::optional<double> duration, const std::vector<std::string>& stages,
                      const std::string& scan_order) override {
    return ingest::characters_fit(progress_.estimate(), duration, stages, scan_order);
  }

 private:
  ScanProgress progress_;
};

// For RunnerOptions::make_timing: estimates learned from the index at the start of each scan.
std::unique_ptr<StepTiming> estimated_timing(index::Connection& conn);

}  // namespace reelkit::ingest
