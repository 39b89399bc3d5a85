// The shipped franchise map on real tagger tags of one show (Frieren): two of its characters
// back each other, the show's usual titles pass the label test, and a look-alike from another
// franchise is refused in a file the show dominates, though its name is said there.
#include "tests/people/people_fixture.h"

namespace reelkit::people::testing {
namespace {

class ShippedMap : public PeopleTest {
 protected:
  void SetUp() override {
    PeopleTest::SetUp();
    use_franchise_file(std::filesystem::path(RK_SOURCE_DIR) / "reelkit" / "people" / "franchises.json");
  }
  std::string file_with(const std::string& lib, const std::vector<std::string>& tags,
                        const std::optional<std::string>& label = std::nullopt,
                        const std::optional<std::string>& line = std::nullopt) {
    const auto a = asset(lib);
    const auto s = shot(a);
    for (const auto& t : tags) face(a, s, {.tag = t, .tag_score = 0.95});
    if (label) conn().execute("UPDATE media_assets SET show_label = ? WHERE id = ?", {*label, a});
    if (line)
      conn().execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES (?, ?, 0, 1, ?)",
                     {util::uuid4(), a, *line});
    return a;
  }
};

TEST_F(ShippedMap, OneShowsTagsShareASlug) {
  for (const char* tag : {"frieren", "fern_(sousou_no_frieren)", "stark_(sousou_no_frieren)"})
    EXPECT_EQ(franchise_of(std::string(tag)), std::optional<std::string>("frieren")) << tag;
  // Merged where one cast spans two copyrights.
  EXPECT_EQ(franchise_of(std::string("mash_kyrielight")), franchise_of(std::string("artoria_pendragon_(fate)")));
  EXPECT_EQ(franchise_of(std::string("anya_(spy_x_family)")), std::optional<std::string>("spy_x_family"));
  // Original characters belong to no franchise.
  EXPECT_EQ(franchise_of(std::string("santa_claus")), std::nullopt);
}

TEST_F(ShippedMap, EvidenceRulesOnOneShow) {
  const auto lib = library("lib");
  struct Case {
    const char* name;
    std::vector<std::string> tags;
    std::optional<std::string> label;
    std::optional<std::string> line;
    const char* asked;
    bool named;
  };
  const Case cases[] = {
      {"two characters of the show back each other", {"frieren", "fern_(sousou_no_frieren)"}, {}, {}, "frieren",
       true},
      {"one character alone has no backing", {"frieren", "frieren"}, {}, {}, "frieren", false},
      {"English title as the label", {"stark_(sousou_no_frieren)"}, "Frieren: Beyond Journey's End", {},
       "stark_(sousou_no_frieren)", true},
      {"romaji title as the label", {"stark_(sousou_no_frieren)"}, "Sousou no Frieren (Season 2)", {},
       "stark_(sousou_no_frieren)", true},
      {"another show's label", {"stark_(sousou_no_frieren)"}, "Spy x Family", {}, "stark_(sousou_no_frieren)",
       false},
      {"look-alike in a file the show dominates, its name said",
       {"frieren", "fern_(sousou_no_frieren)", "stark_(sousou_no_frieren)", "anya_(spy_x_family)"}, {},
       "where did anya go", "anya_(spy_x_family)", false},
      {"look-alike in a file the show dominates, the other show's label",
       {"frieren", "fern_(sousou_no_frieren)", "stark_(sousou_no_frieren)", "anya_(spy_x_family)"},
       "Spy x Family", {}, "anya_(spy_x_family)", false},
      {"the same name said in a file nobody dominates", {"anya_(spy_x_family)"}, {}, "where did anya go",
       "anya_(spy_x_family)", true},
  };
  for (const auto& c : cases) {
    // Evidence in other files counts too: each case starts from an index without faces or lines.
    conn().execute("DELETE FROM faces");
    conn().execute("DELETE FROM utterances");
    const auto a = file_with(lib, c.tags, c.label, c.line);
    _TagEvidence ev(conn());
    EXPECT_EQ(ev.names(std::string(c.asked), 0.95, a), c.named) << c.name;
  }
}

}  // namespace
}  // namespace reelkit::people::testing
