#include "reelkit/index/sqlite.h"

#include "reelkit/index/full_text.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <list>
#include <mutex>
#include <stdexcept>
#include <cstring>

namespace reelkit::index {

namespace {
// SQLite's memory statistics take one global lock on every allocation; with a connection per
// unit of work on many threads that lock is where they queue. Must run before the library
// initialises, so every open goes through here first.
void configure_once() {
  static const bool done = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)done;
}

// Waiting for a lock another connection holds. SQLite's own wait sleeps 1, 2, 5, 10, 15 ms
// and on between tries: a scan thread that meets another's short commit (a step's row, the
// job's count, a file's lines) sleeps well past it, several times per file. The first tries
// here come a tenth of a millisecond apart, growing to SQLite's steps, and a write ending on
// another connection of this process cuts the wait short; the wait still ends, with
// "database is locked", once the connection's busy time-out has passed.
constexpr int BUSY_STEPS_US[] = {100, 100, 200, 300, 500, 700, 1000, 2000, 5000, 10000, 15000, 20000};
constexpr int BUSY_LAST_STEP_US = 25000;

// Writes that ended on any connection of this process, counted, so that a connection waiting
// for the lock wakes when one ends instead of sleeping out its step: the lock it waits for is
// nearly always another thread's. A write ending just before the wait begins is missed, and
// that wait sleeps its step as before.
struct Ends {
  std::mutex mutex;
  std::condition_variable ended;
  uint64_t count = 0;
};

Ends& ends() {
  static Ends* e = new Ends;  // outlives every thread that may still commit at exit
  return *e;
}

void transaction_ended() {
  Ends& e = ends();
  {
    std::lock_guard lock(e.mutex);
    ++e.count;
  }
  e.ended.notify_all();
}

}  // namespace

// One connection's wait for a lock. SQLite counts the tries of one wait from 0; the wait's
// length is counted in time from its first try, since a wake by another connection's commit
// ends a try early and a count of tries would end the wait before its time-out.
struct Connection::BusyWait {
  int64_t limit_us = 0;
  std::chrono::steady_clock::time_point started;
};

namespace {
std::atomic<uint64_t> waits_begun{0};

int busy_wait(void* state, int tries) {
  auto& w = *static_cast<Connection::BusyWait*>(state);
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) {
    w.started = now;
    waits_begun.fetch_add(1, std::memory_order_relaxed);
  }
  const int64_t waited_us = std::chrono::duration_cast<std::chrono::microseconds>(now - w.started).count();
  if (waited_us >= w.limit_us) return 0;
  constexpr int steps = static_cast<int>(std::size(BUSY_STEPS_US));
  const int64_t step_us = std::min<int64_t>(tries < steps ? BUSY_STEPS_US[tries] : BUSY_LAST_STEP_US,
                                            w.limit_us - waited_us);
  Ends& e = ends();
  std::unique_lock lock(e.mutex);
  const uint64_t seen = e.count;
  e.ended.wait_for(lock, std::chrono::microseconds(step_us), [&] { return e.count != seen; });
  return 1;
}

}  // namespace

struct Connection::CommitGate {
  std::function<std::exception_ptr()> refuse;
  std::exception_ptr refused;
  // SQLite keeps one commit hook a connection: the lines' hook it replaced, called once the
  // gate lets the commit through.
  LineChanges* lines = nullptr;
};

namespace {

// SQLite's commit hook: non-zero turns the commit into a rollback. Nothing may be thrown
// through SQLite, so the refusal waits in the gate for the statement's error.
int gate_commit(void* state) {
  auto& gate = *static_cast<Connection::CommitGate*>(state);
  try {
    gate.refused = gate.refuse();
  } catch (...) {
    gate.refused = std::current_exception();
  }
  if (gate.refused) return 1;
  return gate.lines ? line_changes_commit(gate.lines) : 0;
}

void set_busy_timeout(sqlite3* db, double seconds, std::unique_ptr<Connection::BusyWait>& wait) {
  const auto us = static_cast<int64_t>(std::max(0.0, seconds) * 1e6);
  if (us <= 0) {
    sqlite3_busy_handler(db, nullptr, nullptr);
    return;
  }
  wait = std::make_unique<Connection::BusyWait>();
  wait->limit_us = us;
  sqlite3_busy_handler(db, busy_wait, wait.get());
}

SqliteError make_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  return SqliteError(msg ? msg : "unknown SQLite error", rc & 0xff, ext);
}
}  // namespace

uint64_t lock_waits_begun() { return waits_begun.load(std::memory_order_relaxed); }

bool SqliteError::is_full() const { return code == SQLITE_FULL; }

bool SqliteError::is_locked() const {
  std::string m = what();
  return code == SQLITE_BUSY || code == SQLITE_LOCKED || m.find("database is locked") != std::string::npos ||
         m.find("database table is locked") != std::string::npos;
}

// ---- Row -------------------------------------------------------------------------------

const Value& Row::at(std::string_view name) const {
  for (size_t i = 0; i < names_->size(); ++i)
    if ((*names_)[i] == name) return values_[i];
  throw std::out_of_range("no column named " + std::string(name));
}

bool Row::has(std::string_view name) const {
  for (const auto& n : *names_)
    if (n == name) return true;
  return false;
}

namespace {
int64_t as_integer(const Value& v) {
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  if (auto p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
  if (auto p = std::get_if<std::string>(&v)) return std::stoll(*p);
  if (std::holds_alternative<Null>(v)) return 0;
  throw std::invalid_argument("column is not a number");
}
double as_real(const Value& v) {
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<std::string>(&v)) return std::stod(*p);
  if (std::holds_alternative<Null>(v)) return 0.0;
  throw std::invalid_argument("column is not a number");
}
std::string as_text(const Value& v) {
  if (auto p = std::get_if<std::string>(&v)) return *p;
  if (auto p = std::get_if<Blob>(&v)) return p->bytes;
  if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", *p);
    return buf;
  }
  return "";
}
}  // namespace

int64_t Row::integer(std::string_view name) const { return as_integer(at(name)); }
double Row::real(std::string_view name) const { return as_real(at(name)); }
std::string Row::text(std::string_view name) const { return as_text(at(name)); }
std::string Row::blob(std::string_view name) const { return as_text(at(name)); }
std::optional<int64_t> Row::opt_integer(std::string_view name) const {
  const Value& v = at(name);
  if (std::holds_alternative<Null>(v)) return std::nullopt;
  return as_integer(v);
}
std::optional<double> Row::opt_real(std::string_view name) const {
  const Value& v = at(name);
  if (std::holds_alternative<Null>(v)) return std::nullopt;
  return as_real(v);
}
std::optional<std::string> Row::opt_text(std::string_view name) const {
  const Value& v = at(name);
  if (std::holds_alternative<Null>(v)) return std::nullopt;
  return as_text(v);
}
std::optional<std::string> Row::opt_blob(std::string_view name) const { return opt_text(name); }
int64_t Row::integer(size_t i) const { return as_integer(at(i)); }
double Row::real(size_t i) const { return as_real(at(i)); }
std::string Row::text(size_t i) const { return as_text(at(i)); }
std::optional<std::string> Row::opt_text(size_t i) const {
  if (is_null(i)) return std::nullopt;
  return as_text(at(i));
}

// ---- Statement cache -----------------------------------------------------------------------

namespace {

std::shared_ptr<const std::vector<std::string>> column_names(sqlite3_stmt* stmt) {
  const int n = sqlite3_column_count(stmt);
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(n);
  for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(stmt, i));
  return names;
}

}  // namespace

// The idle statements of one connection by their SQL text, the least recently used first out.
// Shared with the statements in use, so that one outliving its connection (or moved with it)
// is finalized instead of kept. A statement in use is out of the cache: two at once of the
// same text are two statements.
class StatementCache {
 public:
  static constexpr size_t CAPACITY = 128;

  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    std::shared_ptr<const std::vector<std::string>> names;
  };

  explicit StatementCache(sqlite3* db) : db_(db) {}
  ~StatementCache() { close(); }

  sqlite3* db() const { return db_; }

  std::optional<Entry> take(const std::string& sql) {
    auto it = by_text_.find(sql);
    if (it == by_text_.end()) return std::nullopt;
    Entry e = it->second->second;
    order_.erase(it->second);
    by_text_.erase(it);
    return e;
  }

  void give_back(std::string sql, Entry e) {
    if (!db_) {
      sqlite3_finalize(e.stmt);
      return;
    }
    sqlite3_reset(e.stmt);
    sqlite3_clear_bindings(e.stmt);
    if (by_text_.count(sql)) {
      sqlite3_finalize(e.stmt);
      return;
    }
    order_.emplace_back(sql, e);
    by_text_.emplace(std::move(sql), std::prev(order_.end()));
    if (order_.size() > CAPACITY) {
      sqlite3_finalize(order_.front().second.stmt);
      by_text_.erase(order_.front().first);
      order_.pop_front();
    }
  }

  // Finalizes the idle statements; statements still in use are finalized as they end.
  void close() {
    for (auto& [sql, e] : order_) sqlite3_finalize(e.stmt);
    order_.clear();
    by_text_.clear();
    db_ = nullptr;
  }

 private:
  sqlite3* db_;
  std::list<std::pair<std::string, Entry>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, Entry>>::iterator> by_text_;
};

// ---- Statement ---------------------------------------------------------------------------

Statement::Statement(Connection& conn, std::string_view sql) : conn_(&conn), cache_(conn.cache_) {
  if (!conn.db_) throw SqliteError("Cannot operate on a closed database.", SQLITE_MISUSE, SQLITE_MISUSE);
  if (cache_) {
    sql_ = std::string(sql);
    if (auto kept = cache_->take(sql_)) {
      stmt_ = kept->stmt;
      names_ = std::move(kept->names);
      return;
    }
  }
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn.db_, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) throw make_error(conn.db_, rc);
  if (!stmt_) throw SqliteError("empty statement", SQLITE_MISUSE, SQLITE_MISUSE);
  // Only the text of one whole statement is found again by its text.
  if (tail && cache_) {
    const std::string_view rest(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) cache_.reset();
  }
  names_ = column_names(stmt_);
}

Statement::~Statement() {
  if (!stmt_) return;
  if (cache_)
    cache_->give_back(std::move(sql_), StatementCache::Entry{stmt_, std::move(names_)});
  else
    sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& o) noexcept
    : conn_(o.conn_), cache_(std::move(o.cache_)), sql_(std::move(o.sql_)), stmt_(o.stmt_), names_(std::move(o.names_)) {
  o.stmt_ = nullptr;
}

Statement& Statement::bind(int index, const Value& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<Null>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto p = std::get_if<int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *p);
  } else if (auto p = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_, index, *p);
  } else if (auto p = std::get_if<std::string>(&value)) {
    rc = sqlite3_bind_text64(stmt_, index, p->data(), p->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (auto p = std::get_if<Blob>(&value)) {
    rc = sqlite3_bind_blob64(stmt_, index, p->bytes.data(), p->bytes.size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) throw make_error(conn_->db_, rc);
  return *this;
}

Statement& Statement::bind_all(const std::vector<Value>& values) {
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(values.size()) != expected)
    throw SqliteError("Incorrect number of bindings supplied. The current statement uses " +
                          std::to_string(expected) + ", and there are " + std::to_string(values.size()) +
                          " supplied.",
                      SQLITE_RANGE, SQLITE_RANGE);
  for (size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i) + 1, values[i]);
  return *this;
}

bool Statement::step() {
  conn_->before_step(*this);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  SqliteError err = make_error(conn_->db_, rc);
  sqlite3_reset(stmt_);
  conn_->throw_refused(err.extended_code);
  throw err;
}

Row Statement::row() const {
  int n = sqlite3_column_count(stmt_);
  // A statement SQLite prepared again after the schema changed may name other columns.
  if (static_cast<size_t>(n) != names_->size()) const_cast<Statement*>(this)->names_ = column_names(stmt_);
  std::vector<Value> values;
  values.reserve(n);
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        values.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt_, i)));
        break;
      case SQLITE_FLOAT:
        values.emplace_back(sqlite3_column_double(stmt_, i));
        break;
      case SQLITE_TEXT: {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        values.emplace_back(std::string(p ? p : "", sqlite3_column_bytes(stmt_, i)));
        break;
      }
      case SQLITE_BLOB: {
        auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
        int len = sqlite3_column_bytes(stmt_, i);
        values.emplace_back(Blob{std::string(p ? p : "", p ? len : 0)});
        break;
      }
      default:
        values.emplace_back(Null{});
    }
  }
  return Row(names_, std::move(values));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::readonly() const { return sqlite3_stmt_readonly(stmt_) != 0; }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// ---- Connection --------------------------------------------------------------------------

std::string sqlite_library_version() { return sqlite3_libversion(); }

fts5_api* fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

Connection Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  configure_once();
  Connection c;
  c.path_ = path;
  c.implicit_ = options.implicit_transactions;
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &c.db_, flags, options.vfs.empty() ? nullptr : options.vfs.c_str());
  if (rc != SQLITE_OK) {
    SqliteError err = make_error(c.db_, rc);
    sqlite3_close_v2(c.db_);
    c.db_ = nullptr;
    throw err;
  }
  sqlite3_extended_result_codes(c.db_, 1);
  c.cache_ = std::make_shared<StatementCache>(c.db_);
  set_busy_timeout(c.db_, options.busy_timeout_s, c.busy_);
  c.busy_timeout_s_ = options.busy_timeout_s;
  if (options.wal && !options.read_only) c.execute_script("PRAGMA journal_mode=WAL");
  if (!options.read_only) watch_line_changes(c.db_, c.lines_);
  if (options.refuse_commit) {
    c.gate_ = std::make_unique<CommitGate>();
    c.gate_->refuse = options.refuse_commit;
    c.gate_->lines = c.lines_.get();
    sqlite3_commit_hook(c.db_, gate_commit, c.gate_.get());
  }
  if (options.foreign_keys) c.execute_script("PRAGMA foreign_keys=ON");
  if (!options.durable) c.execute_script("PRAGMA synchronous=NORMAL");
  return c;
}

Connection Connection::open_memory() {
  configure_once();
  Connection c;
  c.path_ = ":memory:";
  int rc = sqlite3_open_v2(":memory:", &c.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) throw make_error(c.db_, rc);
  sqlite3_extended_result_codes(c.db_, 1);
  c.cache_ = std::make_shared<StatementCache>(c.db_);
  c.execute_script("PRAGMA foreign_keys=ON");
  return c;
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& o) noexcept
    : db_(o.db_), line_rank_(o.line_rank_), cache_(std::move(o.cache_)), implicit_(o.implicit_),
      busy_timeout_s_(o.busy_timeout_s_), busy_(std::move(o.busy_)), lines_(std::move(o.lines_)),
      gate_(std::move(o.gate_)),
      path_(std::move(o.path_)), kept_(std::move(o.kept_)) {
  o.db_ = nullptr;
  o.line_rank_ = false;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    line_rank_ = o.line_rank_;
    o.line_rank_ = false;
    cache_ = std::move(o.cache_);
    implicit_ = o.implicit_;
    busy_timeout_s_ = o.busy_timeout_s_;
    busy_ = std::move(o.busy_);
    lines_ = std::move(o.lines_);
    gate_ = std::move(o.gate_);
    path_ = std::move(o.path_);
    kept_ = std::move(o.kept_);
    o.db_ = nullptr;
  }
  return *this;
}

void Connection::close() {
  if (cache_) {
    cache_->close();
    cache_.reset();
  }
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  line_rank_ = false;
  kept_.clear();
}

void Connection::raise(int rc) const { throw make_error(db_, rc); }

void Connection::throw_refused(int extended_code) const {
  if (!gate_ || !gate_->refused || extended_code != SQLITE_CONSTRAINT_COMMITHOOK) return;
  std::rethrow_exception(std::exchange(gate_->refused, nullptr));
}

void Connection::before_step(Statement& st) {
  // Python's sqlite3 opens a transaction before the first data-changing statement; reads
  // stay outside one so they never block a writer for longer than they run.
  if (implicit_ && sqlite3_get_autocommit(db_) && !st.readonly()) {
    const char* sql = sqlite3_sql(st.stmt_);
    // Statements that manage transactions themselves, or that may not run inside one.
    std::string_view s(sql ? sql : "");
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    auto starts = [&](std::string_view w) {
      if (s.size() - i < w.size()) return false;
      for (size_t k = 0; k < w.size(); ++k)
        if (std::toupper(static_cast<unsigned char>(s[i + k])) != w[k]) return false;
      return true;
    };
    if (starts("INSERT") || starts("UPDATE") || starts("DELETE") || starts("REPLACE") || starts("WITH"))
      begin();
  }
}

std::vector<Row> Connection::query(std::string_view sql, const std::vector<Value>& params) {
  Statement st(*this, sql);
  st.bind_all(params);
  std::vector<Row> rows;
  while (st.step()) rows.push_back(st.row());
  return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, const std::vector<Value>& params) {
  Statement st(*this, sql);
  st.bind_all(params);
  if (st.step()) return st.row();
  return std::nullopt;
}

int64_t Connection::execute(std::string_view sql, const std::vector<Value>& params) {
  Statement st(*this, sql);
  st.bind_all(params);
  while (st.step()) {
  }
  return sqlite3_changes64(db_);
}

void Connection::execute_script(std::string_view sql) {
  if (!db_) throw SqliteError("Cannot operate on a closed database.", SQLITE_MISUSE, SQLITE_MISUSE);
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw_refused(sqlite3_extended_errcode(db_));
    throw SqliteError(msg, rc & 0xff, sqlite3_extended_errcode(db_));
  }
}

void Connection::begin() {
  if (sqlite3_get_autocommit(db_)) execute_script("BEGIN");
}
void Connection::begin_immediate() {
  if (!db_) throw SqliteError("Cannot operate on a closed database.", SQLITE_MISUSE, SQLITE_MISUSE);
  if (!sqlite3_get_autocommit(db_)) throw std::logic_error("begin_immediate inside an open transaction");
  execute_script("BEGIN IMMEDIATE");
}
void Connection::commit() { end_transaction("COMMIT"); }
void Connection::rollback() { end_transaction("ROLLBACK"); }
void Connection::end_transaction(const char* sql) {
  if (!db_ || sqlite3_get_autocommit(db_)) return;
  // Only the end of a write frees the lock another connection may be waiting for.
  const bool wrote = sqlite3_txn_state(db_, nullptr) == SQLITE_TXN_WRITE;
  // The lines' lengths kept in memory follow a commit that changed lines, rather than being
  // read again after it.
  CarriedLengths carried;
  if (wrote && std::strcmp(sql, "COMMIT") == 0 && lines_) carried = carry_kept_lengths(*this, *lines_);
  try {
    execute_script(sql);
  } catch (...) {
    if (wrote) transaction_ended();
    throw;
  }
  if (wrote) transaction_ended();
  if (carried) carried.committed();
}
bool Connection::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }

void Connection::backup_to(const std::filesystem::path& dest) {
  sqlite3* out = nullptr;
  int rc = sqlite3_open_v2(dest.c_str(), &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError err = make_error(out, rc);
    sqlite3_close_v2(out);
    throw err;
  }
  sqlite3_backup* b = sqlite3_backup_init(out, "main", db_, "main");
  if (!b) {
    SqliteError err = make_error(out, sqlite3_errcode(out));
    sqlite3_close_v2(out);
    throw err;
  }
  while (true) {
    rc = sqlite3_backup_step(b, 1024);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) continue;
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      sqlite3_sleep(50);
      continue;
    }
    sqlite3_backup_finish(b);
    SqliteError err = make_error(out, rc);
    sqlite3_close_v2(out);
    throw err;
  }
  rc = sqlite3_backup_finish(b);
  if (rc != SQLITE_OK) {
    SqliteError err = make_error(out, rc);
    sqlite3_close_v2(out);
    throw err;
  }
  sqlite3_close_v2(out);
}

std::string marks(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

std::pair<std::string, std::vector<Value>> id_list(const std::vector<std::string>& ids, size_t at, size_t n) {
  return {marks(n), std::vector<Value>(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                       ids.begin() + static_cast<std::ptrdiff_t>(at + n))};
}

}  // namespace reelkit::index
