#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "reelkit/index/migrations.h"
#include "tests/index/index_test_util.h"

namespace reelkit::index::testing {
namespace {

class MigrationsTest : public TempDirTest {
 protected:
  fs::path db() const { return dir_ / "index.db"; }
  // A connection on a file that has had the first n steps.
  Connection at_version(int n) {
    make_file_at_version(db(), n);
    return open_file(db());
  }
  // Applies exactly step n (1-based) of the real list.
  static void apply_step(Connection& conn, int n) {
    std::vector<Migration> first(MIGRATIONS.begin(), MIGRATIONS.begin() + n);
    migrate(conn, first);
  }
};

TEST_F(MigrationsTest, NewFileRunsEveryStep) {
  Connection conn = open_file(db());
  EXPECT_EQ(migrate(conn), SCHEMA_VERSION);
  EXPECT_EQ(user_version(conn), SCHEMA_VERSION);
  EXPECT_EQ(_columns(conn, "characters").count("library_id"), 0u);
  EXPECT_EQ(count(conn, "PRAGMA foreign_keys"), 1);
}

TEST_F(MigrationsTest, RunsOnlyPendingSteps) {
  std::vector<int> ran;
  std::vector<Migration> steps;
  for (int i = 1; i <= SCHEMA_VERSION; ++i) steps.push_back(Migration{{}, [&ran, i](Connection&) { ran.push_back(i); }});
  struct Case {
    int from;
    std::vector<int> expected;
  } cases[] = {{30, {}}, {21, {22, 23, 24, 25, 26, 27, 28, 29, 30}}, {28, {29, 30}}};
  for (const auto& k : cases) {
    ran.clear();
    Connection conn = Connection::open_memory();
    conn.execute_script("PRAGMA user_version = " + std::to_string(k.from));
    EXPECT_EQ(migrate(conn, steps), SCHEMA_VERSION);
    EXPECT_EQ(ran, k.expected) << "from " << k.from;
    EXPECT_EQ(user_version(conn), SCHEMA_VERSION);
  }
}

TEST_F(MigrationsTest, FailingScriptStepLeavesNoTrace) {
  std::vector<Migration> steps(MIGRATIONS.begin(), MIGRATIONS.begin() + 2);
  steps.push_back(Migration{"CREATE TABLE half_done (x);\nINSERT INTO libraries (id, name, root_path) VALUES "
                            "('L', 'n', '/r');\nINSERT INTO libraries (id, name, root_path) VALUES ('L2', 'n', '/r');",
                            {}});
  Connection conn = open_file(db());
  EXPECT_THROW(migrate(conn, steps), SqliteError);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(user_version(conn), 2);
  EXPECT_EQ(_columns(conn, "half_done").size(), 0u);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM libraries"), 0);
}

TEST_F(MigrationsTest, FailingCallableStepRollsBackAndRestoresForeignKeys) {
  std::vector<Migration> steps(MIGRATIONS.begin(), MIGRATIONS.begin() + 2);
  steps.push_back(Migration{{}, [](Connection& c) {
                              c.execute("CREATE TABLE half_done (x)");
                              c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('L', 'n', '/r')");
                              throw std::runtime_error("step broke");
                            }});
  Connection conn = open_file(db());
  EXPECT_THROW(migrate(conn, steps), std::runtime_error);
  EXPECT_EQ(user_version(conn), 2);
  EXPECT_EQ(_columns(conn, "half_done").size(), 0u);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM libraries"), 0);
  EXPECT_EQ(count(conn, "PRAGMA foreign_keys"), 1);
}

TEST_F(MigrationsTest, KeyframeNudge) {
  Connection conn = at_version(8);
  struct Case {
    const char* id;
    std::optional<double> duration;
    double keyframe, end, expected;
  } cases[] = {
      {"forty_minutes", 2400, 10.0, 12.0, 10.25},
      {"hour_exactly", 3600, 10.0, 12.0, 10.25},
      {"two_hours", 7200, 11.8, 12.0, 12.0},
      {"two_hours_room", 7200, 5.0, 12.0, 5.5},
      {"four_hours_exactly", 14400, 5.0, 12.0, 5.5},
      {"five_hours", 18000, 5.0, 12.0, 6.0},
      {"five_hours_capped", 18000, 11.5, 12.0, 12.0},
      {"no_duration", std::nullopt, 3.0, 12.0, 3.25},
  };
  conn.execute("INSERT INTO libraries (id, name, root_path) VALUES ('L', 'n', '/r')");
  for (const auto& k : cases) {
    Value d = k.duration ? Value(*k.duration) : Value(Null{});
    conn.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, duration_sec) VALUES "
                 "(?, 'L', ?, 'f', 1, ?)",
                 {std::string(k.id), std::string(k.id), d});
    conn.execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path) VALUES "
                 "(?, ?, 0, 0, ?, ?, 't')",
                 {std::string(k.id), std::string(k.id), k.end, k.keyframe});
  }
  conn.commit();
  apply_step(conn, 9);
  for (const auto& k : cases)
    EXPECT_DOUBLE_EQ(conn.query_one("SELECT keyframe_sec FROM shots WHERE id = ?", {std::string(k.id)})->real(0),
                     k.expected)
        << k.id;
}

// Characters as they stood before step 11: (id, library, name, auto_tag, source, hidden,
// renamed, faces, merged_into, created_at).
struct CharacterRow {
  const char* id;
  const char* library;
  const char* name;
  const char* tag;
  const char* source;
  int hidden;
  int renamed;
  int faces;
  const char* merged_into;
  const char* created_at;
};

// After: (id, name, auto_tag, hidden, merged_into, face count).
struct CharacterAfter {
  const char* id;
  const char* name;
  const char* tag;
  int hidden;
  const char* merged_into;
  int faces;
};

struct SharedCharactersCase {
  const char* name;
  std::vector<CharacterRow> before;
  std::vector<CharacterAfter> after;
};

class SharedCharactersTest : public MigrationsTest, public ::testing::WithParamInterface<SharedCharactersCase> {};

Value opt(const char* s) { return s ? Value(std::string(s)) : Value(Null{}); }

TEST_P(SharedCharactersTest, MergesAsExpected) {
  const auto& k = GetParam();
  Connection conn = at_version(10);
  conn.execute_script(R"sql(
    INSERT INTO libraries (id, name, root_path) VALUES ('L1', 'one', '/1'), ('L2', 'two', '/2');
    INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES ('A', 'L1', '/1/a', 'f', 1);
    INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path) VALUES
      ('S', 'A', 0, 0, 1, 0, 't');
  )sql");
  int face = 0;
  for (const auto& c : k.before) {
    conn.execute("INSERT INTO characters (id, library_id, name, auto_tag, source, hidden, renamed, created_at) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                 {std::string(c.id), std::string(c.library), std::string(c.name), opt(c.tag), std::string(c.source),
                  int64_t{c.hidden}, int64_t{c.renamed}, std::string(c.created_at)});
    for (int i = 0; i < c.faces; ++i)
      conn.execute("INSERT INTO faces (id, shot_id, asset_id, score, crop_path, character_id) VALUES "
                   "(?, 'S', 'A', 1, 'c', ?)",
                   {"F" + std::to_string(face++), std::string(c.id)});
  }
  for (const auto& c : k.before)
    if (c.merged_into)
      conn.execute("UPDATE characters SET merged_into = ? WHERE id = ?",
                   {std::string(c.merged_into), std::string(c.id)});
  conn.commit();
  apply_step(conn, 11);
  EXPECT_EQ(user_version(conn), 11);
  EXPECT_EQ(_columns(conn, "characters").count("library_id"), 0u);
  for (const auto& a : k.after) {
    SCOPED_TRACE(a.id);
    auto r = conn.query_one(
        "SELECT name, auto_tag, hidden, merged_into, (SELECT COUNT(*) FROM faces f WHERE f.character_id = c.id) "
        "AS n FROM characters c WHERE id = ?",
        {std::string(a.id)});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text("name"), a.name);
    EXPECT_EQ(r->opt_text("auto_tag"), a.tag ? std::optional<std::string>(a.tag) : std::nullopt);
    EXPECT_EQ(r->integer("hidden"), a.hidden);
    EXPECT_EQ(r->opt_text("merged_into"), a.merged_into ? std::optional<std::string>(a.merged_into) : std::nullopt);
    EXPECT_EQ(r->integer("n"), a.faces);
  }
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

const char* T0 = "2024-01-01 00:00:00";
const char* T1 = "2024-01-01 00:00:01";
const char* T2 = "2024-01-01 00:00:02";

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedCharactersTest,
    ::testing::Values(
        SharedCharactersCase{"more_faces_wins",
                             {{"a3", "L1", "Alice", "alice_t", "tag", 0, 0, 3, nullptr, T0},
                              {"a7", "L2", "Alice", "alice_t", "tag", 0, 0, 7, nullptr, T1},
                              {"old", "L1", "Old", nullptr, "cluster", 1, 0, 1, "a3", T2}},
                             {{"a7", "Alice", "alice_t", 0, nullptr, 10},
                              {"a3", "Alice", "alice_t", 1, "a7", 0},
                              {"old", "Old", nullptr, 1, "a7", 1}}},
        SharedCharactersCase{"renamed_hidden_beats_tag_visible",
                             {{"r", "L1", "alice", nullptr, "cluster", 1, 1, 1, nullptr, T0},
                              {"t", "L2", "ALICE", "alice_t", "tag", 0, 0, 5, nullptr, T1}},
                             {{"r", "alice", "alice_t", 0, nullptr, 6}, {"t", "ALICE", "alice_t", 1, "r", 0}}},
        SharedCharactersCase{"shared_tag_joins_groups",
                             {{"alice", "L1", "Alice", "x_t", "tag", 0, 0, 3, nullptr, T0},
                              {"bob", "L2", "Bob", "x_t", "cluster", 0, 1, 1, nullptr, T1}},
                             {{"bob", "Bob", "x_t", 0, nullptr, 4}, {"alice", "Alice", "x_t", 1, "bob", 0}}},
        SharedCharactersCase{"unknown_names_numbered",
                             {{"u1", "L1", "Unknown character 1", nullptr, "cluster", 0, 0, 0, nullptr, T0},
                              {"u2", "L2", "Unknown character 1", nullptr, "cluster", 0, 0, 0, nullptr, T1},
                              {"u3", "L1", "Unknown character 2", nullptr, "cluster", 0, 0, 0, nullptr, T2}},
                             {{"u1", "Unknown character 1", nullptr, 0, nullptr, 0},
                              {"u2", "Unknown character 2", nullptr, 0, nullptr, 0},
                              {"u3", "Unknown character 3", nullptr, 0, nullptr, 0}}},
        SharedCharactersCase{"unnamed_clusters_never_merge",
                             {{"b1", "L1", "Bob", nullptr, "cluster", 0, 0, 1, nullptr, T0},
                              {"b2", "L2", "Bob", nullptr, "cluster", 0, 0, 2, nullptr, T1}},
                             {{"b1", "Bob", nullptr, 0, nullptr, 1}, {"b2", "Bob", nullptr, 0, nullptr, 2}}},
        // Carl's group joins Dan's through j_t after recording k_t; Eve's k_t then follows
        // Carl into Dan's group instead of naming a group that is gone.
        SharedCharactersCase{"tag_of_a_moved_group",
                             {{"d1", "L2", "Dan", "j_t", "tag", 0, 0, 5, nullptr, T1},
                              {"c1", "L1", "Carl", "k_t", "tag", 0, 0, 1, nullptr, T0},
                              {"c2", "L1", "Carl", "j_t", "tag", 0, 0, 1, nullptr, T0},
                              {"e1", "L2", "Eve", "k_t", "tag", 0, 0, 0, nullptr, T2}},
                             {{"d1", "Dan", "j_t", 0, nullptr, 7},
                              {"c1", "Carl", "k_t", 1, "d1", 0},
                              {"c2", "Carl", "j_t", 1, "d1", 0},
                              {"e1", "Eve", "k_t", 1, "d1", 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MigrationsTest, AddMissingColumnsKeepsExistingOnes) {
  Connection conn = at_version(18);
  conn.execute_script("ALTER TABLE libraries ADD COLUMN audio_pref TEXT NOT NULL DEFAULT 'dub'");
  conn.execute("INSERT INTO libraries (id, name, root_path) VALUES ('L', 'n', '/r')");
  conn.commit();
  apply_step(conn, 19);
  EXPECT_EQ(conn.query_one("SELECT audio_pref FROM libraries")->text(0), "dub");
  for (auto [table, column] : {std::pair{"cast_members", "image_url"}, {"media_assets", "edit_copy"},
                               {"utterances", "voice"}, {"voices", "centre"}, {"test_searches", "kind"}})
    EXPECT_EQ(_columns(conn, table).count(column), 1u) << table << "." << column;
  // A second run over a complete file changes nothing and does not fail.
  conn.execute_script("PRAGMA user_version = 18");
  const std::string before = describe_schema(conn);
  apply_step(conn, 19);
  EXPECT_EQ(describe_schema(conn), before);
}

TEST_F(MigrationsTest, StepTwentyTwoDropsWindowsAndExchanges) {
  Connection conn = at_version(21);
  conn.execute_script(R"sql(
    INSERT INTO libraries (id, name, root_path) VALUES ('L', 'n', '/r');
    INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES ('A', 'L', '/r/a', 'f', 1);
    INSERT INTO dialogue_windows (id, asset_id, start_sec, end_sec, text, line_ids) VALUES ('W', 'A', 0, 1, 't', '[]');
    INSERT INTO asset_stages (asset_id, stage, version, status) VALUES
      ('A', 'exchanges', 1, 'done'), ('A', 'probe', 1, 'done');
    INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES ('U', 'A', 0, 1, 'hi');
  )sql");
  apply_step(conn, 22);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM dialogue_windows"), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM asset_stages WHERE stage = 'exchanges'"), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM asset_stages WHERE stage = 'probe'"), 1);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM utterances"), 1);
}

TEST_F(MigrationsTest, SeriesJoinTheirShortestShow) {
  Connection conn = at_version(22);
  struct Case {
    const char* library;
    const char* show;  // before
    const char* expected;
  } cases[] = {
      {"L1", "Show", "Show"},
      {"L1", "Show Arc Two", "Show"},
      {"L1", "show - The Movie", "Show"},
      {"L1", "Showcase", "Showcase"},
      {"L1", nullptr, nullptr},
      {"L2", "Show Arc Two", "Show Arc Two"},  // no "Show" in this library
      {"L2", "Ça va", "Ça va"},
      {"L2", "ÇA VA Encore", "Ça va"},
  };
  conn.execute_script("INSERT INTO libraries (id, name, root_path) VALUES ('L1', 'a', '/1'), ('L2', 'b', '/2')");
  int i = 0;
  for (const auto& k : cases) {
    conn.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, show) VALUES "
                 "(?, ?, ?, 'f', 1, ?)",
                 {"A" + std::to_string(i), std::string(k.library), "/p" + std::to_string(i), opt(k.show)});
    ++i;
  }
  conn.commit();
  apply_step(conn, 23);
  i = 0;
  for (const auto& k : cases) {
    auto got = conn.query_one("SELECT show FROM media_assets WHERE id = ?", {"A" + std::to_string(i++)});
    EXPECT_EQ(got->opt_text("show"), k.expected ? std::optional<std::string>(k.expected) : std::nullopt)
        << (k.show ? k.show : "null");
  }
  EXPECT_EQ(regroup_series(conn), 0);
}

}  // namespace
}  // namespace reelkit::index::testing

namespace reelkit::index::testing {
namespace {

// The trigram table's fill takes exactly the lines the table's triggers take (their GLOB over
// hiragana and katakana, CJK ideographs and Hangul syllables), malformed text included: the
// ends of each range, text after a NUL byte, overlong and cut-off sequences, surrogates, a
// blob, and random bytes heavy in lead and continuation bytes.
TEST_F(MigrationsTest, TheTrigramFillTakesTheLinesTheTriggersTake) {
  auto u8 = [](std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain words", "just words"},
      {"empty", ""},
      {"hiragana", "明かりをつけて"},
      {"Hangul", "안녕하세요"},
      {"before hiragana (U+303F)", u8({0xE3, 0x80, 0xBF})},
      {"first hiragana (U+3040)", u8({0xE3, 0x81, 0x80})},
      {"last katakana (U+30FF)", u8({0xE3, 0x83, 0xBF})},
      {"after katakana (U+3100)", u8({0xE3, 0x84, 0x80})},
      {"before ideographs (U+33FF)", u8({0xE3, 0x8F, 0xBF})},
      {"first ideograph (U+3400)", u8({0xE3, 0x90, 0x80})},
      {"last ideograph (U+9FFF)", u8({0xE9, 0xBF, 0xBF})},
      {"after ideographs (U+A000)", u8({0xEA, 0x80, 0x80})},
      {"first Hangul syllable (U+AC00)", u8({0xEA, 0xB0, 0x80})},
      {"last Hangul syllable (U+D7AF)", u8({0xED, 0x9E, 0xAF})},
      {"after Hangul syllables (U+D7B0)", u8({0xED, 0x9E, 0xB0})},
      {"a surrogate", u8({0xED, 0xA0, 0x80})},
      {"overlong, four bytes for U+3040", u8({0xF0, 0x83, 0x81, 0x80})},
      {"a lead byte of five", u8({0xF8, 0x80, 0x83, 0x81, 0x80})},
      {"cut short", u8({0x61, 0xE3, 0x81})},
      {"a continuation byte alone", u8({0x81, 0x80, 0x62})},
      {"too many continuation bytes", u8({0xE3, 0x81, 0x80, 0x80})},
      {"after a NUL byte", std::string("a\0\xE6\x98\x8E", 5)},
      {"before a NUL byte", std::string("明\0a", 5)},
  };
  Connection conn = at_version(28);
  conn.execute_script("BEGIN");
  conn.execute("INSERT INTO libraries (id, name, root_path) VALUES ('L', 'Lib', '/media')");
  conn.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES ('a', 'L', '/media/a.mkv', 'f', 1)");
  Statement text_line(conn, "INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES (?, 'a', 0, 1, ?)");
  int n = 0;
  for (const auto& k : cases) {
    text_line.bind_all({"u" + std::to_string(n++), k.text});
    text_line.step();
    text_line.reset();
  }
  text_line.bind_all({"u" + std::to_string(n++), Blob{"\xE6\x98\x8E blob"}});
  text_line.step();
  text_line.reset();
  std::mt19937 random(29);
  const unsigned char pool[] = {'a', ' ', 0x80, 0x81, 0x83, 0x90, 0x9E, 0xAF, 0xB0, 0xBF, 0xC0,
                                0xC3, 0xE3, 0xE9, 0xEA, 0xED, 0xEF, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};
  for (int i = 0; i < 3000; ++i) {
    std::string s(1 + random() % 6, ' ');
    for (char& c : s) c = static_cast<char>(pool[random() % sizeof pool]);
    text_line.bind_all({"u" + std::to_string(n++), s});
    text_line.step();
    text_line.reset();
  }
  conn.execute_script("COMMIT");
  const std::string glob =
      "text GLOB '*[' || char(12352) || '-' || char(12543) || char(13312) || '-' || char(40959) || char(44032) || "
      "'-' || char(55215) || ']*'";
  auto ids = [&](const std::string& sql) {
    std::vector<int64_t> out;
    for (const Row& r : conn.query(sql)) out.push_back(r.integer(size_t{0}));
    return out;
  };
  const std::vector<int64_t> taken = ids("SELECT rowid FROM utterances WHERE " + glob + " ORDER BY rowid");
  migrate(conn);
  const std::vector<int64_t> filled = ids("SELECT id FROM utterances_cjk_docsize ORDER BY id");
  EXPECT_EQ(filled, taken);
  // The cases one by one, by name, against the triggers' own test.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const bool by_glob = count(conn, "SELECT count(*) FROM utterances WHERE id = ? AND " + glob, {"u" + std::to_string(i)}) == 1;
    const bool in_table = count(conn, "SELECT count(*) FROM utterances u JOIN utterances_cjk_docsize d ON d.id = u.rowid WHERE u.id = ?",
                                {"u" + std::to_string(i)}) == 1;
    EXPECT_EQ(in_table, by_glob);
  }
  EXPECT_GT(taken.size(), 50u);  // the random lines hold some, and
  EXPECT_LT(taken.size(), 3000u);  // not all
}

// The commit hook is called with each step done and its transaction open; a throw from it
// rolls that step back and ends the update at the step before.
TEST_F(MigrationsTest, EachStepCommitsAfterTheHookAndNotWhenItThrows) {
  std::vector<Migration> steps(MIGRATIONS.begin(), MIGRATIONS.begin() + 3);
  steps.push_back(Migration{"CREATE TABLE script_step (x);", {}});
  steps.push_back(Migration{{}, [](Connection& c) { c.execute("CREATE TABLE callable_step (x)"); }});
  struct Case {
    const char* name;
    int throw_at;  // the hook's call that throws (1-based); 0: none
    int version;
  } cases[] = {{"no throw", 0, 5}, {"the script step's", 1, 3}, {"the callable step's", 2, 4}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove(db());
    make_file_at_version(db(), 3);
    Connection conn = open_file(db());
    int calls = 0;
    std::vector<int> seen_version;
    auto hook = [&] {
      ++calls;
      // The step's work and its version number are in, not yet committed.
      seen_version.push_back(static_cast<int>(count(conn, "PRAGMA user_version")));
      EXPECT_TRUE(conn.in_transaction());
      if (calls == k.throw_at) throw std::runtime_error("not durable");
    };
    if (k.throw_at)
      EXPECT_THROW(migrate(conn, steps, {}, hook), std::runtime_error);
    else
      EXPECT_EQ(migrate(conn, steps, {}, hook), 5);
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(user_version(conn), k.version);
    EXPECT_EQ(seen_version, (k.throw_at == 1 ? std::vector<int>{4} : std::vector<int>{4, 5}));
    EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'script_step'"), k.version >= 4 ? 1 : 0);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_master WHERE name = 'callable_step'"), k.version >= 5 ? 1 : 0);
  }
}

}  // namespace
}  // namespace reelkit::index::testing
