// The name-word counts kept with a connection: the same as reading them, read again once the
// lines change (through this connection or another), and read every time from an index
// without change counters.
#include "reelkit/search/name_uses.h"

#include <sqlite3.h>

#include "reelkit/people/characters.h"
#include "tests/search/search_fixture.h"

namespace reelkit::search::testing {
namespace {

// The full-text statements `work` runs on `conn`: reading the counts is one of them.
int full_text_reads(Connection& conn, const std::function<void()>& work) {
  int n = 0;
  sqlite3_trace_v2(
      conn.raw(), SQLITE_TRACE_STMT,
      [](unsigned, void* count, void* stmt, void*) {
        const std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (sql.find("utterances_fts MATCH") != std::string_view::npos) ++*static_cast<int*>(count);
        return 0;
      },
      &n);
  work();
  sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
  return n;
}

using Uses = std::vector<std::pair<int, int>>;

class NameUses : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    ep = asset(library("/media"), "/media/ep1.mkv");
    for (int i = 0; i < 3; ++i) line(ep, i, i + 0.5, "and then Mara came back");
    line(ep, 10, 10.5, "and then mara came back");
    line(ep, 11, 11.5, "Tobin said so, and then tobin left");
  }
  // Each check: what is kept equals what is read now, in the order and with the repeats asked.
  void expect_as_read(Connection& c, const std::string& when) {
    EXPECT_EQ(kept_capitalised_uses(c, words), people::capitalised_uses(c, words)) << when;
  }
  const std::vector<std::string> words = {"mara", "tobin", "nobody", "mara", ""};
  std::string ep;
};

TEST_F(NameUses, KeptCountsAreTheCountsReadUntilTheLinesChange) {
  expect_as_read(conn(), "first");
  EXPECT_EQ(kept_capitalised_uses(conn(), words), (Uses{{3, 1}, {0, 1}, {0, 0}, {3, 1}, {0, 0}}));
  // Kept: the same words again, and fewer of them, read nothing.
  EXPECT_EQ(full_text_reads(conn(), [&] { kept_capitalised_uses(conn(), words); }), 0);
  EXPECT_EQ(full_text_reads(conn(), [&] { kept_capitalised_uses(conn(), {"tobin"}); }), 0);
  // A new word is read, the kept ones are not read again.
  EXPECT_EQ(full_text_reads(conn(), [&] { kept_capitalised_uses(conn(), {"mara", "came"}); }), 1);

  struct Change {
    const char* what;
    std::function<void()> make;
    Uses want;
  };
  const Change changes[] = {
      {"a line added here", [&] { line(ep, 20, 20.5, "and then Mara came back"); },
       {{4, 1}, {0, 1}, {0, 0}, {4, 1}, {0, 0}}},
      {"a line rewritten by another connection",
       [&] {
         auto other = open();
         other.execute("UPDATE utterances SET text = 'and then Tobin came' WHERE start_sec = 10");
         other.commit();
       },
       // The full-text index is this agent's own to keep (full_text.h): the rewritten line is
       // still found by its old words only, and read as it now is.
       {{4, 0}, {0, 1}, {0, 0}, {4, 0}, {0, 0}}},
      {"a line removed", [&] { conn().execute("DELETE FROM utterances WHERE start_sec = 11"); },
       {{4, 0}, {0, 0}, {0, 0}, {4, 0}, {0, 0}}},
  };
  for (const auto& c : changes) {
    conn().commit();
    c.make();
    conn().commit();
    EXPECT_EQ(kept_capitalised_uses(conn(), words), c.want) << c.what;
    expect_as_read(conn(), c.what);
  }
}

TEST_F(NameUses, AnIndexWithoutChangeCountersIsReadEveryTime) {
  const auto plain_path = dir() / "plain.db";
  index::Database plain_db(plain_path);
  auto plain = index::connect(plain_path);
  ASSERT_FALSE(generation(plain, GENERATION_MEANING));
  plain.execute("INSERT INTO libraries (id, name, root_path) VALUES ('l', 'm', '/m')");
  plain.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, kind) "
                "VALUES ('a', 'l', '/m/a.mkv', 'fp', 1, 'video')");
  auto say = [&](double at, const std::string& text) {
    plain.execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, source) "
                  "VALUES (?, 'a', ?, ?, ?, 'transcript')",
                  {util::uuid4(), at, at + 0.5, text});
    plain.commit();
  };
  say(0, "and then Mara came back");
  EXPECT_EQ(kept_capitalised_uses(plain, {"mara"}), (Uses{{1, 0}}));
  EXPECT_EQ(full_text_reads(plain, [&] { kept_capitalised_uses(plain, {"mara"}); }), 1);
  say(1, "and then mara came back");
  EXPECT_EQ(kept_capitalised_uses(plain, {"mara"}), (Uses{{1, 1}}));
}

}  // namespace
}  // namespace reelkit::search::testing
