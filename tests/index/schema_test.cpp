/*
 * Checks the database schema of the index from three sides: a new file, a file brought up from
 * each earlier version, and a filled index whose rows are searched, deleted and refused. The tests
 * first open the file through Database, which brings its schema to SCHEMA_VERSION, and then look
 * at the result over a plain Connection. Schemas are compared as text, against either a stored
 * reference or a second file built step by step. The tests on filled data share one set of rows,
 * made anew before each test, so a changed row there can shift the expected values of several
 * tests.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "reelkit/index/database.h"
#include "reelkit/index/migrations.h"
#include "reelkit/index/repo/assets.h"
#include "reelkit/index/substrings.h"
#include "tests/index/index_test_util.h"

namespace reelkit::index::testing {
namespace {

// Gives each test a path for its database file under dir_. Nothing is created here: a test makes
// the file itself, either at the newest schema by opening a Database or at a chosen version with
// make_file_at_version.
class SchemaTest : public TempDirTest {
 protected:
  fs::path db() const { return dir_ / "index.db"; }
};

// The file is read once, on the first call, and kept in a static, so the returned reference stays
// valid for every run of the version test.
const std::string& reference_schema() {
  static const std::string text =
      read_text_file(fs::path(RK_SOURCE_DIR) / "tests" / "fixtures" / "index" / "schema_v30.txt");
  return text;
}

// Everything of a file that the schema steps make: its schema entries (the steps' own SQL text)
// and the rows of every table, full-text tables' own included, with its version.
std::vector<std::string> contents(Connection& conn) {
  std::vector<std::string> out{"version " + std::to_string(user_version(conn))};
  // Sorting by type and name makes the list independent of the order in which the entries were
  // created, so two files can be compared element by element.
  for (const Row& r : conn.query("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name")) {
    const std::string name = r.text(1);
    // These indexes are passed over here; NewIndexMatchesReference looks for each of them by name
    // instead.
    if (std::find(READ_INDEXES.begin(), READ_INDEXES.end(), name) != READ_INDEXES.end()) continue;
    // SQLite stores no SQL text for the indexes it makes itself for UNIQUE and PRIMARY KEY, hence
    // the fallback to an empty text.
    out.push_back(r.text(0) + " " + name + " on " + r.text(2) + ": " + r.opt_text(3).value_or(""));
    // The rfind from position 0 is a "starts with" test. A virtual table is listed but not read;
    // the ordinary tables in which it keeps its data have entries of their own in sqlite_schema,
    // and their rows are read in their turn.
    if (r.text(0) != "table" || r.opt_text(3).value_or("").rfind("CREATE VIRTUAL", 0) == 0) continue;
    for (const Row& row : conn.query("SELECT * FROM \"" + name + "\"")) {
      std::string line = "  row of " + name + ":";
      for (size_t i = 0; i < row.size(); ++i) {
        // quote() writes a value as an SQL literal, so differences of type show up in the text:
        // the number 1 gives 1, the text gives '1', a missing value gives NULL and a blob gives
        // hex such as X'00'.
        auto v = conn.query_one("SELECT quote(?)", {row.at(i)});
        line += " " + v->text(0);
      }
      out.push_back(line);
    }
  }
  return out;
}

// A new index takes the schema written out at build time; it must be the very file that
// running every step makes.
TEST_F(SchemaTest, ANewIndexIsWhatEveryStepMakes) {
  { Database made(dir_ / "new.db"); }
  // Setting steps makes this file by running MIGRATIONS, while the first one was opened with the
  // default options. Both databases are closed by their blocks before the files are opened again
  // for reading.
  DatabaseOptions every_step;
  every_step.steps = &MIGRATIONS;
  { Database stepped(dir_ / "stepped.db", std::nullopt, every_step); }
  Connection made = open_file(dir_ / "new.db");
  Connection stepped = open_file(dir_ / "stepped.db");
  const auto expected = contents(stepped);
  // Two lists that are both nearly empty would also be equal, so the size is checked before the
  // comparison can count for anything.
  EXPECT_GT(expected.size(), 60u);
  EXPECT_EQ(contents(made), expected);
  EXPECT_EQ(made.query_one("PRAGMA integrity_check")->text(0), "ok");
}

TEST_F(SchemaTest, NewIndexMatchesReference) {
  Database database(db());
  Connection conn = open_file(db());
  EXPECT_EQ(user_version(conn), SCHEMA_VERSION);
  // An empty reference stops the test here, before the comparison with it.
  ASSERT_FALSE(reference_schema().empty());
  EXPECT_EQ(describe_schema(conn), reference_schema());
  for (const auto& name : READ_INDEXES)
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?", {name}), 1) << name;
}

// A file made by an older build, at every earlier version, reaches the same schema and keeps
// its rows.
class FromVersionTest : public SchemaTest, public ::testing::WithParamInterface<int> {};

TEST_P(FromVersionTest, ReachesReferenceSchemaAndKeepsRows) {
  const int n = GetParam();
  make_file_at_version(db(), n);
  // Version 0 gets no rows, so the counts after the upgrade stand under the same condition. The
  // block commits the rows and closes the connection before Database opens the file and upgrades
  // it.
  if (n >= 1) {
    Connection conn = open_file(db());
    conn.execute("INSERT INTO libraries (id, name, root_path) VALUES ('L', 'Lib', '/media')");
    conn.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES "
                 "('A', 'L', '/media/a.mkv', 'fp', 10)");
    conn.execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES "
                 "('U', 'A', 1.0, 2.0, 'Raise your hands')");
    conn.commit();
  }
  Database database(db());
  Connection conn = open_file(db());
  EXPECT_EQ(user_version(conn), SCHEMA_VERSION);
  EXPECT_EQ(describe_schema(conn), reference_schema());
  if (n >= 1) {
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM media_assets WHERE library_id = 'L'"), 1);
    // The line says "hands" and the query says "hand", so this needs both the row in the full-text
    // table and a tokenizer that reduces words to their stem.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM utterances_fts WHERE utterances_fts MATCH 'hand'"), 1);
  }
}

// Range leaves out its end: with a SCHEMA_VERSION of 3 the test would run for 0, 1 and 2. The
// newest version itself is covered by NewIndexMatchesReference.
INSTANTIATE_TEST_SUITE_P(EveryVersion, FromVersionTest, ::testing::Range(0, SCHEMA_VERSION));

// An index made before lines were searched inside their words: the step fills the lines' and
// the names' trigram tables from the rows already there.
TEST_F(SchemaTest, TheTrigramTablesAreFilledFromAnOlderIndex) {
  // One version behind the newest leaves a single step to run, and the rows below are in place
  // before it does. The number moves along with SCHEMA_VERSION, so adding a step also changes
  // which step this test runs.
  make_file_at_version(db(), SCHEMA_VERSION - 1);
  {
    Connection conn = open_file(db());
    conn.execute_script(R"sql(
      INSERT INTO libraries (id, name, root_path) VALUES ('L', 'Lib', '/media'), ('F', 'Files', '(individual videos)');
      INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, search_text) VALUES
        ('A', 'L', '/media/show/ep1.mkv', 'fp', 10, 'scene 4 take 2'),
        ('B', 'F', '/home/x/picked.mkv', 'fp2', 10, NULL);
      INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES
        ('U1', 'A', 1.0, 2.0, '灯台の明かりが消えた'), ('U2', 'A', 3.0, 4.0, 'Raise your hands'),
        ('U3', 'A', 5.0, 6.0, '우리 학교에 가요');
    )sql");
    conn.commit();
  }
  Database database(db());
  Connection conn = open_file(db());
  EXPECT_EQ(user_version(conn), SCHEMA_VERSION);
  // Only the Japanese line U1 and the Korean line U3 are in this table; the English line U2 stays
  // out.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM utterances_cjk"), 2);
  // count() returns the integer a query yields, so it serves here to fetch rowids, which is what
  // the searches below report.
  const int64_t u1 = count(conn, "SELECT rowid FROM utterances WHERE id = 'U1'");
  const int64_t a = count(conn, "SELECT rowid FROM media_assets WHERE id = 'A'");
  const int64_t b = count(conn, "SELECT rowid FROM media_assets WHERE id = 'B'");
  struct Case {
    std::string s;
    std::vector<int64_t> files;
  };
  // Shows which part of a path is searched. "ho" finds A through its folder "show", but not B
  // through "/home", and "me" finds neither "/media" nor "/home": A counts from below its
  // library's root, B by its file name alone. "4" is found in A's search_text, and "v" in both
  // names through "mkv".
  for (const Case& c : std::vector<Case>{{"ep", {a}}, {"4", {a}}, {"v", {a, b}}, {"me", {}}, {"ho", {a}}, {"x", {}}}) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(files_holding(conn, c.s, 100), c.files);
  }
  // The text sought stands in the middle of U1's line with no spaces around it. The Korean one
  // below is just two characters long, shorter than a trigram, and must be found as well.
  const auto lines = cjk_lines_holding(conn, "明かり");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rowid, u1);
  EXPECT_EQ(cjk_lines_holding(conn, "학교").size(), 1u);
  // "hands" does occur in U2, but that line is not among those this search covers.
  EXPECT_TRUE(cjk_lines_holding(conn, "hands").empty());
}

// Fills a new index with two libraries. L1 owns the file A1, which has rows in nearly every table;
// L2 has just the file A2 with the line U3, so that a deletion in L1 has something it must leave
// alone.
class FilledIndexTest : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    Database database(db());
    // The tests of deletes and refused rows need foreign keys enforced on this connection, which
    // SQLite by default leaves off for each new one.
    conn_ = std::make_unique<Connection>(connect(db()));
    Connection& c = *conn_;
    // Parents are inserted before the rows that refer to them. Some values are chosen for one
    // test: S2 has no tags, C2 is merged into C1, and the offer for C1 names C9, which is not
    // among the characters.
    c.execute_script(R"sql(
      INSERT INTO libraries (id, name, root_path) VALUES ('L1', 'One', '/one'), ('L2', 'Two', '/two');
      INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES
        ('A1', 'L1', '/one/a.mkv', 'f1', 1), ('A2', 'L2', '/two/b.mkv', 'f2', 2);
      INSERT INTO jobs (id, library_id, kind) VALUES ('J1', 'L1', 'index');
      INSERT INTO library_files (library_id, path) VALUES ('L1', '/one/a.mkv');
      INSERT INTO cast_shows (id, title) VALUES ('anilist:1', 'Show');
      INSERT INTO library_shows (library_id, show_id) VALUES ('L1', 'anilist:1');
      INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES
        ('U1', 'A1', 0, 1, 'Raise your hands'), ('U2', 'A1', 1, 2, 'Un café noir'), ('U3', 'A2', 0, 1, 'Other');
      INSERT INTO asset_stages (asset_id, stage, version, status) VALUES ('A1', 'probe', 1, 'done');
      INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path, tags) VALUES
        ('S1', 'A1', 0, 0, 5, 1, 's1.jpg', 'red car'), ('S2', 'A1', 1, 5, 9, 6, 's2.jpg', NULL);
      INSERT INTO characters (id, name, source) VALUES ('C1', 'Alice', 'tag'), ('C2', 'Al', 'cluster');
      UPDATE characters SET merged_into = 'C1' WHERE id = 'C2';
      INSERT INTO faces (id, shot_id, asset_id, score, crop_path, character_id) VALUES
        ('F1', 'S1', 'A1', 0.9, 'f1.jpg', 'C1');
      INSERT INTO shot_frames (id, shot_id, asset_id, t, thumb_path) VALUES ('FR1', 'S1', 'A1', 2, 'fr.jpg');
      INSERT INTO shot_vectors (shot_id, asset_id, model, vec) VALUES ('S1', 'A1', 'm', x'00');
      INSERT INTO dialogue_windows (id, asset_id, start_sec, end_sec, text, line_ids) VALUES
        ('W1', 'A1', 0, 2, 'x', '[]');
      INSERT INTO moments (id, asset_id, start_sec, end_sec, shot_id, text, model) VALUES
        ('M1', 'A1', 0, 5, 'S1', 'a car', 'vlm');
      INSERT INTO voices (id, asset_id, lines, character_id) VALUES ('A1:0', 'A1', 3, 'C1');
      INSERT INTO test_searches (id, query, kind, asset_id, start_sec, end_sec) VALUES
        ('T1', 'car', 'visual', 'A1', 0, 5);
      INSERT INTO join_offers (group_id, character_id, likeness) VALUES ('C1', 'C9', 0.5), ('C2', 'C1', 0.4);
      INSERT INTO search_log (id, query, filters, results) VALUES ('Q1', 'car', '{}', '[]');
      INSERT INTO result_feedback (search_id, result_key) VALUES ('Q1', 'k');
    )sql");
  }
  // Closes the connection before the base class's TearDown; as a member it would otherwise keep
  // the file open until the fixture is destroyed.
  void TearDown() override {
    conn_.reset();
    SchemaTest::TearDown();
  }
  std::unique_ptr<Connection> conn_;
};

// Per-file look-ups by path alone run once per file of a library; each must use an index, not
// a scan of every file.
TEST_F(FilledIndexTest, LookUpsByPathUseAnIndex) {
  Connection& c = *conn_;
  for (const char* sql : {"SELECT id FROM media_assets WHERE path = ? ORDER BY rowid LIMIT 1",
                          "SELECT library_id FROM media_assets WHERE path = ?"}) {
    std::string plan;
    // EXPLAIN QUERY PLAN returns SQLite's description of how it would run the statement, without
    // running it.
    for (const auto& r : c.query(std::string("EXPLAIN QUERY PLAN ") + sql, {std::string("/one/a.mkv")}))
      plan += r.text("detail") + "\n";
    // The match is on SQLite's exact wording. An index widened to hold all the columns a query
    // reads would be reported as "USING COVERING INDEX" and fail here.
    EXPECT_NE(plan.find("USING INDEX idx_assets_path"), std::string::npos) << sql << "\n" << plan;
    EXPECT_EQ(plan.find("SCAN media_assets"), std::string::npos) << sql << "\n" << plan;
  }
}

// A scan reads its queue's order again before every file: from the order's own index, without
// sorting every file's row.
TEST_F(FilledIndexTest, QueueOrderIsReadFromItsIndex) {
  std::string plan;
  for (const auto& r : conn_->query(std::string("EXPLAIN QUERY PLAN ") + QUEUE_IDS_SQL, {std::string("L1")}))
    plan += r.text("detail") + "\n";
  // COVERING means that the query is answered from the index alone, without visiting the rows of
  // the table. A sort would appear in the plan as a temporary B-tree, which the next check rules
  // out.
  EXPECT_NE(plan.find("USING COVERING INDEX assets_queue_order"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

TEST_F(FilledIndexTest, DefaultsOfNewRows) {
  Connection& c = *conn_;
  // SetUp gives confirmed no value and leaves L2 without a show; this row also has the same show
  // in two libraries.
  c.execute("INSERT INTO library_shows (library_id, show_id) VALUES ('L2', 'anilist:1')");
  // Every value is read as text, so numbers and the outcome of the date test appear as "0" and
  // "1". The date test allows five seconds between the insert in SetUp and this query.
  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"SELECT status FROM media_assets WHERE id = 'A1'", "discovered"},
      {"SELECT status FROM jobs WHERE id = 'J1'", "queued"},
      {"SELECT kind FROM libraries WHERE id = 'L1'", "folder"},
      {"SELECT audio_pref FROM libraries WHERE id = 'L1'", "original"},
      {"SELECT faces_off FROM libraries WHERE id = 'L1'", "0"},
      {"SELECT hidden || '/' || renamed FROM characters WHERE id = 'C1'", "0/0"},
      {"SELECT state FROM join_offers WHERE group_id = 'C1'", "open"},
      {"SELECT confirmed FROM library_shows WHERE library_id = 'L2'", "1"},
      {"SELECT source FROM utterances WHERE id = 'U1'", "transcript"},
      {"SELECT created_at = datetime('now') OR created_at > datetime('now', '-5 seconds') FROM libraries "
       "WHERE id = 'L1'",
       "1"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.query_one(k.sql)->text(0), k.expected) << k.sql;
}

TEST_F(FilledIndexTest, DeletingALibraryTakesItsContentButNotCharacters) {
  Connection& c = *conn_;
  c.execute("DELETE FROM libraries WHERE id = 'L1'");
  // The column to test is picked by table name: "librar" in the name, or "jobs", means library_id,
  // and the others are tested by asset_id. So library_files is checked for L1 and shots for A1. A
  // table added here must have the column this rule picks.
  for (const char* table : {"utterances", "asset_stages", "shots", "faces", "shot_frames", "shot_vectors",
                            "dialogue_windows", "moments", "voices", "test_searches", "jobs", "library_files",
                            "library_shows"}) {
    SCOPED_TRACE(table);
    // Only rows of the other library's file may remain.
    EXPECT_EQ(count(c, std::string("SELECT COUNT(*) FROM ") + table +
                           (std::string(table).find("librar") != std::string::npos || std::string(table) == "jobs"
                                ? " WHERE library_id = 'L1'"
                                : " WHERE asset_id = 'A1'")),
              0);
  }
  // The line left is U3 of the other library. Both characters stay although the face and the voice
  // that named C1 are gone, and the full-text tables must have dropped the words of the deleted
  // rows too.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM utterances"), 1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM characters"), 2);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM utterances_fts WHERE utterances_fts MATCH 'hand'"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM shot_tags_fts WHERE shot_tags_fts MATCH 'car'"), 0);
}

TEST_F(FilledIndexTest, DeletingShotsAndCharacters) {
  Connection& c = *conn_;
  c.execute("DELETE FROM shots WHERE id = 'S1'");
  // A moment outlives its shot and merely loses the reference, whereas faces, frames and vectors
  // go with the shot.
  EXPECT_TRUE(c.query_one("SELECT shot_id FROM moments WHERE id = 'M1'")->is_null(0));
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM faces WHERE shot_id = 'S1'"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM shot_frames"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM shot_vectors"), 0);

  // F1 went with S1, so a face on the remaining shot is needed to see what deleting a character
  // does to faces.
  c.execute("INSERT INTO faces (id, shot_id, asset_id, score, crop_path, character_id) VALUES "
            "('F2', 'S2', 'A1', 0.9, 'f2.jpg', 'C1')");
  c.execute("DELETE FROM characters WHERE id = 'C1'");
  // The rows that pointed at C1 stay with an empty reference; C2 thereby stops being merged into
  // anything.
  EXPECT_TRUE(c.query_one("SELECT character_id FROM faces WHERE id = 'F2'")->is_null(0));
  EXPECT_TRUE(c.query_one("SELECT character_id FROM voices WHERE id = 'A1:0'")->is_null(0));
  EXPECT_TRUE(c.query_one("SELECT merged_into FROM characters WHERE id = 'C2'")->is_null(0));
  // The offer for C1 as a group goes; the one naming C1 as the target stays.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM join_offers WHERE group_id = 'C1'"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM join_offers WHERE character_id = 'C1'"), 1);

  // Here the dependent rows go with their parent: feedback with its search, and a library's link
  // to a show with the show.
  c.execute("DELETE FROM search_log");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM result_feedback"), 0);
  c.execute("DELETE FROM cast_shows");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM library_shows"), 0);
}

TEST_F(FilledIndexTest, FullTextSearch) {
  Connection& c = *conn_;
  // The pairs cover word forms in both directions, "hand" for "hands" and "cars" for "car", and
  // accents, with "cafe" and "café" both finding U2.
  struct Case {
    const char* table;
    const char* query;
    const char* expected;  // ids joined by ","
  } cases[] = {
      {"utterances", "hand", "U1"}, {"utterances", "hands", "U1"}, {"utterances", "cafe", "U2"},
      {"utterances", "café", "U2"}, {"utterances", "noir", "U2"},  {"shots", "car", "S1"},
      {"shots", "cars", "S1"},
  };
  auto find = [&](const std::string& table, const std::string& q) {
    // A full-text row is tied to its source row by an equal rowid. bm25 puts the best match first,
    // and the id settles ties so that the order is fixed.
    std::string sql = "SELECT t.id FROM " + table + "_fts f JOIN " + table + " t ON t.rowid = f.rowid WHERE " +
                      table + "_fts MATCH ? ORDER BY bm25(" + table + "_fts), t.id";
    // The table for shots is named shot_tags_fts, which the naming pattern above would not
    // produce, so its query is written out.
    if (table == "shots")
      sql = "SELECT t.id FROM shot_tags_fts f JOIN shots t ON t.rowid = f.rowid WHERE shot_tags_fts MATCH ? "
            "ORDER BY t.id";
    std::string ids;
    for (const Row& r : c.query(sql, {q})) ids += (ids.empty() ? "" : ",") + r.text(0);
    return ids;
  };
  for (const auto& k : cases) EXPECT_EQ(find(k.table, k.query), k.expected) << k.table << " " << k.query;

  // Changing the tags must both add the new words and take out the old ones: "sky" now finds S1
  // and "car" finds nothing.
  c.execute("UPDATE shots SET tags = 'blue sky' WHERE id = 'S1'");
  EXPECT_EQ(find("shots", "sky"), "S1");
  EXPECT_EQ(find("shots", "car"), "");
  // A shot without tags is in the table as the empty text.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM shot_tags_fts WHERE rowid = (SELECT rowid FROM shots WHERE id = 'S2')"),
            1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM shot_tags_fts WHERE shot_tags_fts MATCH 'blue'"), 1);
  // Inserting into the column named like the table is a command to the full-text engine and adds
  // no row. If its index is inconsistent, the statement fails with an error, which fails the test.
  c.execute("INSERT INTO shot_tags_fts(shot_tags_fts) VALUES ('integrity-check')");
  c.execute("INSERT INTO utterances_fts(utterances_fts) VALUES ('integrity-check')");
}

TEST_F(FilledIndexTest, ConstraintsRefuseBadRows) {
  Connection& c = *conn_;
  // Each statement breaks a rule: a repeated root path, a repeated file path, repeated keys, an
  // unknown library, a missing text. The repeats with another version or vec show that those
  // columns do not make a row distinct. A9 can be used twice because neither insert may succeed.
  const char* cases[] = {
      "INSERT INTO libraries (id, name, root_path) VALUES ('L3', 'Three', '/one')",
      // clang-format off
      "INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES ('A9', 'L1', '/one/a.mkv', 'f', 1)",
      // clang-format on
      "INSERT INTO asset_stages (asset_id, stage, version, status) VALUES ('A1', 'probe', 2, 'done')",
      "INSERT INTO shot_vectors (shot_id, asset_id, model, vec) VALUES ('S1', 'A1', 'm', x'01')",
      "INSERT INTO library_files (library_id, path) VALUES ('L1', '/one/a.mkv')",
      "INSERT INTO library_shows (library_id, show_id) VALUES ('L1', 'anilist:1')",
      "INSERT INTO result_feedback (search_id, result_key) VALUES ('Q1', 'k')",
      "INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES ('A9', 'NOPE', '/x', 'f', 1)",
      "INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES ('U9', 'A1', 0, 1, NULL)",
  };
  const int64_t before = count(c, "SELECT (SELECT COUNT(*) FROM libraries) + (SELECT COUNT(*) FROM media_assets)");
  for (const char* sql : cases) {
    try {
      c.execute(sql);
      // Reached only if the statement was accepted; it records the failure and lets the remaining
      // statements run.
      ADD_FAILURE() << "accepted: " << sql;
    } catch (const SqliteError& e) {
      // The unknown library must be refused by the insert itself: a deferred foreign key would
      // raise its error only at commit, which this test never reaches.
      EXPECT_EQ(e.code, 19) << sql;  // SQLITE_CONSTRAINT
    }
  }
  // SetUp leaves two libraries and two files, so the sum is 4 before and must still be 4 after the
  // refusals.
  EXPECT_EQ(count(c, "SELECT (SELECT COUNT(*) FROM libraries) + (SELECT COUNT(*) FROM media_assets)"), before);
}

}  // namespace
}  // namespace reelkit::index::testing
