// What a search says it left out: parts met while loading, parts met for a model, and parts
// whose model is not there.
#include "reelkit/search/left_out.h"

#include <gtest/gtest.h>

#include <map>

#include "reelkit/search/hit.h"

namespace reelkit::search {
namespace {

// Runs each case through left_out_parts with a lookup built from the case's map, then compares the
// whole answer, so order, count and wording all matter.
TEST(LeftOutParts, LoadingMissingAndFailed) {
  struct Case {
    const char* what;
    // Parts the search ran into, in order; a plain name beside its loading form still yields one
    // entry, with the reason "loading".
    std::vector<std::string> met;
    // What the lookup answers: false gives a "missing" entry even for a part never met, as with
    // meaning in the second case.
    std::map<std::string, bool> there;
    std::vector<std::vector<std::string>> want;  // part, reason, text
  };
  const Case cases[] = {
      {"an index still loading",
       {loading_part(PART_MEANING)},
       {{PART_MEANING, true}},
       {{"meaning", "loading", "meaning search: still loading, ready in a moment"}}},
      {"loading comes before a missing model",
       {loading_part(PART_PICTURES)},
       {{PART_PICTURES, true}, {PART_MEANING, false}},
       {{"pictures", "loading", "picture search: still loading, ready in a moment"},
        {"meaning", "missing", "meaning search: no model yet"}}},
      {"show names",
       {loading_part(PART_SHOWS)},
       {},
       {{"shows", "loading", "show names: still loading, ready in a moment"}}},
      {"each part once",
       {loading_part(PART_PICTURES), PART_PICTURES, loading_part(PART_PICTURES)},
       {{PART_PICTURES, true}},
       {{"pictures", "loading", "picture search: still loading, ready in a moment"}}},
      {"a model that failed",
       {PART_MEANING},
       {{PART_MEANING, true}},
       {{"meaning", "failed", "meaning search: the model failed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parts = left_out_parts(c.met, [&](const std::string& part) -> std::optional<bool> {
      auto it = c.there.find(part);
      // An absent key must stay distinct from false: show names have no entry here, yet are still
      // reported as loading. The explicit optional gives both branches a common type.
      return it == c.there.end() ? std::nullopt : std::optional<bool>(it->second);
    });
    std::vector<std::vector<std::string>> got;
    for (const auto& p : parts) got.push_back({p.part, p.reason, p.text});
    EXPECT_EQ(got, c.want);
  }
  EXPECT_TRUE(is_loading(loading_part(PART_MEANING)));
  EXPECT_FALSE(is_loading(PART_MEANING));
  // The bare suffix names no part, so it does not count as loading.
  EXPECT_FALSE(is_loading(":loading"));
}

}  // namespace
}  // namespace reelkit::search
