// A scan job's progress record: the steps the passes planned and finished, counted in the job
// row ("done of total"), and weighed by expected time through the scan's step timing, which
// gives the panel its fraction and the times left. `add` and `tick` run on several scan
// threads at once; `report` runs on request threads. The counters have their own lock, held
// only for the counting; the row is written after it is released, under a second lock that
// only orders the row writes, so the row ends with the last count (never one behind). Steps
// that end close together (a scan of many short files) write the count once per ROW_GAP_S:
// a count held back is written by the record's own thread when the gap is over, by `flush`,
// or when the record ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/index/database.h"
#include "reelkit/util/pyjson.h"

namespace reelkit::ingest {

// One step: (asset id, stage, seconds of footage or none).
struct PlannedStep {
  std::string asset_id;
  std::string stage;
  std::optional<double> seconds;
};

// The scan's expected-time bookkeeping (the progress estimates supply the real one). Must be
// safe from several threads.
class StepTiming {
 public:
  virtual ~StepTiming() = default;
  virtual void plan(const std::vector<PlannedStep>& steps) = 0;
  virtual void done(const std::string& asset_id, const std::string& stage) = 0;
  // Expected seconds of finished steps over those of all planned steps; 0.0 with none.
  virtual double fraction() = 0;
  virtual std::optional<double> seconds_left() = 0;
  virtual std::optional<double> seconds_until_searchable() = 0;
  // Whether a file's characters step fits beside its speech in the searchable pass.
  virtual bool characters_fit(std::optional<double> duration, const std::vector<std::string>& stages,
                              const std::string& scan_order) = 0;
};

// Every step weighs the same and no time is known: used until the estimates are wired in.
class StepCounts : public StepTiming {
 public:
  void plan(const std::vector<PlannedStep>& steps) override;
  void done(const std::string& asset_id, const std::string& stage) override;
  double fraction() override;
  std::optional<double> seconds_left() override;
  std::optional<double> seconds_until_searchable() override;
  bool characters_fit(std::optional<double>, const std::vector<std::string>&, const std::string&) override {
    return false;
  }

 private:
  std::mutex mutex_;
  int64_t planned_count_ = 0;
  int64_t done_count_ = 0;
};

// The least time between two writes of the finished count to the job row; the panel reads the
// row once a second while a scan runs.
inline constexpr double ROW_GAP_S = 0.25;

class JobProgress {
 public:
  JobProgress(const index::Database& db, std::string job_id, std::unique_ptr<StepTiming> timing);
  ~JobProgress();
  JobProgress(const JobProgress&) = delete;
  JobProgress& operator=(const JobProgress&) = delete;
  void add(const std::vector<PlannedStep>& steps);
  void tick(const std::string& asset_id, const std::string& stage);
  // Writes a count the row does not show yet, now (before a pause, say).
  void flush();
  // {"progress", "eta_sec", "searchable_eta_sec"}
  util::json report();
  StepTiming& timing() { return *timing_; }
  int64_t total();
  int64_t done();

 private:
  const index::Database& db_;
  std::string job_id_;
  std::unique_ptr<StepTiming> timing_;
  void write_done(bool now);
  void hold_back();
  void write_later();
  std::mutex mutex_;
  std::mutex write_mutex_;
  int64_t total_ = 0;
  int64_t done_ = 0;
  // Under write_mutex_: the count the row shows, and when it was written (steady clock, s).
  int64_t written_ = 0;
  double written_at_ = -1e9;
  // The thread that writes a held-back count, started the first time one is held back.
  std::mutex later_mutex_;
  std::condition_variable later_;
  bool held_ = false;
  bool ending_ = false;
  std::thread writer_;
};

}  // namespace reelkit::ingest
