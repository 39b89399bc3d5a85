// The agent's background care: the maintenance loop (index check, editing programs, idle model
// unloading, freeing the graphics card for games, the idle-time work, the daily feedback report,
// compaction and the daily backup), the memory guard, search warm-up, resuming interrupted
// scans and the wait for a missing storage drive.
//
// Ownership: one Background per agent process, made by the agent's start-up once the index and
// the scan runner exist. It keeps references to the shared state and to the runner's care view
// (both outlive it). Its loops run on threads the agent starts ("maintenance", "memory-guard",
// "resume-scans", "wait-storage", "warm-search", "warm") and end at their next wait once their
// stop event is set; the agent joins them before it closes the index.
//
// Threads: the maintenance loop's fields (_freed_for, feedback time, small-models flag) belong to
// the thread "maintenance"; the guard's fields to "memory-guard"; `memory_low` is atomic and read
// by both. `warm_everything` takes its lock only without waiting. The probes and services are
// replaceable for tests; the defaults are the real ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/ingest/library_steps.h"
#include "reelkit/settings/settings.h"
#include "reelkit/util/threads.h"
#include "reelkit/util/walk_away.h"

namespace reelkit::api {

struct AppState;

inline constexpr double LOW_MEMORY_GB = 3.0;
inline constexpr double RESUME_MEMORY_GB = 6.0;
inline constexpr double RESUME_AFTER_SEC = 60;
inline constexpr double IDLE_FOR_LOOKS_SEC = 300;
inline constexpr double SMALL_MODELS_FREE_GB = 8.0;
inline constexpr double FEEDBACK_RETRY_SEC = 3600;
inline constexpr double RESUME_SCANS_AFTER_SEC = 10;

// What the background care asks of the scan runner and its model registry. Every call must be
// safe from any thread. The defaults describe a build without the model registry.
class CareRunner {
 public:
  virtual ~CareRunner() = default;
  // Any job of the runner is active (a paused scan included).
  virtual bool busy() = 0;
  // Libraries whose scan (kind "index" only) is running and not paused.
  virtual std::vector<std::string> scanning() = 0;
  virtual bool pause(const std::string& lib_id) = 0;
  virtual bool resume(const std::string& lib_id) = 0;
  // Queues a scan of the library (or finds its active one).
  virtual void submit_index(const std::string& lib_id) = 0;
  virtual std::vector<std::string> looks_running() = 0;
  virtual bool stop_looks() = 0;
  // The job id started, none when the library is busy or has nothing to do.
  virtual std::optional<std::string> submit_looks(const std::string& lib_id) = 0;
  virtual std::optional<std::string> submit_library_steps(const std::string& lib_id) = 0;
  // The cast update of a library (portraits, links, names) unless a job is running. Only its
  // model runs hold the model lock; its downloads and index work never do. `stopped` is asked
  // before each portrait and while one downloads: true ends the update with
  // people::AniListStopped. None when the runner was busy: the end of its scan updates the cast.
  virtual std::optional<ingest::CastResult> update_cast_when_idle(const std::string& /*lib_id*/,
                                                                  const std::function<bool()>& /*stopped*/ = {}) {
    return std::nullopt;
  }
  // Frees every model search loaded; answers how many were loaded.
  virtual int free_models() { return 0; }
  virtual void follow_editing(const std::optional<std::string>& /*editor*/) {}
  virtual void unload_idle_models() {}
  virtual std::optional<std::string> editing() { return std::nullopt; }
  virtual bool looks_enabled() { return false; }
  // The small text copy of the enhanced picture model: true ready, false failed, none when the
  // model is not downloaded yet.
  virtual std::optional<bool> make_small_text() { return std::nullopt; }
};

// The warm-up's model work, supplied by the search layers.
class Warmer {
 public:
  virtual ~Warmer() = default;
  // One throwaway quick search ("a person", 10 results) on a short-lived index connection.
  virtual void quick_search() = 0;
  // The further steps of a full warm-up, by name in order ("reranker", "picture re-rank",
  // "video re-rank"); `said`: Dialogue-tab searches, which never re-rank by picture.
  virtual std::vector<std::pair<std::string, std::function<void()>>> steps(bool said) = 0;
};

// Host probes and the clock; the defaults are the real ones.
struct CareProbes {
  std::function<std::optional<std::string>()> game_running;
  std::function<std::optional<std::string>()> editor_running;
  std::function<double()> now;  // monotonic seconds
  std::function<std::optional<double>()> input_idle;
  std::function<std::optional<int64_t>()> available;
  static CareProbes real();
};

// Index and account work the maintenance loop does; the defaults are the real ones.
struct CareServices {
  std::function<std::string(const std::filesystem::path&)> check;  // "ok" or the problem
  std::function<int64_t(const std::filesystem::path&)> compact;    // bytes given back
  // Sends yesterday's feedback report when due; may throw AccountUnavailable/ServerRefused.
  std::function<bool()> send_feedback_due;
  // The daily backup when due; wall-clock seconds now.
  std::function<double()> wall_now;
  // The storage folder while its drive is absent (the agent's storage check).
  std::function<std::optional<std::string>()> storage_missing;
  static CareServices real(AppState& state);
};

class Background {
 public:
  Background(AppState& state, std::shared_ptr<CareRunner> runner, CareProbes probes, CareServices services,
             std::shared_ptr<Warmer> warmer = nullptr);

  const Settings& settings() const;
  CareRunner& runner() { return *runner_; }

  // ---- maintenance ------------------------------------------------------------------------
  void maintenance_loop(const util::Event& stop, double first_delay = 60, double every = 60);
  // One maintenance pass (steps 1 to 9); throws what a step throws.
  void maintenance_pass();
  // The one index check: true when it ran to an answer.
  void check_index();
  void free_for_games();
  bool send_feedback();
  // Whether a daily backup was made.
  bool daily_backup();

  // ---- idle-time work ---------------------------------------------------------------------
  std::optional<std::string> looks_when_idle();
  std::optional<std::string> names_when_idle();
  int64_t compact_when_idle();
  std::optional<bool> small_models_when_idle();

  // ---- memory guard -----------------------------------------------------------------------
  void memory_guard(const util::Event& stop, double every = 10);
  void check_memory(std::optional<int64_t> free);
  std::atomic<bool> memory_low{false};
  // The scans the guard paused (a copy: the guard's thread changes the set).
  std::set<std::string> paused_for_memory() const {
    std::lock_guard<std::mutex> g(memory_mutex_);
    return paused_for_memory_;
  }

  // ---- warm-up, resumption, storage -------------------------------------------------------
  bool warming() const { return warming_flag_.load(); }
  void warm_search();
  void warm_everything(bool said = false);
  // The agent is stopping: a warm-up under way ends now, even inside a model load (it walks
  // away from the load, which finishes on a helper thread of its own, see util/walk_away.h);
  // no further step or quick search starts, and none starts again.
  void stop_warming() {
    stop_warming_ = true;
    leave_warming_->now("the agent is stopping");
  }
  std::vector<std::string> resume_scans(const std::vector<std::string>& libraries, const util::Event& stop,
                                        std::optional<double> delay = std::nullopt);
  // Polls every `every` seconds; restarts the agent once the drive is back.
  void wait_for_storage(const util::Event& stop, double every = 5);

 private:
  bool search_quiet(double now) const;
  static bool input_quiet(std::optional<double> idle);
  std::vector<std::string> library_ids();

  AppState& state_;
  std::shared_ptr<CareRunner> runner_;
  CareProbes probes_;
  CareServices services_;
  std::shared_ptr<Warmer> warmer_;

  std::mutex warming_;
  std::atomic<bool> warming_flag_{false};
  std::atomic<bool> stop_warming_{false};
  std::shared_ptr<util::Leave> leave_warming_ = std::make_shared<util::Leave>();
  std::optional<std::string> freed_for_;
  mutable std::mutex memory_mutex_;  // guards paused_for_memory_, written by the guard's thread only
  std::set<std::string> paused_for_memory_;
  std::optional<double> memory_ok_since_;
  double freed_at_ = 0.0;
  double feedback_tried_ = -FEEDBACK_RETRY_SEC;
  bool small_models_done_ = false;
};

}  // namespace reelkit::api
