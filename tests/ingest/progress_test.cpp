#include "reelkit/ingest/progress.h"

#include <gtest/gtest.h>

#include "tests/ingest/fixture.h"

namespace reelkit::ingest {
namespace {

TEST(ScanEstimate, SecondsFromRatesAndFloor) {
  ScanEstimate est;
  struct Case {
    std::string stage;
    std::optional<double> duration;
    double want;
  } cases[] = {
      {"transcribe", 1440.0, 47.52}, {"probe", 1440.0, 0.5},   {"transcribe", std::nullopt, 0.5},
      {"transcribe", 0.0, 0.5},      {"unloop", 600.0, 0.5},   {"unloop", 1440.0, 0.72},
      {"moments", 1440.0, 417.6},
  };
  for (const auto& c : cases) EXPECT_NEAR(est.seconds(c.stage, c.duration), c.want, 1e-9) << c.stage;
}

TEST(ScanEstimate, GivenRatesOverlayDefaults) {
  ScanEstimate est({{"transcribe", 0.05}, {"probe", 0.01}});
  EXPECT_NEAR(est.seconds("transcribe", 1000.0), 50.0, 1e-9);
  EXPECT_NEAR(est.seconds("probe", 1000.0), 10.0, 1e-9);
  EXPECT_NEAR(est.seconds("visual", 1000.0), 28.0, 1e-9);
}

TEST(ScanEstimate, HistoryMedianSkipsZeroLength) {
  auto est = ScanEstimate::from_history({{"transcribe", 30, 1200.0}, {"transcribe", 60, 1500.0}, {"transcribe", 0, 0.0}});
  EXPECT_NEAR(est.rates().at("transcribe"), 0.0325, 1e-12);
  EXPECT_EQ(est.rates().at("visual"), DEFAULT_RATES.at("visual"));
  auto odd = ScanEstimate::from_history({{"visual", 0, 100.0}, {"visual", 10, 100.0}, {"visual", 50, 100.0}});
  EXPECT_NEAR(odd.rates().at("visual"), 0.1, 1e-12);
}

TEST(ScanEstimate, RecordedSecondsFromDetail) {
  EXPECT_EQ(recorded_seconds("142 lines [12.5 s]"), 12.5);
  EXPECT_EQ(recorded_seconds("a [1.0 s] b [9.0 s]"), 1.0);
  EXPECT_EQ(recorded_seconds("[x] then [3 s]"), 3.0);
  EXPECT_EQ(recorded_seconds("no time"), std::nullopt);
  EXPECT_EQ(recorded_seconds("[1.2.3 s]"), std::nullopt);
  EXPECT_EQ(recorded_seconds("[. s]"), std::nullopt);
  EXPECT_EQ(recorded_seconds("[ s]"), std::nullopt);
}

TEST(ScanEstimate, FromIndexLearnsOnlyLongTimedFiles) {
  testing::IndexFixture fx;
  auto lib = fx.library(fx.media_folder());
  auto long_file = fx.asset(lib.id, "/m/a.mkv");
  auto short_file = fx.asset(lib.id, "/m/b.mkv");
  fx.db->session([&](index::Connection& conn) {
    conn.execute("UPDATE media_assets SET duration_sec = 1000 WHERE id = ?", {long_file});
    conn.execute("UPDATE media_assets SET duration_sec = 60 WHERE id = ?", {short_file});
  });
  fx.step(long_file, "transcribe", 1, "done", std::string("12 lines [100.0 s]"));
  fx.step(long_file, "visual", 2, "done", std::string("no time"));
  fx.step(long_file, "frames", 1, "error", std::string("boom [50.0 s]"));
  fx.step(short_file, "semantic", 1, "done", std::string("x [30.0 s]"));
  auto est = fx.db->session([](index::Connection& conn) { return ScanEstimate::from_index(conn); });
  EXPECT_NEAR(est.rates().at("transcribe"), 0.1, 1e-12);
  EXPECT_EQ(est.rates().at("visual"), DEFAULT_RATES.at("visual"));
  EXPECT_EQ(est.rates().at("frames"), DEFAULT_RATES.at("frames"));
  EXPECT_EQ(est.rates().at("semantic"), DEFAULT_RATES.at("semantic"));
}

struct FakeClock {
  double t = 1000.0;
  ScanProgress::Clock fn() {
    return [this] { return t; };
  }
};

TEST(ScanProgress, NothingPlanned) {
  FakeClock clock;
  ScanProgress p(ScanEstimate{}, clock.fn());
  EXPECT_EQ(p.fraction(), 0.0);
  EXPECT_EQ(p.seconds_left(), 0.0);
  EXPECT_EQ(p.seconds_until_searchable(), 0.0);
}

TEST(ScanProgress, TimesUnknownUntilEvidence) {
  FakeClock clock;
  ScanProgress p(ScanEstimate{}, clock.fn());
  p.plan({{"a", "probe", std::nullopt}, {"b", "probe", std::nullopt}, {"c", "records", 100.0}});
  EXPECT_EQ(p.seconds_left(), std::nullopt);
  EXPECT_EQ(p.seconds_until_searchable(), std::nullopt);
  p.done("a", "probe");
  EXPECT_EQ(p.seconds_left(), std::nullopt);
  clock.t += 2;
  p.done("b", "probe");
  ASSERT_TRUE(p.seconds_left().has_value());
  EXPECT_NEAR(*p.seconds_left(), 26.0 * 2.0, 1e-9);  // 26 s expected left, pace 2 s per expected s
  EXPECT_EQ(p.seconds_until_searchable(), 0.0);         // only records left, not searchable

  ScanProgress one(ScanEstimate{}, clock.fn());
  one.plan({{"a", "records", 100.0}, {"b", "records", 100.0}});
  one.done("a", "records");  // 26 s of expected work: trusted on its own
  EXPECT_TRUE(one.seconds_left().has_value());

  ScanProgress no_searchable(ScanEstimate{}, clock.fn());
  no_searchable.plan({{"a", "records", 100.0}});
  EXPECT_EQ(no_searchable.seconds_until_searchable(), 0.0);
}

TEST(ScanProgress, PaceCorrectionExample) {
  FakeClock clock;
  ScanProgress p(ScanEstimate({{"x", 1.0}}), clock.fn());
  p.plan({{"a", "x", 20.0}, {"b", "x", 80.0}});
  clock.t += 40;
  p.done("a", "x");
  EXPECT_NEAR(p.fraction(), 0.2, 1e-12);
  EXPECT_NEAR(*p.seconds_left(), 160.0, 1e-9);
}

TEST(ScanProgress, ReplanDoneTwiceAndUnplanned) {
  FakeClock clock;
  ScanProgress p(ScanEstimate({{"x", 1.0}}), clock.fn());
  p.plan({{"a", "x", 10.0}});
  p.plan({{"a", "x", 90.0}});  // keeps 10
  p.done("a", "x");
  p.done("a", "x");
  EXPECT_EQ(p.fraction(), 1.0);
  p.done("z", "y");  // never planned: 0.5 s planned and done
  EXPECT_EQ(p.fraction(), 1.0);
  p.plan({{"b", "x", 9.5}});
  EXPECT_NEAR(p.fraction(), 10.5 / 20.0, 1e-12);
}

TEST(ScanProgress, SearchableZeroWhileOthersRemain) {
  FakeClock clock;
  ScanProgress p(ScanEstimate{}, clock.fn());
  p.plan({{"a", "transcribe", 1440.0}, {"a", "records", 1440.0}});
  clock.t += 10;
  p.done("a", "transcribe");
  EXPECT_EQ(p.seconds_until_searchable(), 0.0);
  EXPECT_GT(*p.seconds_left(), 0.0);
}

TEST(CharactersFit, Table) {
  ScanEstimate est;
  std::vector<std::string> full = {"visual", "transcribe", "unloop", "semantic", "loudness",
                                   "exchanges", "frames", "characters", "voices"};
  struct Case {
    std::vector<std::string> stages;
    std::optional<double> duration;
    std::string order;
    bool want;
  } cases[] = {
      {full, 1440.0, "everything", true},
      {full, 1440.0, "dialogue_first", false},
      {full, 1440.0, "anything else", true},
      {{"visual", "characters"}, 1440.0, "everything", false},
      {{"visual", "characters"}, 1440.0, "dialogue_first", false},
      {{"visual", "transcribe", "unloop", "characters"}, std::nullopt, "everything", true},
      {{"visual", "transcribe", "unloop", "characters"}, std::nullopt, "dialogue_first", true},
      {{"visual", "transcribe", "characters"}, std::nullopt, "everything", false},  // equal: false
  };
  for (const auto& c : cases) EXPECT_EQ(characters_fit(est, c.duration, c.stages, c.order), c.want) << c.order;
}

}  // namespace
}  // namespace reelkit::ingest
