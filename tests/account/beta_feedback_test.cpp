/*
 * Checks the daily usage summary, the report built on it, the limits on asking questions, and the
 * JSON file behind them. Times are seconds counted from T0, ten in the morning UTC on DAY, so an
 * offset decides which day or limit a row falls under. Summary tests write rows to a scratch index
 * database in one session and read them back in another; question and report tests mostly pass
 * JSON values that answered and mark_sent change in place.
 */
#include "reelkit/account/beta_feedback.h"

#include <gtest/gtest.h>

#include <thread>

#include "reelkit/account/scrub.h"
#include "reelkit/index/database.h"
#include "reelkit/util/text.h"
#include "tests/support/support.h"

namespace reelkit::account {
namespace {

using index::Connection;
using reelkit::testing::Scratch;
using namespace std::chrono;

constexpr Day DAY{year(2026), month(12), std::chrono::day(1)};
const double T0 = *parse_time("2026-12-01 10:00:00");
constexpr double HOUR = 3600, DAY_S = 86400;

// Drops the T and the zone: 2026-12-01T10:00:00+00:00 becomes 2026-12-01 10:00:00.
std::string sql_time(double t) {
  std::string iso = iso_time(std::floor(t));
  return iso.substr(0, 10) + " " + iso.substr(11, 8);
}

class SummaryTest : public ::testing::Test {
 protected:
  // Declared before db, so it is made first and removed last: the database file lies inside it.
  Scratch dir;
  index::Database db{dir / "index.db"};
  int n = 0;

  // A logged search at `t` with results r1..r<count> of kind visual; answers its id.
  std::string search(Connection& c, double t, const std::string& query, int count = 10,
                     const std::string& filters = R"({"kinds": "visual"})") {
    // Keys carry their rank, counted from 1: a use of k3 is a use of the third result.
    json results = json::array();
    for (int i = 1; i <= count; ++i) results.push_back({{"key", "k" + std::to_string(i)}});
    std::string id = "s" + std::to_string(++n);
    c.execute("INSERT INTO search_log (id, created_at, query, filters, results) VALUES (?, ?, ?, ?, ?)",
              {id, sql_time(t), query, filters, util::py_dumps(results)});
    return id;
  }
  void use(Connection& c, const std::string& id, const std::string& key, double t, int used = 1) {
    c.execute("INSERT INTO result_feedback (search_id, result_key, used, updated_at) VALUES (?, ?, ?, ?)",
              {id, key, used, sql_time(t)});
  }
  json counts(bool share = false) {
    return db.session([&](Connection& c) { return summary(c, DAY, share); });
  }
};

TEST_F(SummaryTest, EmptyDay) {
  json s = counts(true);
  // Comparing the whole text pins the order of the keys and the choice between 0 and null: counts
  // of nothing are 0, a median of nothing is null.
  EXPECT_EQ(util::py_dumps(s),
            R"({"day": "2026-12-01", "counts": {"searches": 0, "used": 0, "used_top5": 0, "retyped_30s": 0, )"
            R"("no_result_used": 0, "median_sec_to_use": null, "by_kind": {}, "footage_hours_scanned": 0.0, )"
            R"("scan_min_per_hour": null, "errors": 0}, "queries": []})");
  EXPECT_FALSE(counts(false).contains("queries"));
}

TEST_F(SummaryTest, RepeatsFoldWhileEachComesWithinAMinute) {
  // The third search comes 100 s after the first but 50 s after the second, and still folds: the
  // minute runs from the previous repeat. Case and spacing are ignored.
  db.session([&](Connection& c) {
    search(c, T0, "Red  Car");
    search(c, T0 + 50, " red car");
    search(c, T0 + 100, "RED CAR ");
  });
  EXPECT_EQ(counts()["counts"]["searches"], 1);
  // Gaps of 70 s are past the minute, so these count one by one: 1 + 3 = 4.
  db.session([&](Connection& c) {
    search(c, T0 + 1000, "blue");
    search(c, T0 + 1070, "blue");
    search(c, T0 + 1140, "blue");
  });
  EXPECT_EQ(counts()["counts"]["searches"], 4);
}

TEST_F(SummaryTest, RanksTimesAndUses) {
  db.session([&](Connection& c) {
    auto a = search(c, T0, "first");
    // Inserted first but used later than k3; the search is expected to show rank 3 and 10 s, both
    // from k3.
    use(c, a, "k7", T0 + 40);
    use(c, a, "k3", T0 + 10);
    auto b = search(c, T0 + 500, "second");
    use(c, b, "k2", T0 + 520, 2);  // used twice: still rank 2
    auto d = search(c, T0 + 1000, "third");
    use(c, d, "not-shown", T0 + 1005);  // a time, but no rank: not used
    auto e = search(c, T0 + 2000, "fourth", 10, "not json");
    use(c, e, "k9", T0 + 2030);
    use(c, e, "k1", T0 + 1990, 0);  // a verdict without a use does not count
    search(c, T0 + 3000, "fifth", 10, R"({"kinds": ""})");
    search(c, T0 + 3010, "sixth", 10, R"({"kinds": "dialogue"})");
  });
  json s = counts(true);
  json c = s["counts"];
  EXPECT_EQ(c["searches"], 6);
  // First (rank 3), second (2) and fourth (9) are used, two of them in the top five. Had the k1
  // row with used 0 counted, the fourth would rank 1 and the top five would hold three.
  EXPECT_EQ(c["used"], 3);
  EXPECT_EQ(c["used_top5"], 2);
  EXPECT_EQ(c["no_result_used"], 3);
  EXPECT_EQ(c["retyped_30s"], 1);  // fifth, then sixth 10 s later
  // The third search's 5 s stay out because its key has no rank; with them the median would be 15.
  EXPECT_EQ(c["median_sec_to_use"], 20.0);  // 10, 20, 30
  EXPECT_EQ(util::py_dumps(c["by_kind"]), R"({"visual": 3, "all": 2, "dialogue": 1})");
  EXPECT_EQ(util::py_dumps(s["queries"][0]), R"({"q": "first", "used_rank": 3})");
  EXPECT_EQ(s["queries"][2]["used_rank"], nullptr);
  EXPECT_EQ(s["queries"].size(), 6u);
}

TEST_F(SummaryTest, ScanCountsAndWindow) {
  // Lays out the day anew with asset a lasting the given hours. The ids are the same on each call,
  // so the old jobs and assets go first.
  auto scanned = [&](double hours) {
    db.session([&](Connection& c) {
      c.execute("DELETE FROM jobs");
      c.execute("DELETE FROM media_assets");
      c.execute("INSERT OR IGNORE INTO libraries (id, name, root_path) VALUES ('L', 'L', '/m')");
      c.execute(
          "INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, duration_sec, status, updated_at) "
          "VALUES ('a', 'L', '/m/a.mkv', 'f', 1, ?, 'indexed', ?)",
          {hours * 3600, sql_time(T0)});
      c.execute(
          "INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, duration_sec, status, updated_at) "
          "VALUES ('b', 'L', '/m/b.mkv', 'f', 1, 9999, 'indexed', ?)",
          {sql_time(T0 + DAY_S)});  // the next day
      c.execute("INSERT INTO jobs (id, library_id, kind, status, created_at, updated_at) VALUES "
                "('j1', 'L', 'index', 'completed', ?, ?)",
                {sql_time(T0), sql_time(T0 + 600)});
      // Both failures count as errors, whatever the kind, but add no scan time: one more minute
      // would make the ratio below 44 instead of 40.
      c.execute("INSERT INTO jobs (id, library_id, kind, status, created_at, updated_at) VALUES "
                "('j2', 'L', 'index', 'failed', ?, ?), ('j3', 'L', 'other', 'failed', ?, ?)",
                {sql_time(T0), sql_time(T0 + 60), sql_time(T0), sql_time(T0 + 60)});
    });
    return counts()["counts"];
  };
  // Only the 720 s of asset a count, as b is dated the next day. That is too little footage for a
  // ratio, while 0.25 hours is enough: the limit lies above 0.2 and no higher than 0.25.
  json c = scanned(0.2);
  EXPECT_EQ(c["footage_hours_scanned"], 0.2);
  EXPECT_EQ(c["scan_min_per_hour"], nullptr);
  EXPECT_EQ(c["errors"], 2);
  c = scanned(0.25);
  EXPECT_EQ(c["footage_hours_scanned"], 0.25);
  EXPECT_EQ(c["scan_min_per_hour"], 40.0);  // 10 minutes for a quarter hour
}

TEST(FeedbackChoices, DefaultsAndDueDay) {
  // An absent or null help_improve takes its default, true. Other values are judged by truthiness:
  // 0 turns it off, and the text yes turns sharing on.
  auto c = choices(json::object());
  EXPECT_TRUE(c.help_improve);
  EXPECT_FALSE(c.share_queries);
  EXPECT_FALSE(c.never_ask);
  EXPECT_TRUE(choices({{"help_improve", nullptr}}).help_improve);
  EXPECT_FALSE(choices({{"help_improve", false}}).help_improve);
  EXPECT_FALSE(choices({{"help_improve", 0}}).help_improve);
  EXPECT_FALSE(choices({{"help_improve", ""}}).help_improve);
  EXPECT_TRUE(choices({{"share_queries", "yes"}}).share_queries);

  Day today{year(2026), month(12), std::chrono::day(2)};
  // The day due is the one before today, and there is none when help is off or that day was
  // already sent.
  EXPECT_EQ(due_day(json::object(), today), DAY);
  EXPECT_EQ(due_day({{"help_improve", false}}, today), std::nullopt);
  EXPECT_EQ(due_day({{"sent_days", {"2026-12-01"}}}, today), std::nullopt);
  EXPECT_EQ(due_day(json::object(), Day{year(2027), month(1), std::chrono::day(1)}),
            (Day{year(2026), month(12), std::chrono::day(31)}));
  EXPECT_EQ(due_day(json::object()), Day(sys_days(utc_today()) - days(1)));
}

TEST(FeedbackQuestions, MayAskFollowsTheLimits) {
  const double first = T0;
  json fresh = {{"first_seen", iso_time(first)}};
  // Several cases sit on either side of a limit: 3599 s after first_seen is too early, 3600 s is
  // not. With three in a week the last question is two days old, so the weekly limit alone
  // refuses. Two ignored in a row stretch the wait to seven days: asked on day 3, refused on day
  // 9, allowed on day 10.
  struct Case {
    const char* name;
    json data;
    std::string question;
    double at;
    bool ask;
  } cases[] = {
      {"nothing recorded: the first hour counts from now", json::object(), "found_it", first, false},
      {"within the first hour", fresh, "found_it", first + 3599, false},
      {"after the first hour", fresh, "found_it", first + 3600, true},
      {"unknown question", fresh, "favourite_colour", first + 2 * HOUR, false},
      {"never ask", {{"first_seen", iso_time(first)}, {"never_ask", true}}, "found_it", first + 2 * HOUR, false},
      {"one a day", {{"first_seen", iso_time(first)}, {"asked", {iso_time(first + 2 * HOUR)}}}, "found_it",
       first + 2 * HOUR + DAY_S - 1, false},
      {"next day", {{"first_seen", iso_time(first)}, {"asked", {iso_time(first + 2 * HOUR)}}}, "found_it",
       first + 2 * HOUR + DAY_S, true},
      {"three in a week",
       {{"first_seen", iso_time(first)}, {"asked", {iso_time(first + DAY_S), iso_time(first + 3 * DAY_S), iso_time(first + 5 * DAY_S)}}},
       "found_it", first + 7 * DAY_S, false},
      {"two ignored, last 6 days ago",
       {{"first_seen", iso_time(first)}, {"ignored_streak", 2}, {"asked", {iso_time(first + DAY_S), iso_time(first + 3 * DAY_S)}}},
       "found_it", first + 9 * DAY_S, false},
      {"two ignored, last 7 days ago",
       {{"first_seen", iso_time(first)}, {"ignored_streak", 2}, {"asked", {iso_time(first + DAY_S), iso_time(first + 3 * DAY_S)}}},
       "found_it", first + 10 * DAY_S, true},
      {"first_scan closed before", {{"first_seen", iso_time(first)}, {"ignored_once", {"first_scan"}}}, "first_scan",
       first + 9 * DAY_S, false},
      {"first_scan answered before",
       {{"first_seen", iso_time(first)}, {"answers", {{{"day", "2026-12-01"}, {"question", "first_scan"}, {"answer", "ok"}}}}},
       "first_scan", first + 9 * DAY_S, false},
      {"found_it ignored can come again", {{"first_seen", iso_time(first)}, {"ignored_once", json::array()}, {"ignored_streak", 1}},
       "found_it", first + 2 * HOUR, true},
      {"pmf before a week", fresh, "pmf", first + 6 * DAY_S, false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_ask(c.data, c.question, nullptr, c.at), c.ask) << c.name;

  // pmf also needs 10 logged searches in all.
  Scratch dir;
  index::Database db(dir / "index.db");
  // Empties the log first, so that count is the total and not an addition to the previous call's
  // rows.
  auto with_searches = [&](int count, double at) {
    return db.session([&](Connection& conn) {
      conn.execute("DELETE FROM search_log");
      for (int i = 0; i < count; ++i)
        conn.execute("INSERT INTO search_log (id, query, filters, results) VALUES (?, 'q', '{}', '[]')",
                     {"id" + std::to_string(i)});
      return may_ask(fresh, "pmf", &conn, at);
    });
  };
  EXPECT_FALSE(with_searches(50, first + 6 * DAY_S));
  EXPECT_FALSE(with_searches(9, first + 8 * DAY_S));
  EXPECT_TRUE(with_searches(10, first + 8 * DAY_S));
  EXPECT_FALSE(may_ask(fresh, "pmf", nullptr, first + 8 * DAY_S));
}

TEST(FeedbackQuestions, AnsweredRecordsAndCaps) {
  json data = json::object();
  // No answer means the question was ignored: the streak grows, and first_scan also goes into
  // ignored_once, which found_it does not.
  answered(data, "first_scan", std::nullopt, std::nullopt, T0);
  EXPECT_EQ(data["ignored_streak"], 1);
  EXPECT_EQ(data["ignored_once"], json::array({"first_scan"}));
  answered(data, "found_it", std::nullopt, std::nullopt, T0 + 1);
  EXPECT_EQ(data["ignored_streak"], 2);
  EXPECT_EQ(data["ignored_once"].size(), 1u);
  // An answer sets the streak back to 0. Its text is trimmed, runs of white space become one
  // space, and the 500 x's make it long enough to be cut to TEXT_MAX characters.
  answered(data, "found_it", "not_quite", "  close \n\t but   no " + std::string(500, 'x'), T0 + 2);
  EXPECT_EQ(data["ignored_streak"], 0);
  json rec = data["answers"][0];
  EXPECT_EQ(rec["day"], "2026-12-01");
  EXPECT_EQ(rec["answer"], "not_quite");
  EXPECT_EQ(util::char_count(rec["text"].get<std::string>()), TEXT_MAX);
  EXPECT_EQ(rec["text"].get<std::string>().substr(0, 13), "close but no ");
  answered(data, "pmf", "very", "   ", T0 + 3);
  EXPECT_FALSE(data["answers"][1].contains("text"));
  EXPECT_EQ(data["asked"].size(), 4u);
  EXPECT_EQ(data["asked"][0], iso_time(T0));

  // A refusal must come before the first change to data, or a rejected answer would still take a
  // place in asked.
  json before = data;
  EXPECT_THROW(answered(data, "found_it", "maybe"), UnknownAnswer);
  EXPECT_THROW(answered(data, "nope", std::nullopt), UnknownAnswer);
  EXPECT_EQ(data, before);

  // The lists keep their newest entries: 4 + 60 questions are cut to 20, and 2 + 60 answers to 50.
  // The last time is T0 + 10 + 59.
  for (int i = 0; i < 60; ++i) answered(data, "found_it", "yes", std::nullopt, T0 + 10 + i);
  EXPECT_EQ(data["asked"].size(), 20u);
  EXPECT_EQ(data["answers"].size(), 50u);
  EXPECT_EQ(data["asked"].back(), iso_time(T0 + 69));
}

TEST(FeedbackReport, SentDaysAndDayAnswers) {
  json data = {{"sent_days", json::array()}};
  for (int d = 1; d <= 31; ++d) mark_sent(data, Day{year(2026), month(10), std::chrono::day(static_cast<unsigned>(d))}, {{"n", d}}, T0);
  // Sending a day again must not list it twice: a second entry for the 31st would push the 2nd out
  // of the 30 that are kept.
  mark_sent(data, Day{year(2026), month(10), std::chrono::day(31)}, {{"n", 31}}, T0);
  EXPECT_EQ(data["sent_days"].size(), 30u);
  EXPECT_EQ(data["sent_days"][0], "2026-10-02");
  EXPECT_EQ(data["sent_days"].back(), "2026-10-31");
  EXPECT_EQ(data["last_sent_at"], iso_time(T0));
  EXPECT_EQ(data["last_report"], json({{"n", 31}}));

  Scratch dir;
  index::Database db(dir / "index.db");
  json answers = {{"answers",
                   {{{"day", "2026-11-30"}, {"question", "found_it"}, {"answer", "no"}},
                    {{"day", "2026-12-01"}, {"question", "found_it"}, {"answer", "yes"}, {"text", "great"}},
                    {{"day", "2026-12-01"}, {"question", "pmf"}, {"answer", "very"}}}},
                  {"share_queries", true}};
  json hw = {{"gpus", {"Card /home/alice/x", "Two"}}, {"ram_gb", 31.9}};
  json r = db.session([&](Connection& c) { return report(c, answers, DAY, "0.5.0", hw); });
  // Walking the items checks the order of the keys as well as the set. The queries are there
  // because share_queries is true.
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"day", "counts", "queries", "app_version", "hardware", "answers"}));
  // The answer of 30 November is left out, and the others lose their day, which the report already
  // gives at its top.
  EXPECT_EQ(util::py_dumps(r["answers"]),
            R"([{"question": "found_it", "answer": "yes", "text": "great"}, {"question": "pmf", "answer": "very"}])");
  EXPECT_EQ(r["hardware"]["gpu"], scrub("Card /home/alice/x, Two"));
  EXPECT_EQ(r["hardware"]["ram_gb"], 31.9);
  EXPECT_LE(util::char_count(r["hardware"]["windows"].get<std::string>()), 40u);
  json bare = db.session([&](Connection& c) { return report(c, json::object(), DAY, "0.5.0", json::object()); });
  EXPECT_EQ(bare["hardware"]["gpu"], nullptr);
  EXPECT_FALSE(bare.contains("queries"));
}

TEST(FeedbackFile, UpdateWritesWholeAndSerialises) {
  Scratch dir;
  FeedbackState state(dir / "sub" / "feedback.json");
  // Neither the directory nor the file exists yet: load answers an empty object, and the first
  // update makes both.
  EXPECT_EQ(state.load(), json::object());
  json written = state.update([](json& d) { d["share_queries"] = true; d["name"] = "J\u00f6rg"; });
  EXPECT_TRUE(written["first_seen"].is_string());
  std::string text = reelkit::testing::read_text(dir / "sub" / "feedback.json");
  // update adds first_seen itself, ahead of the keys the callback sets. The file is indented by
  // one space, with the non-ASCII letter escaped.
  EXPECT_EQ(text, "{\n \"first_seen\": \"" + written["first_seen"].get<std::string>() +
                      "\",\n \"share_queries\": true,\n \"name\": \"J\\u00f6rg\"\n}");
  // The callback changes the object and then throws: the error reaches the caller and the file
  // keeps its old content.
  EXPECT_THROW(state.update([](json& d) {
    d["share_queries"] = false;
    throw UnknownAnswer();
  }),
               UnknownAnswer);
  EXPECT_EQ(state.load()["share_queries"], true);

  // Updates from several threads through separate owners of one file lose nothing.
  std::vector<std::thread> threads;
  // A lock inside one FeedbackState would not do here. Read, change and write must be one step per
  // file, or two threads could read the same count and the total would fall below 4 * 25 = 100.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&dir] {
      FeedbackState own(dir / "sub" / "feedback.json");
      for (int i = 0; i < 25; ++i) own.update([](json& d) { d["count"] = d.value("count", 0) + 1; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(state.load()["count"], 100);

  reelkit::testing::write_text(dir / "sub" / "feedback.json", "[1, 2]");
  EXPECT_EQ(state.load(), json::object());
}

TEST(FeedbackTimes, IsoTextsRoundTrip) {
  EXPECT_EQ(iso_time(*parse_time("2026-12-01 10:00:00")), "2026-12-01T10:00:00+00:00");
  EXPECT_EQ(iso_time(*parse_time("2026-12-01T10:00:00.250000+00:00")), "2026-12-01T10:00:00.250000+00:00");
  // 12:00 at +02:00 is 10:00 UTC; Z or no zone means UTC, and a date alone is its midnight.
  EXPECT_EQ(*parse_time("2026-12-01T12:00:00+02:00"), *parse_time("2026-12-01 10:00:00"));
  EXPECT_EQ(*parse_time("2026-12-01T10:00:00Z"), *parse_time("2026-12-01 10:00:00"));
  EXPECT_EQ(*parse_time("2026-12-01"), *parse_time("2026-12-01 00:00:00"));
  // Month 13, hour 25 and a one-digit offset give no time at all, rather than being adjusted or
  // ignored.
  for (const char* bad : {"", "yesterday", "2026-13-01", "2026-12-01 25:00:00", "2026-12-01T10:00:00+2"})
    EXPECT_FALSE(parse_time(bad)) << bad;
}

}  // namespace
}  // namespace reelkit::account
