#include "reelkit/index/substrings.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "reelkit/index/read_snapshot.h"
#include "reelkit/index/trigram_pages.h"
#include "reelkit/index/varint.h"
#include "reelkit/util/text.h"

namespace reelkit::index {

namespace {

using Owned = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

Owned prepare(Connection& conn, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(conn.raw(), sql.data(), int(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) conn.raise(rc);
  return Owned(st, sqlite3_finalize);
}

void bind_text(Connection& conn, sqlite3_stmt* st, int i, std::string_view s) {
  const int rc = sqlite3_bind_text(st, i, s.data(), int(s.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) conn.raise(rc);
}

// Above every term that begins with the prefix before it: U+10FFFF, the last character, is
// F4 8F BF BF in UTF-8, and terms are compared byte by byte.
constexpr std::string_view kAfterEveryCharacter = "\xF4\x90\x80\x80";

// A position packed with its row id, so that positions sort and compare as one number.
constexpr int kOffsetBits = 22;
constexpr int64_t kMaxOffset = (int64_t(1) << kOffsetBits) - 1;
uint64_t pack(int64_t doc, int64_t offset) { return (uint64_t(doc) << kOffsetBits) | uint64_t(offset); }
int64_t doc_of(uint64_t key) { return int64_t(key >> kOffsetBits); }

// Positions (packed) of the trigrams in [lo, hi) of an instance table, each shifted back by
// `shift`; at most `cap` of them (the caller learns of more by getting cap + 1).
std::vector<uint64_t> positions(Connection& conn, const char* table, std::string_view lo, std::string_view hi,
                                int64_t shift, size_t cap = SIZE_MAX) {
  const std::string sql = std::string("SELECT doc, offset FROM ") + table +
                          (hi.empty() ? " WHERE term = ?1" : " WHERE term >= ?1 AND term < ?2");
  Owned st = prepare(conn, sql);
  bind_text(conn, st.get(), 1, lo);
  if (!hi.empty()) bind_text(conn, st.get(), 2, hi);
  std::vector<uint64_t> out;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    const int64_t doc = sqlite3_column_int64(st.get(), 0), offset = sqlite3_column_int64(st.get(), 1) - shift;
    if (doc < 0 || offset < 0 || offset > kMaxOffset) continue;  // never a start of the string
    out.push_back(pack(doc, offset));
    if (out.size() > cap) break;
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) conn.raise(rc);
  return out;
}

// Where `s` begins in the texts of the instance table, sorted.
std::vector<uint64_t> occurrences(Connection& conn, const char* table, std::string_view s) {
  const std::u32string chars = util::to_u32(s);
  if (chars.empty()) return {};
  if (chars.size() <= 2) {
    auto found = positions(conn, table, s, std::string(s) + std::string(kAfterEveryCharacter), 0);
    std::sort(found.begin(), found.end());
    return found;
  }
  // Each following trigram must stand one character further on in the same text.
  std::vector<uint64_t> found = positions(conn, table, util::from_u32(chars.substr(0, 3)), {}, 0);
  for (size_t j = 1; j + 3 <= chars.size() && !found.empty(); ++j) {
    const auto next = positions(conn, table, util::from_u32(chars.substr(j, 3)), {}, int64_t(j));
    std::vector<uint64_t> both;
    std::set_intersection(found.begin(), found.end(), next.begin(), next.end(), std::back_inserter(both));
    found = std::move(both);
  }
  return found;
}

}  // namespace

namespace {

struct Folding {
  std::string_view text;
  std::u32string* out;
  std::vector<size_t>* at;
};

int fold_token(void* ctx, int, const char* token, int n, int start, int) {
  auto* f = static_cast<Folding*>(ctx);
  if (size_t(start) >= f->text.size()) return SQLITE_DONE;  // the two marks after the text
  size_t i = 0;
  const std::string_view t(token, size_t(n));
  f->out->push_back(t.empty() ? U'\0' : util::next_code_point(t, i));
  if (f->at) f->at->push_back(size_t(start));
  return SQLITE_OK;
}

// The trigram tokenizer, made once for a run of folds.
struct TrigramTokenizer {
  fts5_tokenizer tok{};
  Fts5Tokenizer* t = nullptr;
  explicit TrigramTokenizer(sqlite3* db) {
    fts5_api* api = fts5_api_of(db);
    void* user = nullptr;
    if (!api || api->xFindTokenizer(api, "trigram", &user, &tok) != SQLITE_OK)
      throw SqliteError("this SQLite has no trigram tokenizer", SQLITE_ERROR, SQLITE_ERROR);
    const int rc = tok.xCreate(user, nullptr, 0, &t);
    if (rc != SQLITE_OK) throw SqliteError(sqlite3_errstr(rc), rc, rc);
  }
  TrigramTokenizer(const TrigramTokenizer&) = delete;
  TrigramTokenizer& operator=(const TrigramTokenizer&) = delete;
  ~TrigramTokenizer() {
    if (t) tok.xDelete(t);
  }
  // The tokens it makes of `text` as a line's table holds it (two U+0001 after it), which is
  // that line's length there; none on a failure.
  std::optional<uint64_t> tokens(std::string_view text) {
    std::string padded(text);
    padded += "\x01\x01";
    uint64_t n = 0;
    const int rc = tok.xTokenize(t, &n, FTS5_TOKENIZE_DOCUMENT, padded.data(), int(padded.size()),
                                 [](void* count, int, const char*, int, int, int) {
                                   ++*static_cast<uint64_t*>(count);
                                   return SQLITE_OK;
                                 });
    if (rc != SQLITE_OK && rc != SQLITE_DONE) return std::nullopt;
    return n;
  }
  // SQLITE_OK or SQLITE_DONE when it folded `s` into `out`.
  int fold(std::string_view s, std::u32string& out, std::vector<size_t>* at) {
    std::string padded(s);
    padded += "\x01\x01";
    Folding f{s, &out, at};
    return tok.xTokenize(t, &f, FTS5_TOKENIZE_DOCUMENT, padded.data(), int(padded.size()), fold_token);
  }
};

bool all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The functions of ours registered on each connection. A connection's entries leave the set
// when SQLite destroys its functions, as it closes, so a later connection at the same address is
// not taken for it. Never destroyed: a connection may close while the process exits.
struct Registered {
  std::mutex mutex;
  std::set<std::pair<sqlite3*, std::string>> on;
};
Registered& registered() {
  static auto* r = new Registered;
  return *r;
}

// What a function of ours keeps: its connection and name, until SQLite destroys it.
struct FunctionState {
  sqlite3* db;
  const char* name;
  virtual ~FunctionState() {
    std::lock_guard<std::mutex> lock(registered().mutex);
    registered().on.erase({db, name});
  }
};

// Registers the SQL function `name` of `args` arguments (and SQLite's `flags` for it) on the
// connection, with the state `make` makes, the first time only: registering has SQLite prepare
// the connection's kept statements again. Gives the name.
template <class State>
const char* register_once(Connection& conn, const char* name, int args, int flags,
                          void (*fn)(sqlite3_context*, int, sqlite3_value**), const std::function<State*()>& make) {
  sqlite3* db = conn.raw();
  {
    std::lock_guard<std::mutex> lock(registered().mutex);
    if (registered().on.count({db, name})) return name;
  }
  std::unique_ptr<State> state(make());
  state->db = db;
  state->name = name;
  // The connection owns the function's state from here, and deletes it when it closes (or
  // when it fails to take it).
  const int rc = sqlite3_create_function_v2(db, name, args, SQLITE_UTF8 | flags, state.release(), fn, nullptr, nullptr,
                                            [](void* p) { delete static_cast<FunctionState*>(p); });
  if (rc != SQLITE_OK) conn.raise(sqlite3_extended_errcode(db));
  std::lock_guard<std::mutex> lock(registered().mutex);
  registered().on.insert({db, name});
  return name;
}

// What the fold function keeps: a tokenizer made once.
struct FoldFunction : FunctionState {
  explicit FoldFunction(sqlite3* db) : tok(db) {}
  TrigramTokenizer tok;
};

void fold_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string_view s(text ? text : "", size_t(sqlite3_value_bytes(argv[0])));
  std::string out;
  if (all_ascii(s)) {
    // The tokenizer folds A to Z and nothing else of ASCII; most names are all ASCII.
    out.assign(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  } else {
    std::u32string folded;
    const int rc = static_cast<FoldFunction*>(sqlite3_user_data(ctx))->tok.fold(s, folded, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_DONE) return sqlite3_result_error_code(ctx, rc);
    out = util::from_u32(folded);
  }
  sqlite3_result_text(ctx, out.data(), int(out.size()), SQLITE_TRANSIENT);
}

// The length records of lines asked for, taken as a scan over their row ids passes them: a
// function the scan calls on each record (id, sz), without a step of the statement per record.
constexpr const char* kLengthsInto = "reelkit_lengths_into";
struct LengthsInto {
  const std::vector<LineCount>* lines;  // asked for, in row id order
  size_t at = 0;
  std::vector<uint32_t> length;  // of each line asked for; 0 without a record
  int64_t last = INT64_MIN;
  bool in_order = true;  // false: the scan did not come in row id order
};

void lengths_into_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // Looked up once per statement: the pointer's check compares its type by name.
  auto* into = static_cast<LengthsInto*>(sqlite3_get_auxdata(ctx, 0));
  if (!into) {
    into = static_cast<LengthsInto*>(sqlite3_value_pointer(argv[0], kLengthsInto));
    if (!into) return sqlite3_result_error(ctx, "reelkit_lengths_into: no lines asked for", -1);
    sqlite3_set_auxdata(ctx, 0, into, nullptr);
  }
  const int64_t id = sqlite3_value_int64(argv[1]);
  if (id <= into->last) into->in_order = false;
  into->last = id;
  const std::vector<LineCount>& lines = *into->lines;
  while (into->at < lines.size() && lines[into->at].rowid < id) ++into->at;
  if (into->at == lines.size() || lines[into->at].rowid != id) return;
  const auto* p = static_cast<const unsigned char*>(sqlite3_value_blob(argv[2]));
  uint64_t length = 0;
  if (p) read_varint(p, p + sqlite3_value_bytes(argv[2]), length);
  into->length[into->at] = uint32_t(std::min<uint64_t>(length, UINT32_MAX));
}

}  // namespace

std::u32string trigram_fold(Connection& conn, std::string_view s, std::vector<size_t>* at) {
  std::u32string out;
  if (at) at->clear();
  if (s.empty()) return out;
  TrigramTokenizer tok(conn.raw());
  const int rc = tok.fold(s, out, at);
  if (rc != SQLITE_OK && rc != SQLITE_DONE) conn.raise(rc);
  return out;
}

const char* trigram_fold_function(Connection& conn) {
  return register_once<FoldFunction>(conn, "reelkit_trigram_fold", 1, SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, fold_sql,
                                     [&conn] { return new FoldFunction(conn.raw()); });
}

bool holds_cjk(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const char32_t c = util::next_code_point(s, i);
    if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF)) return true;
  }
  return false;
}

namespace {
// The lines holding the one character `s` by where the kept lengths saw it, or none when they
// do not tell (not one character, or no characters kept).
std::optional<std::vector<LineCount>> kept_lines_holding(const CjkLineLengths* kept, std::string_view s) {
  if (!kept || kept->chars.empty() || !holds_cjk(s)) return std::nullopt;
  const std::u32string c = util::to_u32(s);
  if (c.size() != 1) return std::nullopt;
  std::vector<LineCount> out;
  auto it = kept->chars.find(c[0]);
  if (it == kept->chars.end()) return out;
  for (uint32_t at : *it->second) {
    const int64_t doc = kept->first + int64_t(at);
    if (out.empty() || out.back().rowid != doc)
      out.push_back({doc, 1});
    else
      ++out.back().count;
  }
  return out;
}
}  // namespace

std::vector<LineCount> cjk_lines_holding(Connection& conn, std::string_view s) {
  const size_t chars = util::to_u32(s).size();
  if (chars >= 1 && chars <= 2) {
    auto read = lines_from_trigram_pages(conn, "utterances_cjk", s, std::string(s) + std::string(kAfterEveryCharacter),
                                         kMaxOffset);
    if (read) return std::move(*read);
  }
  std::vector<LineCount> out;
  for (uint64_t key : occurrences(conn, "utterances_cjk_at", s)) {
    const int64_t doc = doc_of(key);
    if (out.empty() || out.back().rowid != doc)
      out.push_back({doc, 1});
    else
      ++out.back().count;
  }
  return out;
}

namespace {
// The length records of `lines` (in row id order) in one pass, 0 for a line without one:
// over the row ids they span when they are a good share of the table's `rows` (each record
// handed to a function as the scan passes it, without a step of the statement per record),
// else looked up by a list of theirs.
// The lengths of `lines` (in row id order) from the rows of `sql`, which takes the lines' row
// ids as a JSON list (?1) and gives one row for each line it knows, by row id ascending, its
// first column the row id: `length_of` reads a row's length, a line without a row keeps 0.
template <class LengthOf>
std::vector<uint32_t> lengths_by_row(Connection& conn, const char* sql, const std::vector<LineCount>& lines,
                                     LengthOf length_of) {
  std::vector<uint32_t> out(lines.size(), 0);
  Owned st = prepare(conn, sql);
  std::string ids = "[";
  for (const auto& l : lines) ids += (ids.size() > 1 ? "," : "") + std::to_string(l.rowid);
  ids += "]";
  bind_text(conn, st.get(), 1, ids);
  size_t at = 0;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW && at < lines.size()) {
    const int64_t id = sqlite3_column_int64(st.get(), 0);
    while (at < lines.size() && lines[at].rowid < id) ++at;
    if (at == lines.size() || lines[at].rowid != id) continue;
    out[at++] = uint32_t(std::min<uint64_t>(length_of(st.get()), UINT32_MAX));
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) conn.raise(rc);
  return out;
}

std::vector<uint32_t> length_records(Connection& conn, const std::vector<LineCount>& lines, uint64_t rows) {
  if (!trigram_pages_in_use()) {
    // Where the start-up check found this SQLite's length records read otherwise than FTS5
    // reads them, none is read here: each line's length is what the table's tokenizer makes of
    // its text, as FTS5 counted it when it indexed the line.
    TrigramTokenizer tok(conn.raw());
    return lengths_by_row(conn,
                          "SELECT rowid, text FROM utterances WHERE rowid IN (SELECT value FROM json_each(?1))\n"
                          "ORDER BY rowid",
                          lines, [&tok](sqlite3_stmt* st) {
                            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
                            const auto n = tok.tokens(std::string_view(p ? p : "", size_t(sqlite3_column_bytes(st, 1))));
                            if (!n) throw SqliteError("the trigram tokenizer failed on a line", SQLITE_ERROR, SQLITE_ERROR);
                            return *n;
                          });
  }
  if (lines.size() * 8 >= rows) {
    LengthsInto into;
    into.lines = &lines;
    into.length.assign(lines.size(), 0);
    const std::string sql = std::string("SELECT count(") +
                            register_once<FunctionState>(conn, kLengthsInto, 3, SQLITE_DIRECTONLY, lengths_into_sql,
                                                         [] { return new FunctionState; }) +
                            "(?3, id, sz)) FROM utterances_cjk_docsize WHERE id BETWEEN ?1 AND ?2";
    Owned st = prepare(conn, sql);
    sqlite3_bind_int64(st.get(), 1, lines.front().rowid);
    sqlite3_bind_int64(st.get(), 2, lines.back().rowid);
    sqlite3_bind_pointer(st.get(), 3, &into, kLengthsInto, nullptr);
    const int rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW) conn.raise(rc);
    if (into.in_order) return std::move(into.length);
  }
  return lengths_by_row(conn,
                        "SELECT id, sz FROM utterances_cjk_docsize\n"
                        "WHERE id IN (SELECT value FROM json_each(?1)) ORDER BY id",
                        lines, [](sqlite3_stmt* st) {
                          uint64_t length = 0;
                          const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, 1));
                          if (p) read_varint(p, p + sqlite3_column_bytes(st, 1), length);
                          return length;
                        });
}
}  // namespace

RankedLines ranked_cjk_lines(Connection& conn, const std::vector<std::string>& strings,
                             const std::function<bool(int64_t)>& keep) {
  ReadSnapshot snapshot(conn);
  if (strings.empty()) return RankedLines({});
  // The table's line count and total length in characters, from FTS5 itself: its averages
  // record lags a statement behind inside a write on SQLite 3.44 and later.
  const Fts5Totals totals = fts5_totals(conn, "utterances_cjk");
  const uint64_t rows = uint64_t(std::max<int64_t>(totals.rows, 0)), total = uint64_t(std::max<int64_t>(totals.tokens, 0));
  if (rows == 0) return RankedLines({});
  struct Term {
    double idf;
    std::vector<LineCount> lines;
  };
  // Each line's length from memory when the index stood still since it was read, else from its
  // length record; a line missing from both has length 0 in either way. A character alone is
  // found where the same read saw it.
  const auto kept = kept_cjk_lengths(conn);
  std::vector<Term> terms;
  for (const auto& s : strings) {
    auto known = kept_lines_holding(kept.get(), s);
    auto lines = known ? std::move(*known) : cjk_lines_holding(conn, s);
    if (lines.empty()) return RankedLines({});
    const double idf = bm25_idf(int64_t(rows), int64_t(lines.size()));
    terms.push_back({idf, std::move(lines)});
  }
  // The lines holding every string: walk the shortest list, the others by binary search.
  std::sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) { return a.lines.size() < b.lines.size(); });
  const double avgdl = double(total) / double(rows);
  const double k1 = 1.2, b = 0.75;
  auto score_of = [&](const int* counts, uint64_t length) {
    double score = 0.0;
    for (size_t t = 0; t < terms.size(); ++t) {
      const double f = counts[t];
      score += terms[t].idf * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * double(length) / avgdl)));
    }
    return -1.0 * score;
  };
  std::vector<RankedLine> all;
  all.reserve(terms[0].lines.size());
  if (!kept && terms.size() == 1 && !keep) {
    // Without kept lengths (their read not done yet, or the index just changed): every line of
    // the one string, scored once the lengths of all of them are read in one statement.
    const auto& lines = terms[0].lines;
    const auto lengths = length_records(conn, lines, rows);
    for (size_t i = 0; i < lines.size(); ++i) all.push_back({lines[i].rowid, score_of(&lines[i].count, lengths[i])});
    return RankedLines(std::move(all), false);
  }
  // The same for the lines holding every string that `keep` keeps.
  // A kept length missing for a line: its own record.
  Owned size = prepare(conn, "SELECT sz FROM utterances_cjk_docsize WHERE id = ?");
  auto length_record = [&](int64_t rowid) {
    sqlite3_reset(size.get());
    sqlite3_bind_int64(size.get(), 1, rowid);
    uint64_t length = 0;
    const int rc = sqlite3_step(size.get());
    if (rc == SQLITE_ROW) {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(size.get(), 0));
      if (p) read_varint(p, p + sqlite3_column_bytes(size.get(), 0), length);
    } else if (rc != SQLITE_DONE) {
      conn.raise(rc);
    }
    return length;
  };
  std::vector<LineCount> pending;
  std::vector<int> pending_counts;  // as many for each line as there are strings
  std::vector<int> counts(terms.size());
  for (const LineCount& first : terms[0].lines) {
    bool everywhere = true;
    counts[0] = first.count;
    for (size_t t = 1; t < terms.size() && everywhere; ++t) {
      const auto& l = terms[t].lines;
      auto it = std::lower_bound(l.begin(), l.end(), first.rowid,
                                 [](const LineCount& x, int64_t id) { return x.rowid < id; });
      everywhere = it != l.end() && it->rowid == first.rowid;
      if (everywhere) counts[t] = it->count;
    }
    if (!everywhere || (keep && !keep(first.rowid))) continue;
    if (!kept) {
      pending.push_back({first.rowid, 0});
      pending_counts.insert(pending_counts.end(), counts.begin(), counts.end());
      continue;
    }
    uint64_t length = 0;
    if (!kept->find(first.rowid, length)) length = length_record(first.rowid);
    all.push_back({first.rowid, score_of(counts.data(), length)});
  }
  if (!pending.empty()) {
    const auto lengths = length_records(conn, pending, rows);
    for (size_t i = 0; i < pending.size(); ++i)
      all.push_back({pending[i].rowid, score_of(&pending_counts[i * terms.size()], lengths[i])});
  }
  return RankedLines(std::move(all), kept != nullptr);
}

std::optional<std::vector<int64_t>> files_holding(Connection& conn, std::string_view s, size_t cap) {
  auto found = positions(conn, "media_names_at", s, std::string(s) + std::string(kAfterEveryCharacter), 0, cap);
  if (found.size() > cap) return std::nullopt;
  std::vector<int64_t> docs;
  docs.reserve(found.size());
  for (uint64_t key : found) docs.push_back(doc_of(key));
  std::sort(docs.begin(), docs.end());
  docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
  return docs;
}

}  // namespace reelkit::index
