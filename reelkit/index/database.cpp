#include "reelkit/index/database.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>

#include "reelkit/index/full_text.h"
#include "reelkit/index/migrations.h"
#include "reelkit/settings/storage_move.h"
#include "reelkit/util/branding.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/notices.h"
#include "reelkit/util/log.h"

namespace reelkit::index {

// NEW_INDEX_SQL and NEW_INDEX_VERSION: the schema a new index is made with.
#include "reelkit/index/new_index.inc"

namespace fs = std::filesystem;

namespace {

// The part of an update's progress that its backup takes.
constexpr double BACKUP_SHARE = 0.4;

// Reads the schema version through a plain connection that creates nothing and is closed
// again on every path; a file that is not a database raises SQLite's error here.
int read_version(const fs::path& path) {
  Connection plain = open_plain(path, BUSY_TIMEOUT_S);
  return user_version(plain);
}

bool is_damage(const SqliteError& e) { return e.code == SQLITE_NOTADB || e.code == SQLITE_CORRUPT; }

// Why the index at `path` cannot be opened or written, when the file system tells: a read-only
// drive, a folder or file this process may not write, a full drive. None otherwise.
std::optional<std::string> storage_failure(const fs::path& path, const SqliteError& e) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string where = "The index " + path.string();
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY))
    return where + " can't be written: its drive is read-only (" + e.what() +
           "). Make the folder writable, then restart the app.";
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (::access(folder.c_str(), W_OK) != 0 || (exists && ::access(path.c_str(), W_OK) != 0))
    return where + " can't be written: " + std::strerror(errno) + " (" + e.what() +
           "). Check the folder's permissions, then restart the app.";
  const uint64_t free = free_bytes(folder);
  const bool io = e.code == SQLITE_IOERR || e.code == SQLITE_CANTOPEN;
  if (e.code == SQLITE_FULL || (io && free < (uint64_t{1} << 20)))
    return "Not enough free space for the index " + path.string() + " (" + std::to_string(free >> 20) +
           " MB free on its drive; " + e.what() + "). Free some space, then restart the app.";
  return std::nullopt;
}

// What SQLite would open at the index's name and its companions' when it is not a regular file
// (or nothing): SQLite follows a link (a dangling one it would create at the other end), reads a
// FIFO or a device as if it were the file ("disk I/O error", or an empty index on /dev/zero),
// and can't open a folder. Named in words the user can act on; none when all is well.
std::optional<std::string> odd_index_file(const fs::path& path) {
  for (const char* tail : {"", "-wal", "-shm", "-journal"}) {
    fs::path p = path;
    p += tail;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
    const std::string what = util::what_is_at(p);
    if (*tail == '\0')
      return "The index " + p.string() + " is " + what + ", not an index file, so it isn't opened. Move it out of " +
             "the way (rename or delete it) and restart the app to begin a new index there, or restore a backup " +
             "in Settings.";
    return "The index " + path.string() + " can't be opened: its companion file " + p.filename().string() + " is " +
           what + ", not a file SQLite can use. Move it out of the way (rename or delete it), then restart the app.";
  }
  return std::nullopt;
}

// An index file with another name too (a data folder copied with `cp -al`, or a snapshot backup
// of it) would have every write SQLite makes in place land in that other name's copy as well.
// Before anything opens it, the index and its log become files of their own: each is copied
// beside itself and renamed over its name, so the other name keeps the index as it was. Nothing
// else has the file open (the caller holds the data folder), and the shared-memory companion,
// which holds only what SQLite rebuilds from the log, just loses this name. A sentence for the
// log and the notices when it did something; throws UpdateFailed when there is no room.
std::optional<std::string> unlink_shared_index(const fs::path& path) {
  std::vector<fs::path> shared;
  for (const char* tail : {"", "-wal", "-shm"}) {
    fs::path p = path;
    p += tail;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) shared.push_back(p);
  }
  if (shared.empty()) return std::nullopt;
  const std::string what = util::what_is_at(shared.front());
  for (const fs::path& p : shared) {
    if (p.string().size() > 4 && p.string().compare(p.string().size() - 4, 4, "-shm") == 0) {
      util::remove_quietly(p);
      continue;
    }
    const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
    std::error_code ec;
    const uintmax_t size = fs::file_size(p, ec);
    if (!ec && free_bytes(folder) < size + (uint64_t{64} << 20))
      throw UpdateFailed("The index " + path.string() + " has another name too (a hard link, as a copy with cp -al " +
                         "leaves it), and there isn't room for a copy of its own beside it (" + std::to_string(size >> 20) +
                         " MB). Free some space, then restart the app.");
    const fs::path tmp = util::unique_temporary_for(p);
    try {
      fs::copy_file(p, tmp);
      const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
      const bool synced = fd >= 0 && ::fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
      if (!synced || ::rename(tmp.c_str(), p.c_str()) != 0)
        throw fs::filesystem_error("cannot replace", p, std::error_code(errno, std::generic_category()));
    } catch (const fs::filesystem_error& e) {
      util::remove_quietly(tmp);
      throw UpdateFailed("The index " + path.string() + " has another name too (a hard link, as a copy with cp -al " +
                         "leaves it), and a copy of its own couldn't be made (" + e.code().message() +
                         "). Check the folder, then restart the app.");
    }
  }
  util::sync_folder(path.has_parent_path() ? path.parent_path() : fs::path("."));
  return "The index " + path.string() + " was " + what + ": it is a file of its own now, and the other name keeps " +
         "the index as it was, unchanged by this agent.";
}

// Removes an index file (and its companions) that the failed opening created.
void remove_created(const fs::path& path) {
  std::error_code ec;
  for (const char* tail : {"-wal", "-shm", "-journal", ""}) {
    fs::path p = path;
    p += tail;
    fs::remove(p, ec);
  }
}

}  // namespace

std::string damaged_message(const fs::path& path, const std::string& sqlite_text) {
  return "The index " + path.string() + " is damaged (" + sqlite_text + "). Restore a backup in Settings.";
}

std::string update_failed_message(const std::string& sqlite_text) {
  return "Updating the index failed (" + sqlite_text +
         "). It's unchanged: restore a backup in Settings, or install the previous version.";
}

IndexMissing::IndexMissing(const fs::path& path)
    : Error(ErrorKind::unavailable, "The index " + path.string() + " isn't there any more (it was moved or deleted while " +
                                        branding::APP_NAME + " was running). Try again once " + branding::APP_NAME +
                                        " has restarted.") {}

namespace {

std::optional<Connection> kept_for_units(const fs::path& db_path);
bool opened_here(const fs::path& db_path);

// Once a data move carried the index away, no connection to the old file may take a unit of
// work: its writes would be lost with that file (the moved one is the index the agent opens
// next), and what it reads is no longer the user's index. One kept from before the move still
// has that file open, whether or not the move could delete it.
void refuse_moved(const fs::path& db_path) {
  if (move_stage(db_path) == MoveStage::moved) throw IndexMissing(db_path);
}

// Opens the file; one that must not be created and is not there is IndexMissing. Every
// connection refuses to commit a write once a data move carried the file away: one a unit of
// work took before the move would otherwise still write the old file (a request admitted before
// the move, waiting for the write lock the move held for its copy).
Connection open_index(const fs::path& db_path, Connection::OpenOptions o) {
  refuse_moved(db_path);
  o.refuse_commit = [db_path]() -> std::exception_ptr {
    if (move_stage(db_path) == MoveStage::moved) return std::make_exception_ptr(IndexMissing(db_path));
    return nullptr;
  };
  try {
    return Connection::open(db_path, o);
  } catch (const SqliteError&) {
    std::error_code ec;
    if (!o.create && !fs::exists(db_path, ec)) throw IndexMissing(db_path);
    throw;
  }
}

}  // namespace

Connection connect(const fs::path& db_path, bool durable) {
  // A unit of work of the Database that has this file open takes a connection kept from an
  // earlier one when there is one: opening anew reads the whole schema again, several times per
  // scanned file.
  if (durable)
    if (auto kept = kept_for_units(db_path)) return std::move(*kept);
  // Once the Database is open, the file is only ever opened, never made: a request admitted
  // before a data move may open its connection after the move took the file away (up to the
  // body deadline later), and an empty index at the old place would then take writes meant for
  // the moved one and be opened at the next start.
  const bool create = !opened_here(db_path);
  if (create && db_path.has_parent_path()) fs::create_directories(db_path.parent_path());
  Connection::OpenOptions o;
  o.create = create;
  o.busy_timeout_s = BUSY_TIMEOUT_S;
  o.implicit_transactions = true;
  o.foreign_keys = true;
  o.wal = true;
  o.durable = durable;
  return open_index(db_path, o);
}

namespace {

// A connection for reading work keeps more of the file in its own cache than SQLite's 2 MB:
// a broad keyword search reads the length record of every matching line (about 9 MB of them
// for 1,000,000 lines) and then the rows and text of the lines it keeps, and with the default
// cache every search read most of those pages from the system again. The pages stay only
// while the file is unchanged; the cache grows only as far as the connection's reads take it.
constexpr const char* READING_CACHE_SQL = "PRAGMA cache_size = -32768";  // KiB

Connection reading(Connection c) {
  c.execute_script(READING_CACHE_SQL);
  return c;
}

}  // namespace

// The idle connections a Database keeps. Registered by the index file's path so that work
// running beside a search (which has only its connection) can borrow from the same shelf.
class Shelf {
 public:
  explicit Shelf(fs::path path) : path_(std::move(path)) {}

  const fs::path& path() const { return path_; }

  std::optional<Connection> take() {
    std::lock_guard<std::mutex> g(mutex_);
    if (idle_.empty()) return std::nullopt;
    Connection c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }

  // The durable units of work's own connections (`session`), beside the reading ones: a
  // connection comes back here only from a unit of work that ended cleanly.
  std::shared_ptr<Shelf> units;

  void give_back(Connection c) {
    std::unique_lock<std::mutex> g(mutex_);
    if (idle_.size() >= KEPT_CONNECTIONS) {
      g.unlock();
      c.close();
      return;
    }
    idle_.push_back(std::move(c));
  }

 private:
  fs::path path_;
  std::mutex mutex_;
  std::vector<Connection> idle_;
};

namespace {

std::mutex shelves_mutex;
std::map<std::string, std::weak_ptr<Shelf>>& shelves() {
  static std::map<std::string, std::weak_ptr<Shelf>> by_path;
  return by_path;
}

std::shared_ptr<Shelf> shelf_of(const fs::path& path) {
  std::lock_guard<std::mutex> g(shelves_mutex);
  auto it = shelves().find(path.string());
  return it == shelves().end() ? nullptr : it->second.lock();
}

std::optional<Connection> kept_for_units(const fs::path& db_path) {
  refuse_moved(db_path);
  auto shelf = shelf_of(db_path);
  if (!shelf || !shelf->units) return std::nullopt;
  return shelf->units->take();
}

// A Database of this process has the file open (its constructor registers it last, once the
// file is made and up to date).
bool opened_here(const fs::path& db_path) { return shelf_of(db_path) != nullptr; }

// The end of a unit of work's connection: kept for the next unit of work when the Database of
// its file is open, the connection waits for the disk at each commit (a connection that does
// not is never handed to a durable unit of work) and no transaction is left; closed otherwise.
void end_unit_connection(Connection& conn) {
  auto shelf = shelf_of(conn.path());
  bool keep = shelf && shelf->units && !conn.in_transaction();
  if (keep) {
    try {
      auto sync = conn.query_one("PRAGMA synchronous");
      keep = sync && sync->integer(0) != 1;  // 1: NORMAL, a passing connection's
    } catch (...) {
      keep = false;
    }
  }
  if (keep)
    shelf->units->give_back(std::move(conn));
  else
    conn.close();
}

}  // namespace

Lent::~Lent() {
  if (!conn_.is_open()) return;
  try {
    conn_.rollback();
  } catch (...) {
    conn_.close();
    return;
  }
  shelf_->give_back(std::move(conn_));
}

std::optional<Lent> lend(const fs::path& path) {
  std::shared_ptr<Shelf> shelf;
  {
    std::lock_guard<std::mutex> g(shelves_mutex);
    auto it = shelves().find(path.string());
    if (it != shelves().end()) shelf = it->second.lock();
  }
  if (!shelf) return std::nullopt;
  refuse_moved(path);
  if (auto kept = shelf->take()) return Lent(shelf, std::move(*kept));
  Connection::OpenOptions o;
  o.create = false;
  o.busy_timeout_s = BUSY_TIMEOUT_S;
  o.wal = true;
  return Lent(shelf, reading(open_index(path, o)));
}

Lent Database::lend_here() const {
  refuse_moved(path_);
  if (auto kept = shelf_->take()) return Lent(shelf_, std::move(*kept));
  return Lent(shelf_, reading(connect(path_)));
}

Lent Database::lend_passing() const {
  refuse_moved(path_);
  if (auto kept = passing_->take()) return Lent(passing_, std::move(*kept));
  return Lent(passing_, connect(path_, false));
}

WriteHold::WriteHold(const fs::path& db_path) : path_(db_path), holder_(open_plain(db_path, BUSY_TIMEOUT_S)) {
  holder_.begin_immediate();
}

void WriteHold::copy_to(const fs::path& dest, const std::function<void(double)>& on_progress) {
  // SQLite copies from no connection in a write transaction: a second one reads, and with the
  // writers held its snapshot is the newest state and stays it across the steps.
  Connection source = open_plain(path_, BUSY_TIMEOUT_S);
  source.begin();
  source.query_one("SELECT count(*) FROM sqlite_master");
  Connection::OpenOptions o;
  o.create = true;
  o.busy_timeout_s = BUSY_TIMEOUT_S;
  o.implicit_transactions = false;
  o.foreign_keys = false;
  Connection copy = Connection::open(dest, o);
  // A failed copy is thrown away whole: it needs no journal.
  copy.execute_script("PRAGMA journal_mode=OFF");
  copy_database(source, copy, on_progress ? on_progress : [](double) {});
  copy.close();
  source.close();
}

namespace {

// Indexes that only make reads faster, outside the schema's versions: an index file without
// them reads the same, and a version that does not know them still keeps them up to date. A
// search finds the shot a line is said over (and its motion) for each of its hits; from this
// index alone, without reading the shot's row with its picture vector. (The file-name search's
// walk in path order uses the schema's own index on paths.) A scan reads its library's queue
// order again before every file, a few index pages in order rather than every file's row
// (probe facts and all) sorted.
constexpr const char* READ_INDEXES_SQL =
    "CREATE INDEX IF NOT EXISTS shots_at_time ON shots(asset_id, start_sec, id, motion);"
    "CREATE INDEX IF NOT EXISTS assets_queue_order ON media_assets(library_id, queue_pos IS NULL, queue_pos, path, id);";

}  // namespace

// Made once, on the first start with an index that lacks them (about 1.5 s for 100,000 shots),
// on the connection that brought the schema up to date. Without room for them the agent starts
// all the same, and searches are slower.
void make_read_indexes(Connection& conn) {
  try {
    conn.execute_script(READ_INDEXES_SQL);
  } catch (const SqliteError& e) {
    util::get_logger("reelkit.index.db")->warn("the index's lookup indexes were not made: {}", e.what());
  }
}

Session::~Session() {
  if (!conn_.is_open()) return;  // committed: already ended
  try {
    conn_.rollback();
  } catch (...) {
    // Closing ends the transaction whatever the rollback says.
    conn_.close();
    return;
  }
  end_unit_connection(conn_);
}

void Session::commit() {
  try {
    conn_.commit();
  } catch (...) {
    try {
      conn_.rollback();
    } catch (...) {
    }
    conn_.close();
    throw;
  }
  end_unit_connection(conn_);
}

Database::Database(fs::path path, std::optional<fs::path> backup_dir, const DatabaseOptions& options)
    : path_(std::move(path)) {
  const std::vector<Migration>& steps = options.steps ? *options.steps : MIGRATIONS;
  const int latest = static_cast<int>(steps.size());
  // Before anything opens it: a FIFO or a device there is not the user's index, and a new one
  // must not be made through a link.
  if (auto odd = odd_index_file(path_)) throw UpdateFailed(*odd);
  if (auto unlinked = unlink_shared_index(path_)) {
    util::get_logger("reelkit.index.db")->warn("{}", *unlinked);
    util::add_notice(*unlinked);
  }
  struct stat st {};
  const bool existed = ::lstat(path_.c_str(), &st) == 0;
  bool updating = false;
  double steps_from = 0.0;
  std::optional<BackupUnderway> underway;
  try {
    if (existed) {
      int version = 0;
      try {
        version = read_version(path_);
      } catch (const SqliteError& e) {
        if (is_damage(e)) throw IndexDamaged(damaged_message(path_, e.what()), std::current_exception());
        if (auto why = storage_failure(path_, e)) throw UpdateFailed(*why, std::current_exception());
        // Still SQLite's error, but naming the file: start-up ends with it.
        throw SqliteError("cannot read the index " + path_.string() + ": " + e.what(), e.code, e.extended_code);
      }
      if (version > latest) throw UpdateFailed(NEWER_VERSION_MESSAGE);
      if (version > 0 && version < latest) {
        updating = true;
        if (options.on_progress) options.on_progress(0.0);
      }
      if (backup_dir && version > 0 && version < latest) {
        BackupOptions bo = options.backup;
        bo.plain = options.compress_backup_later;
        if (options.on_progress) {
          // The copy reads and writes the whole file once; the steps mostly less.
          steps_from = BACKUP_SHARE;
          bo.on_progress = [&](double done) {
            if (options.backup.on_progress) options.backup.on_progress(done);
            options.on_progress(done * BACKUP_SHARE);
          };
        }
        const std::string reason = "before-v" + std::to_string(latest);
        if (bo.plain) {
          // The copy is made here; its sync runs beside the steps (several seconds for a
          // large index), and the first step commits only once the backup is durable.
          underway = begin_backup(path_, *backup_dir, reason, bo);
          if (!underway) throw UpdateFailed(NO_ROOM_MESSAGE);
        } else {
          auto made = backup(path_, *backup_dir, reason, bo);
          if (!made) throw UpdateFailed(NO_ROOM_MESSAGE);
        }
      }
    }
    // Nothing of the update is committed before its backup can outlast a power cut, so that
    // the index is either unchanged or backed up, at any moment.
    auto backup_durable = [&] {
      if (underway && !backup_to_compress_) backup_to_compress_ = underway->wait();
    };
    StepProgress step_progress;
    if (updating && options.on_progress) {
      options.on_progress(steps_from);
      step_progress = [&](double done) { options.on_progress(steps_from + (1.0 - steps_from) * done); };
    }
    try {
      // Each step commits without waiting for the disk (a wait per step cost some 60 ms at
      // the first start). As the last connection to the file, this one copies the log into
      // the file when it closes and waits for the disk once, for all of them. A power cut
      // before that leaves the index at the end of an earlier step (the log keeps commits in
      // order), and the next start runs the rest.
      // A connection of its own, not one kept on the shelf: it must close here.
      run_session(
          [&](Connection& conn) {
            // A new file takes the schema whole; replaying every step re-reads the schema
            // after each column a step adds.
            if (!existed && !options.steps && NEW_INDEX_VERSION == latest)
              make_schema(conn, NEW_INDEX_SQL, NEW_INDEX_VERSION);
            else
              migrate(conn, steps, step_progress, backup_durable);
            if (!options.steps) make_read_indexes(conn);
          },
          false);
      backup_durable();
    } catch (const SqliteError& e) {
      if (is_damage(e)) throw IndexDamaged(damaged_message(path_, e.what()), std::current_exception());
      if (auto why = storage_failure(path_, e)) throw UpdateFailed(*why, std::current_exception());
      throw UpdateFailed(update_failed_message(e.what()), std::current_exception());
    }
  } catch (...) {
    if (!existed) remove_created(path_);
    throw;
  }
  // Held open, unused, for the Database's life. The last connection to close writes the whole
  // write-ahead log into the file and waits for the disk; without this one every unit of work
  // would be that last connection. Closed with the Database, which then leaves the file whole:
  // first a read of the lines' lengths still running on the file ends (it holds a connection).
  keeper_ = std::shared_ptr<Connection>(new Connection(connect(path_)), [path = path_](Connection* c) {
    wait_for_kept_lengths(path);
    delete c;
  });
  shelf_ = std::make_shared<Shelf>(path_);
  shelf_->units = std::make_shared<Shelf>(path_);
  passing_ = std::make_shared<Shelf>(path_);
  std::lock_guard<std::mutex> g(shelves_mutex);
  auto& by_path = shelves();
  for (auto it = by_path.begin(); it != by_path.end();) it = it->second.expired() ? by_path.erase(it) : std::next(it);
  by_path[path_.string()] = shelf_;
}

}  // namespace reelkit::index
