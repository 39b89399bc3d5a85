// Result records, the per-search file scope and rank fusion.
#include <gtest/gtest.h>

#include <thread>

#include "reelkit/search/fuse.h"
#include "reelkit/search/hit.h"
#include "reelkit/search/scope.h"

namespace reelkit::search {
namespace {

// Builds a record in which only the asset, start, kind and shot id vary; the end is always one
// second after the start, and snippet and score are fixed. The fusion tests rely on this: two
// records that merge or stay apart do so because of those four values, and a test that needs to
// tell merged records apart sets the snippet itself.
SearchHit hit(const std::string& asset, double start, const std::string& kind = KIND_DIALOGUE,
              std::optional<std::string> shot = std::nullopt) {
  SearchHit h(asset, "/m/" + asset + ".mkv", start, start + 1.0, kind, "s", 1.0);
  h.shot_id = std::move(shot);
  return h;
}

TEST(SearchHit, SevenFieldsLeaveTheRestEmptyAndListsUnshared) {
  SearchHit a("a", "/a.mkv", 1.5, 2.5, KIND_DIALOGUE, "hi", 3.0);
  SearchHit b("b", "/b.mkv", 0.0, std::nullopt, KIND_FILENAME, "", 0.0);
  // Each optional is tested for presence, not value, so a motion or relevance holding 0.0 would
  // fail here too.
  EXPECT_FALSE(a.language || a.shot_id || a.thumb || a.frame_thumb || a.show || a.episode || a.motion || a.relevance ||
               a.match);
  EXPECT_TRUE(a.linked.empty());
  EXPECT_TRUE(a.characters.empty());
  a.characters.push_back("Rin");
  EXPECT_TRUE(b.characters.empty());
}

TEST(SearchHit, DictHasTheEighteenKeysInFieldOrder) {
  SearchHit h("a", "/a.mkv", 0.0, std::nullopt, KIND_FILENAME, "a.mkv", 0.0);
  const auto d = h.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  // The comparison is on the whole sequence, so a renamed, added or moved key fails as well as a
  // missing one.
  const std::vector<std::string> want = {"asset_id", "path",     "start_sec", "end_sec",    "kind",      "snippet",
                                         "score",    "language", "linked",    "shot_id",    "thumb",     "frame_thumb",
                                         "show",     "episode",  "motion",    "characters", "relevance", "match"};
  EXPECT_EQ(keys, want);
  // An absent end is written as null and its key stays.
  EXPECT_TRUE(d["end_sec"].is_null());
  // The text shows that a whole second stays a floating-point number; an integer would print as
  // "0".
  EXPECT_EQ(d["start_sec"].dump(), "0.0");
  EXPECT_TRUE(d["linked"].is_array());
  EXPECT_TRUE(d["characters"].is_array());
}

TEST(SearchHit, DictCopiesLinkedClips) {
  SearchHit h("a", "/a.wav", 5.0, 6.0, KIND_DIALOGUE, "x", 1.0);
  h.linked = {{"v1", "/v1.mov", 2.0}, {"v2", "/v2.mov", 0.0}};
  auto d = h.to_dict();
  ASSERT_EQ(d["linked"].size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : d["linked"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"asset_id", "path", "start_sec"}));
  // Growing the dictionary's list must leave the record's own list at two clips.
  d["linked"].push_back(1);
  EXPECT_EQ(h.linked.size(), 2u);
  EXPECT_EQ(d["linked"][1]["path"], "/v2.mov");
}

TEST(SearchHit, EqualWhenEveryFieldIsEqual) {
  SearchHit a = hit("a", 1.0), b = hit("a", 1.0);
  EXPECT_EQ(a, b);
  // Even a field that is set late, such as the mark, counts towards equality.
  b.match = "loose";
  EXPECT_NE(a, b);
}

TEST(Scope, OutsideAnyGuardNothingIsLimited) {
  EXPECT_FALSE(only_files());
  EXPECT_TRUE(in_scope("x"));
  // With no limit the clause is empty and binds nothing, so a query it is appended to stays as it
  // was.
  auto [sql, args] = sql_clause("a.id");
  EXPECT_EQ(sql, "");
  EXPECT_TRUE(args.empty());
}

TEST(Scope, GuardsTable) {
  struct Case {
    const char* name;
    // A factory and not a ready guard, because a guard takes effect when constructed: guards built
    // with the table would all be active at once.
    std::function<std::unique_ptr<LimitedTo>()> make;
    // No value means unlimited, while an empty list means that no file is in scope.
    std::optional<std::vector<std::string>> files;
    std::string clause;
  };
  const std::vector<Case> cases = {
      {"one id", [] { return std::make_unique<LimitedTo>("abc"); }, std::vector<std::string>{"abc"},
       " AND a.id IN (?)"},
      {"duplicates collapse and sort",
       [] {
         return std::make_unique<LimitedTo>(std::vector<std::string>{"b", "a", "b"});
       },
       std::vector<std::string>{"a", "b"}, " AND a.id IN (?, ?)"},
      {"empty collection", [] { return std::make_unique<LimitedTo>(std::vector<std::string>{}); },
       std::vector<std::string>{}, " AND a.id IN ()"},
      {"none", [] { return std::make_unique<LimitedTo>(std::nullopt); }, std::nullopt, ""},
      {"optional file absent", [] { return std::make_unique<LimitedTo>(std::optional<std::string>{}); }, std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto guard = c.make();
    EXPECT_EQ(only_files(), c.files);
    auto [sql, args] = sql_clause("a.id");
    EXPECT_EQ(sql, c.clause);
    if (c.files) {
      // Stops the test on a mismatch, since the loop below uses the same index for both lists. The
      // arguments must follow the sorted, deduplicated ids: {"b", "a", "b"} binds "a", then "b".
      ASSERT_EQ(args.size(), c.files->size());
      for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(std::get<std::string>(args[i]), (*c.files)[i]);
      EXPECT_EQ(in_scope("zzz"), false);
      for (const auto& id : *c.files) EXPECT_TRUE(in_scope(id));
    } else {
      EXPECT_TRUE(in_scope("zzz"));
    }
  }
  // Each guard died at the end of its loop pass, so no limit may remain.
  EXPECT_FALSE(only_files());
}

TEST(Scope, GuardsNestAndSurviveErrors) {
  {
    LimitedTo outer("f1");
    {
      // A guard without a value lifts the outer limit for its block instead of inheriting it.
      LimitedTo inner(std::nullopt);
      EXPECT_TRUE(in_scope("f2"));
    }
    EXPECT_FALSE(in_scope("f2"));
    try {
      LimitedTo again(std::vector<std::string>{"f3"});
      // Unwinding destroys the guard before the handler runs, so the limit is back to f1
      // afterwards, not f3 and not unlimited.
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(in_scope("f1"));
    EXPECT_FALSE(in_scope("f3"));
  }
  EXPECT_FALSE(only_files());
}

TEST(Scope, EachThreadSeesItsOwnScope) {
  LimitedTo mine("f1");
  // Starts as true so that the expectation passes only if the thread really wrote its answer.
  bool other_limited = true;
  std::thread t([&] { other_limited = only_files().has_value(); });
  // The join must come before the read of other_limited, which the thread writes without a lock.
  t.join();
  EXPECT_FALSE(other_limited);
  EXPECT_FALSE(in_scope("f2"));
}

TEST(Fuse, IdentityRules) {
  struct Case {
    SearchHit a, b;
    bool same;
  };
  SearchHit file = hit("f", 0.0, KIND_FILENAME);
  SearchHit line = hit("f", 12.34);
  SearchHit sub = hit("f", 12.31, KIND_SUBTITLE);
  SearchHit dialogue_with_shot = hit("f", 12.3, KIND_DIALOGUE, "s1");
  SearchHit visual = hit("f", 40.0, KIND_VISUAL, "s1");
  SearchHit description = hit("f", 41.0, KIND_DESCRIPTION, "s1");
  // 0.25 is exact in binary, so it is a true tie: rounding half up would give 0.3 and part it from
  // 0.2.
  SearchHit half_even_a = hit("g", 0.25), half_even_b = hit("g", 0.2);
  const std::vector<Case> cases = {
      {line, sub, true},                 // both 12.3
      {line, file, false},               // a file stays a file
      {dialogue_with_shot, line, true},  // a line is a line even with a shot id
      {visual, description, true},       // shot kinds meet by shot id
      {visual, dialogue_with_shot, false},
      {half_even_a, half_even_b, true},  // 0.25 rounds to 0.2
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hit_identity(cases[i].a) == hit_identity(cases[i].b), cases[i].same);
  }
}

TEST(Fuse, RanksByReciprocalRankAndKeepsTheFirstRecord) {
  SearchHit x1 = hit("x", 5.0);
  x1.snippet = "from list one";
  SearchHit x2 = hit("x", 5.0);
  x2.snippet = "from list two";
  std::vector<SearchHit> one = {hit("a", 1.0), hit("b", 1.0), x1};
  std::vector<SearchHit> two = {x2, hit("c", 1.0)};
  const auto fused = fuse({one, two});
  // Five records go in and the two for x merge, leaving four.
  ASSERT_EQ(fused.size(), 4u);
  EXPECT_EQ(fused[0].asset_id, "x");  // 1/62 + 1/60
  // The record kept is the one from the earlier list, although x ranks third there and first in
  // list two.
  EXPECT_EQ(fused[0].snippet, "from list one");
  EXPECT_EQ(fused[0].score, 1.0);  // its own retriever's score
  EXPECT_EQ(fused[1].asset_id, "a");
  // b (1/61, seen second) and c (1/61, seen fifth) tie: first appearance wins.
  EXPECT_EQ(fused[2].asset_id, "b");
  EXPECT_EQ(fused[3].asset_id, "c");
}

TEST(Fuse, WeightsLimitAndRepeats) {
  std::vector<SearchHit> one = {hit("a", 1.0)};
  std::vector<SearchHit> two = {hit("b", 1.0)};
  // The doubled weight gives b 2/60 against 1/60 for a, overturning the order of appearance.
  EXPECT_EQ(fuse({one, two}, {60, 50, std::vector<double>{1.0, 2.0}})[0].asset_id, "b");
  // An empty weight list counts as no weights: both score 1/60 and the first seen wins.
  EXPECT_EQ(fuse({one, two}, {60, 50, std::vector<double>{}})[0].asset_id, "a");
  // The second number caps the length of the fused list.
  EXPECT_EQ(fuse({one, two}, {60, 1, std::nullopt}).size(), 1u);
  // A result twice in one list counts twice.
  std::vector<SearchHit> rep = {hit("c", 1.0), hit("d", 1.0), hit("d", 1.0)};
  // d collects 1/61 + 1/62, about 0.033, and passes c with 1/60, about 0.017.
  EXPECT_EQ(fuse({rep})[0].asset_id, "d");
  // A non-empty weight list must match the number of lists; one weight for two lists is refused.
  EXPECT_THROW(fuse({one, two}, {60, 50, std::vector<double>{1.0}}), std::invalid_argument);
}

}  // namespace
}  // namespace reelkit::search
