// The agent: the composition root above the HTTP layer. It builds the shared state every route
// and background loop reads, the routes and the two security layers, GET /health, and runs the
// start-up and shutdown order (which service mode the agent runs in, opening the index, agent.json,
// the crash records, the background threads).
//
// Ownership: one App per server; it owns its state for the life of the process. Fields that
// change while serving (moving, index_damaged, last_search) are read and written through the
// state's accessors, under its lock; all others are set during start-up, before the first
// request, and only read afterwards.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/api/background.h"
#include "reelkit/api/http.h"
#include "reelkit/api/relearner.h"
#include "reelkit/api/state.h"
#include "reelkit/ingest/download_watch.h"
#include "reelkit/settings/paths.h"
#include "reelkit/settings/preferences.h"
#include "reelkit/settings/settings.h"
#include "reelkit/util/threads.h"

namespace reelkit::ingest {
class LibraryWork;
}
namespace reelkit::index {
struct Migration;
}

namespace reelkit::api {

// What start-up needs from the program around it: restarting and the launch file belong to
// the command line's lifecycle, which sits above this layer.
struct AppHooks {
  // Records a clean stop, starts `serve --wait` detached and ends this process shortly after.
  std::function<void(const Settings&)> restart_agent;
  std::function<void(const Settings&)> write_launch_file;
  // Routers added after the areas (tests).
  std::vector<Router> extra_routers;
  // Background care: the host probes (empty ones are the real probes) and the loops' periods in
  // seconds (tests shorten them).
  CareProbes care_probes;
  double memory_every = 10, maintenance_first = 60, maintenance_every = 60;
  // The previous run's vector files are removed no sooner than `sweep_after_s` after the start,
  // once no search has run for `sweep_quiet_s`.
  double sweep_after_s = 30, sweep_quiet_s = 5;
  std::optional<double> resume_after;
  // What the watch of files still downloading looks with (the real file system when none).
  std::optional<ingest::WatchProbes> download_probes;
  // Work of layers not wired yet: the library-wide character and cast steps, the warm-up's
  // searches, and the relearner's face placement and voice linking. Empty: not done.
  std::shared_ptr<ingest::LibraryWork> library_work;
  std::shared_ptr<Warmer> warmer;
  Relearner::PlaceFn relearn_place;
  Relearner::LinkFn relearn_link;
  // The index's schema steps (tests: a step that waits); the real ones when null.
  const std::vector<index::Migration>* index_steps = nullptr;
  // Whether the process has been asked to stop before the stop itself began (serve: a stop
  // signal waiting during the start-up). Long start-up work that may be left for the next start
  // asks it as it goes.
  std::function<bool()> stop_requested;
};

enum class ServiceMode { NotStarted, Full, StorageMissing, IndexUnusable };

class App {
 public:
  App(Settings settings, AppHooks hooks);
  ~App();
  App(const App&) = delete;

  AppState& state() { return state_; }
  const AppState& state() const { return state_; }
  std::shared_ptr<const HttpApp> http() const { return http_; }

  // The first half of the start-up hook: runs before any request is served. Throws what a
  // step throws (except UpdateFailed from opening the index, which selects the reduced mode).
  // Requests may come while it runs (the server answers from the first moment): /api answers
  // 503 until it ends, /health what it does. An index update writes agent.json as it begins.
  void startup();
  // The second half, after an orderly stop of the server.
  void shutdown();
  // The stop signal came (any thread, before the server's stop): the scans are told to stop,
  // and every program the agent runs is ended and no new one starts, so that neither a scan
  // nor a request waiting on ffmpeg holds the stop up. Returns at once.
  void begin_stop();
  // Requests outlasted the stop and the process ends without its shutdown: agent.json goes,
  // and the run still counts as a clean stop (it was asked to end).
  void stopped_short();
  ServiceMode mode() const { return mode_; }
  // Threads started by startup(), by name, in start order (for tests and diagnostics).
  const std::vector<std::string>& started_threads() const { return thread_names_; }

 private:
  void start_thread(const std::string& name, std::function<void()> body);
  void stop_threads();
  std::optional<std::string> advertise();

  AppState state_;
  AppHooks hooks_;
  std::shared_ptr<const HttpApp> http_;
  ServiceMode mode_ = ServiceMode::NotStarted;
  bool advertised_ = false;
  // This run's running.json is written: a stop, clean or cut short, removes it. Before that,
  // the file there is an earlier run's, kept for the next start to report.
  bool run_recorded_ = false;
  util::Event stop_sweeper_;
  std::vector<std::thread> threads_;
  std::vector<std::string> thread_names_;
};

// Builds the application from the process's settings (or the ones given).
std::unique_ptr<App> create_app(std::optional<Settings> settings = std::nullopt, AppHooks hooks = {});

// The chosen storage folder when the drive it lies on is absent (neither it nor its parent
// exists); none when it is there or when no storage folder was chosen.
std::optional<std::string> storage_missing(const Settings& settings);

}  // namespace reelkit::api
