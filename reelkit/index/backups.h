// Index backups: gzip-compressed, consistent copies of index.db in the backups folder, named
// "index-<local time>-<reason>.db.gz"; only the newest BACKUPS_KEEP survive a new backup.
// Uncompressed "index-*.db" files of earlier versions are listed, used and pruned alike.
//
// Crash safety: a backup is copied to "<name>.db.part" and compressed to "<name>.db.gz.part",
// then given its final name in one step, and the folder is synced so the name outlasts a power
// cut; a process killed part-way leaves only ".part" files, which are never listed and are
// removed by the next backup. The ".db.part" file is claimed exclusively (it decides a name
// clash, so the final name is never created early) and stays flock()ed while its backup runs,
// so a live backup's files are never taken for leftovers.
// Concurrent backups get distinct names and each prunes the folder after itself.
#pragma once

#include "reelkit/util/errors.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "reelkit/index/sqlite.h"

namespace reelkit::index {

inline constexpr int BACKUPS_KEEP = 2;
inline constexpr int BACKUP_GZIP_LEVEL = 1;
inline constexpr size_t _GZ_CHUNK = 8388608;
inline constexpr double BACKUP_BUSY_TIMEOUT_S = 5.0;

// Free bytes of the volume that holds `path`'s nearest existing folder (a folder not made yet
// is measured where it will live).
uint64_t free_bytes(const std::filesystem::path& path);

using FreeBytesFn = std::function<uint64_t(const std::filesystem::path&)>;
using ClockFn = std::function<std::time_t()>;

struct BackupOptions {
  FreeBytesFn free_bytes;  // index::free_bytes when empty
  ClockFn clock;           // the current time when empty
  // Flushes the folder once the backup has its final name; util::sync_folder when empty.
  std::function<void(const std::filesystem::path& folder)> sync_folder;
  // A backup the pruning must leave in place: the one a restore is about to read.
  std::optional<std::filesystem::path> spare;
  // Tests: called as the backup reaches "claimed" (name taken), "copying" (the first part of
  // the SQLite copy is written, the source's snapshot held), "compressing" (the first block is
  // compressed and written; during the copy, on a thread of the compression), "copied" (the
  // SQLite copy is done) and, only when the copy could not be compressed as it was written,
  // "compressing the copy".
  std::function<void(const std::string& stage)> on_stage;
  // How much of the index has been copied (0..1), as the copy goes.
  std::function<void(double done)> on_progress;
  // Only the plain copy is made (published as "<name>.db", a backup like any other) and
  // compress_backup turns it into "<name>.db.gz" later: an update waits for the copy alone.
  bool plain = false;
};

// Compressed data that is damaged, cut short or not gzip at all.
struct GzipError : public Error {
 public:
  explicit GzipError(const std::string& message) : Error(ErrorKind::invalid, message) {}
};

// Makes one backup of `db_path` into `dest_dir` and prunes the folder to the newest
// BACKUPS_KEEP (sparing `options.spare`; a "before-restore" safety copy also spares the
// backups the user made, "-manual"). Returns the new file, or none when there is no index
// file or the drive lacks room for the copy, its compressed form and 1 GB (the leftovers the
// backup sweeps first count as room). Errors of the copy,
// the compression and the pruning pass on; a failed backup leaves no ".part" or ".gz" behind.
std::optional<std::filesystem::path> backup(const std::filesystem::path& db_path,
                                            const std::filesystem::path& dest_dir, const std::string& reason,
                                            const BackupOptions& options = {});

// A plain backup (as BackupOptions::plain makes it) whose copy is made and which becomes
// durable on a thread of its own: the copy is synced, given its final name, the folder
// flushed and pruned. What must not happen before the backup can outlast a power cut (an
// update's first commit) calls wait(); the work in between runs meanwhile. Until then a kill
// leaves only ".part" files, as a backup killed while copying does. Destroying it without
// wait() still lets the backup finish, and logs a failure. Used by one thread.
class BackupUnderway {
 public:
  struct State;
  explicit BackupUnderway(std::unique_ptr<State> state);
  BackupUnderway(BackupUnderway&&) noexcept;
  BackupUnderway& operator=(BackupUnderway&&) noexcept;
  ~BackupUnderway();
  // Waits until the backup is durable under its final name and returns it; its failure
  // passes on (the ".part" files gone).
  std::filesystem::path wait();

 private:
  void end() noexcept;
  std::unique_ptr<State> state_;
};

// As `backup` with BackupOptions::plain, returning once the copy is made (so the index may
// change from then on without changing the backup) while the rest goes on beside the caller.
// None when there is no index file or no room.
std::optional<BackupUnderway> begin_backup(const std::filesystem::path& db_path,
                                           const std::filesystem::path& dest_dir, const std::string& reason,
                                           const BackupOptions& options = {});

// Compresses the plain backup `plain` ("<name>.db", made with BackupOptions::plain) into
// "<name>.db.gz" beside it and removes the plain file once the compressed one has its name.
// `stopping` is asked between blocks: true leaves the plain backup as it is and nothing else.
// Returns the compressed file, or none when it stopped. Errors pass on, leaving the plain file.
std::optional<std::filesystem::path> compress_backup(const std::filesystem::path& plain,
                                                     const std::function<bool()>& stopping = {});

// Removes what backups killed part-way left in `dest_dir` (".db.part", ".db.part-journal",
// ".db.gz.part" and the like) unless their backup still runs. Returns how many files went.
int remove_backup_leftovers(const std::filesystem::path& dest_dir);

// The uncompressed backups ("index-*.db") in `dest_dir`, newest first: for compress_backup.
std::vector<std::filesystem::path> uncompressed_backups(const std::filesystem::path& dest_dir);

// Backup files in `dest_dir`, newest first by modification time (ties: plain before
// compressed, then folder order). Empty when the folder does not exist.
std::vector<std::filesystem::path> list_backups(const std::filesystem::path& dest_dir);

// The plain database file of a backup for the life of this object: `source` itself, or for
// a ".gz" backup its unpacked copy beside it ("<name without .gz>.unpacked"), deleted again by
// the destructor. Never creates anything when `source` is missing.
class PlainFile {
 public:
  explicit PlainFile(const std::filesystem::path& source);
  ~PlainFile();
  PlainFile(const PlainFile&) = delete;
  PlainFile& operator=(const PlainFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  void remove_unpacked();
  std::filesystem::path path_;
  bool unpacked_ = false;
  int lock_fd_ = -1;
};

// Copies every page of `source` into `dest` in one step of SQLite's online backup, so the copy
// is one consistent snapshot. With `on_progress`, in steps told how far the copy is (0..1): one
// snapshot still when `source` holds a read transaction across them, or nothing writes meanwhile.
void copy_database(Connection& source, Connection& dest, const std::function<void(double done)>& on_progress = {});

// Opens an existing file with a plain connection (no name rules, no foreign-key switch,
// transactions only when asked): a missing file is an error, never created.
Connection open_plain(const std::filesystem::path& path, double busy_timeout_s);

}  // namespace reelkit::index
