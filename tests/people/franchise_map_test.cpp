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

// Short or common slugs sit inside other shows' titles letter by letter; a label names a
// character only when it is that character's show.
TEST_F(ShippedMap, LabelsNameOnlyTheirOwnShow) {
  const auto lib = library("lib");
  struct Case {
    const char* tag;
    const char* label;
    bool named;
  };
  const Case cases[] = {
      // "kon" lies inside these titles letter-wise.
      {"hirasawa_yui", "Attack on Titan", false},
      {"hirasawa_yui", "KonoSuba: God's Blessing on This Wonderful World!", false},
      {"hirasawa_yui", "Ragnarok Online", false},
      {"hirasawa_yui", "K-On!", true},
      {"hirasawa_yui", "K-ON! Season 2", true},
      {"hirasawa_yui", "KOn", true},
      {"eren_yeager", "Attack on Titan", true},
      {"aqua_(konosuba)", "K-On!", false},
      {"aqua_(konosuba)", "KonoSuba", true},
      // "amagami" lies inside "mariasamagamiteru".
      {"morishima_haruka", "Maria-sama ga Miteru", false},
      {"morishima_haruka", "Amagami", true},
      {"morishima_haruka", "Amagami SS", true},
      {"fukuzawa_yumi", "Amagami SS", false},
      {"fukuzawa_yumi", "Maria-sama ga Miteru", true},
      // "nichijou" is the last word of the Monster Musume title.
      {"shinonome_nano", "Monster Musume no Iru Nichijou", false},
      {"shinonome_nano", "Nichijou", true},
      {"shinonome_nano", "Nichijou - My Ordinary Life", true},
      {"miia_(monster_musume)", "Nichijou", false},
      {"miia_(monster_musume)", "Monster Musume no Iru Nichijou", true},
      {"miia_(monster_musume)", "Monster Musume", true},
  };
  for (const auto& c : cases) {
    conn().execute("DELETE FROM faces");
    const auto a = file_with(lib, {c.tag}, std::string(c.label));
    _TagEvidence ev(conn());
    EXPECT_EQ(ev.names(std::string(c.tag), 0.95, a), c.named) << c.tag << " in " << c.label;
  }
}

// A wrong label match would stand as evidence in every other file the tagger names the same.
TEST_F(ShippedMap, AnotherShowsLabelIsNoEvidenceElsewhere) {
  file_with(library("titan"), {"hirasawa_yui"}, std::string("Attack on Titan"));
  const auto plain = file_with(library("other"), {"hirasawa_yui"});
  _TagEvidence ev(conn());
  EXPECT_FALSE(ev.heard_somewhere("hirasawa_yui"));
  EXPECT_FALSE(ev.names(std::string("hirasawa_yui"), 0.95, plain));
}

// The Characters list shows a franchise by the show's own title, not by its slug, which was cut
// or lengthened to keep the label test apart; a slug the map gives no title is shown by its words.
TEST_F(ShippedMap, FranchisesAreShownByTheirTitles) {
  const std::pair<const char*, const char*> cases[] = {
      {"maria_sama", "Maria-sama ga Miteru"},
      {"amagami_ss", "Amagami SS"},
      {"kantai_collection", "Kantai Collection"},
      // Words begun again after ";", "-" and ".", as the shows write them.
      {"steins_gate", "Steins;Gate"},
      {"yu_gi_oh", "Yu-Gi-Oh!"},
      {"one_punch_man", "One-Punch Man"},
      {"aldnoah_zero", "Aldnoah.Zero"},
      {"to_love_ru", "To Love-Ru"},
      {"not_in_the_map", "Not In The Map"},
  };
  for (const auto& [slug, label] : cases) EXPECT_EQ(_franchise_label(slug), label) << slug;
  const auto yumi = character("Yumi", "tag", 0, 0, std::string("fukuzawa_yumi"));
  const auto haruka = character("Haruka", "tag", 0, 0, std::string("morishima_haruka"));
  const auto abukuma = character("Abukuma", "tag", 0, 0, std::string("abukuma_(kancolle)"));
  auto shows = character_shows(conn(), {yumi, haruka, abukuma});
  EXPECT_EQ(shows[yumi], std::vector<std::string>{"Maria-sama ga Miteru"});
  EXPECT_EQ(shows[haruka], std::vector<std::string>{"Amagami SS"});
  EXPECT_EQ(shows[abukuma], std::vector<std::string>{"Kantai Collection"});
}

}  // namespace
}  // namespace reelkit::people::testing
