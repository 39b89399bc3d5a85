/*
 * Checks the search log, the verdicts laid over it, the exported file and the saved test searches,
 * using a database in a scratch directory. log_search stores hits and returns an id, rate accepts
 * only a key logged under that id, and export_searches joins both for write_feedback_file. The
 * later tests pick moments from indexed lines and shots, store them with save_test, and score them
 * through a callback that plays the search. Database work goes through the fixture's session
 * helper, and rows the feedback code does not write itself are inserted with plain SQL.
 */
#include "reelkit/account/feedback.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/support.h"
#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "reelkit/index/database.h"

namespace reelkit::feedback {
namespace {

namespace fs = std::filesystem;
using index::Connection;
using index::Database;

// Each test gets its own directory and database, so row counts over a whole table, such as
// "exactly one row", hold without cleaning up.
class FeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<reelkit::testing::Scratch>("rk-feedback");
    dir_ = scratch_->root();
    // The database sits in an optional because its path is known only once the scratch directory
    // exists.
    db_.emplace(dir_ / "index.db");
  }
  void TearDown() override {
    // Reverse order of SetUp: the database is closed before the directory holding its file is let
    // go.
    db_.reset();
    scratch_.reset();
  }
  std::unique_ptr<reelkit::testing::Scratch> scratch_;
  template <class F>
  auto session(F&& work) {
    // The deduced return type lets one helper serve callbacks that return nothing and those that
    // hand back an id, a row or a list.
    return db_->session(std::forward<F>(work));
  }
  static void add_asset(Connection& c, const std::string& library, const std::string& asset) {
    // OR IGNORE lets several assets share a library without the caller checking whether it was
    // added before.
    c.execute("INSERT OR IGNORE INTO libraries (id, name, root_path) VALUES (?, ?, ?)",
              {library, library, "/media/" + library});
    // The path follows from both ids: library "L2" and asset "b" give /media/L2/b.mp4, which the
    // target test compares.
    c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES (?, ?, ?, 'f', 1)",
              {asset, library, "/media/" + library + "/" + asset + ".mp4"});
  }
  static void add_line(Connection& c, const std::string& asset, double start, const std::string& text,
                       const std::string& source = "transcript") {
    // The id is the asset and the text joined, so lines of one asset need different texts to get
    // different ids. Every line lasts two seconds.
    c.execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, source) VALUES (?, ?, ?, ?, ?, ?)",
              {asset + text, asset, start, start + 2.0, text, source});
  }
  static void add_shot(Connection& c, const std::string& asset, double start, double end) {
    // The id includes the start time, so shots of one asset must start at different times. The
    // start also serves as the keyframe time.
    c.execute(
        "INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path) "
        "VALUES (?, ?, 0, ?, ?, ?, ?)",
        {asset + std::to_string(start), asset, start, end, start, asset + "/shot.jpg"});
  }
  // A logged search of results "a@1.00@visual", "a@2.00@visual", "a@3.00@visual".
  std::string log_three() {
    json hits = json::array();
    for (double t : {1.0, 2.0, 3.0}) {
      json h = {{"asset_id", "a"}, {"start_sec", t}, {"end_sec", t + 1}, {"kind", "visual"}};
      // The key is built from the other members, so they must be set first. rate later looks for
      // exactly this text.
      h["key"] = result_key(h);
      hits.push_back(h);
    }
    return session([&](Connection& c) { return log_search(c, "a dog", json::object(), hits); });
  }
  fs::path dir_;
  std::optional<Database> db_;
};

// ---- keys and the log ----------------------------------------------------------------------

TEST(ResultKeyTest, TwoCorrectlyRoundedDecimals) {
  struct Case {
    double start;
    const char* middle;
  };
  // Rounding works on the double's real value. 7.005 is stored slightly below itself and gives
  // 7.00, while 12.345 is stored slightly above and gives 12.35. 0.125 is an exact tie and goes to
  // the even digit, 0.12. 3599.999 carries over to 3600.00.
  for (const Case& c : std::vector<Case>{{12.5, "12.50"}, {7.005, "7.00"}, {12.345, "12.35"}, {0.0, "0.00"},
                                         {0.125, "0.12"}, {3599.999, "3600.00"}}) {
    EXPECT_EQ(result_key("a1", c.start, "visual"), std::string("a1@") + c.middle + "@visual") << c.start;
    EXPECT_EQ(result_key(json{{"asset_id", "a1"}, {"start_sec", c.start}, {"kind", "visual"}}),
              result_key("a1", c.start, "visual"));
  }
  // A whole number in the JSON gets two decimals as well, so 3 and 3.0 cannot produce different
  // keys.
  EXPECT_EQ(result_key(json{{"asset_id", "x"}, {"start_sec", 3}, {"kind", "dialogue"}}), "x@3.00@dialogue");
}

TEST_F(FeedbackTest, LogKeepsOnlyTheSevenMembersInOrder) {
  json hits = json::array();
  // This hit has snippet, score and path, which the log must drop, and lacks end_sec and shot_id,
  // which it must write as null. Its members also come in another order than the logged one.
  hits.push_back({{"snippet", "Hello"}, {"score", 0.9}, {"kind", "dialogue"}, {"start_sec", 1.5},
                  {"asset_id", "a"}, {"key", "a@1.50@dialogue"}, {"path", "/secret/a.mp4"}, {"match", "exact"}});
  std::string id = session([&](Connection& c) {
    return log_search(c, "hello", json{{"show", nullptr}, {"kinds", {"dialogue"}}}, hits, json::object());
  });
  auto row = session([&](Connection& c) { return c.query_one("SELECT * FROM search_log WHERE id = ?", {id}); });
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("query"), "hello");
  EXPECT_TRUE(row->is_null("timings"));  // empty timings are not kept
  json logged = json::parse(row->text("results"));
  ASSERT_EQ(logged.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = logged[0].begin(); it != logged[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "asset_id", "start_sec", "end_sec", "kind", "shot_id", "match"}));
  EXPECT_TRUE(logged[0]["end_sec"].is_null());
  EXPECT_TRUE(logged[0]["shot_id"].is_null());
  EXPECT_EQ(logged[0]["match"], "exact");
  // Filters are kept as given, including a member whose value is null; only empty timings turn
  // into a database null.
  EXPECT_EQ(json::parse(row->text("filters")), (json{{"show", nullptr}, {"kinds", {"dialogue"}}}));

  std::string empty = session([&](Connection& c) {
    return log_search(c, "x", json::object(), json::array(), json{{"total", 0.25}});
  });
  auto row2 = session([&](Connection& c) { return c.query_one("SELECT * FROM search_log WHERE id = ?", {empty}); });
  // A search that found nothing is still logged, with an empty array in place of null.
  EXPECT_EQ(row2->text("results"), "[]");
  EXPECT_EQ(json::parse(row2->text("timings")), (json{{"total", 0.25}}));
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(id, empty);
}

// ---- verdicts and uses ---------------------------------------------------------------------

TEST_F(FeedbackTest, RateKeepsOneRowPerResult) {
  std::string id = log_three();
  const std::string key = "a@2.00@visual";
  struct Step {
    const char* verdict;
    std::optional<std::string> want_verdict;
    int64_t want_used;
  };
  // "used" adds one and leaves the verdict alone; a verdict word replaces the verdict and leaves
  // the count alone; "clear" removes only the verdict. After used, used, right, wrong, used the
  // row holds "wrong" and 3, and clear then leaves no verdict and 3.
  const std::vector<Step> steps = {
      {"used", std::nullopt, 1}, {"used", std::nullopt, 2}, {"right", "right", 2},
      {"wrong", "wrong", 2},     {"used", "wrong", 3},      {"clear", std::nullopt, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.verdict);
    session([&](Connection& c) { rate(c, id, key, s.verdict); });
    auto rows = session([&](Connection& c) { return c.query("SELECT verdict, used FROM result_feedback"); });
    // Every step must change the same row; an insert per rating would show up here as a second
    // one.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].opt_text("verdict"), s.want_verdict);
    EXPECT_EQ(rows[0].integer("used"), s.want_used);
  }
  // "clear" on a result never touched makes a row with no verdict and no uses.
  session([&](Connection& c) { rate(c, id, "a@3.00@visual", "clear"); });
  auto row = session([&](Connection& c) {
    return c.query_one("SELECT verdict, used FROM result_feedback WHERE result_key = 'a@3.00@visual'");
  });
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->is_null("verdict"));
  EXPECT_EQ(row->integer("used"), 0);
}

TEST_F(FeedbackTest, ConcurrentUsesAllCount) {
  std::string id = log_three();
  auto use = [&] {
    // Each use runs in a session of its own, so the two threads can interleave between any two
    // uses. An increment lost to the other thread would leave the total below 2 x 10 = 20.
    for (int i = 0; i < 10; ++i) session([&](Connection& c) { rate(c, id, "a@1.00@visual", "used"); });
  };
  std::thread a(use), b(use);
  a.join();
  b.join();
  auto row = session([](Connection& c) { return c.query_one("SELECT used FROM result_feedback"); });
  ASSERT_TRUE(row);
  EXPECT_EQ(row->integer(0), 20);
}

TEST_F(FeedbackTest, RateRefusesWhatTheLogDoesNotHold) {
  std::string id = log_three();
  std::string other = session([&](Connection& c) {
    json h = {{"asset_id", "b"}, {"start_sec", 9.0}, {"kind", "dialogue"}, {"key", "b@9.00@dialogue"}};
    return log_search(c, "other", json::object(), json::array({h}));
  });
  struct Case {
    std::string search_id;
    std::string key;
  };
  for (const Case& c : std::vector<Case>{{"no-such-search", "a@1.00@visual"},
                                         {id, "b@9.00@dialogue"},  // a key of another search
                                         {id, "a@1.0@visual"}}) {
    SCOPED_TRACE(c.search_id + " " + c.key);
    try {
      session([&](Connection& conn) { rate(conn, c.search_id, c.key, "right"); });
      ADD_FAILURE() << "no UnknownResult";
    } catch (const UnknownResult& e) {
      EXPECT_EQ(std::string(e.what()), c.search_id + " / " + c.key);
      EXPECT_EQ(e.search_id, c.search_id);
    }
  }
  // A refused rating must leave no row behind, whichever of the three checks stopped it.
  EXPECT_EQ(session([&](Connection& c) { return c.query("SELECT * FROM result_feedback").size(); }), 0u);
  EXPECT_NE(id, other);
}

// ---- export and the feedback file ----------------------------------------------------------

TEST_F(FeedbackTest, ExportJoinsVerdictsAndKeepsLogOrder) {
  // Logged within one second: the log order decides.
  std::string first = log_three();
  std::string second = session([&](Connection& c) {
    json h = {{"asset_id", "b"}, {"start_sec", 4.0}, {"kind", "dialogue"}, {"key", "b@4.00@dialogue"},
              {"shot_id", "s1"}};
    return log_search(c, "b", json{{"kinds", json::array()}}, json::array({h}), json{{"rank", 0.5}});
  });
  // An older search logged later still comes first.
  std::string oldest = session([&](Connection& c) {
    std::string id = log_search(c, "old", json::object(), json::array());
    // The time is set back by hand, so the export must sort by time first and fall back on log
    // order only for equal times.
    c.execute("UPDATE search_log SET created_at = '2000-01-01 00:00:00' WHERE id = ?", {id});
    return id;
  });
  session([&](Connection& c) {
    rate(c, first, "a@2.00@visual", "right");
    rate(c, first, "a@3.00@visual", "used");
    // "unsure" is a verdict like the others and counts as a rating below.
    rate(c, second, "b@4.00@dialogue", "unsure");
  });

  auto records = session([&](Connection& c) { return export_searches(c); });
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].id, oldest);
  EXPECT_EQ(records[0].time, "2000-01-01 00:00:00");
  EXPECT_EQ(records[1].id, first);
  EXPECT_EQ(records[2].id, second);
  EXPECT_TRUE(records[1].timings.is_null());
  EXPECT_EQ(records[2].timings, (json{{"rank", 0.5}}));
  EXPECT_EQ(records[2].filters, (json{{"kinds", json::array()}}));

  struct Want {
    int64_t rank;
    json verdict;
    int64_t used;
  };
  // Ranks start at 1 and follow the logged order. Results nobody touched are exported too, with a
  // null verdict and 0 uses, and a use alone leaves the verdict null.
  const std::vector<Want> want = {{1, nullptr, 0}, {2, "right", 0}, {3, nullptr, 1}};
  ASSERT_EQ(records[1].results.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const json& r = records[1].results[i];
    EXPECT_EQ(r["rank"], want[i].rank);
    EXPECT_EQ(r["verdict"], want[i].verdict);
    EXPECT_EQ(r["used"], want[i].used);
  }
  std::vector<std::string> keys;
  for (auto it = records[2].results[0].begin(); it != records[2].results[0].end(); ++it) keys.push_back(it.key());
  // The three joined members come after the seven logged ones, in this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "asset_id", "start_sec", "end_sec", "kind", "shot_id", "match",
                                            "rank", "verdict", "used"}));
  EXPECT_EQ(count_rated(records), 2u);  // the use alone does not count
}

TEST_F(FeedbackTest, FeedbackFileLayout) {
  // The record is built by hand, so the layout is checked apart from the log and the export query.
  ExportedSearch s;
  s.id = "i";
  s.time = "2026-01-02 03:04:05";
  s.query = "café";
  s.filters = json{{"kinds", {"visual"}}};
  s.results.push_back(json{{"key", "a@1.00@visual"}, {"start_sec", 1.0}, {"rank", 1}, {"verdict", "right"}, {"used", 2}});
  s.results.push_back(json{{"key", "a@2.00@visual"}, {"rank", 2}, {"verdict", nullptr}, {"used", 1}});
  fs::path out = dir_ / "feedback.json";
  std::ofstream(out) << "an older, longer file that must be replaced whole";
  EXPECT_EQ(write_feedback_file(out, {s}), 1u);
  std::stringstream text;
  // Read as binary, so that line ends are compared as the bytes on disk and not translated by the
  // platform.
  text << std::ifstream(out, std::ios::binary).rdbuf();
  // The layout is exact: one space of indent per level, CRLF between lines and none after the last
  // bracket, accented letters as raw UTF-8 and not as escapes, 1.0 keeping its decimal, and
  // timings written as null when they were never set.
  const std::string want =
      "[\r\n"
      " {\r\n"
      "  \"id\": \"i\",\r\n"
      "  \"time\": \"2026-01-02 03:04:05\",\r\n"
      "  \"query\": \"caf\xc3\xa9\",\r\n"
      "  \"filters\": {\r\n"
      "   \"kinds\": [\r\n"
      "    \"visual\"\r\n"
      "   ]\r\n"
      "  },\r\n"
      "  \"results\": [\r\n"
      "   {\r\n"
      "    \"key\": \"a@1.00@visual\",\r\n"
      "    \"start_sec\": 1.0,\r\n"
      "    \"rank\": 1,\r\n"
      "    \"verdict\": \"right\",\r\n"
      "    \"used\": 2\r\n"
      "   },\r\n"
      "   {\r\n"
      "    \"key\": \"a@2.00@visual\",\r\n"
      "    \"rank\": 2,\r\n"
      "    \"verdict\": null,\r\n"
      "    \"used\": 1\r\n"
      "   }\r\n"
      "  ],\r\n"
      "  \"timings\": null\r\n"
      " }\r\n"
      "]";
  EXPECT_EQ(text.str(), want);

  // Two characters now replace a much longer file, so any text left over from the previous write
  // would show up below.
  EXPECT_EQ(write_feedback_file(out, {}), 0u);
  std::stringstream empty;
  empty << std::ifstream(out, std::ios::binary).rdbuf();
  EXPECT_EQ(empty.str(), "[]");

  // The missing folder is not created for the caller; the failure comes out as an exception and
  // leaves nothing on disk.
  EXPECT_THROW(write_feedback_file(dir_ / "missing" / "f.json", {s}), std::system_error);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// ---- test searches ---------------------------------------------------------------------------

TEST_F(FeedbackTest, TestTargetsOnlyOfferEligibleMoments) {
  // An empty index gives no target for either kind, and no exception.
  EXPECT_EQ(session([](Connection& c) { return test_target(c, "dialogue"); }), std::nullopt);
  EXPECT_EQ(session([](Connection& c) { return test_target(c, "visual"); }), std::nullopt);
  session([&](Connection& c) {
    add_asset(c, "L1", "a");
    add_asset(c, "L2", "b");
    // Only the third line can be offered: the first has just three words and the second is a
    // translation, not a transcript. Among the shots, 0.99 s is too short and exactly 1.0 s is
    // enough.
    add_line(c, "a", 1.0, "only three words");
    add_line(c, "a", 2.0, "these four words here", "translation");
    add_line(c, "b", 5.0, "a line of five words");
    add_shot(c, "a", 0.0, 0.99);
    add_shot(c, "b", 3.0, 4.0);
  });
  // Asked repeatedly, because a choice that varies between calls could return the one good row
  // once by luck.
  for (int i = 0; i < 10; ++i) {
    auto line = session([](Connection& c) { return test_target(c, "dialogue"); });
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "a line of five words");
    EXPECT_EQ(line->path, "/media/L2/b.mp4");
    EXPECT_EQ(line->start_sec, 5.0);
    auto shot = session([](Connection& c) { return test_target(c, "visual"); });
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->asset_id, "b");
    EXPECT_EQ(shot->thumb_path, "b/shot.jpg");
    EXPECT_EQ(shot->end_sec, 4.0);
  }
  // L1 holds only lines and shots that do not qualify, so the answer is nothing; the search must
  // not fall back on another library.
  EXPECT_EQ(session([](Connection& c) { return test_target(c, "dialogue", std::string("L1")); }), std::nullopt);
  EXPECT_EQ(session([](Connection& c) { return test_target(c, "visual", std::string("L1")); }), std::nullopt);
  auto shot = session([](Connection& c) { return test_target(c, "visual", std::string("L2")); });
  ASSERT_TRUE(shot);
  std::vector<std::string> keys;
  json j = shot->to_json();
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The JSON of a shot has a thumbnail and no text member, so the members depend on the kind of
  // target.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "asset_id", "start_sec", "end_sec", "path", "thumb_path"}));
}

TEST_F(FeedbackTest, SavedTestsGoWithTheirFile) {
  session([&](Connection& c) { add_asset(c, "L1", "a"); });
  // Blanks, tabs and line ends around the query are removed before it is stored, while the spaces
  // between its words stay.
  std::string id = session([](Connection& c) { return save_test(c, " \t a red car\n ", "visual", "a", 1.0, 2.5); });
  auto row = session([&](Connection& c) { return c.query_one("SELECT * FROM test_searches WHERE id = ?", {id}); });
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("query"), "a red car");
  EXPECT_EQ(row->real("end_sec"), 2.5);
  // Only the asset row is deleted here. Its test must then be gone from scoring too, without the
  // callback being asked even once.
  session([](Connection& c) { c.execute("DELETE FROM media_assets WHERE id = 'a'"); });
  int calls = 0;
  auto scores = session([&](Connection& c) {
    return score_tests(c, [&](const std::string&, const std::string&) {
      ++calls;
      return std::vector<HitSpan>{};
    });
  });
  EXPECT_TRUE(scores.empty());
  EXPECT_EQ(calls, 0);
}

TEST(TestRankTest, OverlapRules) {
  struct Case {
    const char* name;
    std::vector<HitSpan> hits;
    std::optional<int> want;
  };
  // Ten hits in another file push the only match to position 11, one past the default limit. The
  // last check raises the limit to 11 and finds it.
  std::vector<HitSpan> eleven(10, HitSpan{"other", 12.5, 13.0});
  eleven.push_back({"a", 12.5, 13.0});
  // The moment runs from 12.0 to 14.0 and an overlap must be longer than zero. A hit without an
  // end, or with end 0, counts as 0.1 s long: 11.95 reaches 12.05 and matches, 11.8 reaches 11.9
  // and does not. Ranks count every hit, so in "third" two misses come first and the hit at 13.0
  // gets 3, ahead of a later match.
  const std::vector<Case> cases = {
      {"touching is not overlapping", {{"a", 10.0, 12.0}}, std::nullopt},
      {"point hit inside", {{"a", 13.95, std::nullopt}}, 1},
      {"point hit counts as 0.1 s", {{"a", 11.95, std::nullopt}}, 1},
      {"point hit just too early", {{"a", 11.8, std::nullopt}}, std::nullopt},
      {"end 0 is a point", {{"a", 11.95, 0.0}}, 1},
      {"start at the moment's end", {{"a", 14.0, 15.0}}, std::nullopt},
      {"another file", {{"b", 12.5, 13.0}}, std::nullopt},
      {"third", {{"b", 12.5, 13.0}, {"a", 1.0, 2.0}, {"a", 13.0, 20.0}, {"a", 12.0, 13.0}}, 3},
      {"position 11 is too far", eleven, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(test_rank(c.hits, "a", 12.0, 14.0), c.want) << c.name;
  EXPECT_EQ(test_rank(eleven, "a", 12.0, 14.0, 11), 11);
}

TEST_F(FeedbackTest, ScoresPerKindInOrderOfFirstTest) {
  // Dialogue is saved first, so it leads the scores. The kinds are mixed on purpose of order:
  // queries must be asked as saved, not grouped by kind.
  session([&](Connection& c) {
    add_asset(c, "L", "a");
    save_test(c, "dialogue one", "dialogue", "a", 50.0, 52.0);
    save_test(c, "shot one", "visual", "a", 10.0, 12.0);
    save_test(c, "shot four", "visual", "a", 20.0, 22.0);
    save_test(c, "dialogue two", "dialogue", "a", 30.0, 31.0);
  });
  // Each query names where its moment lands.
  std::map<std::string, std::vector<HitSpan>> answers = {
      {"shot one", {{"a", 10.5, 11.0}}},
      {"shot four", {{"b", 20.0, 21.0}, {"a", 0.0, 1.0}, {"a", 5.0, 6.0}, {"a", 21.0, 23.0}}},
      {"dialogue one", {{"a", 0.0, 1.0}}},
      {"dialogue two", {{"a", 30.5, std::nullopt}, {"a", 30.0, 31.0}}},
  };
  std::vector<std::string> asked;
  auto scores = session([&](Connection& c) {
    return score_tests(c, [&](const std::string& q, const std::string& kind) {
      asked.push_back(q + "/" + kind);
      // at throws for a query the table does not hold, so a query altered on its way to the
      // callback fails the test.
      return answers.at(q);
    });
  });
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores[0].first, "dialogue");
  // The values are the number of tests, the mean of 1/rank with a miss as 0, and the share found.
  // Dialogue gives (0 + 1) / 2 = 0.5 and 1 of 2; visual gives (1 + 1/4) / 2 = 0.625 and 2 of 2.
  EXPECT_EQ(scores[0].second, (TestScore{2, 0.5, 0.5}));
  EXPECT_EQ(scores[1].first, "visual");
  EXPECT_EQ(scores[1].second, (TestScore{2, 0.625, 1.0}));
  EXPECT_EQ(asked, (std::vector<std::string>{"dialogue one/dialogue", "shot one/visual", "shot four/visual",
                                             "dialogue two/dialogue"}));

  // A search that fails must end the scoring with its own exception and not be counted as a miss,
  // which would lower the score unnoticed.
  EXPECT_THROW(session([](Connection& c) {
                 return score_tests(c, [](const std::string&, const std::string&) -> std::vector<HitSpan> {
                   throw std::runtime_error("search failed");
                 });
               }),
               std::runtime_error);
}

TEST_F(FeedbackTest, ScoresRoundToThreeDecimals) {
  session([&](Connection& c) {
    add_asset(c, "L", "a");
    for (const char* q : {"r3", "miss1", "miss2"}) save_test(c, q, "visual", "a", 10.0, 12.0);
  });
  auto scores = session([](Connection& c) {
    return score_tests(c, [](const std::string& q, const std::string&) {
      if (q != "r3") return std::vector<HitSpan>{};
      return std::vector<HitSpan>{{"x", 0, 1.0}, {"x", 0, 1.0}, {"a", 11.0, 12.0}};
    });
  });
  ASSERT_EQ(scores.size(), 1u);
  // One match at rank 3 among three tests gives (1/3) / 3 = 0.1111 and 1/3 = 0.3333. The expected
  // values have three decimals, so the scores must be rounded before they are returned.
  EXPECT_EQ(scores[0].second, (TestScore{3, 0.111, 0.333}));
}

}  // namespace
}  // namespace reelkit::feedback
