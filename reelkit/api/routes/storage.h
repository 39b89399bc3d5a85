// Where the data lives: disk use, moving it to another folder, and index backups (list, make
// one now, put one back). The routes sit under /api/storage and stay reachable while the data
// moves and while the index failed to open, so the panel can follow a move and restore a
// backup.
//
// The move runs on its own "storage-move" thread and reports through the move record in the
// shared state (AppState::moving), which the disk-use route returns. One move at a time: the
// status test and the storing of the new record are made under one lock, so two requests at
// the same instant cannot both start one.
//
// A restore only ever takes a file the backup listing shows, matched by its exact name; the
// name is never joined to a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "reelkit/api/http.h"
#include "reelkit/index/backups.h"
#include "reelkit/settings/storage_move.h"

namespace reelkit::api {
struct AppState;
}

namespace reelkit::api::routes {

// What the storage routes do around the files, replaceable for tests and for wiring services
// that do not exist yet. Every empty member takes its default.
struct StorageHooks {
  // A scan job is active. Default: the runner's busy(), false without a runner.
  std::function<bool()> busy;
  // Lets go of every file the models hold open in the storage folder (waiting a little for a
  // model in use); false when a model still holds its files. Default: the model registry's
  // release_files (true without one).
  std::function<bool()> release_files;
  // Writes the write-ahead log into the index file. Default: PRAGMA wal_checkpoint(TRUNCATE)
  // on a short-lived connection, when the index is open.
  std::function<void()> checkpoint;
  // The copy-and-delete of the data, given the copy of the index (none while the index is not
  // open) and what saves the new folder. Default: reelkit::move_data.
  std::function<std::vector<std::string>(const std::filesystem::path&, const std::filesystem::path&,
                                         const MoveProgress&, const IndexCopy&, const MoveCommit&)>
      move_data;
  // Runs the move in the background. Default: a thread named "storage-move" of the agent's
  // side threads.
  std::function<void(std::function<void()>)> spawn;
  // Seams of the index backups (free space, clock); `spare` is set by the restore itself.
  index::BackupOptions backup_options;
};

Router storage_router(AppState& state, StorageHooks hooks);

}  // namespace reelkit::api::routes
