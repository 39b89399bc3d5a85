// The lines' full-text ranking: every match with the very rank FTS5's bm25() gives it, in the
// order "ORDER BY rank" gives (rank, then row id), over lines of every length.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <future>
#include <string>
#include <vector>

#include "reelkit/index/database.h"
#include "reelkit/index/full_text.h"
#include "reelkit/index/substrings.h"
#include "reelkit/index/trigram_pages.h"
#include "reelkit/util/text.h"
#include "reelkit/util/threads.h"
#include "tests/index/index_test_util.h"
#include "tests/support/threads.h"

namespace reelkit::index::testing {
namespace {

class FullTextRankTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    Database made(dir_ / "index.db");
    conn_.emplace(connect(dir_ / "index.db"));
    conn().execute("INSERT INTO libraries (id, name, root_path) VALUES ('lib', 'l', '/m')");
    conn().execute(
        "INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, kind) "
        "VALUES ('a', 'lib', '/m/a.mkv', 'fp', 1, 'video')");
  }
  Connection& conn() { return *conn_; }
  void line(const std::string& text) {
    conn().execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES (?, 'a', ?, ?, ?)",
                   {"u" + std::to_string(n_), double(n_), double(n_) + 1.0, text});
    ++n_;
  }
  static std::string repeat(const std::string& word, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + word;
    return s;
  }
  std::vector<RankedLine> fts5_order(const std::string& q) {
    std::vector<RankedLine> out;
    for (const auto& r :
         conn().query("SELECT rowid, rank FROM utterances_fts WHERE utterances_fts MATCH ? ORDER BY rank", {q}))
      out.push_back({r.integer(size_t{0}), r.real(1)});
    return out;
  }
  std::optional<Connection> conn_;
  int n_ = 0;
};

TEST_F(FullTextRankTest, EveryMatchHasBm25sRankInItsOrder) {
  // Many lines that tie (same length, one hit each), so order among equals matters; lengths
  // whose records take one, two and three bytes; words repeated inside a line; stems, accents.
  for (int i = 0; i < 150; ++i) line("kato went home " + std::to_string(i % 7));
  for (int i = 0; i < 40; ++i) line("the katori said kato twice kato " + std::to_string(i));
  line(repeat("filler", 200) + " kato at the end");     // 204 tokens
  line(repeat("padding", 20000) + " katori far away");  // 20,003 tokens
  line("Kato kato KATO");
  line("hands of the café owner");
  line("a hand for the cafe");
  line("nothing to see");
  conn().execute("DELETE FROM utterances WHERE id IN ('u3', 'u77', 'u160')");  // through the delete trigger
  line("kato came back after the deletes");
  conn().commit();

  const std::vector<std::string> queries = {"\"kato\"*",   "\"kato\"",           "\"katori\"*",
                                            "\"kat\"*",    "\"kato\" \"home\"*", "\"went\" \"kato\"*",
                                            "\"hands\"*",  "\"cafe\"",           "\"far\" \"away\"*",
                                            "\"nothing\"", "\"absent\"*",        "\"kato\" \"twice\" \"said\"*"};
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    const auto want = fts5_order(q);
    auto got = ranked_line_matches(conn(), q);
    EXPECT_EQ(got.size(), want.size());
    RankedLine m;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(got.next(m)) << i;
      EXPECT_EQ(m.rowid, want[i].rowid) << i;
      EXPECT_EQ(m.rank, want[i].rank) << i;  // the same double, not a close one
    }
    EXPECT_FALSE(got.next(m));
  }
  EXPECT_GT(fts5_order("\"kato\"*").size(), 150u);
  EXPECT_EQ(fts5_order("\"far\" \"away\"*").size(), 1u);
}

TEST_F(FullTextRankTest, WithoutALengthRecordTheRankStillComesOutTheSame) {
  line("one kato line");
  line("another kato line with more words");
  line(repeat("x", 300) + " kato");
  conn().commit();
  const std::string fn = line_rank_function(conn());
  const auto plain = conn().query("SELECT rowid, " + fn +
                                      "(utterances_fts, NULL) AS r FROM utterances_fts WHERE utterances_fts MATCH ? "
                                      "ORDER BY r, rowid",
                                  {"\"kato\"*"});
  const auto want = fts5_order("\"kato\"*");
  ASSERT_EQ(plain.size(), want.size());
  ASSERT_EQ(want.size(), 3u);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(plain[i].integer(size_t{0}), want[i].rowid);
    EXPECT_EQ(plain[i].real(1), want[i].rank);
  }
}

TEST_F(FullTextRankTest, LengthsKeptInMemoryRankTheSameAndAreDroppedWhenTheLinesChange) {
  const auto path = dir_ / "index.db";
  const std::vector<std::string> queries = {"\"kato\"*", "\"kato\" \"home\"*", "\"far\"*"};
  // Ranks twice at one state (the second asks for the lengths), waits for the read, ranks
  // again: every query must come out exactly as bm25() orders it, from memory when expected.
  auto rank_all = [&](bool kept) {
    for (const auto& q : queries) {
      SCOPED_TRACE(q);
      const auto want = fts5_order(q);
      auto got = ranked_line_matches(conn(), q);
      EXPECT_EQ(got.kept_lengths(), kept);
      ASSERT_EQ(got.size(), want.size());
      RankedLine m;
      for (size_t i = 0; i < want.size() && got.next(m); ++i) {
        EXPECT_EQ(m.rowid, want[i].rowid) << i;
        EXPECT_EQ(m.rank, want[i].rank) << i;
      }
    }
  };
  auto settle = [&] {
    ranked_line_matches(conn(), queries[0]);
    ranked_line_matches(conn(), queries[0]);
    wait_for_kept_lengths(path);
  };
  for (int i = 0; i < 50; ++i) line("kato went home " + repeat("w", i % 9));
  conn().commit();
  settle();
  rank_all(false);  // a small index keeps no lengths

  for (int i = 0; i < 10000; ++i) line((i % 3 ? "kato " : "other ") + repeat("w", i % 17));
  line(repeat("filler", 200) + " kato far");  // a two-byte length record
  line(repeat("pad", 300) + " kato far");     // too long to keep: read from its record
  conn().commit();
  settle();
  rank_all(true);

  const int64_t last = conn().query_one("SELECT max(rowid) FROM utterances")->integer(size_t{0});
  struct Change {
    const char* what;
    std::vector<std::string> sql;
  };
  const std::vector<Change> changes = {
      // The last two lines again with their lengths swapped: the same row ids, lines and
      // tokens, so only the index's structure tells the states apart.
      {"the last two lengths swapped",
       {"DELETE FROM utterances WHERE rowid >= " + std::to_string(last - 1),
        "INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES ('s1', 'a', 0, 1, '" +
            repeat("pad", 300) + " kato far')",
        "INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES ('s2', 'a', 0, 1, '" +
            repeat("filler", 200) + " kato far')"}},
      {"a line added", {"INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES ('n1', 'a', 0, 1, 'kato far')"}},
      {"a line removed", {"DELETE FROM utterances WHERE id = 'u100'"}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    for (const auto& sql : c.sql) conn().execute(sql);
    // Inside the transaction that changed the lines, the length records are read.
    rank_all(false);
    conn().commit();
    // The commit brought the kept lengths up to date with itself: the new state ranks from
    // memory at once.
    EXPECT_TRUE(ranked_line_matches(conn(), "\"far\"*").kept_lengths());
    rank_all(true);
    settle();
    rank_all(true);
  }
  EXPECT_EQ(conn().query_one("SELECT max(rowid) FROM utterances")->integer(size_t{0}), last + 1);

  // Row ids far apart for the lines there are: no lengths kept, rather than megabytes of gaps.
  conn().execute(
      "INSERT INTO utterances (rowid, id, asset_id, start_sec, end_sec, text) VALUES (9000000, 'far', 'a', 0, 1, "
      "'kato far')");
  conn().commit();
  settle();
  rank_all(false);
}

// Another connection's read sees a commit as soon as it is made, before its writer is back from
// it (SQLite's WAL hook runs in that moment). The lengths carried into the commit must already
// be there for it, whether the commit adds lines, removes them or both.
TEST_F(FullTextRankTest, ARankingWhileACommitEndsUsesTheLengthsCarriedIntoIt) {
  const auto path = dir_ / "index.db";
  // A word in fewer than one line in ten: its ranking does not read every length for itself.
  for (int i = 0; i < 10000; ++i) line((i % 20 ? "kato " : "rare ") + repeat("w", i % 17));
  conn().commit();
  ranked_line_matches(conn(), "\"rare\"*");
  ranked_line_matches(conn(), "\"rare\"*");
  wait_for_kept_lengths(path);
  ASSERT_TRUE(ranked_line_matches(conn(), "\"rare\"*").kept_lengths());

  Connection::OpenOptions o;
  o.read_only = true;
  auto reader = Connection::open(path, o);
  struct Seen {
    Connection* reader;
    int rankings = 0, from_memory = 0, as_bm25 = 0;
  } seen{&reader};
  // Two rankings at the new state: before the writer is back, the second would also have
  // started a whole read of the lengths.
  sqlite3_wal_hook(
      conn().raw(),
      [](void* p, sqlite3*, const char*, int) {
        auto& s = *static_cast<Seen*>(p);
        for (int k = 0; k < 2; ++k) {
          const std::string q = "\"rare\"*";
          std::vector<RankedLine> want;
          for (const auto& r : s.reader->query(
                   "SELECT rowid, rank FROM utterances_fts WHERE utterances_fts MATCH ? ORDER BY rank", {q}))
            want.push_back({r.integer(size_t{0}), r.real(1)});
          auto got = ranked_line_matches(*s.reader, q);
          ++s.rankings;
          s.from_memory += got.kept_lengths();
          bool same = got.size() == want.size();
          RankedLine m;
          for (size_t i = 0; same && i < want.size() && got.next(m); ++i)
            same = m.rowid == want[i].rowid && m.rank == want[i].rank;
          s.as_bm25 += same;
        }
        return SQLITE_OK;
      },
      &seen);
  const std::vector<std::pair<const char*, std::vector<std::string>>> commits = {
      {"a line added", {"INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES ('n1', 'a', 0, 1, "
                        "'rare rare far')"}},
      {"a line removed", {"DELETE FROM utterances WHERE id = 'u100'"}},
      {"a line removed and one added",
       {"DELETE FROM utterances WHERE id = 'u220'",
        "INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES ('n2', 'a', 0, 1, 'rare')"}},
  };
  for (const auto& [what, sql] : commits) {
    SCOPED_TRACE(what);
    seen.rankings = seen.from_memory = seen.as_bm25 = 0;
    for (const auto& q : sql) conn().execute(q);
    conn().commit();
    EXPECT_EQ(seen.rankings, 2);
    EXPECT_EQ(seen.from_memory, 2);
    EXPECT_EQ(seen.as_bm25, 2);
    EXPECT_TRUE(ranked_line_matches(reader, "\"rare\"*").kept_lengths());
  }
  sqlite3_wal_hook(conn().raw(), nullptr, nullptr);
}

// Inside the connection's own write, the CJK lines' count and total length are those of every
// statement so far, as FTS5 itself holds them; the averages record on the pages may be a
// statement behind (SQLite 3.44 and later write it at the next savepoint or the commit).
TEST_F(FullTextRankTest, TheCjkTotalsInsideAWriteCountEveryLineWrittenSoFar) {
  conn().begin();
  int64_t chars = 0;
  for (const std::string text : {"灯台の港", "夜の嵐", "の"}) {
    line(text);
    chars += int64_t(util::to_u32(text).size());
    const Fts5Totals totals = fts5_totals(conn(), "utterances_cjk");
    EXPECT_EQ(totals.rows, n_);
    EXPECT_EQ(totals.tokens, chars);
  }
  conn().rollback();
  EXPECT_EQ(fts5_totals(conn(), "utterances_cjk").rows, 0);
}

// Where the start-up check finds this SQLite's pages and length records read otherwise than
// FTS5 reads them, no length record is read by the index's own statements: no lengths are kept
// (nor read for a broad word, nor carried into a commit), every match of the lines' table takes
// its length from FTS5 and every CJK line its length from the table's tokenizer; the ranks are
// those of bm25 all the same.
TEST_F(FullTextRankTest, AFailedCheckLeavesEveryLengthToFts5) {
  const auto path = dir_ / "index.db";
  for (int i = 0; i < 10000; ++i) line(i % 4 ? (i % 3 ? "kato " : "other ") + repeat("w", i % 17) : "灯台の港" + repeat("の", i % 5));
  line(repeat("filler", 200) + " kato far");
  conn().commit();
  const std::vector<std::string> queries = {"\"kato\"*", "\"w\"*", "\"far\"*"};
  auto cjk_ranks = [&](const std::vector<std::string>& strings) {
    std::vector<std::pair<int64_t, double>> out;
    auto ranked = ranked_cjk_lines(conn(), strings);
    for (RankedLine m; ranked.next(m);) out.push_back({m.rowid, m.rank});
    return out;
  };
  const auto cjk_want = cjk_ranks({"の"}), cjk_two_want = cjk_ranks({"灯台", "の"});
  ASSERT_GT(cjk_want.size(), 2000u);

  struct Off {
    Off() { set_trigram_pages_in_use(false); }
    ~Off() { set_trigram_pages_in_use(true); }
  } off;
  forget_kept_lengths(path);
  // The statements of ours that read a length record name its table without quotes; FTS5's
  // own name it quoted with its schema.
  std::vector<std::string> read_records;
  sqlite3_trace_v2(
      conn().raw(), SQLITE_TRACE_STMT,
      [](unsigned, void* into, void*, void* x) {
        const std::string sql = static_cast<const char*>(x);
        for (size_t at = sql.find("_docsize"); at != std::string::npos; at = sql.find("_docsize", at + 1))
          if (at + 8 >= sql.size() || sql[at + 8] != '\'')
            static_cast<std::vector<std::string>*>(into)->push_back(sql);
        return 0;
      },
      &read_records);
  for (int round = 0; round < 2; ++round) {
    for (const auto& q : queries) {
      SCOPED_TRACE(q);
      const auto want = fts5_order(q);
      auto got = ranked_line_matches(conn(), q);
      EXPECT_FALSE(got.kept_lengths());
      ASSERT_EQ(got.size(), want.size());
      RankedLine m;
      for (size_t i = 0; i < want.size() && got.next(m); ++i) {
        EXPECT_EQ(m.rowid, want[i].rowid) << i;
        EXPECT_EQ(m.rank, want[i].rank) << i;
      }
    }
    EXPECT_EQ(cjk_ranks({"の"}), cjk_want);
    EXPECT_EQ(cjk_ranks({"灯台", "の"}), cjk_two_want);
    start_kept_lengths(conn());
    wait_for_kept_lengths(path);
  }
  EXPECT_EQ(kept_cjk_lengths(conn()), nullptr);
  // A write's commit carries nothing.
  line("kato again");
  EXPECT_FALSE(carry_kept_lengths(conn(), *conn().line_changes()));
  conn().commit();
  EXPECT_FALSE(ranked_line_matches(conn(), "\"kato\"*").kept_lengths());
  sqlite3_trace_v2(conn().raw(), 0, nullptr, nullptr);
  EXPECT_TRUE(read_records.empty()) << read_records.front();
}

// bm25's idf, clamped as FTS5 clamps it; a count of rows below the matches (a count read a
// statement behind) gives a NaN before the clamp, and the clamp holds it too.
TEST(Bm25Idf, IsFts5sAndNeverBelowItsFloorNorNaN) {
  struct Case {
    int64_t rows, hits;
    double want;
  };
  for (const Case& c : {Case{10, 1, std::log(9.5 / 1.5)}, Case{1000, 3, std::log(997.5 / 3.5)}, Case{4, 2, 1e-6},
                        Case{3, 3, 1e-6}, Case{1, 3, 1e-6}, Case{0, 5, 1e-6}}) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.hits) + " hits");
    EXPECT_EQ(bm25_idf(c.rows, c.hits), c.want);
  }
}

TEST_F(FullTextRankTest, AMalformedQueryIsTheDatabasesError) {
  line("kato");
  conn().commit();
  EXPECT_THROW(ranked_line_matches(conn(), "\"kato"), SqliteError);
  EXPECT_THROW(ranked_line_matches(conn(), "AND OR"), SqliteError);
  // The connection is still usable, and the function stays registered on it.
  EXPECT_EQ(ranked_line_matches(conn(), "\"kato\"").size(), 1u);
}

}  // namespace
// A read of the lines' lengths runs on a thread of its own beside the searches; the agent's stop
// ends and joins it, so none is left reading the index as the process's statics go.
TEST_F(FullTextRankTest, TheStopJoinsAReadOfTheLengthsUnderWay) {
  const auto path = dir_ / "index.db";
  for (int i = 0; i < 10000; ++i) line("kato went home " + repeat("w", i % 9));
  conn().commit();
  std::promise<void> started, release;
  auto released = release.get_future().share();
  set_kept_lengths_hold([&started, released] {
    started.set_value();
    released.wait();
  });
  auto reading = [] {
    for (const auto& t : util::registered_threads())
      if (t.name == "line-lengths") return true;
    return false;
  };
  start_kept_lengths(conn());
  started.get_future().wait();
  EXPECT_TRUE(reading());
  release.set_value();
  stop_length_reads();
  EXPECT_FALSE(reading());
  set_kept_lengths_hold(nullptr);
  // Reads start again after it, for a later agent in the same process.
  forget_kept_lengths(path);
  start_kept_lengths(conn());
  wait_for_kept_lengths(path);
  stop_length_reads();
  EXPECT_FALSE(reading());
}

// A read of the lengths that finds no thread to be had leaves nothing counted as reading: what
// waits for the reads (a data move, a restore) goes on, and the rankings read the index. The
// read counted as under way, and everything that waited for it waited for ever.
TEST_F(FullTextRankTest, AReadWithNoThreadToBeHadLeavesNothingWaiting) {
  const auto path = dir_ / "index.db";
  line("kato went home");
  conn().commit();
  const int status = reelkit::testing::in_child_with_threads(0, [&] {
    start_kept_lengths(conn());
    wait_for_kept_lengths(path);
    forget_kept_lengths(path);
    return ranked_line_matches(conn(), "\"kato\"").size() == 1 ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "-1: a wait for the read never ended";
}

}  // namespace reelkit::index::testing
