// The one wrapper of the SQLite C API. Owns connections and statements (RAII); the rest of the
// agent sees these types and never includes sqlite3.h.
//
// Transactions follow Python's sqlite3 module, which the index's behaviour was shaped by: a
// connection with implicit transactions opens one (BEGIN) right before the first statement
// that writes, so a reading unit of work never holds a write lock. commit() and rollback()
// end it. Connections are not thread-safe: one per unit of work, used by one thread.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct fts5_api;

namespace reelkit::index {

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};
using Null = std::monostate;
using Value = std::variant<Null, int64_t, double, std::string, Blob>;

// The SQLite library in use: sqlite3_libversion() of the one loaded at run time, which may be
// newer than the headers the agent was built with.
std::string sqlite_library_version();

// The connection's FTS5 extension interface, through which tokenizers and ranking functions are
// registered and called; null when the library was built without FTS5.
fts5_api* fts5_api_of(sqlite3* db);

// "?,?,?" for n values: the placeholders of an IN list.
std::string marks(size_t n);
// The placeholders and values of ids[at, at + n), for statements that bind long id lists a
// chunk at a time.
std::pair<std::string, std::vector<Value>> id_list(const std::vector<std::string>& ids, size_t at, size_t n);

// Any SQLite failure. `what()` is SQLite's own message ("database is locked", ...).
struct SqliteError : std::runtime_error {
  int code;           // primary result code (SQLITE_BUSY, ...)
  int extended_code;
  SqliteError(const std::string& message, int code_, int extended_)
      : std::runtime_error(message), code(code_), extended_code(extended_) {}
  // "database is locked" / "database table is locked": the HTTP layer answers 503.
  bool is_locked() const;
  // "database or disk is full": the drive of the file (or of its temporary files) has no room.
  bool is_full() const;
};

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}
  size_t size() const { return values_.size(); }
  const Value& at(size_t i) const { return values_.at(i); }
  const Value& at(std::string_view name) const;
  bool has(std::string_view name) const;
  bool is_null(size_t i) const { return std::holds_alternative<Null>(values_.at(i)); }
  bool is_null(std::string_view name) const { return std::holds_alternative<Null>(at(name)); }
  const std::vector<std::string>& names() const { return *names_; }

  // Typed reads; integers read as doubles and vice versa like Python would see them.
  int64_t integer(std::string_view name) const;
  double real(std::string_view name) const;
  std::string text(std::string_view name) const;   // NULL reads as ""
  std::string blob(std::string_view name) const;   // bytes of a BLOB or TEXT
  std::optional<int64_t> opt_integer(std::string_view name) const;
  std::optional<double> opt_real(std::string_view name) const;
  std::optional<std::string> opt_text(std::string_view name) const;
  std::optional<std::string> opt_blob(std::string_view name) const;
  int64_t integer(size_t i) const;
  double real(size_t i) const;
  std::string text(size_t i) const;
  std::optional<std::string> opt_text(size_t i) const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

class Connection;
class StatementCache;
const char* line_rank_function(Connection& conn);  // full_text.h
struct Fts5Totals;                                  // full_text.h
Fts5Totals fts5_totals(Connection& conn, const std::string& table);
std::vector<std::pair<int64_t, int>> fts5_row_sizes(Connection& conn, const std::string& table,
                                                    const std::string& match);
struct LineChanges;                                 // full_text.h

// A prepared statement. One made from SQL text the connection ran before comes from its cache
// of recent statements (as Python's sqlite3 keeps one), and goes back to it, reset, when it
// ends; preparing costs more than many of the index's statements take to run.
class Statement {
 public:
  Statement(Connection& conn, std::string_view sql);
  ~Statement();
  Statement(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // 1-based parameter positions.
  Statement& bind(int index, const Value& value);
  Statement& bind_all(const std::vector<Value>& values);
  // Advances; true while a row is available.
  bool step();
  Row row() const;
  void reset();
  bool readonly() const;
  int column_count() const;

 private:
  friend class Connection;
  Connection* conn_;
  std::shared_ptr<StatementCache> cache_;  // none: finalized when it ends
  std::string sql_;                          // the text it is found by in the cache
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<const std::vector<std::string>> names_;
};

class Connection {
 public:
  struct OpenOptions {
    bool read_only = false;
    bool create = true;             // false: a missing file is an error, never created
    double busy_timeout_s = 30.0;
    bool implicit_transactions = true;
    bool foreign_keys = true;
    bool wal = false;               // set journal_mode=WAL after opening
    // false: commits do not wait for the disk (synchronous=NORMAL). With the write-ahead log
    // the file stays consistent after a power cut; the last such commits may be lost, and the
    // next waiting commit of any connection makes them durable with its own.
    bool durable = true;
    // A registered SQLite VFS to open the file through; empty: the default one.
    std::string vfs;
    // Asked before each commit that writes: an error it returns ends the commit (SQLite rolls
    // the transaction back) and is thrown in place of SQLite's own. For a file that must not
    // change any more.
    std::function<std::exception_ptr()> refuse_commit;
  };
  static Connection open(const std::filesystem::path& path, const OpenOptions& options);
  static Connection open(const std::filesystem::path& path) { return open(path, OpenOptions{}); }
  static Connection open_memory();

  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;

  // Runs one statement with parameters, all rows returned.
  std::vector<Row> query(std::string_view sql, const std::vector<Value>& params = {});
  std::optional<Row> query_one(std::string_view sql, const std::vector<Value>& params = {});
  // Runs one statement; returns the number of rows it changed.
  int64_t execute(std::string_view sql, const std::vector<Value>& params = {});
  // Runs a script of several statements (no parameters). Opens no implicit transaction.
  void execute_script(std::string_view sql);

  void begin();      // explicit BEGIN (no-op when one is open)
  // BEGIN IMMEDIATE: takes the write lock now (waiting as any writer does), so what the unit
  // of work reads before its first change cannot be changed by another writer meanwhile.
  // A read-then-write decision (follow a chain, then point at its end) needs this.
  // Throws std::logic_error when a transaction is already open: its reads may be stale.
  void begin_immediate();
  void commit();     // no-op when none is open
  void rollback();   // no-op when none is open
  bool in_transaction() const;

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  void close();
  bool is_open() const { return db_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }
  bool implicit_transactions() const { return implicit_; }
  // How long a statement waits for a lock another connection holds before it fails with
  // "database is locked" (SQLite's busy_timeout pragma does not show it: the wait is our own).
  double busy_timeout_s() const { return busy_timeout_s_; }

  // Online backup of the whole main database into `dest` (a new or existing file).
  void backup_to(const std::filesystem::path& dest);

  sqlite3* raw() { return db_; }
  [[noreturn]] void raise(int rc) const;

  struct BusyWait;  // the state of a wait for a lock, owned here: SQLite's handler points at it
  // The lines this connection's open write added or removed (full_text.h).
  LineChanges* line_changes() { return lines_.get(); }
  struct CommitGate;  // OpenOptions::refuse_commit and what it refused, owned here likewise

  // What a layer above keeps with this connection between units of work (a reading that holds
  // while the index is unchanged), by a name of its choosing; empty until set. It ends with the
  // connection, so it is never taken for another file's. Like the connection, one thread at a time.
  std::shared_ptr<void>& kept(const std::string& name) { return kept_[name]; }

 private:
  Connection() = default;
  friend class Statement;
  friend const char* line_rank_function(Connection& conn);
  friend Fts5Totals fts5_totals(Connection& conn, const std::string& table);
  friend std::vector<std::pair<int64_t, int>> fts5_row_sizes(Connection& conn, const std::string& table,
                                                    const std::string& match);
  void before_step(Statement& st);
  void end_transaction(const char* sql);  // "COMMIT" or "ROLLBACK", when one is open
  void throw_refused(int extended_code) const;  // the gate's refusal of the commit that just failed, if any
  sqlite3* db_ = nullptr;
  bool line_rank_ = false;  // the full-text rank function is registered on db_
  bool fts5_sizes_ = false;  // and the function fts5_totals reads through
  std::shared_ptr<StatementCache> cache_;
  bool implicit_ = true;
  double busy_timeout_s_ = 0;
  std::unique_ptr<BusyWait> busy_;
  std::unique_ptr<LineChanges> lines_;  // SQLite's update hook points at it
  std::unique_ptr<CommitGate> gate_;
  std::filesystem::path path_;
  std::unordered_map<std::string, std::shared_ptr<void>> kept_;
};

// How many times a connection of this process began waiting for a lock another connection
// holds (with a busy time-out set), counted since the start.
uint64_t lock_waits_begun();


}  // namespace reelkit::index
