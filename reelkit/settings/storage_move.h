// Moving the stored data (index, thumbnails, models, caches, the index's backups and the scans'
// traces) from the storage folder to
// another folder: where it goes (storage_target), how big it is (stored_size), whether it may
// start (check_move, answering with a sentence for the user) and the move itself (move_data).
//
// move_data copies everything first, checking each file's size, re-creates symbolic links
// instead of copying what they point to, undoes its own copy on any failure (what was in the
// target before stays), and only then deletes the data at the old place. While it runs, and
// after it carried the data away, move_stage tells the rest of the process (model downloads,
// the index's connections) that the old place may not be written.
//
// The caller (the storage route) owns the surroundings: it refuses while a scan runs, releases
// the scan runner's files, checkpoints the index's write-ahead log, runs the move on its own
// thread, saves the new folder in preferences.json and restarts the agent. A move belongs to
// the one call that runs it, and progress is called on that thread; move_stage is thread-safe.
#pragma once

#include "reelkit/util/errors.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace reelkit {

inline constexpr const char* DB_NAME = "index.db";
inline constexpr std::array<const char*, 3> STORED_DIRS = {"thumbs", "models", "cache"};
// Carried after them: the index's backups and the scans' traces live in the storage folder too,
// and a move that left them would leave the panel without its backups.
inline constexpr std::array<const char*, 2> STORED_SIDE_DIRS = {"backups", "traces"};
inline constexpr std::size_t COPY_CHUNK = 8388608;  // 8 MiB blocks: memory stays at one block

// A file-system failure during a move, or a copy whose size differs from its source
// ("<dst> wasn't copied completely").
class MoveError : public Error {
 public:
  explicit MoveError(const std::string& message, std::error_code code = {})
      : Error(ErrorKind::conflict, message), code_(code) {}
  // The system's error behind the failure, when there was one (a full drive is ENOSPC).
  const std::error_code& code() const { return code_; }

 private:
  std::error_code code_;
};

// Told the bytes copied so far and the total; an exception from it ends the move (undone).
using MoveProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// Writes one consistent state of the index into `dst` (an empty file the move made), telling
// how far it is (0..1); an exception ends the move (undone). Given to move_data, it takes the
// place of copying index.db and its log byte by byte, which a commit meanwhile leaves torn. The
// index must not change from this copy until move_data returns: whoever copies keeps its writes
// waiting that long.
using IndexCopy = std::function<void(const std::filesystem::path& dst, const std::function<void(double done)>& progress)>;

// Asked between the entries a removal goes through: true once the agent is stopping.
using StopAsked = std::function<bool()>;

// What makes a finished copy the data in use, and what says on disk that a move is under way.
//
// `record`: a file (the data folder's MOVE_RECORD) written and synced before anything is made
// at the target, naming both folders, the items the move makes there and the move's own id, and
// removed once the move has ended either way. The same id goes into MOVE_MARK at the target
// before anything else is made there, with how far the copy got: a start that finds a record
// removes only what that mark shows to be this move's copy (finish_unfinished_move).
// `commit`: called once the copy is complete and on the disk, before the first original is
// removed; it records the target as the folder in use (preferences.json, synced). An exception
// from it undoes the copy like any failure of the copy. Once it returns, nothing undoes the
// move: the removal at the old place only ever leaves leftovers.
// `stopped`: asked before each entry the removal at the old place (or the undo of a failed copy)
// would remove. Once it answers true that removal ends where it is and the record stays: the
// next start goes on with it (finish_unfinished_move), so a stop never waits for thousands of
// files to go. Without a record the removal always runs to its end.
struct MoveCommit {
  std::filesystem::path record;
  std::function<void()> commit;
  StopAsked stopped;
};

inline constexpr const char* MOVE_RECORD = "move.json";
// The move's mark in the folder it fills: {"id", "from", "state": "copying" | "copied"}, and once
// copied the size and time of the index at both places, which tell a copy from a used index.
inline constexpr const char* MOVE_MARK = ".rk-move.json";

// The flushes of the target (its mark at the start, its whole file system at the end of the
// copy) run in a program of their own, so that one stuck behind a stalled drive keeps neither
// the agent's process nor the data folder's lock after a stop. While alive, the flush at the end
// of the copy runs `sync` instead (tests hold a move there). Overrides nest; the previous one
// returns when this one ends.
class MoveSyncOverride {
 public:
  explicit MoveSyncOverride(std::function<void(const std::filesystem::path& target)> sync);
  ~MoveSyncOverride();
  MoveSyncOverride(const MoveSyncOverride&) = delete;
  MoveSyncOverride& operator=(const MoveSyncOverride&) = delete;

 private:
  std::function<void(const std::filesystem::path&)> previous_;
};

// How far a move in this process has carried the data at a path: the index file, its log, or
// anything in the thumbnails, models or cache folder of a storage folder. `copying`: the data is
// still in use at the old place, but nothing may be added there (the copy would miss it);
// `moved`: the copy is complete, and the old place is never written again. A move that is undone
// leaves `none`, as does a later move that brings data back into that folder.
enum class MoveStage { none, copying, moved };
MoveStage move_stage(const std::filesystem::path& path);

// The folder a move to `chosen` fills: `chosen` when its last component is the app folder's
// name (any letter case), else chosen/<app folder>. Creates nothing.
std::filesystem::path storage_target(const std::filesystem::path& chosen);
// The items a move carries out of `root`, in order, each only when it exists: index.db,
// index.db-wal, thumbs, models, cache, backups, traces.
std::vector<std::filesystem::path> stored_items(const std::filesystem::path& root);
// Bytes a move from `root` would carry (links inside folders not followed).
std::int64_t stored_size(const std::filesystem::path& root);

// Why the data cannot move from `current` to `target`, as one sentence; none when it can.
// Once it gets to the write test it creates `target` (and missing parents); what it created is
// removed again when it refuses. When the write
// test is the reason, `write_failure` (if given) receives its error, so that a caller can tell
// a full drive from a folder it may not write.
std::optional<std::string> check_move(const std::filesystem::path& current,
                                      const std::filesystem::path& target, double reserve_gb,
                                      std::error_code* write_failure = nullptr);

// Why `folder` may not be read or filled by the agent, as one sentence; none when it may. Refused:
// a relative path (it would mean the agent's own working folder), the root folder, the system's
// live folders (/proc, /sys, /dev) and anything inside them, and, given as `own`, the agent's
// data and storage folders and anything inside them.
std::optional<std::string> refused_folder(const std::filesystem::path& folder,
                                          const std::vector<std::filesystem::path>& own = {});

// Why the data may not go to `target`, given the libraries' folders: not into a library's
// folder nor inside one, nor into a folder that holds one (the agent's data would be scanned as
// footage, and a move or a clean-up of the data would touch the footage), as a library is refused
// inside the data folder. None when it may.
std::optional<std::string> refused_beside_libraries(const std::filesystem::path& target,
                                                    const std::vector<std::filesystem::path>& libraries);

// Copies, verifies and then removes the carried items. Returns the paths under `current`
// that could not be removed or were kept (the copy at `target` is complete): at the old place a
// file goes only when the target holds its copy (same name and size), so one that came while
// the data was copied stays. When the copy fails, what it created at `target` is removed (a
// folder only when nothing else came into it), `current` is untouched and the error propagates.
// With `copy_index`, index.db is claimed at the target first and written by it last, once every
// other item is copied, so that the index waits for no other item's copy. Inside a
// util::WalkAwayScope, the flushes of the target are walked away from when the scope's signal
// comes (the move then fails as stopped; with a record and its `stopped`, the undo is the next
// start's).
std::vector<std::string> move_data(const std::filesystem::path& current,
                                   const std::filesystem::path& target,
                                   const MoveProgress& progress = {}, const IndexCopy& copy_index = {},
                                   const MoveCommit& commit = {});

// What a start found of a move that a process ended before it finished.
struct UnfinishedMove {
  std::filesystem::path from, to;
  // The target had become the folder in use: the move was completed (what was left at the old
  // place removed, `left` what could not be or was kept). Else the old folder is still in use
  // and the partial copy the move made at the target was removed (`left`: what was not).
  bool completed = false;
  std::vector<std::string> left;
  // The folder not in use still holds data of its own that could not be shown to be this move's
  // copy (a record of an older version, a mark missing or of another move, an index used since
  // the copy): it was kept whole, and the user is told where it is.
  std::optional<std::filesystem::path> other_copy;
  // A stop came while what the move left was removed: the rest (`left`) goes at the next start,
  // for which the record stays.
  bool cut_short = false;
};

// Ends a move that a process left unfinished, given the data folder: its record (MOVE_RECORD)
// is read, checked and compared with the storage folder preferences.json names (the folder in
// use whatever the environment says). Only what the target's mark shows to be this move's copy
// is removed: a file of the side that goes only when the other side holds it with the same name
// and size, nothing under a folder the move did not make, an index only when it is unchanged
// since it was copied; never anything in the folder in use, `in_use`. In doubt both sides stay
// (other_copy). None when no move was left. A record that is not a valid move record is removed
// and ignored; one whose target is not there (a drive not connected) is kept for a later start
// or move. Runs before anything opens the index, under the data folder's lock, or before a new
// move starts (it then touches only the folder not in use). `stop` is asked between the entries
// it removes: once it answers true the removal ends where it is and the record stays.
std::optional<UnfinishedMove> finish_unfinished_move(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& in_use, const StopAsked& stop = {});

}  // namespace reelkit
