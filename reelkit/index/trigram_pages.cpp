#include "reelkit/index/trigram_pages.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "reelkit/index/full_text.h"
#include "reelkit/index/read_snapshot.h"
#include "reelkit/index/varint.h"
#include "reelkit/util/log.h"

namespace reelkit::index {

namespace {

using Owned = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

Owned prepare(Connection& conn, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(conn.raw(), sql.c_str(), int(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) conn.raise(rc);
  return Owned(st, sqlite3_finalize);
}

// The record ids FTS5 gives its pages: the segment's id above the page number (with a bit for
// doclist-index pages and five for their height between, both zero for a leaf).
constexpr int kPageBits = 31;
constexpr int kSegmentShift = kPageBits + 5 + 1;
constexpr int64_t kStructureId = 10;
int64_t leaf_id(int64_t segment, int64_t page) { return (segment << kSegmentShift) + page; }

// The most row ids counted in place: a byte each, as many as the kept lengths span at most.
constexpr uint64_t kMaxInPlace = uint64_t(1) << 26;

// The terms of the main index begin with this byte (a prefix index's with its own).
constexpr char kMainIndex = '0';

// Bytes [at, end) of a record, read a varint at a time.
struct Bytes {
  const unsigned char* p;
  size_t at, end;
  bool varint(uint64_t& out) {
    const unsigned char* q = p + at;
    const bool ok = read_varint(q, p + end, out);
    at = size_t(q - p);
    return ok;
  }
};

struct Segment {
  int64_t id, first, last;
};

// The segments of the structure record that hold pages, newest first (the order in which FTS5
// lets an entry hide the same term and line in an older segment); none for a record of another
// form.
std::optional<std::vector<Segment>> segments(const unsigned char* p, size_t n) {
  // A 4-byte cookie, then the legacy form's counts. The other form (tables that delete without
  // content) marks itself with FF 00 00 01 where the count of levels would begin.
  if (n < 4 || (n >= 8 && p[4] == 0xFF && p[5] == 0x00 && p[6] == 0x00 && p[7] == 0x01)) return std::nullopt;
  Bytes b{p, 4, n};
  uint64_t levels = 0, total = 0, writes = 0;
  if (!b.varint(levels) || !b.varint(total) || !b.varint(writes) || levels > 64 || total > 65535)
    return std::nullopt;
  std::vector<Segment> out;
  uint64_t seen = 0;
  for (uint64_t l = 0; l < levels; ++l) {
    uint64_t merging = 0, count = 0;
    if (!b.varint(merging) || !b.varint(count) || count > total - seen || merging > count) return std::nullopt;
    std::vector<Segment> level;
    for (uint64_t s = 0; s < count; ++s) {
      uint64_t id = 0, first = 0, last = 0;
      if (!b.varint(id) || !b.varint(first) || !b.varint(last) || id == 0 || id > 65535 ||
          first >= (uint64_t(1) << kPageBits) || last >= (uint64_t(1) << kPageBits))
        return std::nullopt;
      ++seen;
      // A segment whose pages were all merged away holds nothing.
      if (first != 0 && last >= first) level.push_back({int64_t(id), int64_t(first), int64_t(last)});
    }
    out.insert(out.end(), level.rbegin(), level.rend());
  }
  if (seen != total || b.at != b.end) return std::nullopt;
  return out;
}

// A line of a term in one segment: its row id and count, 0 for an entry that is there only to
// hide an older one (a removed line) or holds no place in bounds.
using Entry = std::pair<int64_t, int32_t>;

// One term's entries in one segment, [begin, end) of the segment's, in row id order.
struct Run {
  std::string term;
  size_t begin, end;
};

// Keeps a segment's terms and entries as they are read.
struct Keep {
  std::vector<Run>& runs;
  std::vector<Entry>& entries;
  void term(const std::string& t) { runs.push_back({t, entries.size(), entries.size()}); }
  void entry(int64_t rowid, int32_t count) {
    entries.push_back({rowid, count});
    runs.back().end = entries.size();
  }
};

// Walks one segment's leaves from the page that may hold `lo`, gathering the terms in
// [lo, hi). A leaf: two big-endian 16-bit fields (where the first row id stands when it comes
// before the first term, else 0; where the page's term offsets begin), terms with their doclists
// (a doclist may run on over the next pages, which then begin with what is left of it), and
// the offsets of the page's terms, each from the one before.
// `Sink` takes each term in range (term(t)) and then each of its entries (entry(rowid, count)).
template <class Sink>
class SegmentReader {
 public:
  SegmentReader(std::string_view lo, std::string_view hi, int64_t max_offset, Sink& sink)
      : lo_(lo), hi_(hi), max_offset_(max_offset), sink_(sink) {}

  // False when the page is not as a leaf is written; `done` once a term at or past `hi` is met.
  bool page(const unsigned char* p, size_t n) {
    if (done_) ++past_;
    if (n < 4) return false;
    const size_t first_rowid = (size_t(p[0]) << 8) | p[1], leaf_end = (size_t(p[2]) << 8) | p[3];
    if (leaf_end < 4 || leaf_end > n || (first_rowid && (first_rowid < 4 || first_rowid >= leaf_end))) return false;
    terms_.clear();
    Bytes footer{p, leaf_end, n};
    for (uint64_t at = 0, d = 0; footer.at < footer.end;) {
      if (!footer.varint(d)) return false;
      at += d;
      if (at < 4 || at >= leaf_end || (!terms_.empty() && at <= terms_.back())) return false;
      terms_.push_back(size_t(at));
    }
    // The first row id is written where one comes before the page's first term, and only there:
    // FTS5 reads a doclist going on from the page before from that offset, so one at or past
    // the first term has it read the term as the list's next entry.
    if (first_rowid && !terms_.empty() && first_rowid >= terms_[0]) return false;
    Bytes b{p, 4, leaf_end};
    if (open_) {
      // What is left of the doclist of the last term met, up to this page's first term.
      b.end = terms_.empty() ? leaf_end : terms_[0];
      if (left_ > 0) {
        if (!positions(b)) return false;
        // Still unfinished: the whole page is the list, with no row id or term inside it.
        if (left_ > 0) return terms_.empty() && first_rowid == 0;
        // FTS5 goes on at the page's first row id after a list that ran over onto it, wherever
        // the list ended: the list must end there.
        if (first_rowid && b.at != first_rowid) return false;
      }
      if (b.at < b.end) {
        if (first_rowid != b.at) return false;
        rowid_ = 0;  // the page's first row id is written whole
        if (!entries(b)) return false;
      }
      if (!terms_.empty()) {
        // A term's list holds one entry at least: FTS5 reads the first row id of a list that
        // begins on this page at its start whatever the page says, so a term of none here has
        // it read the page's first term as that row id.
        if (left_ > 0 || b.at != b.end || first_entry_) return false;
        open_ = false;
      }
    }
    std::string& term = term_;
    for (size_t k = 0; k < terms_.size(); ++k) {
      b.at = terms_[k];
      b.end = k + 1 < terms_.size() ? terms_[k + 1] : leaf_end;
      uint64_t keep = 0, add = 0;
      if (k > 0 && !b.varint(keep)) return false;
      // FTS5 refuses a term that adds nothing to the one before.
      if (!b.varint(add) || add == 0 || keep > term.size() || add > b.end - b.at) return false;
      term.resize(size_t(keep));
      term.append(reinterpret_cast<const char*>(p + b.at), size_t(add));
      b.at += size_t(add);
      // A segment's terms ascend, each after the one before: any other order is damage, which
      // FTS5 may read otherwise.
      if (seen_term_ && term <= last_term_) return false;
      seen_term_ = true;
      last_term_ = term;
      // Past the range, the rest of the page is still read, for nothing but its form: FTS5
      // reads on past the last term it wants (to the next term and its first entry, on the
      // next page when the list runs on) and finds damage there that a reader stopping at the
      // range's end would not see.
      if (!done_ && std::string_view(term) >= hi_) done_ = true;
      if (!done_ && std::string_view(term) < lo_) continue;
      if (!done_) sink_.term(term);
      sinking_ = !done_;
      open_ = true;
      left_ = 0;
      rowid_ = 0;
      first_entry_ = true;
      if (!entries(b)) return false;
      if (k + 1 < terms_.size()) {
        if (left_ > 0 || first_entry_) return false;
        open_ = false;
      }
    }
    return true;
  }

  // Past the range; a list of the first term past it that runs on from its page is followed onto
  // the next, as FTS5 follows it for that term's first entry.
  bool done() const { return done_ && (!open_ || past_ > 0); }
  // Whether the segment's last page left a doclist unfinished: a position list cut short, or a
  // term without an entry.
  bool unfinished() const { return open_ && (left_ > 0 || first_entry_); }

 private:
  // Entries from b.at to b.end: a row id (whole at the start, else the difference from the one
  // before) and its position list (its size in bytes twice, plus one for a delete mark). Row ids
  // ascend within a term's list, on a page that begins with one written whole too.
  bool entries(Bytes& b) {
    while (b.at < b.end) {
      uint64_t rowid = 0, size = 0;
      if (!b.varint(rowid) || !b.varint(size)) return false;
      const int64_t next = int64_t(uint64_t(rowid_) + rowid);  // a damaged difference wraps
      if (!first_entry_ && next <= last_rowid_) return false;
      // A line's entry holds one place at least, or is a delete mark (a size of 1): FTS5 writes
      // no entry of neither.
      if (size == 0) return false;
      first_entry_ = false;
      rowid_ = last_rowid_ = next;
      left_ = size >> 1;
      count_ = 0;
      offset_ = 0;
      if (left_ == 0 && sinking_) sink_.entry(rowid_, 0);
      if (left_ > 0 && !positions(b)) return false;
    }
    return true;
  }

  // The places of the open entry's position list, as far as this page holds it: each the
  // difference from the one before plus two, a 1 before a column's number.
  bool positions(Bytes& b) {
    const size_t stop = b.at + size_t(std::min<uint64_t>(left_, b.end - b.at));
    Bytes list{b.p, b.at, stop};
    while (list.at < stop) {
      uint64_t v = b.p[list.at];
      if (v < 0x80)
        ++list.at;  // most places are a byte from the one before
      else if (!list.varint(v))
        return false;  // a varint runs past the page or the list
      // The tables read here have one column, whose places FTS5 writes without a column's
      // mark; a mark, a zero, or a place past 2^31 (where FTS5 takes the bits for a column) is
      // damage.
      if (v < 2 || v - 2 > kMaxPlace - offset_) return false;
      offset_ += v - 2;
      if (int64_t(offset_) <= max_offset_) ++count_;
    }
    left_ -= stop - b.at;
    b.at = stop;
    if (left_ == 0 && sinking_) sink_.entry(rowid_, count_);
    return true;
  }

  std::string_view lo_, hi_;
  int64_t max_offset_;
  Sink& sink_;
  std::vector<size_t> terms_;
  std::string term_;
  static constexpr uint64_t kMaxPlace = 0x7FFFFFFF;
  bool open_ = false, done_ = false;
  bool seen_term_ = false, first_entry_ = false;
  bool sinking_ = true;  // false for the terms past the range
  int past_ = 0;         // pages read after the one where the range ended
  std::string last_term_;
  uint64_t left_ = 0, offset_ = 0;
  int64_t rowid_ = 0, last_rowid_ = 0;
  int32_t count_ = 0;
};

}  // namespace

namespace {

std::optional<std::vector<LineCount>> read_lines(Connection& conn, std::string_view table, std::string_view lo,
                                                 std::string_view hi, int64_t max_offset) {
  // Inside its own write, FTS5 keeps the terms of lines written since the last flush in memory.
  if (sqlite3_txn_state(conn.raw(), "main") == SQLITE_TXN_WRITE) return std::nullopt;
  ReadSnapshot snapshot(conn);
  const std::string data = std::string(table) + "_data", idx = std::string(table) + "_idx",
                    docsize = std::string(table) + "_docsize";
  std::vector<Segment> order;
  uint64_t rows = 0;
  bool structure = false;
  {
    Owned st = prepare(conn, "SELECT id, block FROM \"" + data + "\" WHERE id IN (1, ?1) ORDER BY id");
    sqlite3_bind_int64(st.get(), 1, kStructureId);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st.get(), 1));
      const size_t n = p ? size_t(sqlite3_column_bytes(st.get(), 1)) : 0;
      if (sqlite3_column_int64(st.get(), 0) == 1) {
        Bytes b{p, 0, n};  // the averages record, empty until a row is written: the rows first
        if (n && !b.varint(rows)) return std::nullopt;
        continue;
      }
      auto got = segments(p, n);
      if (!got) return std::nullopt;
      order = std::move(*got);
      structure = true;
    }
    if (rc != SQLITE_DONE) conn.raise(rc);
    if (!structure) return std::nullopt;  // FTS5 writes it with the table
  }
  // The lines' row ids run between the first and the last of the length records.
  int64_t least = 0, most = -1;
  if (!row_id_bounds(conn, docsize, least, most)) return std::vector<LineCount>{};  // no lines
  least = std::max<int64_t>(least, 0);
  std::vector<LineCount> out;
  if (most < least) return out;

  const std::string from = kMainIndex + std::string(lo), to = kMainIndex + std::string(hi);
  Owned seek = prepare(conn, "SELECT pgno FROM \"" + idx + "\" WHERE segid = ?1 AND term <= ?2 ORDER BY term DESC LIMIT 1");
  Owned pages = prepare(conn, "SELECT id, block FROM \"" + data + "\" WHERE id BETWEEN ?1 AND ?2");
  // Reads one segment's pages in range into `sink`; false when they are not as written.
  auto read = [&](const Segment& seg, auto& sink) {
    // The page whose first term is the last at or before `lo`, as FTS5 seeks it.
    int64_t page = 1;
    sqlite3_reset(seek.get());
    sqlite3_bind_int64(seek.get(), 1, seg.id);
    sqlite3_bind_blob(seek.get(), 2, from.data(), int(from.size()), SQLITE_STATIC);
    int rc = sqlite3_step(seek.get());
    if (rc == SQLITE_ROW) page = sqlite3_column_int64(seek.get(), 0) >> 1;
    else if (rc != SQLITE_DONE) conn.raise(rc);
    sqlite3_reset(seek.get());
    page = std::max(page, seg.first);
    if (page > seg.last) return false;
    SegmentReader reader(from, to, max_offset, sink);
    sqlite3_reset(pages.get());
    sqlite3_bind_int64(pages.get(), 1, leaf_id(seg.id, page));
    sqlite3_bind_int64(pages.get(), 2, leaf_id(seg.id, seg.last));
    int64_t expect = leaf_id(seg.id, page);
    bool ok = true;
    while (ok && !reader.done() && (rc = sqlite3_step(pages.get())) == SQLITE_ROW) {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(pages.get(), 1));
      ok = sqlite3_column_int64(pages.get(), 0) == expect++ && p &&  // no page missing
           reader.page(p, size_t(sqlite3_column_bytes(pages.get(), 1)));
    }
    if (ok && !reader.done()) {
      if (rc != SQLITE_DONE) conn.raise(rc);
      ok = expect == leaf_id(seg.id, seg.last) + 1 && !reader.unfinished();
    }
    sqlite3_reset(pages.get());
    return ok;
  };

  // The places of every term summed by line: in place over the row ids the lines span, as row
  // ids are given close together (a byte each; a count past it goes on beside); for lines far
  // apart, gathered and sorted.
  const uint64_t span = uint64_t(most) - uint64_t(least) + 1;
  const bool in_place = span <= kMaxInPlace && span <= 16 * std::min<uint64_t>(rows, kMaxInPlace) + (uint64_t(1) << 16);
  std::vector<uint8_t> count(in_place ? size_t(span) : 0, 0);
  std::unordered_map<int64_t, int64_t> beyond;
  std::vector<Entry> far;
  size_t lines = 0;
  bool outside = false;  // a line past the length records' bounds: a table not as written
  auto add = [&](int64_t rowid, int32_t n) {
    if (n <= 0 || rowid < 0) return;
    if (rowid < least || rowid > most) {
      outside = true;
    } else if (in_place) {
      uint8_t& c = count[size_t(rowid - least)];
      lines += c == 0;
      uint32_t v = uint32_t(c) + uint32_t(n);
      if (v > UINT8_MAX) {
        beyond[rowid] += v - UINT8_MAX;
        v = UINT8_MAX;
      }
      c = uint8_t(v);
    } else {
      far.push_back({rowid, n});
    }
  };

  // Lines added one after another (every write of a scan) leave each segment its own stretch of
  // row ids: when no two segments' entries in range share a row id, no entry hides another and
  // each is counted as it is read, without keeping the newer segments' entries to merge. A row id
  // in two of them (a line removed or written again since) has the reading start over, merging.
  {
    struct Direct {
      decltype(add)& to_count;
      int64_t first = INT64_MAX, last = INT64_MIN;
      void term(const std::string&) {}
      void entry(int64_t rowid, int32_t n) {
        first = std::min(first, rowid);
        last = std::max(last, rowid);
        to_count(rowid, n);
      }
    };
    std::vector<std::pair<int64_t, int64_t>> spans;
    bool apart = true;
    for (size_t s = 0; s < order.size() && apart; ++s) {
      Direct direct{add};
      if (!read(order[s], direct)) return std::nullopt;
      if (direct.first > direct.last) continue;
      // Known at once: the rest is read merging.
      for (const auto& [first, last] : spans) apart = apart && (direct.last < first || direct.first > last);
      spans.emplace_back(direct.first, direct.last);
    }
    if (!apart) {
      std::fill(count.begin(), count.end(), 0);
      beyond.clear();
      far.clear();
      lines = 0;
      outside = false;
    } else {
      order.clear();  // counted
    }
  }

  // Every segment but the oldest is kept as read (FTS5 merges older segments into larger ones,
  // so the oldest is mostly the largest). Their terms are then taken in order, each from every
  // segment holding it, newest first; a line of a term counts from the newest entry of it, and
  // the lines that term's newer entries hold are held apart. The oldest segment is counted as
  // it is read, each of its terms once the newer segments' same and earlier terms are done.
  const size_t oldest = order.empty() ? 0 : order.size() - 1;
  std::vector<std::vector<Run>> runs(order.size());
  std::vector<std::vector<Entry>> kept(order.size());
  for (size_t s = 0; s < oldest; ++s) {
    Keep keep{runs[s], kept[s]};
    if (!read(order[s], keep)) return std::nullopt;
  }
  // The lines the kept segments' entries of the term being counted hold, a bit each over the
  // row ids the lines span (lines far apart by row id), cleared for the next term.
  std::vector<uint64_t> held(in_place ? size_t(span / 64 + 1) : 0, 0);
  std::unordered_set<int64_t> held_far;
  std::vector<int64_t> marked;
  auto hold = [&](int64_t rowid) {
    if (in_place && rowid >= least && rowid <= most) {
      const uint64_t k = uint64_t(rowid - least), bit = uint64_t(1) << (k % 64);
      if (held[k / 64] & bit) return false;
      held[k / 64] |= bit;
    } else if (!held_far.insert(rowid).second) {
      return false;
    }
    marked.push_back(rowid);
    return true;
  };
  auto holds = [&](int64_t rowid) {
    if (in_place && rowid >= least && rowid <= most) {
      const uint64_t k = uint64_t(rowid - least);
      return (held[k / 64] >> (k % 64)) & 1;
    }
    return uint64_t(held_far.count(rowid));
  };
  auto release = [&] {
    for (int64_t rowid : marked)
      if (in_place && rowid >= least && rowid <= most) held[size_t(uint64_t(rowid - least) / 64)] = 0;
    held_far.clear();
    marked.clear();
  };
  std::vector<size_t> next(order.size(), 0);  // each kept segment's next run
  // Counts the kept segments' terms before `until` (all of them without), and `until` itself
  // when they hold it: true then, with its lines held until the next call.
  auto count_kept = [&](const std::string* until) {
    release();
    for (;;) {
      const std::string* term = nullptr;
      for (size_t s = 0; s < oldest; ++s)
        if (next[s] < runs[s].size() && (!term || runs[s][next[s]].term < *term)) term = &runs[s][next[s]].term;
      if (!term || (until && *until < *term)) return false;
      const bool same = until && *term == *until;
      const std::string t = *term;
      for (size_t s = 0; s < oldest; ++s) {
        if (next[s] >= runs[s].size() || runs[s][next[s]].term != t) continue;
        const Run& r = runs[s][next[s]++];
        for (size_t k = r.begin; k < r.end; ++k) {
          const Entry& e = kept[s][k];
          if (hold(e.first)) add(e.first, e.second);  // else a newer segment's entry of this term and line
        }
      }
      if (same) return true;
      release();
    }
  };
  struct Counting {
    decltype(count_kept)& kept_terms;
    decltype(holds)& held_by_newer;
    decltype(add)& to_count;
    bool hiding = false;
    void term(const std::string& t) { hiding = kept_terms(&t); }
    void entry(int64_t rowid, int32_t n) {
      if (!hiding || !held_by_newer(rowid)) to_count(rowid, n);
    }
  };
  if (oldest < order.size()) {
    Counting counting{count_kept, holds, add};
    if (!read(order[oldest], counting)) return std::nullopt;
  }
  count_kept(nullptr);
  if (outside) return std::nullopt;
  if (in_place) {
    out.reserve(lines);
    for (size_t k = 0; k < count.size(); ++k) {
      // Most row ids hold none of the string's lines: eight of them are passed at a time.
      if (k % 8 == 0 && k + 8 <= count.size()) {
        uint64_t eight = 0;
        std::memcpy(&eight, count.data() + k, 8);
        if (!eight) {
          k += 7;
          continue;
        }
      }
      if (!count[k]) continue;
      const int64_t rowid = least + int64_t(k);
      out.push_back({rowid, count[k] == UINT8_MAX ? int(UINT8_MAX + beyond[rowid]) : int(count[k])});
    }
  } else {
    std::sort(far.begin(), far.end());
    for (const auto& e : far) {
      if (!out.empty() && out.back().rowid == e.first)
        out.back().count += e.second;
      else
        out.push_back({e.first, e.second});
    }
  }
  return out;
}

// The reader's state for the process: unknown until the first read checks it.
enum : int { kUnchecked = 0, kOn = 1, kOff = 2 };
std::atomic<int>& reader_state() {
  static std::atomic<int> state{kUnchecked};
  return state;
}

}  // namespace

std::optional<std::vector<LineCount>> lines_from_trigram_pages(Connection& conn, std::string_view table,
                                                               std::string_view lo, std::string_view hi,
                                                               int64_t max_offset) {
  if (!trigram_pages_in_use()) return std::nullopt;
  return read_lines(conn, table, lo, hi, max_offset);
}

bool trigram_pages_read_as_fts5() {
  try {
    Connection conn = Connection::open_memory();
    // As the lines' table is made, with small pages so that lists run over several of them,
    // in three writes (three segments) and with lines removed and written again.
    conn.execute_script(R"sql(
      CREATE VIRTUAL TABLE t USING fts5(text, content='', tokenize='trigram');
      CREATE VIRTUAL TABLE t_at USING fts5vocab(t, 'instance');
      INSERT INTO t(t, rank) VALUES ('pgsz', 64);
    )sql");
    static const char* const kChars[] = {"の", "は", "灯", "A", "b", "ー"};
    std::map<int64_t, std::string> texts;
    uint64_t x = 0x2545F4914F6CDD1Dull;
    auto text = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s += kChars[x % std::size(kChars)];
      }
      return s + "\x01\x01";
    };
    for (int w = 0; w < 3; ++w) {
      for (int i = 0; i < 40; ++i) {
        const int64_t rowid = w * 50 + i + 1;
        texts[rowid] = text(1 + (i * 7 + w) % 90);
        conn.execute("INSERT INTO t(rowid, text) VALUES (?, ?)", {rowid, texts[rowid]});
      }
      for (int64_t rowid = 3; w > 0 && rowid < w * 50; rowid += 9) {
        conn.execute("INSERT INTO t(t, rowid, text) VALUES ('delete', ?, ?)", {rowid, texts[rowid]});
        texts[rowid] = text(int(rowid % 30) + 1);
        conn.execute("INSERT INTO t(rowid, text) VALUES (?, ?)", {rowid, texts[rowid]});
      }
      conn.commit();
    }
    constexpr std::string_view kAfter = "\xF4\x90\x80\x80";
    for (const std::string s : {"の", "灯", "a", "のの", "は灯", "b\x01"}) {
      const auto read = read_lines(conn, "t", s, s + std::string(kAfter), 1000);
      if (!read) return false;
      std::vector<std::pair<int64_t, int64_t>> got, want;
      for (const auto& l : *read) got.push_back({l.rowid, l.count});
      for (const Row& r : conn.query("SELECT doc, count(*) FROM t_at WHERE term >= ?1 AND term < ?2 GROUP BY doc "
                                     "ORDER BY doc",
                                     {s, s + std::string(kAfter)}))
        want.push_back({r.integer(size_t{0}), r.integer(1)});
      if (got != want || want.empty()) return false;
    }
    // The length records: a varint of the one column's tokens, as FTS5 reads them.
    std::map<int64_t, int> fts5;
    // Every text ends in one of the characters and the two marks: a trigram query finds them all.
    std::string every;
    for (const char* c : kChars) every += std::string(every.empty() ? "" : " OR ") + "\"" + c + "\x01\x01\"";
    for (const auto& [rowid, size] : fts5_row_sizes(conn, "t", every)) fts5[rowid] = size;
    size_t seen = 0;
    for (const Row& r : conn.query("SELECT id, sz FROM t_docsize")) {
      const std::string sz = r.blob("sz");
      const auto* p = reinterpret_cast<const unsigned char*>(sz.data());
      uint64_t n = 0;
      if (!read_varint(p, p + sz.size(), n) || p != reinterpret_cast<const unsigned char*>(sz.data()) + sz.size())
        return false;
      auto it = fts5.find(r.integer(size_t{0}));
      if (it == fts5.end() || uint64_t(it->second) != n) return false;
      ++seen;
    }
    return seen == fts5.size() && seen == texts.size();
  } catch (const std::exception&) {
    return false;
  }
}

bool trigram_pages_in_use() {
  auto& state = reader_state();
  int now = state.load();
  if (now != kUnchecked) return now == kOn;
  static std::mutex checking;
  std::lock_guard lock(checking);
  now = state.load();
  if (now != kUnchecked) return now == kOn;
  const bool agree = trigram_pages_read_as_fts5();
  if (!agree)
    util::get_logger("reelkit.index.trigram_pages")
        ->warn("SQLite {} writes its full-text pages otherwise than this reader reads them: the lines of one or two "
               "characters are found through FTS5's own reading",
               sqlite_library_version());
  state = agree ? kOn : kOff;
  return agree;
}

void set_trigram_pages_in_use(bool on) { reader_state() = on ? kOn : kOff; }

}  // namespace reelkit::index
