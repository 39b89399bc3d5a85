#include "reelkit/index/full_text.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <queue>
#include <stdexcept>
#include <thread>

#include "reelkit/index/read_snapshot.h"
#include "reelkit/index/trigram_pages.h"
#include "reelkit/util/cache_file.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"
#include "reelkit/util/threads.h"

namespace reelkit::index {

namespace detail {

// Every line's length in tokens, read from the length records in one pass while the index
// stood at `state`. A length of 0 is not kept (no record, or 255 tokens and more).
struct KeptLengths {
  std::string state;
  std::string cjk_state;  // of utterances_cjk, when `cjk` was read with it
  CjkLineLengths cjk;
  int64_t first = 0;  // row id of length[0]
  std::vector<uint8_t> length;
  LineSources sources;  // empty when not read
  // Read by a broad word's ranking for itself: the lines' lengths only, the CJK part left to
  // the background read.
  bool lines_only = false;
  bool usable() const { return !length.empty(); }
  bool find(int64_t rowid, int& out) const {
    if (rowid < first || uint64_t(rowid) - uint64_t(first) >= length.size()) return false;
    out = length[size_t(uint64_t(rowid) - uint64_t(first))];
    return out != 0;
  }
};

}  // namespace detail

namespace {

using detail::KeptLengths;

constexpr const char* kRankFunction = "rk_line_bm25";

// What a query needs once, whatever the row: kept with the query by FTS5 (xSetAuxdata).
struct QueryStats {
  int phrases = 0;
  double avgdl = 0;
  std::vector<double> idf;   // per phrase
  std::vector<double> freq;  // per phrase, for the current row (scratch)
};

// Where ranked_line_matches gathers the rows of a query of one phrase. Its matches are then
// exactly the rows holding the phrase, so their count is the phrase's n, and FTS5 need not
// count them in a pass of their own before the first rank: the ranks are made after the scan.
struct OnePhrase {
  const KeptLengths* kept = nullptr;  // every line's length, read before, or none
  bool used = false;  // the query has one phrase; the lists below hold every match
  sqlite3_int64 rows = 0, tokens = 0;
  std::vector<sqlite3_int64> rowid;
  std::vector<double> freq;
  std::vector<int> length;
  // With snippets asked for: how many lines to make them for, and the scores (without the
  // phrase's idf, which only scales them) of the best that many so far, worst on top.
  size_t snippets_for = 0;
  std::priority_queue<double, std::vector<double>, std::greater<double>> best;
  // Whether the row of `score` stands among the best so far. Rows come in row id order, and
  // of equal ranks the lower row id goes first: a row tied with the worst kept one comes after
  // every kept one.
  bool among_best(double score) {
    if (best.size() < snippets_for) {
      best.push(score);
      return true;
    }
    if (score <= best.top()) return false;
    best.pop();
    best.push(score);
    return true;
  }
};
constexpr const char* kOnePhrase = "rk_one_phrase";


// One phrase's part of the score, in FTS5's own grouping, so each rank is the same double
// bm25() returns.
double term(double idf, double f, double d, double avgdl) {
  const double k1 = 1.2, b = 0.75;
  return idf * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * d / avgdl)));
}

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* n) {
  ++*static_cast<sqlite3_int64*>(n);
  return SQLITE_OK;
}

// The statistics exactly as FTS5's bm25 makes them: the mean length of a row over the whole
// table, and for each phrase log((N - n + 0.5) / (n + 0.5)) with n the rows holding the phrase
// anywhere in the table (not only among this query's matches), at least 1e-6.
int make_stats(const Fts5ExtensionApi* api, Fts5Context* fts, QueryStats& s) {
  s.phrases = api->xPhraseCount(fts);
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  s.avgdl = double(tokens) / double(rows);
  for (int i = 0; i < s.phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (rc != SQLITE_OK) return rc;
    s.idf.push_back(bm25_idf(rows, hits));
  }
  s.freq.assign(size_t(s.phrases), 0.0);
  return SQLITE_OK;
}

// A row's length record holds one varint per column (SQLite's varint: big-endian groups of
// seven bits, the high bit set on every byte but the last; a ninth byte gives all eight bits).
// The lines' table has one column. False when the record is not one well-formed varint.
bool decode_length(const unsigned char* p, int n, int& out) {
  uint64_t x = 0;
  int used = 0;
  for (int i = 0; i < n && !used; ++i) {
    if (i == 8) {
      x = (x << 8) | p[i];
      used = 9;
    } else {
      x = (x << 7) | (p[i] & 0x7f);
      if (!(p[i] & 0x80)) used = i + 1;
    }
  }
  if (!used || used != n || x > uint64_t(INT32_MAX)) return false;
  out = int(x);
  return true;
}

bool read_length(sqlite3_value* v, int& out) {
  if (sqlite3_value_type(v) != SQLITE_BLOB) return false;
  return decode_length(static_cast<const unsigned char*>(sqlite3_value_blob(v)), sqlite3_value_bytes(v), out);
}

// The row's length in tokens: from the lengths read before, else its length record, else (none,
// or not readable) from FTS5.
int length_of(const Fts5ExtensionApi* api, Fts5Context* fts, const KeptLengths* kept, int n_args,
              sqlite3_value** args, int& length) {
  if (kept && kept->find(api->xRowid(fts), length)) return SQLITE_OK;
  if (n_args >= 1 && read_length(args[0], length)) return SQLITE_OK;
  return api->xColumnSize(fts, -1, &length);
}

// rk_line_bm25(table, length record [, gatherer]): FTS5's bm25 with the row's length in tokens
// taken from the second argument. Without a readable record it asks FTS5 for the length, as
// bm25 does. With a gatherer (bound by ranked_line_matches) and a query of one phrase, it
// answers NULL and leaves the row's frequency and length with the gatherer instead.
void line_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_args, sqlite3_value** args) {
  int rc = SQLITE_OK;
  auto* one = n_args >= 2 ? static_cast<OnePhrase*>(sqlite3_value_pointer(args[1], kOnePhrase)) : nullptr;
  if (one && api->xPhraseCount(fts) == 1) {
    if (!one->used) {
      rc = api->xRowCount(fts, &one->rows);
      if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &one->tokens);
      if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
      one->used = true;
    }
    int inst = 0, length = 0;
    rc = api->xInstCount(fts, &inst);  // every instance is of the one phrase
    if (rc == SQLITE_OK) rc = length_of(api, fts, one->kept, n_args, args, length);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    bool snippet = false;
    try {
      one->rowid.push_back(api->xRowid(fts));
      one->freq.push_back(double(inst));
      one->length.push_back(length);
      if (one->snippets_for)
        snippet = one->among_best(term(1.0, double(inst), double(length), double(one->tokens) / double(one->rows)));
    } catch (const std::bad_alloc&) {
      return sqlite3_result_error_nomem(ctx);
    }
    if (one->snippets_for) return sqlite3_result_int(ctx, snippet);
    return sqlite3_result_null(ctx);
  }
  auto* s = static_cast<QueryStats*>(api->xGetAuxdata(fts, 0));
  if (!s) {
    auto made = new (std::nothrow) QueryStats;
    if (!made) return sqlite3_result_error_nomem(ctx);
    rc = make_stats(api, fts, *made);
    if (rc != SQLITE_OK) {
      delete made;
      return sqlite3_result_error_code(ctx, rc);
    }
    rc = api->xSetAuxdata(fts, made, [](void* p) { delete static_cast<QueryStats*>(p); });
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);  // FTS5 freed it
    s = made;
  }
  std::fill(s->freq.begin(), s->freq.end(), 0.0);
  int inst = 0;
  rc = api->xInstCount(fts, &inst);
  for (int i = 0; rc == SQLITE_OK && i < inst; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) s->freq[size_t(phrase)] += 1.0;
  }
  int length = 0;
  if (rc == SQLITE_OK) rc = length_of(api, fts, one ? one->kept : nullptr, n_args, args, length);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  double score = 0.0;
  for (int i = 0; i < s->phrases; ++i) score += term(s->idf[size_t(i)], s->freq[size_t(i)], double(length), s->avgdl);
  sqlite3_result_double(ctx, -1.0 * score);
}

bool before(const RankedLine& a, const RankedLine& b) { return a.rank != b.rank ? a.rank < b.rank : a.rowid < b.rowid; }

// ---- lengths kept in memory ----------------------------------------------------------------
// A broad prefix matches tens of thousands of lines, and reading each one's length record is
// about half of ranking them. An index that stays the same between searches has every line's
// length read once, on a thread of its own, and kept for the index file; rankings at that same
// state of the index take the lengths from memory. Any other state uses the length records.

// Below this many lines the records cost little, and the state's two records are small enough
// that two different indexes could look the same.
constexpr int64_t MIN_KEPT_LINES = 10000;
// A byte per row id from the first line's to the last: at most 64 MB, and at most about four
// bytes per line (lines removed and added again leave gaps in the row ids).
constexpr int64_t MAX_KEPT_SPAN = int64_t(1) << 26;
constexpr int64_t SPAN_PER_LINE = 4;
constexpr int64_t SPAN_ANYWAY = int64_t(1) << 20;

// Characters kept for the CJK lines: at most 64 MB of them, from lines the instance table can
// place every character of. A library past it (5,000,000 lines a quarter of them Japanese hold
// about 22 million) finds a single character from the trigram table's pages instead, at under
// twice an English word's cost, rather than keep a hundred megabytes or more for it.
constexpr size_t MAX_KEPT_CHARS = size_t(1) << 24;
constexpr size_t MAX_CHAR_LINE_BYTES = size_t(1) << 20;
std::atomic<size_t>& kept_chars_limit() {
  static std::atomic<size_t> limit{MAX_KEPT_CHARS};
  return limit;
}

struct FileLengths {
  std::mutex mutex;
  std::condition_variable idle;
  std::shared_ptr<const KeptLengths> kept;
  // The lengths carried into a commit under way, at the state it makes. The commit is seen by
  // other connections' reads before its writer is back from it (a durable commit then still
  // waits for the disk, tens of milliseconds under load); a ranking in between that found only
  // `kept` would read the length records and ask for a whole read of a state already carried.
  std::shared_ptr<const KeptLengths> committing;
  std::string seen;  // the state the previous ranking without kept lengths found
  bool reading = false;
  std::filesystem::path between_runs;  // where the lengths are kept between runs; empty: nowhere
  // Counts the lengths a commit carried in: a read begun before one holds an older state and
  // must not replace them.
  uint64_t generation = 0;
  // The read's thread, joined by the next read or by stop_length_reads, and its connection
  // while it reads (for sqlite3_interrupt).
  std::thread reader;
  sqlite3* reading_db = nullptr;
  bool stopping = false;
};

std::mutex& all_lengths_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::string, std::unique_ptr<FileLengths>>& all_lengths() {
  // Never destroyed: entries are handed out by reference and live as long as the process.
  static auto* all = new std::map<std::string, std::unique_ptr<FileLengths>>;
  return *all;
}

FileLengths& file_lengths(const std::string& path) {
  std::lock_guard lock(all_lengths_mutex());
  auto& slot = all_lengths()[path];
  if (!slot) slot = std::make_unique<FileLengths>();
  return *slot;
}

sqlite3_stmt* prepare(Connection& conn, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(conn.raw(), sql.c_str(), int(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) conn.raise(rc);
  return st;
}
using Owned = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// The state of the lines' full-text index as this connection's read sees it: its averages record
// (lines and tokens) and its structure record (segments, and the count of pages ever written),
// which FTS5 writes again with every committed change to the index.
std::string full_text_state(Connection& conn) {
  std::string state;
  for (const auto& r : conn.query("SELECT id, block FROM utterances_fts_data WHERE id IN (1, 10) ORDER BY id")) {
    const std::string block = r.blob("block");
    state += std::to_string(r.integer(size_t{0})) + ":" + std::to_string(block.size()) + ":" + block;
  }
  return state;
}

// The same for the CJK lines' trigram table, or "" when the index has none.
std::string cjk_text_state(Connection& conn) {
  std::string state = "cjk";
  try {
    for (const auto& r : conn.query("SELECT id, block FROM utterances_cjk_data WHERE id IN (1, 10) ORDER BY id")) {
      const std::string block = r.blob("block");
      state += std::to_string(r.integer(size_t{0})) + ":" + std::to_string(block.size()) + ":" + block;
    }
  } catch (const SqliteError&) {
    return "";
  }
  return state;
}

}  // namespace

// Each bound is its own statement: SQLite answers min() or max() alone from the end of the
// table's tree, but an expression of both by scanning it.
bool row_id_bounds(Connection& conn, const std::string& docsize, int64_t& first, int64_t& last) {
  Owned bounds(prepare(conn, "SELECT (SELECT min(id) FROM " + docsize + "), (SELECT max(id) FROM " + docsize + ")"),
               sqlite3_finalize);
  const int rc = sqlite3_step(bounds.get());
  if (rc != SQLITE_ROW) conn.raise(rc);
  if (sqlite3_column_type(bounds.get(), 0) == SQLITE_NULL) return false;
  first = sqlite3_column_int64(bounds.get(), 0);
  last = sqlite3_column_int64(bounds.get(), 1);
  return true;
}

namespace {

// The lengths a full-text table's docsize records hold, by row id from the smallest (`first`);
// false for a small table or one sparser than `per_line` row ids a line. A length too large for
// `Length` is kept as 0, and its record is looked up when it is needed. `docsize` is one of the
// tables' fixed names.
template <typename Length>
bool read_docsizes(Connection& conn, const std::string& docsize, int64_t per_line, int64_t& first,
                   std::vector<Length>& length) {
  int64_t last = 0;
  if (!row_id_bounds(conn, docsize, first, last) || last < first) return false;
  // Unsigned: row ids far apart must not overflow their difference.
  const uint64_t span = uint64_t(last) - uint64_t(first) + 1;
  if (span < uint64_t(MIN_KEPT_LINES) || span > uint64_t(MAX_KEPT_SPAN)) return false;
  length.assign(size_t(span), 0);
  // The rows are counted as they are read: a count(*) first would be a second pass over them.
  Owned rows(prepare(conn, "SELECT id, sz FROM " + docsize), sqlite3_finalize);
  int rc;
  int64_t count = 0;
  while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
    const int64_t id = sqlite3_column_int64(rows.get(), 0);
    int n = 0;
    if (id < first || id > last) continue;
    ++count;
    if (sqlite3_column_type(rows.get(), 1) != SQLITE_BLOB) continue;
    if (decode_length(static_cast<const unsigned char*>(sqlite3_column_blob(rows.get(), 1)),
                      sqlite3_column_bytes(rows.get(), 1), n) &&
        n > 0 && n <= int(std::numeric_limits<Length>::max()))
      length[size_t(id - first)] = Length(n);
  }
  if (rc != SQLITE_DONE) conn.raise(rc);
  if (count < MIN_KEPT_LINES || int64_t(span) > per_line * count + SPAN_ANYWAY) {
    length.clear();
    return false;
  }
  return true;
}

// The CJK lines' lengths in characters; none for a very sparse table (its row ids are those of
// the lines, a quarter of them or fewer when most lines are not CJK).
void read_cjk_lengths(Connection& conn, KeptLengths& out) {
  out.cjk_state = cjk_text_state(conn);
  if (out.cjk_state.empty()) return;
  int64_t first = 0;
  std::vector<uint16_t> length;
  if (!read_docsizes(conn, "utterances_cjk_docsize", 4 * SPAN_PER_LINE, first, length)) return;
  const int64_t last = first + int64_t(length.size()) - 1;
  out.cjk.first = first;
  out.cjk.length = std::move(length);
  // Where each character stands, from the lines' own text: one character is where a trigram
  // begins with it, and a scan of the instance table for it costs more than a broad word's
  // whole search. Kept only while every line is as the tokenizer reads it and there are not
  // too many of them.
  std::unordered_map<char32_t, std::vector<uint32_t>> chars;
  Owned texts(prepare(conn, "SELECT d.id, u.text FROM utterances_cjk_docsize d JOIN utterances u ON u.rowid = d.id"),
              sqlite3_finalize);
  size_t total = 0;
  bool whole = true;
  int rc = SQLITE_DONE;
  while (whole && (rc = sqlite3_step(texts.get())) == SQLITE_ROW) {
    const int64_t id = sqlite3_column_int64(texts.get(), 0);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(texts.get(), 1));
    const std::string_view text(p ? p : "", size_t(sqlite3_column_bytes(texts.get(), 1)));
    if (id < first || id > last || text.size() > MAX_CHAR_LINE_BYTES || !util::is_valid_utf8(text) ||
        text.find('\0') != std::string_view::npos) {
      whole = false;
      break;
    }
    for (size_t i = 0; i < text.size();) {
      const char32_t c = util::next_code_point(text, i);
      if (!((c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF))) continue;
      chars[c].push_back(uint32_t(id - first));
      if (++total > kept_chars_limit()) whole = false;
    }
  }
  if (whole && rc != SQLITE_DONE) conn.raise(rc);
  if (whole)
    for (auto& [c, at] : chars) out.cjk.chars.emplace(c, std::make_shared<const std::vector<uint32_t>>(std::move(at)));
}

LineSource source_kind(std::string_view source) {
  if (source == "subtitle") return LineSource::subtitle;
  if (source == "translation") return LineSource::translation;
  return LineSource::spoken;
}

// Every line's kind over the row ids [first, first + span), from the lines' source column (an
// index of the lines holds it, so the table's text is not read).
void read_sources(Connection& conn, int64_t first, int64_t span, LineSources& out) {
  out.first = first;
  out.kind.assign(size_t(span), LineSource::unknown);
  Owned rows(prepare(conn, "SELECT rowid, source FROM utterances"), sqlite3_finalize);
  int rc;
  while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
    const int64_t id = sqlite3_column_int64(rows.get(), 0);
    if (id < first || uint64_t(id) - uint64_t(first) >= uint64_t(span)) continue;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 1));
    out.kind[size_t(uint64_t(id) - uint64_t(first))] =
        source_kind(std::string_view(p ? p : "", size_t(sqlite3_column_bytes(rows.get(), 1))));
  }
  if (rc != SQLITE_DONE) conn.raise(rc);
}

// Every line's length at the connection's state, or an unusable table for a small or very
// sparse index.
std::shared_ptr<KeptLengths> read_lengths(Connection& conn) {
  auto out = std::make_shared<KeptLengths>();
  out->state = full_text_state(conn);
  read_cjk_lengths(conn, *out);
  int64_t first = 0;
  std::vector<uint8_t> length;
  if (!read_docsizes(conn, "utterances_fts_docsize", SPAN_PER_LINE, first, length)) return out;
  out->first = first;
  out->length = std::move(length);
  read_sources(conn, out->first, int64_t(out->length.size()), out->sources);
  return out;
}

// The kept lengths' file, sealed (util/cache_file.h: a tag, the body's size and digest): the
// state, the lines' first row id and lengths, the CJK state, the CJK lines' first row id and
// lengths, the lines' first row id and kinds, and where each CJK character stands (how many
// characters, then each one's code and its list), each sized. A start then has single
// characters found from memory too, as after a whole read. The state and the lines' bounds
// come first, so a file of another state is refused after reading only them; a file of an
// earlier version (its own tag) is refused and written again.
constexpr std::string_view kLengthsTag = "reelkit line lengths 4\n";

// What a kept state may hold (its two records; a few kilobytes in practice), and so how large
// the file's body can be: every part at the most a whole read keeps.
constexpr uint64_t MAX_STATE_BYTES = uint64_t(1) << 20;
constexpr uint64_t CJK_CHARS = (0x30FF - 0x3040 + 1) + (0x9FFF - 0x3400 + 1) + (0xD7AF - 0xAC00 + 1);
constexpr uint64_t MAX_LENGTHS_BODY = 2 * (8 + MAX_STATE_BYTES) + 3 * 8 + 3 * 8 + 8 +
                                      uint64_t(MAX_KEPT_SPAN) * (1 + 2 + 1) + CJK_CHARS * (4 + 8) +
                                      uint64_t(MAX_KEPT_CHARS) * 4;

bool cjk_char(char32_t c);

template <typename T>
void put(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
template <typename T>
void put_all(std::string& out, const T* p, size_t n) {
  put(out, uint64_t(n));
  out.append(reinterpret_cast<const char*>(p), n * sizeof(T));
}

// How the file's body begins for the index at `state` whose lines' row ids run from `first`
// over `span` ids.
std::string lengths_file_start(const std::string& state, int64_t first, uint64_t span) {
  std::string out;
  put_all(out, state.data(), state.size());
  put(out, first);
  put(out, span);
  return out;
}

void save_lengths(const std::filesystem::path& file, const KeptLengths& kept) {
  std::string out;
  put_all(out, kept.state.data(), kept.state.size());
  put(out, kept.first);
  put_all(out, kept.length.data(), kept.length.size());
  put_all(out, kept.cjk_state.data(), kept.cjk_state.size());
  put(out, kept.cjk.first);
  put_all(out, kept.cjk.length.data(), kept.cjk.length.size());
  put(out, kept.sources.first);
  put_all(out, kept.sources.kind.data(), kept.sources.kind.size());
  put(out, uint64_t(kept.cjk.chars.size()));
  for (const auto& [c, list] : kept.cjk.chars) {
    put(out, uint32_t(c));
    put_all(out, list->data(), list->size());
  }
  try {
    util::write_sealed_cache_file(file, kLengthsTag, out);
  } catch (const std::exception& e) {
    // A cache: the next start reads the lengths again.
    util::get_logger("reelkit.index.full_text")
        ->warn("the lines' lengths could not be kept in {}: {}", file.string(), e.what());
  }
}

// Whether `n` row ids from `first` stay within the row ids' range.
bool fits(int64_t first, size_t n) {
  return n == 0 || (n <= size_t(MAX_KEPT_SPAN) && first <= std::numeric_limits<int64_t>::max() - int64_t(n - 1));
}

// The lengths kept in `file` when they were read at the state and bounds whose body begins
// with `start` (lengths_file_start); none otherwise, and none for a file that is damaged in
// any way (its digest) or holds what no read keeps.
std::shared_ptr<KeptLengths> load_lengths(const std::filesystem::path& file, const std::string& start) {
  const auto body = util::read_sealed_cache_file(file, kLengthsTag, MAX_LENGTHS_BODY, start);
  if (!body) return nullptr;
  const std::string& in = *body;
  size_t at = 0;  // at most in.size(): every count is checked against what is left
  auto take = [&](void* to, size_t n) {
    if (in.size() - at < n) return false;
    std::memcpy(to, in.data() + at, n);
    at += n;
    return true;
  };
  auto take_all = [&](auto& v, size_t width, uint64_t most) {
    uint64_t n = 0;
    if (!take(&n, sizeof n) || n > most || n > (in.size() - at) / width) return false;
    v.resize(size_t(n));
    return take(v.data(), size_t(n) * width);
  };
  auto out = std::make_shared<KeptLengths>();
  if (!take_all(out->state, 1, MAX_STATE_BYTES) || !take(&out->first, sizeof out->first) ||
      !take_all(out->length, 1, MAX_KEPT_SPAN) || !take_all(out->cjk_state, 1, MAX_STATE_BYTES) ||
      !take(&out->cjk.first, sizeof out->cjk.first) || !take_all(out->cjk.length, 2, MAX_KEPT_SPAN) ||
      !take(&out->sources.first, sizeof out->sources.first) || !take_all(out->sources.kind, 1, MAX_KEPT_SPAN))
    return nullptr;
  // As a whole read makes them: lines enough, every row id in range, the kinds beside the
  // lengths, the characters' places within the CJK lines.
  if (out->length.size() < size_t(MIN_KEPT_LINES) || !fits(out->first, out->length.size()) ||
      !fits(out->cjk.first, out->cjk.length.size()))
    return nullptr;
  if (!out->sources.kind.empty() &&
      (out->sources.first != out->first || out->sources.kind.size() != out->length.size()))
    return nullptr;
  for (const LineSource k : out->sources.kind)
    if (uint8_t(k) > uint8_t(LineSource::translation)) return nullptr;
  uint64_t chars = 0, total = 0;
  if (!take(&chars, sizeof chars) || chars > CJK_CHARS || (chars && out->cjk.length.empty())) return nullptr;
  for (uint64_t i = 0; i < chars; ++i) {
    uint32_t c = 0;
    std::vector<uint32_t> list;
    if (!take(&c, sizeof c) || !cjk_char(char32_t(c)) || !take_all(list, sizeof(uint32_t), MAX_KEPT_CHARS) ||
        list.empty() || (total += list.size()) > MAX_KEPT_CHARS || !std::is_sorted(list.begin(), list.end()) ||
        list.back() >= out->cjk.length.size() ||
        !out->cjk.chars.emplace(char32_t(c), std::make_shared<const std::vector<uint32_t>>(std::move(list))).second)
      return nullptr;
  }
  if (at != in.size()) return nullptr;
  return out;
}

std::mutex& hold_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::function<void()>& hold_hook() {
  static auto* h = new std::function<void()>;
  return *h;
}

// The file the lengths were kept in at an earlier run, and how its body begins when they were
// read at the index's present state.
struct KeptFile {
  std::filesystem::path file;
  std::string start;
};

void start_reading(FileLengths& file, const std::filesystem::path& path, std::optional<KeptFile> from = std::nullopt) {
  const uint64_t generation = file.generation;  // the caller holds file.mutex
  // The previous read has ended (`reading` was false): its thread only has to be let go of.
  if (file.reader.joinable()) file.reader.join();
  auto lengths_read = [&file, path, generation, from = std::move(from)] {
    util::idle_disk_priority();
    // The file kept at an earlier run is read here, not under the lengths' lock: the searches
    // meanwhile rank from the length records. A file refused for any reason is read again from
    // the index below and written over.
    if (from) {
      std::shared_ptr<const KeptLengths> loaded;
      try {
        loaded = load_lengths(from->file, from->start);
      } catch (const std::exception& e) {  // memory for a body of its announced size
        util::get_logger("reelkit.index.full_text")
            ->warn("the lines' lengths kept in {} were not read: {}", from->file.string(), e.what());
      }
      if (loaded) {
        std::lock_guard lock(file.mutex);
        if (file.generation == generation) file.kept = std::move(loaded);
        file.reading = false;
        file.idle.notify_all();
        return;
      }
      std::error_code ec;
      if (std::filesystem::symlink_status(from->file, ec).type() != std::filesystem::file_type::not_found)
        util::get_logger("reelkit.index.full_text")
            ->info(
                "the lines' lengths kept in {} do not match the index as it is now (or are damaged): reading them "
                "again",
                from->file.string());
    }
    std::function<void()> hold;
    {
      std::lock_guard lock(hold_mutex());
      hold = hold_hook();
    }
    if (hold) hold();
    std::shared_ptr<const KeptLengths> got;
    try {
      Connection::OpenOptions o;
      o.create = false;
      o.implicit_transactions = false;
      auto conn = Connection::open(path, o);
      // Shown to stop_length_reads while the connection is open, and taken back before it closes.
      struct Shown {
        FileLengths& file;
        bool ok;
        Shown(FileLengths& f, sqlite3* db) : file(f) {
          std::lock_guard lock(file.mutex);
          ok = !file.stopping;
          if (ok) file.reading_db = db;
        }
        ~Shown() {
          std::lock_guard lock(file.mutex);
          file.reading_db = nullptr;
        }
      } shown(file, conn.raw());
      if (shown.ok) {
        conn.begin();
        got = read_lengths(conn);
        conn.rollback();
      }
    } catch (...) {
      // Nothing kept: the rankings go on reading the length records.
    }
    std::filesystem::path between_runs;
    {
      std::lock_guard lock(file.mutex);
      between_runs = file.between_runs;
    }
    // The searches take the lengths first; the copy kept for the next start is written after.
    {
      std::lock_guard lock(file.mutex);
      if (got && file.generation == generation) file.kept = got;
    }
    if (got && got->usable() && !between_runs.empty()) save_lengths(between_runs, *got);
    std::lock_guard lock(file.mutex);
    file.reading = false;
    file.idle.notify_all();
  };
  // With no thread to be had, nothing reads: the rankings go on from the index, a later one
  // asks again, and nothing waits for a read that never began.
  try {
    file.reader = util::start_thread("line-lengths", std::move(lengths_read));
  } catch (const util::ThreadUnavailable&) {
    file.reading = false;
    file.idle.notify_all();
  }
}

// The lengths kept for the connection's file at `state`, or none. A ranking that finds none
// asks for them once the index has stood still between two rankings: during a scan the lines
// change from one search to the next, and a read (about a quarter of a second per million
// lines) would be out of date before it ends.
// With `any`, the lengths kept at `state` whether or not those of the lines' tokens are usable.
std::shared_ptr<const KeptLengths> kept_lengths(Connection& conn, const std::string& state, bool any = false) {
  // Every kept length comes from a length record read here: none where the start-up check
  // found this SQLite's records read otherwise than FTS5 reads them.
  if (conn.path().empty() || !trigram_pages_in_use()) return nullptr;
  auto& file = file_lengths(conn.path().string());
  std::lock_guard lock(file.mutex);
  // A read can see the state a commit makes only once it is made.
  if (file.committing && file.committing->state == state) return file.committing;
  if (file.kept && file.kept->state == state) {
    // The index stood still since a ranking read the lines' lengths for itself: the whole read,
    // the CJK part with it, follows.
    if (file.kept->lines_only && !file.reading) {
      file.reading = true;
      start_reading(file, conn.path());
    }
    return any || file.kept->usable() ? file.kept : nullptr;
  }
  if (!file.reading && file.seen == state) {
    file.reading = true;
    start_reading(file, conn.path());
  }
  file.seen = state;
  return nullptr;
}

// A broad word's ranking at a state whose lengths are not in memory (the moment after a scan's
// change) reads them itself, in the ranking's own read of the index, and keeps them for the
// rankings after it: its matches' length records looked up one by one cost several times one
// pass over all of them (about 1.1 s against 0.25 s for 400,000 matches of a million lines).
// A word in fewer than one line in ten takes its records as before.
std::shared_ptr<const KeptLengths> lengths_for_broad(Connection& conn, const std::string& state, const std::string& fts) {
  constexpr int64_t BROAD_SHARE = 10;
  if (conn.path().empty() || !trigram_pages_in_use()) return nullptr;
  int64_t first = 0, last = 0;
  if (!row_id_bounds(conn, "utterances_fts_docsize", first, last) || last < first) return nullptr;
  const uint64_t span = uint64_t(last) - uint64_t(first) + 1;
  if (span < uint64_t(MIN_KEPT_LINES) || span > uint64_t(MAX_KEPT_SPAN)) return nullptr;
  const int64_t lines = int64_t(span);
  Owned count(prepare(conn, "SELECT count(*) FROM utterances_fts WHERE utterances_fts MATCH ?1"), sqlite3_finalize);
  int rc = sqlite3_bind_text(count.get(), 1, fts.data(), int(fts.size()), SQLITE_TRANSIENT);
  if (rc == SQLITE_OK && (rc = sqlite3_step(count.get())) != SQLITE_ROW) conn.raise(rc);
  if (rc != SQLITE_ROW) conn.raise(rc);
  if (sqlite3_column_int64(count.get(), 0) * BROAD_SHARE < lines) return nullptr;
  auto& file = file_lengths(conn.path().string());
  uint64_t generation = 0;
  {
    std::lock_guard lock(file.mutex);
    generation = file.generation;
  }
  auto out = std::make_shared<KeptLengths>();
  out->state = state;
  out->lines_only = true;
  if (!read_docsizes(conn, "utterances_fts_docsize", SPAN_PER_LINE, out->first, out->length)) return nullptr;
  std::lock_guard lock(file.mutex);
  if ((!file.kept || file.kept->state != state) && file.generation == generation) file.kept = out;
  return out;
}


// ---- lengths carried across a commit ------------------------------------------------------
// A commit of a scan adds a file's lines (and a file read again removes its old ones). Rather
// than reading every line's length again after it, the writer brings the kept lengths up to
// date with what it changed, inside its write and before its commit: the lines it touched are
// read back by row id (their lengths, kinds and, for CJK lines, text), and the state the commit
// makes is read after FTS5 has written out what it holds in memory (it does so at a savepoint,
// as at a commit). The kept lengths must be those of the state the write started from: another
// connection's read, begun while this write holds the write lock, sees exactly that state.

// Past this many lines changed in one write, the lengths are read again instead.
constexpr size_t MAX_CARRIED_ROWS = 200000;

void on_line_change(void* p, int op, const char* db, const char* table, sqlite3_int64 rowid) {
  if (op == SQLITE_UPDATE || std::strcmp(table, "utterances") != 0 || std::strcmp(db, "main") != 0) return;
  auto* changes = static_cast<LineChanges*>(p);
  if (changes->rows.size() >= MAX_CARRIED_ROWS) {
    changes->too_many = true;
    return;
  }
  try {
    changes->rows.push_back(rowid);
  } catch (const std::bad_alloc&) {
    changes->too_many = true;
  }
}

int on_commit(void* p) {
  auto* changes = static_cast<LineChanges*>(p);
  changes->rows.clear();
  changes->too_many = false;
  changes->cjk_inside.reset();
  changes->cjk_inside_base.reset();
  changes->cjk_inside_rows = 0;
  changes->cjk_inside_none = false;
  return 0;
}

void on_rollback(void* p) { on_commit(p); }

bool cjk_char(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF);
}

// The touched lines as they stand inside the write: row id, length record of the lines' table
// (or none: the line is gone), source, and for CJK lines their length record there and text.
struct TouchedLine {
  int64_t rowid = 0;
  bool present = false;
  int length = 0;  // 0: none or too long to keep
  LineSource kind = LineSource::unknown;
  bool cjk = false;
  uint64_t cjk_length = 0;
  std::string text;
};

std::vector<TouchedLine> touched_lines(Connection& conn, const std::vector<int64_t>& rows, bool with_cjk) {
  std::string ids = "[";
  for (const int64_t r : rows) ids += (ids.size() > 1 ? "," : "") + std::to_string(r);
  ids += "]";
  const std::string sql =
      with_cjk ? "SELECT j.value, u.rowid, d.sz, u.source, c.sz, CASE WHEN c.id IS NOT NULL THEN u.text END\n"
                 "FROM json_each(?1) j LEFT JOIN utterances u ON u.rowid = j.value\n"
                 "LEFT JOIN utterances_fts_docsize d ON d.id = j.value\n"
                 "LEFT JOIN utterances_cjk_docsize c ON c.id = j.value ORDER BY j.value"
               : "SELECT j.value, u.rowid, d.sz, u.source FROM json_each(?1) j\n"
                 "LEFT JOIN utterances u ON u.rowid = j.value\n"
                 "LEFT JOIN utterances_fts_docsize d ON d.id = j.value ORDER BY j.value";
  Owned st(prepare(conn, sql), sqlite3_finalize);
  int rc = sqlite3_bind_text(st.get(), 1, ids.data(), int(ids.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) conn.raise(rc);
  std::vector<TouchedLine> out;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    TouchedLine t;
    t.rowid = sqlite3_column_int64(st.get(), 0);
    t.present = sqlite3_column_type(st.get(), 1) != SQLITE_NULL;
    int n = 0;
    if (t.present && sqlite3_column_type(st.get(), 2) == SQLITE_BLOB &&
        decode_length(static_cast<const unsigned char*>(sqlite3_column_blob(st.get(), 2)), sqlite3_column_bytes(st.get(), 2),
                      n) &&
        n > 0 && n <= int(std::numeric_limits<uint8_t>::max()))
      t.length = n;
    if (t.present) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 3));
      t.kind = source_kind(std::string_view(p ? p : "", size_t(sqlite3_column_bytes(st.get(), 3))));
    }
    if (with_cjk && t.present && sqlite3_column_type(st.get(), 4) == SQLITE_BLOB) {
      t.cjk = true;
      int m = 0;
      if (decode_length(static_cast<const unsigned char*>(sqlite3_column_blob(st.get(), 4)),
                        sqlite3_column_bytes(st.get(), 4), m) &&
          m > 0 && m <= int(std::numeric_limits<uint16_t>::max()))
        t.cjk_length = uint64_t(m);
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 5));
      t.text.assign(p ? p : "", size_t(sqlite3_column_bytes(st.get(), 5)));
    }
    out.push_back(std::move(t));
  }
  if (rc != SQLITE_DONE) conn.raise(rc);
  return out;
}

// Sets `v[at]`, growing `v` (with zeros) up to at most `max_span`; false past it.
template <typename T>
bool set_at(std::vector<T>& v, size_t at, T value, size_t max_span) {
  if (at >= v.size()) {
    if (value == T{}) return true;  // nothing there, nothing to keep
    if (at >= max_span) return false;
    v.resize(at + 1, T{});
  }
  v[at] = value;
  return true;
}

// The CJK part of `next` brought up to date with the touched lines; false when it cannot be
// (the caller then leaves it to a whole read).
bool carry_cjk(CjkLineLengths& cjk, const std::vector<TouchedLine>& lines) {
  const size_t old_span = cjk.length.size();
  for (const auto& t : lines) {
    if (t.rowid < cjk.first) {
      if (t.cjk) return false;
      continue;
    }
    if (!set_at(cjk.length, size_t(uint64_t(t.rowid) - uint64_t(cjk.first)), uint16_t(t.cjk ? t.cjk_length : 0),
                size_t(MAX_KEPT_SPAN)))
      return false;
  }
  if (cjk.chars.empty()) return true;  // not kept: single characters look in the index
  // Lines that may have been there before lose their occurrences (their text is gone, so each
  // list is looked through over the touched row ids' range only).
  std::vector<uint32_t> gone;
  for (const auto& t : lines)
    if (t.rowid >= cjk.first && uint64_t(t.rowid) - uint64_t(cjk.first) < old_span)
      gone.push_back(uint32_t(uint64_t(t.rowid) - uint64_t(cjk.first)));
  if (!gone.empty()) {
    for (auto& [c, list] : cjk.chars) {
      auto from = std::lower_bound(list->begin(), list->end(), gone.front());
      if (from == list->end() || *from > gone.back()) continue;
      auto copy = std::make_shared<std::vector<uint32_t>>();
      copy->reserve(list->size());
      for (auto it = list->begin(); it != list->end(); ++it)
        if (it < from || !std::binary_search(gone.begin(), gone.end(), *it)) copy->push_back(*it);
      list = std::move(copy);
    }
  }
  // The lines there now add theirs, as a whole read takes them.
  std::unordered_map<char32_t, std::vector<uint32_t>> added;
  size_t total = 0;
  for (const auto& [c, list] : cjk.chars) total += list->size();
  for (const auto& t : lines) {
    if (!t.cjk) continue;
    if (t.rowid < cjk.first) return false;
    const uint64_t at = uint64_t(t.rowid) - uint64_t(cjk.first);
    if (at > std::numeric_limits<uint32_t>::max() || t.text.size() > MAX_CHAR_LINE_BYTES ||
        !util::is_valid_utf8(t.text) || t.text.find('\0') != std::string::npos)
      return false;
    for (size_t i = 0; i < t.text.size();) {
      const char32_t c = util::next_code_point(t.text, i);
      if (!cjk_char(c)) continue;
      added[c].push_back(uint32_t(at));
      if (++total > kept_chars_limit()) return false;
    }
  }
  for (auto& [c, at] : added) {
    auto& list = cjk.chars[c];
    auto copy = list ? std::make_shared<std::vector<uint32_t>>(*list) : std::make_shared<std::vector<uint32_t>>();
    const size_t mid = copy->size();
    copy->insert(copy->end(), at.begin(), at.end());
    std::inplace_merge(copy->begin(), copy->begin() + ptrdiff_t(mid), copy->end());
    list = std::move(copy);
  }
  for (auto it = cjk.chars.begin(); it != cjk.chars.end();) it = it->second->empty() ? cjk.chars.erase(it) : std::next(it);
  return true;
}

// The state of the index file at `path` as a new read sees it: (lines' state, CJK state).
std::pair<std::string, std::string> committed_state(const std::filesystem::path& path) {
  Connection::OpenOptions o;
  o.create = false;
  o.read_only = true;
  o.implicit_transactions = false;
  o.foreign_keys = false;
  o.busy_timeout_s = 0;  // a write in the middle of a commit (no write-ahead log) is not waited for
  auto side = Connection::open(path, o);
  side.begin();
  std::pair<std::string, std::string> out{full_text_state(side), cjk_text_state(side)};
  side.rollback();
  return out;
}

}  // namespace

namespace {

// Inside the connection's write: the CJK part of the lengths kept at the state the write started
// from, which is the committed state (the write lock keeps every other commit out until the
// write ends), with the lines the write added or removed so far applied as a commit would carry
// them. A write that searches (a character's lines while its scan writes them) otherwise looked
// every single character up in the index, at several times the cost of a broad word.
std::shared_ptr<const CjkLineLengths> cjk_lengths_inside_write(Connection& conn) {
  LineChanges* changes = conn.line_changes();
  if (!changes || changes->too_many || changes->cjk_inside_none || conn.path().empty() || conn.path() == ":memory:")
    return nullptr;
  if (changes->cjk_inside && changes->cjk_inside_rows == changes->rows.size()) return changes->cjk_inside;
  try {
    std::shared_ptr<const KeptLengths> base = changes->cjk_inside_base;
    if (!base) {
      auto& file = file_lengths(conn.path().string());
      {
        std::lock_guard lock(file.mutex);
        base = file.kept;
      }
      changes->cjk_inside_none = true;  // until they prove to be of that state
      if (!base || base->cjk.length.empty()) return nullptr;
      const auto [state, cjk_state] = committed_state(conn.path());
      if (state != base->state || cjk_state.empty() || cjk_state != base->cjk_state) return nullptr;
      changes->cjk_inside_none = false;
      changes->cjk_inside_base = base;
    }
    auto next = std::make_shared<CjkLineLengths>(base->cjk);
    if (!changes->rows.empty()) {
      std::vector<int64_t> rows = changes->rows;
      std::sort(rows.begin(), rows.end());
      rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
      if (!carry_cjk(*next, touched_lines(conn, rows, true))) {
        changes->cjk_inside_none = true;
        return nullptr;
      }
    }
    changes->cjk_inside = next;
    changes->cjk_inside_rows = changes->rows.size();
    return next;
  } catch (...) {
    return nullptr;  // looked up in the index, as without kept lengths
  }
}

}  // namespace

std::shared_ptr<const CjkLineLengths> kept_cjk_lengths(Connection& conn) {
  if (!trigram_pages_in_use()) return nullptr;
  ReadSnapshot snapshot(conn);
  if (sqlite3_txn_state(conn.raw(), "main") == SQLITE_TXN_WRITE) return cjk_lengths_inside_write(conn);
  auto kept = kept_lengths(conn, full_text_state(conn), true);
  if (!kept || kept->cjk.length.empty() || kept->cjk_state != cjk_text_state(conn)) return nullptr;
  return std::shared_ptr<const CjkLineLengths>(kept, &kept->cjk);
}

void start_kept_lengths(Connection& conn) {
  if (conn.path().empty() || !trigram_pages_in_use()) return;
  ReadSnapshot snapshot(conn);
  const std::string state = full_text_state(conn);
  // The lines' bounds at this state, which a kept file must have been read at too.
  int64_t first = 0, last = 0;
  const bool bounds = row_id_bounds(conn, "utterances_fts_docsize", first, last) && last >= first;
  const uint64_t span = bounds ? uint64_t(last) - uint64_t(first) + 1 : 0;
  auto& file = file_lengths(conn.path().string());
  std::lock_guard lock(file.mutex);
  if (file.reading || (file.kept && file.kept->state == state && !file.kept->lines_only)) return;
  std::optional<KeptFile> from;
  if (!file.between_runs.empty() && bounds) from = KeptFile{file.between_runs, lengths_file_start(state, first, span)};
  file.reading = true;
  file.seen = state;
  start_reading(file, conn.path(), std::move(from));
}

void watch_line_changes(sqlite3* db, std::unique_ptr<LineChanges>& into) {
  into = std::make_unique<LineChanges>();
  sqlite3_update_hook(db, on_line_change, into.get());
  sqlite3_commit_hook(db, on_commit, into.get());
  sqlite3_rollback_hook(db, on_rollback, into.get());
}

int line_changes_commit(void* changes) { return on_commit(changes); }

CarriedLengths carry_kept_lengths(Connection& conn, LineChanges& changes) {
  std::vector<int64_t> rows;
  rows.swap(changes.rows);
  const bool too_many = changes.too_many;
  // Until the commit is made (its hook clears this): a commit that fails leaves the write open
  // without the list of what it changed so far, and nothing may be carried or applied from it.
  changes.too_many = true;
  CarriedLengths out;
  if (rows.empty() || too_many || conn.path().empty() || conn.path() == ":memory:" || !trigram_pages_in_use())
    return out;
  try {
    auto& file = file_lengths(conn.path().string());
    std::shared_ptr<const KeptLengths> base;
    uint64_t generation = 0;
    {
      std::lock_guard lock(file.mutex);
      base = file.kept;
      generation = file.generation;
    }
    if (!base || !base->usable()) return out;
    const auto [state, cjk_state] = committed_state(conn.path());
    if (state != base->state) return out;
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    const bool with_cjk = !cjk_state.empty();
    // FTS5 writes out the changes it holds in memory at a savepoint as at a commit, so the state
    // read after it is the one the commit leaves.
    conn.execute_script("SAVEPOINT rk_carried_lengths; RELEASE rk_carried_lengths");
    auto next = std::make_shared<KeptLengths>(*base);
    next->state = full_text_state(conn);
    const auto lines = touched_lines(conn, rows, with_cjk);
    const bool sources = !next->sources.kind.empty();
    for (const auto& t : lines) {
      if (t.rowid < next->first) return out;
      const uint64_t at = uint64_t(t.rowid) - uint64_t(next->first);
      if (!set_at(next->length, at, uint8_t(t.length), size_t(MAX_KEPT_SPAN))) return out;
      if (sources && !set_at(next->sources.kind, at, t.kind, size_t(MAX_KEPT_SPAN))) return out;
    }
    if (sources) next->sources.kind.resize(next->length.size(), LineSource::unknown);
    // As sparse as a whole read would refuse to keep: left to it.
    const auto lines_kept = std::count_if(next->length.begin(), next->length.end(), [](uint8_t n) { return n != 0; });
    if (int64_t(next->length.size()) > SPAN_PER_LINE * int64_t(lines_kept) + SPAN_ANYWAY) return out;
    if (!next->cjk.length.empty()) {
      if (base->cjk_state == cjk_state && with_cjk && carry_cjk(next->cjk, lines)) {
        next->cjk_state = cjk_text_state(conn);
      } else {
        // Left to a whole read, which the next ranking asks for.
        next->cjk = CjkLineLengths{};
        next->cjk_state.clear();
        next->lines_only = true;
      }
    } else {
      next->cjk_state = with_cjk ? cjk_text_state(conn) : "";
    }
    out.path_ = conn.path().string();
    out.generation_ = generation;
    {
      std::lock_guard lock(file.mutex);
      if (file.kept != base || file.generation != generation) return out;
      file.committing = next;
    }
    out.base_ = std::move(base);
    out.next_ = std::move(next);
  } catch (...) {
    return CarriedLengths{};
  }
  return out;
}

void CarriedLengths::committed() {
  if (!next_) return;
  auto& file = file_lengths(path_);
  std::lock_guard lock(file.mutex);
  // A whole read that ended meanwhile may have put lengths of the same state in place of the
  // ones these were made from: they are carried all the same.
  if (file.kept && file.kept->state == base_->state && file.generation == generation_) {
    file.kept = next_;
    ++file.generation;
    file.seen.clear();
  }
  if (file.committing == next_) file.committing.reset();
  next_.reset();
  base_.reset();
}

CarriedLengths::~CarriedLengths() {
  // The commit failed: its state is never seen.
  if (!next_) return;
  auto& file = file_lengths(path_);
  std::lock_guard lock(file.mutex);
  if (file.committing == next_) file.committing.reset();
}

CarriedLengths::CarriedLengths(CarriedLengths&& o) noexcept
    : path_(std::move(o.path_)),
      generation_(o.generation_),
      base_(std::move(o.base_)),
      next_(std::move(o.next_)) {}

CarriedLengths& CarriedLengths::operator=(CarriedLengths&& o) noexcept {
  if (this != &o) {
    CarriedLengths gone(std::move(*this));
    path_ = std::move(o.path_);
    generation_ = o.generation_;
    base_ = std::move(o.base_);
    next_ = std::move(o.next_);
  }
  return *this;
}

void set_kept_lengths_hold(std::function<void()> hold) {
  std::lock_guard lock(hold_mutex());
  hold_hook() = std::move(hold);
}

void keep_lengths_between_runs(const std::filesystem::path& index, const std::filesystem::path& file) {
  auto& lengths = file_lengths(index.string());
  std::lock_guard lock(lengths.mutex);
  lengths.between_runs = file;
}

void forget_kept_lengths(const std::filesystem::path& index) {
  auto& file = file_lengths(index.string());
  std::unique_lock lock(file.mutex);
  file.idle.wait(lock, [&] { return !file.reading; });
  file.kept.reset();
  file.committing.reset();
  file.seen.clear();
}

void set_kept_characters_limit(std::optional<size_t> limit) { kept_chars_limit() = limit.value_or(MAX_KEPT_CHARS); }

void stop_length_reads() {
  std::vector<FileLengths*> files;
  {
    std::lock_guard lock(all_lengths_mutex());
    for (auto& [path, file] : all_lengths()) files.push_back(file.get());
  }
  for (FileLengths* file : files) {
    std::thread reader;
    {
      std::lock_guard lock(file->mutex);
      file->stopping = true;
      if (file->reading_db) sqlite3_interrupt(file->reading_db);
      reader = std::move(file->reader);
    }
    if (reader.joinable()) reader.join();
    std::lock_guard lock(file->mutex);
    file->stopping = false;
  }
}

void wait_for_kept_lengths(const std::filesystem::path& index) {
  auto& file = file_lengths(index.string());
  std::unique_lock lock(file.mutex);
  file.idle.wait(lock, [&] { return !file.reading; });
}

double bm25_idf(int64_t rows, int64_t hits) {
  const double idf = std::log((double(rows) - double(hits) + 0.5) / (double(hits) + 0.5));
  // Not "idf <= 0": a NaN passes that test and makes every score, and so the order, NaN.
  return idf > 0.0 ? idf : 1e-6;
}

namespace {
constexpr const char* kSizesFunction = "rk_fts5_sizes";
constexpr const char* kTotals = "rk_fts5_totals";

// rk_fts5_sizes(table [, totals]): the row's size in tokens; with `totals` (an Fts5Totals
// bound as a pointer) the table's row count and total size are set there too.
void fts5_sizes(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_args, sqlite3_value** args) {
  int rc = SQLITE_OK;
  if (auto* totals = n_args >= 1 ? static_cast<Fts5Totals*>(sqlite3_value_pointer(args[0], kTotals)) : nullptr) {
    sqlite3_int64 rows = 0, tokens = 0;
    rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    totals->rows = rows;
    totals->tokens = tokens;
  }
  int size = 0;
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &size);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  sqlite3_result_int(ctx, size);
}

const char* sizes_function(Connection& conn, bool& registered) {
  if (registered) return kSizesFunction;
  fts5_api* api = fts5_api_of(conn.raw());
  if (!api || api->iVersion < 2)
    throw SqliteError("this SQLite's full-text search takes no auxiliary functions", SQLITE_ERROR, SQLITE_ERROR);
  const int rc = api->xCreateFunction(api, kSizesFunction, nullptr, fts5_sizes, nullptr);
  if (rc != SQLITE_OK) conn.raise(rc);
  registered = true;
  return kSizesFunction;
}
}  // namespace

Fts5Totals fts5_totals(Connection& conn, const std::string& table) {
  const char* fn = sizes_function(conn, conn.fts5_sizes_);
  Fts5Totals out;
  // Any one row's cursor answers for the whole table.
  Owned st(prepare(conn, "SELECT " + std::string(fn) + "(\"" + table + "\", ?1) FROM \"" + table + "\" LIMIT 1"),
           sqlite3_finalize);
  sqlite3_bind_pointer(st.get(), 1, &out, kTotals, nullptr);
  const int rc = sqlite3_step(st.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) conn.raise(rc);
  return out;
}

std::vector<std::pair<int64_t, int>> fts5_row_sizes(Connection& conn, const std::string& table,
                                                    const std::string& match) {
  const char* fn = sizes_function(conn, conn.fts5_sizes_);
  std::vector<std::pair<int64_t, int>> out;
  Owned st(prepare(conn, "SELECT rowid, " + std::string(fn) + "(\"" + table + "\") FROM \"" + table + "\" WHERE \"" +
                             table + "\" MATCH ?1 ORDER BY rowid"),
           sqlite3_finalize);
  int rc = sqlite3_bind_text(st.get(), 1, match.data(), int(match.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) conn.raise(rc);
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
    out.push_back({sqlite3_column_int64(st.get(), 0), sqlite3_column_int(st.get(), 1)});
  if (rc != SQLITE_DONE) conn.raise(rc);
  return out;
}

const char* line_rank_function(Connection& conn) {
  if (conn.line_rank_) return kRankFunction;
  fts5_api* api = fts5_api_of(conn.raw());
  if (!api || api->iVersion < 2)
    throw SqliteError("this SQLite's full-text search takes no rank functions", SQLITE_ERROR, SQLITE_ERROR);
  const int rc = api->xCreateFunction(api, kRankFunction, nullptr, line_bm25, nullptr);
  if (rc != SQLITE_OK) conn.raise(rc);
  conn.line_rank_ = true;
  return kRankFunction;
}

bool RankedLines::next(RankedLine& out) {
  if (at_ == all_.size()) return false;
  if (at_ == ordered_) {
    // Double the ordered part each time: a walk that stops early sorts about what it read.
    const size_t upto = std::min(all_.size(), std::max<size_t>(64, 2 * ordered_));
    std::partial_sort(all_.begin() + ptrdiff_t(ordered_), all_.begin() + ptrdiff_t(upto), all_.end(), before);
    ordered_ = upto;
  }
  out = all_[at_++];
  return true;
}

RankedLines ranked_line_matches(Connection& conn, const std::string& fts, bool may_use_kept, size_t snippets_for) {
  // The state and the ranking are read in one read of the index. Inside a transaction that
  // changed something, the length records may hold what no kept state shows: they are read.
  ReadSnapshot snapshot(conn);
  // The lines' length records are read here only where the start-up check found them read as
  // FTS5 reads them; elsewhere FTS5 gives each match's length itself.
  const bool records = trigram_pages_in_use();
  std::shared_ptr<const KeptLengths> kept;
  if (records && may_use_kept && sqlite3_txn_state(conn.raw(), "main") != SQLITE_TXN_WRITE) {
    const std::string state = full_text_state(conn);
    kept = kept_lengths(conn, state);
    if (!kept) kept = lengths_for_broad(conn, state, fts);
  }
  const std::string rank = line_rank_function(conn);
  // Without kept lengths the full-text table leads (the left side of a LEFT JOIN is the outer
  // loop), and each match reads its length record by row id; a missing record falls back to
  // FTS5's own look-up. Read here without the row wrapper: a broad prefix has hundreds of
  // thousands of matches. With snippets asked for, the rank function answers whether the line
  // stands among the best so far, and only then is its snippet made.
  const bool joined = !kept && records;
  const std::string call = rank + (joined ? "(utterances_fts, d.sz, ?2)" : "(utterances_fts, NULL, ?2)");
  const std::string column =
      snippets_for ? "CASE WHEN " + call + " THEN snippet(utterances_fts, 0, '[', ']', '\xE2\x80\xA6', 12) END"
                   : call;
  const std::string sql =
      !joined ? "SELECT rowid, " + column + " FROM utterances_fts WHERE utterances_fts MATCH ?1"
           : "SELECT utterances_fts.rowid, " + column +
                 " FROM utterances_fts\n"
                 "LEFT JOIN utterances_fts_docsize d ON d.id = utterances_fts.rowid\n"
                 "WHERE utterances_fts MATCH ?1";
  Owned owned(prepare(conn, sql), sqlite3_finalize);
  sqlite3_stmt* st = owned.get();
  OnePhrase one;
  one.kept = kept.get();
  one.snippets_for = snippets_for;
  int rc = sqlite3_bind_text(st, 1, fts.data(), int(fts.size()), SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(st, 2, &one, kOnePhrase, nullptr);
  if (rc != SQLITE_OK) conn.raise(rc);
  std::vector<RankedLine> all;
  std::unordered_map<int64_t, std::string> snippets;
  bool matched = false;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    matched = true;
    if (!one.used) {
      // A query of more than one phrase: the column is the rank (snippets are asked for only
      // with one phrase; a rank in their place is not a snippet).
      if (!snippets_for) all.push_back({sqlite3_column_int64(st, 0), sqlite3_column_double(st, 1)});
      continue;
    }
    if (snippets_for && sqlite3_column_type(st, 1) == SQLITE_TEXT)
      snippets.emplace(sqlite3_column_int64(st, 0),
                       std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                                   size_t(sqlite3_column_bytes(st, 1))));
  }
  if (rc != SQLITE_DONE) conn.raise(rc);
  if (snippets_for && matched && !one.used) {
    // More than one phrase after all: ranked as without snippets.
    return ranked_line_matches(conn, fts, may_use_kept, 0);
  }
  if (one.used) {
    const double avgdl = double(one.tokens) / double(one.rows);
    const double idf = bm25_idf(one.rows, sqlite3_int64(one.rowid.size()));
    all.reserve(one.rowid.size());
    for (size_t i = 0; i < one.rowid.size(); ++i)
      all.push_back({one.rowid[i], -1.0 * (0.0 + term(idf, one.freq[i], double(one.length[i]), avgdl))});
  }
  RankedLines out(std::move(all), kept != nullptr);
  out.snippets = std::move(snippets);
  if (kept && !kept->sources.kind.empty()) out.sources = std::shared_ptr<const LineSources>(kept, &kept->sources);
  return out;
}

}  // namespace reelkit::index
