#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/index/trigram_pages.h"
#include "reelkit/util/text.h"
#include "tests/index/index_test_util.h"

namespace reelkit::index::testing {
namespace {

constexpr std::string_view kAfterEveryCharacter = "\xF4\x90\x80\x80";

uint64_t next(uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// A trigram table as the lines' one is made (contentless, each text ending in two U+0001), with
// small pages so that doclists and position lists run over many of them, and its instance table
// as the reference: FTS5's own reading of the same pages.
class TrigramPages : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    conn_ = std::make_unique<Connection>(open_file(dir_ / "pages.db"));
    // Hundreds of small writes: none of them need wait for the disk.
    conn().execute_script("PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY");
    conn().execute_script(R"sql(
      CREATE VIRTUAL TABLE t USING fts5(text, content='', tokenize='trigram');
      CREATE VIRTUAL TABLE t_at USING fts5vocab(t, 'instance');
      INSERT INTO t(t, rank) VALUES ('pgsz', 64);
      INSERT INTO t(t, rank) VALUES ('automerge', 2);
      INSERT INTO t(t, rank) VALUES ('crisismerge', 4);
    )sql");
  }
  Connection& conn() { return *conn_; }

  void insert(int64_t rowid, const std::string& text) {
    conn().execute("INSERT INTO t(rowid, text) VALUES (?, ?)", {rowid, text + "\x01\x01"});
    texts_[rowid] = text;
  }
  void remove(int64_t rowid) {
    conn().execute("INSERT INTO t(t, rowid, text) VALUES ('delete', ?, ?)", {rowid, texts_.at(rowid) + "\x01\x01"});
    texts_.erase(rowid);
  }

  // A text of `n` characters from a few kana, a kanji and a capital, so that every trigram
  // beginning with one of them is held by many lines, some many times over.
  std::string text(uint64_t& x, int n) {
    static const char* const kChars[] = {"の", "は", "が", "を", "灯", "A", "b", "ー"};
    std::string s;
    for (int i = 0; i < n; ++i) s += kChars[next(x) % std::size(kChars)];
    return s;
  }

  std::vector<std::pair<int64_t, int>> reference(const std::string& s, int64_t max_offset) {
    std::vector<std::pair<int64_t, int>> out;
    for (const Row& r : conn().query("SELECT doc, count(*) FROM t_at WHERE term >= ?1 AND term < ?2 AND offset <= ?3 "
                                     "AND doc >= 0 GROUP BY doc ORDER BY doc",
                                     {s, s + std::string(kAfterEveryCharacter), max_offset}))
      out.push_back({r.integer(size_t{0}), int(r.integer(1))});
    return out;
  }

  // Every string of one or two characters asked is found in the lines FTS5 finds, as many times.
  void expect_as_the_instance_table(const std::string& when, int64_t max_offset = (int64_t(1) << 22) - 1) {
    for (const std::string s : {"の", "は", "灯", "a", "ー", "のの", "の灯", "a\x01", "ー\x01", "を", "x", "ab"}) {
      SCOPED_TRACE(when + ", \"" + s + "\"");
      const auto read = lines_from_trigram_pages(conn(), "t", s, s + std::string(kAfterEveryCharacter), max_offset);
      ASSERT_TRUE(read.has_value());
      std::vector<std::pair<int64_t, int>> got;
      for (const auto& l : *read) got.push_back({l.rowid, l.count});
      EXPECT_EQ(got, reference(s, max_offset));
    }
  }

  // One random damage of a page's bytes: a byte set, a few bits flipped, the page cut short, or
  // bytes added after it.
  static std::string damaged(const std::string& block, uint64_t& x) {
    std::string out = block;
    const uint64_t kind = next(x) % 4;
    if (kind == 0) {
      out[next(x) % out.size()] = char(next(x));
    } else if (kind == 1) {
      for (uint64_t k = 0, n = 1 + next(x) % 4; k < n; ++k) out[next(x) % out.size()] ^= char(1 << (next(x) % 8));
    } else if (kind == 2) {
      if (out.size() > 4) out.resize(4 + next(x) % (out.size() - 4));
    } else {
      for (uint64_t k = 0, n = 1 + next(x) % 8; k < n; ++k) out += char(next(x));
    }
    return out;
  }

  // The reader's lines holding `s` against FTS5's own reading of the same pages: where FTS5
  // finds the table malformed, none (its caller then asks FTS5, which says so); where FTS5
  // answers, none or the same lines. Counts which of the two FTS5 did.
  void expect_none_or_as_fts5(const std::string& s, int& answered, int& refused) {
    const auto got = lines_from_trigram_pages(conn(), "t", s, s + std::string(kAfterEveryCharacter), 1000);
    std::optional<std::vector<std::pair<int64_t, int>>> fts5;
    try {
      fts5 = reference(s, 1000);
    } catch (const SqliteError& e) {
      EXPECT_EQ(e.code, SQLITE_CORRUPT) << e.what();
    }
    if (!fts5) {
      ++refused;
      EXPECT_FALSE(got.has_value()) << "FTS5 finds the table malformed; the reader answered " << got->size() << " lines";
    } else if (got) {
      ++answered;
      std::vector<std::pair<int64_t, int>> lines;
      for (const auto& l : *got) lines.push_back({l.rowid, l.count});
      EXPECT_EQ(lines, *fts5);
    }
  }

  std::map<int64_t, std::string> texts_;

 private:
  std::unique_ptr<Connection> conn_;
};

// Each step leaves the table as a library's index can be: one large write, lines of hundreds of
// places, many small writes (and the merges they start), lines removed, lines written again
// under their row ids in one write and in two, a merge left half done, everything merged into
// one segment and lines removed after it.
TEST_F(TrigramPages, LinesAreThoseTheInstanceTableFindsThroughEveryHistoryOfTheTable) {
  expect_as_the_instance_table("an empty table");
  uint64_t x = 0x9E3779B97F4A7C15ull;
  int64_t rowid = 0;
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"one write of 300 lines and one of a negative row id",
       [&] {
         for (int i = 0; i < 300; ++i) insert(++rowid, text(x, 1 + int(next(x) % 40)));
         insert(-3, text(x, 12));
         conn().commit();
       }},
      {"lines of hundreds of places",
       [&] {
         for (int i = 0; i < 5; ++i) insert(++rowid, text(x, 300 + int(next(x) % 300)));
         std::string same;
         for (int i = 0; i < 400; ++i) same += "の";
         insert(++rowid, same);
         conn().commit();
       }},
      {"many small writes",
       [&] {
         for (int c = 0; c < 60; ++c) {
           for (int i = 0; i < 3; ++i) insert(++rowid, text(x, 1 + int(next(x) % 20)));
           conn().commit();
         }
       }},
      {"lines removed",
       [&] {
         for (int64_t r = 1; r <= rowid; r += 7)
           if (texts_.count(r)) remove(r);
         conn().commit();
       }},
      {"lines written again under their row ids in one write",
       [&] {
         for (int64_t r = 2; r <= rowid; r += 11)
           if (texts_.count(r)) {
             remove(r);
             insert(r, text(x, 1 + int(next(x) % 30)));
           }
         conn().commit();
       }},
      {"lines written again under their row ids in two writes",
       [&] {
         std::vector<int64_t> again;
         for (int64_t r = 3; r <= rowid; r += 13)
           if (texts_.count(r)) {
             remove(r);
             again.push_back(r);
           }
         conn().commit();
         for (int64_t r : again) insert(r, text(x, 1 + int(next(x) % 30)));
         conn().commit();
       }},
      {"a merge left half done",
       [&] {
         conn().execute("INSERT INTO t(t, rank) VALUES ('automerge', 0)");
         for (int c = 0; c < 40; ++c) {
           for (int i = 0; i < 5; ++i) insert(++rowid, text(x, 1 + int(next(x) % 25)));
           conn().commit();
         }
         conn().execute("INSERT INTO t(t, rank) VALUES ('merge', 6)");
         conn().commit();
       }},
      {"everything merged into one segment, then lines removed",
       [&] {
         conn().execute("INSERT INTO t(t) VALUES ('optimize')");
         conn().commit();
         for (int64_t r = 5; r <= rowid; r += 17)
           if (texts_.count(r)) remove(r);
         conn().commit();
       }},
  };
  for (const Step& step : steps) {
    step.run();
    expect_as_the_instance_table(step.what);
  }
  // Places past a bound are left out, as the instance table's offsets are bounded.
  expect_as_the_instance_table("places up to the fifth character", 5);
}

TEST_F(TrigramPages, InsideItsOwnWriteTheConnectionAsksTheInstanceTable) {
  insert(1, "灯台の港");
  // Written, but held by FTS5 in memory until the write ends.
  EXPECT_FALSE(lines_from_trigram_pages(conn(), "t", "の", "の" + std::string(kAfterEveryCharacter), 100));
  conn().commit();
  const auto read = lines_from_trigram_pages(conn(), "t", "の", "の" + std::string(kAfterEveryCharacter), 100);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].rowid, 1);
  EXPECT_EQ((*read)[0].count, 1);
}

// A damaged page is read within its bytes: it gives none or an answer, never a read past it. A
// leaf cut short or gone, or a structure record of another form, gives none. Every term is
// asked for, so that every leaf is read.
TEST_F(TrigramPages, DamagedPagesAreReadWithinTheirBytesAndRefusedWhereTheyShow) {
  uint64_t x = 7;
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < 80; ++i) insert(c * 100 + i + 1, text(x, 1 + int(next(x) % 60)));
    conn().commit();
  }
  const std::string lo, hi(kAfterEveryCharacter);
  auto read = [&] { return lines_from_trigram_pages(conn(), "t", lo, hi, 1000); };
  auto counts = [](const std::optional<std::vector<LineCount>>& lines) {
    std::vector<std::pair<int64_t, int>> out;
    for (const auto& l : lines.value()) out.push_back({l.rowid, l.count});
    return out;
  };
  const auto whole = counts(read());
  ASSERT_GT(whole.size(), 300u);
  std::vector<std::pair<int64_t, std::string>> pages;
  for (const Row& r : conn().query("SELECT id, block FROM t_data WHERE id > 10 ORDER BY id"))
    pages.push_back({r.integer(size_t{0}), r.blob("block")});
  ASSERT_GT(pages.size(), 20u);
  auto with = [&](int64_t id, const std::optional<std::string>& block) {
    if (block)
      conn().execute("UPDATE t_data SET block = ? WHERE id = ?", {Blob{*block}, id});
    else
      conn().execute("DELETE FROM t_data WHERE id = ?", {id});
    conn().commit();
    return read();
  };
  for (const auto& [id, block] : pages) {
    SCOPED_TRACE(id);
    const bool leaf = ((id >> 36) & 1) == 0;  // not a doclist index's page
    for (size_t cut : {size_t(0), size_t(3), size_t(5), block.size() / 2}) {
      const auto got = with(id, block.substr(0, cut));
      if (leaf && cut < 4) {
        EXPECT_FALSE(got.has_value());
      }
    }
    std::string damaged = block;
    for (int k = 0; k < 16; ++k) {
      damaged[next(x) % damaged.size()] = char(next(x));
      with(id, damaged);
    }
    std::string wrong_end = block;
    wrong_end[2] = char(0xFF);
    wrong_end[3] = char(0xFF);
    const auto wrong = with(id, wrong_end);
    if (leaf) {
      EXPECT_FALSE(wrong.has_value());
    }
    // A page gone: the lines of the pages still there would be an answer that is wrong.
    const auto gone = with(id, std::nullopt);
    if (leaf) {
      EXPECT_FALSE(gone.has_value());
    } else {
      EXPECT_EQ(counts(gone), whole);
    }
    conn().execute("INSERT INTO t_data (id, block) VALUES (?, ?)", {id, Blob{block}});
    conn().commit();
  }
  EXPECT_EQ(counts(read()), whole);
  const std::string structure = conn().query_one("SELECT block FROM t_data WHERE id = 10")->blob("block");
  EXPECT_FALSE(with(10, structure.substr(0, 4) + std::string("\xFF\x00\x00\x01", 4) + structure.substr(4)));
  EXPECT_FALSE(with(10, structure.substr(0, structure.size() - 1)));
  EXPECT_EQ(counts(with(10, structure)), whole);
}

// Random damage to one page at a time, FTS5's own reading of the same pages the reference:
// where FTS5 finds the table malformed, the reader gives none (its caller then asks FTS5, which
// says so); where FTS5 answers, the reader gives none or the same lines.
TEST_F(TrigramPages, RandomDamageGivesNoneOrWhatFts5ReadsThere) {
  uint64_t x = 11;
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < 80; ++i) insert(c * 100 + i + 1, text(x, 1 + int(next(x) % 60)));
    conn().commit();
  }
  std::vector<std::pair<int64_t, std::string>> pages;
  for (const Row& r : conn().query("SELECT id, block FROM t_data WHERE id > 10 ORDER BY id"))
    pages.push_back({r.integer(size_t{0}), r.blob("block")});
  ASSERT_GT(pages.size(), 20u);
  int answered = 0, refused = 0;
  for (int trial = 0; trial < 1200; ++trial) {
    const auto& [id, block] = pages[next(x) % pages.size()];
    SCOPED_TRACE("trial " + std::to_string(trial) + ", page " + std::to_string(id));
    conn().execute("UPDATE t_data SET block = ? WHERE id = ?", {Blob{damaged(block, x)}, id});
    conn().commit();
    expect_none_or_as_fts5("", answered, refused);
    conn().execute("UPDATE t_data SET block = ? WHERE id = ?", {Blob{block}, id});
    conn().commit();
  }
  // Both kinds of damage came up often enough to mean something.
  EXPECT_GT(answered, 100);
  EXPECT_GT(refused, 100);
}

// The same over many seeds, each on a small table of its own (two to four writes, lines removed
// in some), and for single strings as well as the whole table: every damage the reader answers
// is one FTS5 reads alike, for every string asked.
TEST_F(TrigramPages, RandomDamageOverManySeedsGivesNoneOrWhatFts5Reads) {
  const std::vector<std::string> strings = {"", "の", "のは", "A", "灯ー"};
  int answered = 0, refused = 0;
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    conn().execute_script("DELETE FROM t_data WHERE id > 10");
    conn().execute_script("INSERT INTO t(t) VALUES ('delete-all')");
    texts_.clear();
    uint64_t x = seed * 0x9E3779B97F4A7C15ull | 1;
    const int writes = 2 + int(next(x) % 3);
    for (int c = 0; c < writes; ++c) {
      for (int i = 0; i < 30; ++i) insert(c * 100 + i + 1, text(x, 1 + int(next(x) % 50)));
      if (c > 0 && next(x) % 2)
        for (int64_t r = 1 + int64_t(next(x) % 5); r < c * 100; r += 9)
          if (texts_.count(r)) remove(r);
      conn().commit();
    }
    std::vector<std::pair<int64_t, std::string>> pages;
    for (const Row& r : conn().query("SELECT id, block FROM t_data WHERE id > 10 ORDER BY id"))
      pages.push_back({r.integer(size_t{0}), r.blob("block")});
    ASSERT_FALSE(pages.empty());
    for (int trial = 0; trial < 200; ++trial) {
      const auto& [id, block] = pages[next(x) % pages.size()];
      SCOPED_TRACE("trial " + std::to_string(trial) + ", page " + std::to_string(id));
      conn().execute("UPDATE t_data SET block = ? WHERE id = ?", {Blob{damaged(block, x)}, id});
      conn().commit();
      for (const std::string& s : strings) {
        SCOPED_TRACE("\"" + s + "\"");
        expect_none_or_as_fts5(s, answered, refused);
      }
      conn().execute("UPDATE t_data SET block = ? WHERE id = ?", {Blob{block}, id});
      conn().commit();
    }
  }
  EXPECT_GT(answered, 1000);
  EXPECT_GT(refused, 1000);
}

// The check made at a process's first read finds the reader agreeing with the SQLite in use
// (each version the tests run under); with the reader left off, the lines come from the
// instance table, the same as before.
TEST_F(TrigramPages, TheFirstReadChecksTheReaderAgainstFts5AndAnOffReaderLeavesItToFts5) {
  EXPECT_TRUE(trigram_pages_read_as_fts5()) << "SQLite " << sqlite_library_version();
  EXPECT_TRUE(trigram_pages_in_use());
  insert(1, "灯台の港");
  insert(2, "のの");
  conn().commit();
  const std::string after = "の" + std::string(kAfterEveryCharacter);
  ASSERT_TRUE(lines_from_trigram_pages(conn(), "t", "の", after, 100));
  set_trigram_pages_in_use(false);
  EXPECT_FALSE(lines_from_trigram_pages(conn(), "t", "の", after, 100));
  set_trigram_pages_in_use(true);
  EXPECT_TRUE(lines_from_trigram_pages(conn(), "t", "の", after, 100));
}

}  // namespace
}  // namespace reelkit::index::testing
