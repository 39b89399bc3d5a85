/*
 * Checks how repeated transcript lines are recognised: line_key reduces a text to its words,
 * loop_spans marks stretches that look like a decoder loop, and drop_repeats thins repeats down to
 * one copy. Lines count as alike when their keys match, so the key rules decide the results of the
 * other two.
 */
#include "reelkit/speech/loops.h"

#include <gtest/gtest.h>

namespace reelkit::speech {
namespace {

using Spans = std::vector<std::pair<size_t, size_t>>;

// Lines follow each other without gaps, and the default 2 s is far below the 45 s that makes a
// held line.
std::vector<LoopLine> lines_of(const std::vector<std::string>& texts, double each = 2.0) {
  std::vector<LoopLine> out;
  double t = 0.0;
  for (const std::string& x : texts) {
    out.push_back({x, t, t + each});
    t += each;
  }
  return out;
}

TEST(LineKeyTest, ComparesWordsOnly) {
  EXPECT_EQ(line_key("No! No!"), "no no");
  EXPECT_EQ(line_key("No, no."), "no no");
  EXPECT_EQ(line_key("STRASSE"), line_key("straße"));  // full case folding
  EXPECT_EQ(line_key("snake_case word2"), "snake case word2");
  // Lines without words share the empty key, which is why five different wordless lines form a
  // loop below.
  EXPECT_EQ(line_key("♪"), "");
  EXPECT_EQ(line_key("..."), "");
  EXPECT_EQ(line_key("日本語です。"), "日本語です");
}

TEST(LoopSpansTest, FindsRunsTurnsAndHeldLines) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    Spans want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"five alike by their words", {"No! No!", "No, no.", "no no", "NO NO", "No no"}, {{0, 5}}},
      {"four alike are no loop", {"a", "a", "a", "a"}, {}},
      {"seven alike, no period-2 span", {"a", "a", "a", "a", "a", "a", "a"}, {{0, 7}}},
      {"taking turns three times", {"a", "b", "a", "b", "a", "b"}, {{0, 6}}},
      {"taking turns two and a half times", {"a", "b", "a", "b", "a"}, {}},
      {"a run then turns touch and merge",
       {"a", "a", "a", "a", "a", "b", "c", "b", "c", "b", "c"}, {{0, 11}}},
      {"five wordless lines", {"♪", "♪♪", "...", "♪", "!"}, {{0, 5}}},
      {"apart spans stay apart", {"a", "a", "a", "a", "a", "x", "b", "b", "b", "b", "b"}, {{0, 5}, {6, 11}}},
  };
  for (const Case& c : cases) EXPECT_EQ(loop_spans(lines_of(c.texts)), c.want) << c.name;
}

// One line lasting 45 s or more is a span by itself; 44.9 s is not.
TEST(LoopSpansTest, HeldLines) {
  auto lines = lines_of({"a", "b", "c"});
  lines[1].end_sec = lines[1].start_sec + 45.0;
  EXPECT_EQ(loop_spans(lines), (Spans{{1, 2}}));
  lines[1].end_sec = lines[1].start_sec + 44.9;
  EXPECT_EQ(loop_spans(lines), Spans{});
  // A held line inside a run adds nothing new.
  auto run = lines_of({"a", "a", "a", "a", "a"});
  run[2].end_sec = run[2].start_sec + 50.0;
  EXPECT_EQ(loop_spans(run), (Spans{{0, 5}}));
}

// The results fit comparing a line with the last two kept: in A B B A the second B goes, then A
// still meets the kept A. In A B C A B the kept pair is B C when A returns, so it stays.
TEST(DropRepeatsTest, KeepsOneCopy) {
  using V = std::vector<std::string>;
  struct Case {
    V in, want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"A", "A", "A"}, {"A"}},
      {{"A", "B", "A", "B", "A", "B"}, {"A", "B"}},
      {{"A", "B", "A"}, {"A", "B"}},
      {{"A", "B", "B", "A"}, {"A", "B"}},
      {{"A", "B", "C", "A", "B"}, {"A", "B", "C", "A", "B"}},
      {{"♪", "...", "♪", "hi"}, {"♪", "hi"}},
      {{"No! No!", "no, no", "Yes"}, {"No! No!", "Yes"}},
  };
  for (const Case& c : cases) {
    std::vector<LoopLine> lines = lines_of(c.in);
    std::vector<std::string> got;
    for (const LoopLine& l : drop_repeats(lines)) got.push_back(l.text);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace reelkit::speech
