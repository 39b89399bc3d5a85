/*
 * Checks both halves of leaving things out of a search: split_negatives takes the "-" terms off a
 * query, and exclude drops the hits that match such terms. The fixture stores one show and three
 * characters, one of them hidden, because the names in the index decide how many words an unquoted
 * "-" covers. The exclude tests build their hits by hand and reach captions and tags by setting
 * shot_id to a stored shot.
 */
#include "reelkit/search/negatives.h"

#include <gtest/gtest.h>

#include "tests/search/search_fixture.h"

namespace reelkit::search {
namespace {

using testing::SearchTest;

class NegativesTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    lib = library("/m");
    a = asset(lib, "/m/Night Train Stories 01.mkv");
    set_asset(a, "show", std::string("Night Train Stories"));
    character("Old Tom");
    character("Ann Lee");
    character("Hidden Guy", 1);
  }
  void character(const std::string& name, int hidden = 0) {
    conn().execute("INSERT INTO characters (id, name, source, hidden) VALUES (?, ?, 'user', ?)",
                   {util::uuid4(), name, int64_t(hidden)});
  }
  SearchHit hit(const std::string& snippet, const std::string& path = "/m/x.mkv") {
    return SearchHit(a, path, 1.0, 2.0, "dialogue", snippet, 1.0);
  }
  std::string lib, a;
};

TEST_F(NegativesTest, SplitCases) {
  struct Case {
    std::string q, text;
    std::vector<std::string> terms;
  };
  // A "-" takes a quoted phrase, a known name, or else one word. A name must end at a word's end:
  // "-old tomato" gives up only "old" and leaves "tomato" in the text. Terms come back
  // case-folded, so "Straße" becomes "strasse". A "-" inside a word, before a space or before a
  // digit stays text, while an empty quote vanishes without leaving a term.
  const Case cases[] = {
      {"fight -indoors", "fight", {"indoors"}},
      {"crying -\xE2\x80\x9C"
       "big city\xE2\x80\x9D",
       "crying",
       {"big city"}},
      {"crying -\"big city\"", "crying", {"big city"}},
      {"rain -old tom", "rain", {"old tom"}},
      {"rain -Night Train Stories finale", "rain finale", {"night train stories"}},
      {"rain -old tomato", "rain tomato", {"old"}},
      {"rain -ann lee's", "rain 's", {"ann lee"}},
      {"a -b -c", "a", {"b", "c"}},
      {"-rain", "", {"rain"}},
      {"well-known  place", "well-known place", {}},
      {"no  hyphen  here", "no  hyphen  here", {}},
      {"fight - indoors", "fight - indoors", {}},
      {"fight -5", "fight -5", {}},
      {"x -\xE2\x80\x9C  \xE2\x80\x9D", "x", {}},
      {"sea -Stra\xC3\x9F"
       "e",
       "sea",
       {"strasse"}},
      {"car -O'Neil", "car", {"o'neil"}},
      {"without -hidden guy", "without guy", {"hidden"}},
      // Only "-" marks a negative: "without" and "no" are words the search reads as typed.
      {"fight without weapons", "fight without weapons", {}},
      {"no rain -umbrella", "no rain", {"umbrella"}},
  };
  for (const auto& c : cases) {
    const auto [text, terms] = split_negatives(conn(), c.q);
    EXPECT_EQ(text, c.text) << c.q;
    EXPECT_EQ(terms, c.terms) << c.q;
  }
}

TEST_F(NegativesTest, KnownNamesLongestFirstMultiWordOnly) {
  const auto names = detail::known_names(conn());
  // The show, Old Tom and Ann Lee; the hidden character is not among them, which is why "-hidden
  // guy" above splits after "hidden".
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "Night Train Stories");
}

TEST_F(NegativesTest, ExcludeMatchesWordStarts) {
  const std::string sid = shot(a, 0, 4);
  conn().execute("UPDATE shots SET caption = ?, tags = ? WHERE id = ?",
                 {std::string("a hallway"), std::string("1girl, indoors, solo, sky (cloud)"), sid});
  std::vector<SearchHit> hits = {hit("through the doorway"), hit("an outdoor market"),
                                 hit("plain", "/m/night_harbor_01.mkv"), hit("tagged")};
  // Only this hit is tied to the shot. The others lie in the same seconds of the same asset, yet
  // its caption and tags do not count against them.
  hits[3].shot_id = sid;
  // "door" starts "doorway" but sits inside "outdoor" and "indoors", so one hit of four goes.
  EXPECT_EQ(exclude(conn(), hits, {"door"}).size(), 3u);
  const auto kept = exclude(conn(), hits, {"door"});
  EXPECT_EQ(kept[0].snippet, "an outdoor market");
  // Found in the file name, where "_" parts words.
  EXPECT_EQ(exclude(conn(), hits, {"harbor"}).size(), 3u);
  EXPECT_EQ(exclude(conn(), hits, {"indoors"}).size(), 3u);
  EXPECT_EQ(exclude(conn(), hits, {"hallway"}).size(), 3u);
  EXPECT_EQ(exclude(conn(), hits, {"solo"}).size(), 4u);  // a bookkeeping tag
  EXPECT_EQ(exclude(conn(), hits, {"sky"}).size(), 4u);   // a tag with "("
  EXPECT_EQ(exclude(conn(), hits, {}), hits);
}

TEST_F(NegativesTest, ExcludeReadsCharactersShowAndLateTags) {
  const std::string sid = shot(a, 0, 4);
  conn().execute("UPDATE shots SET tags = ? WHERE id = ?", {std::string("a, b, c, d, e, f, g, h, rooftop"), sid});
  std::vector<SearchHit> hits = {hit("one"), hit("two"), hit("three"), hit("four")};
  hits[0].characters = {"Old Tom"};
  hits[1].show = "Night Train Stories";
  hits[2].shot_id = sid;
  hits[3].shot_id = "gone";
  EXPECT_EQ(exclude(conn(), hits, {"old tom"}).size(), 3u);
  // All four hits belong to the asset with this show, but only the one whose own show field is set
  // goes.
  EXPECT_EQ(exclude(conn(), hits, {"night train stories"}).size(), 3u);
  EXPECT_EQ(exclude(conn(), hits, {"rooftop"}).size(), 4u);  // the ninth tag is not searched
  // The eighth tag is still read; no snippet has a word starting with "h".
  EXPECT_EQ(exclude(conn(), hits, {"h"}).size(), 3u);
  EXPECT_EQ(exclude(conn(), hits, {"four"}).size(), 3u);  // a lost shot: its own fields only
}

}  // namespace
}  // namespace reelkit::search
