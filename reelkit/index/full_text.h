// Ranking of the lines' full-text table (`utterances_fts`) for keyword search.
//
// FTS5's bm25() looks up each matching row's length in tokens with a statement of its own, run
// once per match; for a broad prefix with tens of thousands of matches those look-ups are most
// of the search. Here the lengths come from the table's own length records, joined to the
// matches inside one statement (or from memory, read once while the index stays the same),
// and a rank function of ours computes bm25 from them with the
// same arithmetic as FTS5's (same constants, same inverse document frequencies, same order of
// operations), so every rank is the same double that bm25() gives and the order is the one
// "ORDER BY rank" gives: rank ascending, equal ranks in row id order.
//
// The rank function is registered on a connection the first time it ranks. Thread-safety: as
// the connection's (one thread at a time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "reelkit/index/sqlite.h"

namespace reelkit::index {

struct RankedLine {
  int64_t rowid = 0;  // of `utterances` (and of its full-text entry)
  double rank = 0;    // bm25: lower is better, negative for a match
};

// What kind of line a row of `utterances` is, by its `source`: a line never changes its source
// (lines are written again as new rows), so a kind read once holds while the index is the same.
enum class LineSource : uint8_t { unknown = 0, spoken, subtitle, translation };

// Every line's kind by row id, kept in memory beside the lines' lengths.
struct LineSources {
  int64_t first = 0;              // row id of kind[0]
  std::vector<LineSource> kind;   // unknown: not kept
  LineSource find(int64_t rowid) const {
    // Unsigned: the distance of any two row ids fits, where a signed difference can overflow.
    if (rowid < first || uint64_t(rowid) - uint64_t(first) >= kind.size()) return LineSource::unknown;
    return kind[size_t(uint64_t(rowid) - uint64_t(first))];
  }
};

// Every match of one full-text query, handed out best first. Only as much of the list is put
// in order as has been asked for, so a walk that stops after a few dozen rows never sorts the
// rest.
class RankedLines {
 public:
  explicit RankedLines(std::vector<RankedLine> all, bool kept_lengths = false)
      : all_(std::move(all)), kept_lengths_(kept_lengths) {}
  // The next best match; false when none is left.
  bool next(RankedLine& out);
  // Back to the best match: the matches come again in the same order.
  void rewind() { at_ = 0; }
  size_t size() const { return all_.size(); }
  // Whether the lines' lengths came from memory rather than their length records.
  bool kept_lengths() const { return kept_lengths_; }
  // Snippets made during the ranking (see ranked_line_matches), by row id.
  std::unordered_map<int64_t, std::string> snippets;
  // The lines' kinds, when they were kept at the state the ranking read; else none.
  std::shared_ptr<const LineSources> sources;

 private:
  std::vector<RankedLine> all_;
  bool kept_lengths_ = false;
  size_t at_ = 0;
  size_t ordered_ = 0;  // all_[0, ordered_) is in final order
};

// The lines whose full-text entry matches `fts` (FTS5 query syntax), with their bm25 ranks.
// Reads in one read of the index (the caller's transaction, or one of its own). With
// `may_use_kept`, the lines' lengths come from memory when they were read at this very state
// of the index: the file's lines are read on a thread of their own once two rankings in a row
// found the index unchanged (and it holds ten thousand lines or more); the ranks are the same.
// Database errors (a malformed query included) pass to the caller as SqliteError.
//
// With `snippets_for` (a count, for a query of one phrase), the scan that ranks also makes the
// snippet (FTS5's snippet(table, 0, '[', ']', '…', 12)) of every line that stood among the
// `snippets_for` best so far when the scan reached it: every line of the final best that many
// but a line tied past them, and a small share of the rest. A second pass over a broad word's
// matches only to find a few dozen snippets cost as much as ranking them. Lines it misses
// take their snippet from a statement of their own.
RankedLines ranked_line_matches(Connection& conn, const std::string& fts, bool may_use_kept = true,
                                size_t snippets_for = 0);

// The smallest and largest row id of a full-text table's docsize records (`docsize`, one of
// the tables' fixed names); false when it has none.
bool row_id_bounds(Connection& conn, const std::string& docsize, int64_t& first, int64_t& last);

// The lengths in characters of the lines of `utterances_cjk` (what its length records hold),
// by row id, kept in memory beside the lines' lengths in tokens.
struct CjkLineLengths {
  int64_t first = 0;              // row id of length[0]
  std::vector<uint16_t> length;   // 0: not kept (no line, or 65535 characters and more)
  bool find(int64_t rowid, uint64_t& out) const {
    if (rowid < first || uint64_t(rowid) - uint64_t(first) >= length.size()) return false;
    out = length[size_t(uint64_t(rowid) - uint64_t(first))];
    return out != 0;
  }
  // For each Japanese, Chinese or Korean character (as holds_cjk takes them) of these lines,
  // where it occurs: one entry per occurrence, the row id less `first`, ascending. Empty when
  // not kept (lines past the bounds the instance table can place, or text that is not UTF-8).
  // Each list is shared with the lengths kept before a commit that left it as it was.
  std::unordered_map<char32_t, std::shared_ptr<const std::vector<uint32_t>>> chars;
};

// The CJK lines' lengths kept for the connection's file when they were read at the state its
// read sees now, or none. Like a ranking without kept lengths, asks for the read (of both
// tables' lengths) once the index has stood still between two such calls or rankings.
// Inside the connection's own write: the lengths kept at the state the write started from,
// with the lines it added or removed so far applied (made once per write and as many lines).
std::shared_ptr<const CjkLineLengths> kept_cjk_lengths(Connection& conn);

// Starts the read of the lines' lengths for the connection's file now, unless they are kept at
// the state its read sees or a read is running: an agent starting on an index has them ready
// for its first searches instead of asking after two searches at one state.
void start_kept_lengths(Connection& conn);

// Keeps the lines' lengths of the index at `index` in `file` between runs: written after each
// whole read, and taken by `start_kept_lengths` when the index stands at the state they were
// read at, instead of reading them again (on a cold drive that read took seconds of the first
// searches after a start). The file is a cache: a damaged or older one is read again.
void keep_lengths_between_runs(const std::filesystem::path& index, const std::filesystem::path& file);

// Runs on the reading thread before each read of the lines' lengths; {} for none. For tests
// that search while a read is held.
void set_kept_lengths_hold(std::function<void()> hold);

// Ends every read of the lines' lengths under way (interrupting its statement) and joins its
// thread: the agent's stop calls it, so no read outlives the agent. Reads may start again after.
void stop_length_reads();

// Waits until no read of the lines' lengths for the index file at `index` is running.
void wait_for_kept_lengths(const std::filesystem::path& index);

// Forgets the lengths kept in memory for the index file at `index`, as a new process starts
// without them. For tests.
void forget_kept_lengths(const std::filesystem::path& index);

// The most places of CJK characters the reads of the lines' lengths keep (MAX_KEPT_CHARS), or
// another bound until it is set back with none. For tests and benchmarks of the lines found
// without them, on a small index.
void set_kept_characters_limit(std::optional<size_t> limit);

// What a connection's open write added or removed of the lines: the row ids of `utterances`
// it inserted or deleted, gathered by SQLite's hooks as they happen (installed on every
// connection that may write) and dropped when the write ends.
namespace detail {
struct KeptLengths;
}

struct LineChanges {
  std::vector<int64_t> rows;
  bool too_many = false;  // past what a commit brings the kept lengths up to date with
  // The CJK lines' lengths as the write sees them (kept_cjk_lengths), the kept lengths they were
  // made from and how many of `rows` they include; dropped with the write.
  std::shared_ptr<const CjkLineLengths> cjk_inside;
  std::shared_ptr<const detail::KeptLengths> cjk_inside_base;
  size_t cjk_inside_rows = 0;
  bool cjk_inside_none = false;  // none kept at the state the write started from
};
void watch_line_changes(sqlite3* db, std::unique_ptr<LineChanges>& into);
// The commit hook watch_line_changes installs (`changes` is a LineChanges), for a connection
// whose own commit hook must run first and then hand over to it.
int line_changes_commit(void* changes);

// The lengths kept in memory brought up to date with a commit about to be made, installed once
// it is made: a scan commits every few seconds, and reading every line's length again after
// each commit made the searches between them as slow as the first after a start.
class CarriedLengths {
 public:
  CarriedLengths() = default;
  CarriedLengths(CarriedLengths&& o) noexcept;
  CarriedLengths& operator=(CarriedLengths&& o) noexcept;
  // Unless committed: the commit did not happen, and rankings stop looking for its state.
  ~CarriedLengths();
  explicit operator bool() const { return next_ != nullptr; }
  // The commit is made: the lengths kept for its file become these, unless something else
  // replaced the ones they were made from meanwhile.
  void committed();

 private:
  friend CarriedLengths carry_kept_lengths(Connection& conn, LineChanges& changes);
  std::string path_;
  uint64_t generation_ = 0;
  std::shared_ptr<const detail::KeptLengths> base_, next_;
};

// Called inside `conn`'s write, right before its commit: the lengths kept for its file, when
// they were read at the state this write started from, with `changes` applied and the state
// the commit makes; none otherwise (the searches after it then read the lengths as before).
// Takes `changes`. Never throws: anything unexpected makes none.
CarriedLengths carry_kept_lengths(Connection& conn, LineChanges& changes);

// FTS5's own count of a full-text table's rows and their total size in tokens, through its
// extension API (xRowCount, xColumnTotalSize), as bm25 takes them. Unlike the table's averages
// record, it is current inside the connection's own write: since SQLite 3.44, FTS5 writes that
// record at the next statement's savepoint or at the commit, not at each statement's end.
// `table` is one of the tables' fixed names; an empty table gives zeros.
struct Fts5Totals {
  int64_t rows = 0;
  int64_t tokens = 0;
};
Fts5Totals fts5_totals(Connection& conn, const std::string& table);

// The size in tokens of each full-text row matching `match` (FTS5 query syntax), by row id, as
// FTS5 reads it (xColumnSize), for checking a reading of the length records against. (Before
// 3.44, FTS5 answers sizes only to a cursor of a query.)
std::vector<std::pair<int64_t, int>> fts5_row_sizes(Connection& conn, const std::string& table,
                                                    const std::string& match);

// The inverse document frequency of FTS5's bm25 for a phrase in `hits` of `rows` rows:
// log((N - n + 0.5) / (n + 0.5)), at least 1e-6, as FTS5 clamps it; also where a count of rows
// behind the matches would make it negative or not a number.
double bm25_idf(int64_t rows, int64_t hits);

// The rank function's SQL name, for statements that rank the lines' full-text table by
// hand: name(utterances_fts, <the row's length record or NULL>). Registers it on `conn`.
const char* line_rank_function(Connection& conn);

}  // namespace reelkit::index
