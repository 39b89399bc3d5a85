// The index database: the one owner of index.db. A `Database` is built once per process; it
// refuses an index made by a newer version, backs an older one up and brings its schema up to
// date. Every unit of work has a connection to itself while it runs: `session` one kept from an
// earlier unit of work (else a new one), `warm_session` one kept for reading work; SQLite's
// locking is the only serialisation between them. One more stays open, unused, so that closing
// a connection never writes the whole log back into the file.
//
// Thread-safety: a `Database` is immutable after construction but for its shelf of kept
// connections, which guards itself, so any number of threads may call `session` and
// `warm_session` at once. A session's connection belongs to the thread using it until it ends.
#pragma once

#include "reelkit/util/errors.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "reelkit/index/backups.h"
#include "reelkit/index/schema.h"
#include "reelkit/index/sqlite.h"

namespace reelkit::index {

// This version cannot open the index: a newer version made it, the backup before updating did
// not fit on the disk, or an update step failed and was rolled back. The message is a sentence
// for the user; `cause` holds the SQLite error of a failed step.
struct UpdateFailed : Error {
  explicit UpdateFailed(const std::string& message, std::exception_ptr cause_ = nullptr)
      : Error(ErrorKind::unavailable, message), cause(std::move(cause_)) {}
  std::exception_ptr cause;
};

// The index file is damaged: SQLite reads it as not a database, or as malformed. The agent
// treats it as it treats UpdateFailed (it starts in the index-unusable mode, where a backup can
// be restored); the message names the file. `cause` holds SQLite's error.
struct IndexDamaged : UpdateFailed {
  using UpdateFailed::UpdateFailed;
};

// The index file is not where the Database of this process opened it: a data move took it
// away (a request admitted before the move opens a connection after it), or it was deleted.
// The message is a sentence for the user; over HTTP a 503.
struct IndexMissing : Error {
  explicit IndexMissing(const std::filesystem::path& path);
};

inline constexpr double BUSY_TIMEOUT_S = 30.0;

// Opens the index with the agent's connection rules: 30 s busy timeout, write-ahead log,
// foreign keys on, rows by name, and a transaction opened only before the first statement that
// changes rows. A missing file (and its folders) is created only while no Database of this
// process has the file open, that is at start-up: afterwards a missing file throws
// IndexMissing, and no empty index appears in the place of one that was moved. Once a data move
// of this process carried the file away (move_stage), no connection is opened or lent for it
// (IndexMissing), and every connection opened here refuses to commit a write with IndexMissing,
// one opened before the move included.
// `durable` false: commits do not wait for the disk (see Connection::OpenOptions::durable).
Connection connect(const std::filesystem::path& db_path, bool durable = true);

// One unit of work on its own connection. `commit` commits and ends it; one that ends without
// `commit` (an early return, an exception) rolls back. Ended cleanly, the connection is kept.
class Session {
 public:
  explicit Session(const std::filesystem::path& db_path, bool durable = true) : conn_(connect(db_path, durable)) {}
  ~Session();
  Session(Session&&) noexcept = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session& operator=(Session&&) = delete;

  Connection& connection() { return conn_; }
  Connection* operator->() { return &conn_; }
  // Commits and closes. When the commit fails the work is rolled back, the connection closed
  // and the error passed on.
  void commit();

 private:
  Connection conn_;
};

class Shelf;

// A connection lent for one reading unit of work from the connections a `Database` keeps open
// between them. Searches read the same pages again and again; a kept connection still holds
// them in its cache, and the file is not opened anew each time (about half a millisecond).
// When the lender ends, any transaction left open is rolled back and the connection goes
// back on the shelf; one whose rollback fails is closed instead.
class Lent {
 public:
  Lent(std::shared_ptr<Shelf> shelf, Connection conn) : shelf_(std::move(shelf)), conn_(std::move(conn)) {}
  ~Lent();
  Lent(Lent&&) noexcept = default;
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  Lent& operator=(Lent&&) = delete;

  Connection& operator*() { return conn_; }
  Connection* operator->() { return &conn_; }

 private:
  std::shared_ptr<Shelf> shelf_;
  Connection conn_;
};

// Connections the Database of this process that has `path` open keeps for reading work: one
// of them, or a new one that is kept afterwards. None when no Database of this process has
// that file open. Never creates the file: throws IndexMissing when it is gone.
std::optional<Lent> lend(const std::filesystem::path& path);

// The index held still for a copy: the write lock is taken (waiting BUSY_TIMEOUT_S, as any
// writer does, for a write under way to end) and kept while this lives, so every other
// connection's commits wait meanwhile and the copy is the index as it stands, every commit
// before the hold in it. A data move keeps it until the move has ended, so that no write lands
// in the old file between the copy and the end. Used by one thread.
class WriteHold {
 public:
  explicit WriteHold(const std::filesystem::path& db_path);
  // Writes the held index into `dest` (a new or empty file) with SQLite's online backup,
  // telling how far it is (0..1); the copy is on the disk when this returns.
  void copy_to(const std::filesystem::path& dest, const std::function<void(double done)>& on_progress = {});

 private:
  std::filesystem::path path_;
  Connection holder_;
};

// Indexes a Database adds to the schema's own when it opens the file, to make the reads of
// searches and of the scan's queue faster. They stay outside the schema's versions: a file
// without them reads the same.
inline const std::vector<std::string> READ_INDEXES = {"shots_at_time", "assets_queue_order"};

// How many idle connections a Database keeps. One search uses up to four at once and the agent
// serves up to sixteen at once; under a steady load of searches the number in use rises and
// falls by more than eight between answers, and with only eight kept every fall closed the rest
// and the next rise opened them cold (its searches read their pages from the file again). With
// twenty searching clients a kept connection is opened about once a second instead of twelve
// times. An idle connection holds no more than the pages its searches read.
inline constexpr size_t KEPT_CONNECTIONS = 32;

// Tests swap the steps and the disk measurements; the agent uses the defaults.
struct DatabaseOptions {
  const std::vector<Migration>* steps = nullptr;  // MIGRATIONS when null
  BackupOptions backup;                            // free space and clock of the update backup
  // How far an update is (0..1: the backup, then the schema steps); called only when there is
  // one, from the constructing thread.
  std::function<void(double done)> on_progress;
  // The update's backup is left plain for the caller to compress (backup_to_compress), and
  // synced beside the steps, the first of which commits once it is durable.
  bool compress_backup_later = false;
};

class Database {
 public:
  // Opens the index at `path`, backing it up into `backup_dir` (when given) before any pending
  // schema step, and applies the pending steps. Throws UpdateFailed as its messages say;
  // IndexDamaged for a file that is not a database or is malformed; UpdateFailed naming the
  // file and the cause when its drive is full or read-only or the file may not be written.
  // An index file this call created is removed again when it fails (a full disk must not leave
  // an empty index.db behind).
  explicit Database(std::filesystem::path path, std::optional<std::filesystem::path> backup_dir = std::nullopt,
                    const DatabaseOptions& options = {});

  const std::filesystem::path& path() const { return path_; }
  // The plain backup made before this opening's update, with compress_backup_later: for
  // index::compress_backup. None otherwise.
  const std::optional<std::filesystem::path>& backup_to_compress() const { return backup_to_compress_; }

  // Guard form: call `commit()` at the end of the unit of work.
  Session open_session() const { return Session(path_); }

  // Runs `work` on a connection of its own (kept from an earlier unit of work, else opened);
  // commits when it returns, rolls back when it throws (the error passes on unchanged).
  template <class F>
  auto session(F&& work) const -> std::invoke_result_t<F, Connection&> {
    return run_session(std::forward<F>(work), true);
  }

  // As `session`, on a connection kept open between units of work (see `Lent`): for work that
  // reads much and writes little, as searches do.
  template <class F>
  auto warm_session(F&& work) const -> std::invoke_result_t<F, Connection&> {
    return run_lent(lend_here(), std::forward<F>(work));
  }

  // As `session`, for writes whose loss in a power cut costs nothing (a job's counts, the step
  // it shows): the commit does not wait for the disk. The index stays consistent, and the next
  // ordinary commit makes these durable with its own. These come several times per scanned
  // file, so their connections are kept open between them too (opening one reads the whole
  // schema again), on a shelf of their own: a durable unit of work never gets one of them.
  template <class F>
  auto passing_session(F&& work) const -> std::invoke_result_t<F, Connection&> {
    return run_lent(lend_passing(), std::forward<F>(work));
  }

 private:
  template <class F>
  static auto run_lent(Lent lent, F&& work) -> std::invoke_result_t<F, Connection&> {
    using R = std::invoke_result_t<F, Connection&>;
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(work)(*lent);
      lent->commit();
    } else {
      R result = std::forward<F>(work)(*lent);
      lent->commit();
      return result;
    }
  }

  template <class F>
  auto run_session(F&& work, bool durable) const -> std::invoke_result_t<F, Connection&> {
    using R = std::invoke_result_t<F, Connection&>;
    Session s(path_, durable);
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(work)(s.connection());
      s.commit();
    } else {
      R result = std::forward<F>(work)(s.connection());
      s.commit();
      return result;
    }
  }

  Lent lend_here() const;
  Lent lend_passing() const;

  std::filesystem::path path_;
  std::optional<std::filesystem::path> backup_to_compress_;
  std::shared_ptr<Shelf> shelf_;
  std::shared_ptr<Shelf> passing_;  // connections whose commits do not wait for the disk
  std::shared_ptr<Connection> keeper_;
};

// Makes the indexes kept outside the schema's versions, which only make reads faster, where
// they are missing (every opening of an index does); a failure is logged, not thrown.
void make_read_indexes(Connection& conn);

inline const std::string NEWER_VERSION_MESSAGE =
    "This index was made by a newer version of the app. Install the newer version (or restore an older backup).";
inline const std::string NO_ROOM_MESSAGE =
    "Not enough free disk space to back up the index before updating it. Free some space, then restart the app.";
// "Updating the index failed (<SQLite's text>). It's unchanged: ..."
std::string update_failed_message(const std::string& sqlite_text);
// "The index <path> is damaged (<SQLite's text>). Restore a backup in Settings."
std::string damaged_message(const std::filesystem::path& path, const std::string& sqlite_text);

}  // namespace reelkit::index
