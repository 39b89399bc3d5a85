// The state every route and background loop shares: settings, path map, the index, the
// preferences, the token and the status fields that change while serving. Set by the agent's
// start-up before the first request; fields that change while serving are read and written
// through the accessors, under the state's lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/api/http.h"
#include "reelkit/settings/paths.h"
#include "reelkit/settings/preferences.h"
#include "reelkit/settings/settings.h"
#include "reelkit/util/task_pool.h"
#include "reelkit/util/thread_group.h"
#include "reelkit/util/walk_away.h"

namespace reelkit::index {
class Database;
}
namespace reelkit::ingest {
class IngestRunner;
}
namespace reelkit::ingest::stages {
class ModelsMixin;
}
namespace reelkit::search {
class VisualIndex;
class SemanticIndex;
class SearchProviders;
}

namespace reelkit::api {

class Background;
class Relearner;
class SearchLogWriter;

// The origins that may always call the API from a web page: the opaque origin "null", which
// the editing programs' extension panels send (they are pages loaded from files), the desktop
// shell's web view in its three forms, and the panel's development server. Any page from a
// file or a sandboxed frame sends "null" too; what keeps those out is the token every route
// but /health asks for, which only agent.json and the shell hand out.
extern const std::vector<std::string> PANEL_ORIGINS;
extern const std::vector<std::string> TRUSTED_HOSTS;

// What the agent's start-up is doing while requests are answered already: the HTTP server runs
// from the first moment, and until `finish` every /api route answers 503 with `sentence()` and
// /health says what is under way. Thread-safe; everything the start-up set before `finish` is
// visible to a thread that has seen `finished()` true.
class StartupProgress {
 public:
  struct Now {
    std::string state;  // "starting", or "updating_index" while a backup and schema steps run
    int percent = 0;
  };
  // The start-up's phase and how far it is (0..100; never goes back within a phase).
  void set(const std::string& state, int percent);
  void finish();
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  Now now() const;
  // What a client shows meanwhile: "Updating your index (42 %)…".
  static std::string sentence(const Now& now);

 private:
  mutable std::mutex mutex_;
  Now now_{"starting", 0};
  std::atomic<bool> finished_{false};
};

struct AppState {
  Settings settings;
  // Until it is finished, the fields below that the start-up sets are not to be read.
  StartupProgress startup;
  PathMap paths;
  std::function<void()> restart;
  std::optional<std::string> storage_missing;
  std::optional<std::string> update_failed;
  std::shared_ptr<index::Database> db;
  std::shared_ptr<PreferenceStore> prefs;
  // The one scan runner: jobs, pause, stop, resume and what the routes read of a scan.
  std::shared_ptr<ingest::IngestRunner> runner;
  // The runner's model registry: models, feature switches, freeing.
  std::shared_ptr<ingest::stages::ModelsMixin> models;
  // The picture and meaning vector indexes; each guards its matrix with its own lock.
  std::shared_ptr<search::VisualIndex> visual;
  std::shared_ptr<search::SemanticIndex> semantic;
  // The models searches read (null: keyword search only).
  std::shared_ptr<search::SearchProviders> search_models;
  std::optional<std::string> token;
  // The background care (warm-up route) and the relearner (character corrections).
  std::shared_ptr<Background> background;
  std::shared_ptr<Relearner> relearner;
  // Writes the searches' log rows behind their answers (made by the search routes when unset).
  std::shared_ptr<SearchLogWriter> search_log;
  // Threads routes start (warm-up, data move): stopped and joined by the agent's shutdown
  // before anything they use goes.
  util::ThreadGroup side_threads;
  // Show covers a search downloads: a few at a time for all searches together, a bounded queue
  // behind them. Stopped with the side threads.
  util::TaskPool cover_downloads{"cover", 4, 64};
  // The helpers a search's parts run on beside its request's thread (util::Beside); made at
  // start-up, so at the serving threads' niceness. Stopped with the side threads.
  util::HelperPool search_helpers{"search-helper"};
  // Given when the agent begins to stop: work a route left running (a clip's vocals) walks away
  // from what it waits on, and ends.
  std::shared_ptr<util::Leave> stopping = std::make_shared<util::Leave>();
  // Held by whatever rewrites or copies the index file as a whole (compaction, a data move, a
  // restore): never two of them at once.
  std::mutex index_file_work;
  // Set once a data move has carried the index away and the agent restarts on the new place:
  // the index's old path is empty now, and opening it would make a new, empty index there.
  std::atomic<bool> data_moved_away{false};

  // The running or last data move ({"status", "target", "done", "total", "error", "left"}).
  std::optional<json> moving() const;
  void set_moving(std::optional<json> record);
  std::string moving_status() const;  // "" when there is none
  std::optional<std::string> index_damaged() const;
  void set_index_damaged(std::optional<std::string> why);
  double last_search() const;  // 0.0 until the first search
  void set_last_search(double monotonic_seconds);

 private:
  mutable std::mutex mutex_;
  std::optional<json> moving_;
  std::optional<std::string> index_damaged_;
  double last_search_ = 0.0;
};

}  // namespace reelkit::api
