/*
 * Checks how build_windows turns timed lines into overlapping windows of two or three lines. A run
 * goes on while the next line starts no more than 4 s after the previous one ends and has the same
 * source. A run of two gives one window, a longer run one window for each three neighbours, and a
 * line alone gives none. The ids helper reduces windows to their line ids, so the case table
 * compares grouping alone; times and text have their own test.
 */
#include "reelkit/ingest/exchanges.h"

#include <gtest/gtest.h>

namespace reelkit::ingest {
namespace {

ExchangeLine L(const std::string& id, double s, double e, const std::string& text = "x",
               const std::string& source = "transcript") {
  return {id, s, e, text, source};
}

std::vector<std::vector<std::string>> ids(const std::vector<Exchange>& ex) {
  std::vector<std::vector<std::string>> out;
  for (const auto& e : ex) out.push_back(e.line_ids);
  return out;
}

using Ids = std::vector<std::vector<std::string>>;

TEST(BuildWindows, Cases) {
  struct Case {
    std::string name;
    std::vector<ExchangeLine> lines;
    Ids want;
  };
  const std::vector<Case> cases = {
      {"pause splits", {L("1", 0, 1), L("2", 1.5, 2.5), L("3", 3, 4), L("4", 9, 10), L("5", 10.5, 11)},
       {{"1", "2", "3"}, {"4", "5"}}},
      {"four close", {L("1", 0, 1), L("2", 1, 2), L("3", 2, 3), L("4", 3, 4)}, {{"1", "2", "3"}, {"2", "3", "4"}}},
      {"exactly 4 s continues", {L("1", 0, 1), L("2", 5, 6)}, {{"1", "2"}}},
      {"4.01 s ends", {L("1", 0, 1), L("2", 5.01, 6)}, {}},
      {"overlap continues", {L("1", 0, 3), L("2", 1, 2)}, {{"1", "2"}}},
      {"source change ends", {L("1", 0, 1, "x", "subtitle"), L("2", 1, 2, "x", "transcript")}, {}},
      {"single line", {L("1", 0, 1)}, {}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(build_windows(c.lines)), c.want) << c.name;
}

TEST(BuildWindows, TimesAndText) {
  // The blank third line adds no text, yet it stays in the window: it supplies id c3 and the end
  // time 3.0.
  auto ex = build_windows({L("a1", 0, 1, "  Go!  "), L("b2", 1.2, 2, "Now."), L("c3", 2.1, 3, "   ")});
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].start, 0.0);
  EXPECT_EQ(ex[0].end, 3.0);
  EXPECT_EQ(ex[0].text, "Go! Now.");
  EXPECT_EQ(ex[0].line_ids, (std::vector<std::string>{"a1", "b2", "c3"}));
  // Lines without any text still form a window, so a caller can receive an empty text.
  auto blank = build_windows({L("a", 0, 1, " "), L("b", 1, 2, "")});
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0].text, "");
}

TEST(BuildWindows, LongRunGivesOverlappingTriples) {
  std::vector<ExchangeLine> lines;
  for (int i = 0; i < 10; ++i) lines.push_back(L(std::to_string(i), i, i + 0.5));
  auto ex = build_windows(lines);
  ASSERT_EQ(ex.size(), 8u);
  for (size_t i = 0; i < ex.size(); ++i) EXPECT_EQ(ex[i].line_ids.size(), 3u);
}

}  // namespace
}  // namespace reelkit::ingest
