// Face groups compared with the picked shows' cast portraits: "who is this?" suggestions, the
// automatic naming with its margin and character families, unnaming when a group's files leave
// the show, and the user's pick from the cast.
#include <gmock/gmock.h>

#include "reelkit/people/casts.h"
#include "tests/people/people_fixture.h"

namespace reelkit::people::testing {
namespace {

class PortraitNames : public PeopleTest {
 protected:
  void SetUp() override {
    PeopleTest::SetUp();
    lib = library("anime");
  }
  void pick(const std::string& id, const std::string& title) {
    conn().execute("INSERT INTO cast_shows (id, title) VALUES (?, ?)", {id, title});
    conn().execute("INSERT INTO library_shows (library_id, show_id, confirmed) VALUES (?, ?, 1)", {lib, id});
  }
  // A member whose portrait has cosine `cos` with person(0); `side` keeps portraits apart.
  std::string member(const std::string& show, const std::string& name, const std::string& role, double cos,
                     int side) {
    const std::string id = "anilist:" + std::to_string(++members_);
    conn().execute(
        "INSERT INTO cast_members (id, show_id, name, role, portrait, portrait_vec) VALUES (?, ?, ?, ?, ?, ?)",
        {id, show, name, role, "p" + std::to_string(members_) + ".jpg", Value(index::Blob{f16(at_cos(0, cos, side))})});
    return id;
  }
  // An unnamed group of three faces of person 0 in a file of the library.
  std::string group(const std::string& path = "/media/anime/show/ep1.mkv") {
    const std::string gid = character(_unknown_name(conn()));
    const auto existing = conn().query_one("SELECT id FROM media_assets WHERE path = ?", {path});
    const std::string aid = existing ? existing->text(0) : asset(lib, path);
    for (int i = 0; i < 3; ++i) face(aid, shot(aid), {.vec = person(0, 0.01f * float(i)), .character = gid});
    return gid;
  }
  std::string name_of(const std::string& gid) { return text("SELECT name FROM characters WHERE id = ?", {gid}); }
  std::string lib;
  int members_ = 0;
};

TEST_F(PortraitNames, SuggestionsBestFirstWithTaken) {
  pick("A", "Alpha");
  const auto oren = member("A", "Oren Talvik", "MAIN", 0.9, 5);
  const auto lisa = member("A", "Lisa Corren", "SUPPORTING", 0.5, 6);
  const auto gid = group();
  const auto holder = character("Lisa", "tag");
  conn().execute("UPDATE characters SET cast_id = ?, hidden = 1 WHERE id = ?", {lisa, holder});
  conn().execute("UPDATE characters SET cast_id = ? WHERE id = ?", {oren, gid});  // its own tie is not "taken"
  const auto got = portrait_suggestions(conn(), gid);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].cast_id, oren);
  EXPECT_EQ(got[0].portrait, "p1.jpg");
  EXPECT_NEAR(got[0].similarity, 0.9, 0.002);
  EXPECT_FALSE(got[0].taken);
  EXPECT_EQ(got[1].cast_id, lisa);
  EXPECT_TRUE(got[1].taken);
  EXPECT_EQ(portrait_suggestions(conn(), gid, std::nullopt, 1).size(), 1u);
  // No fingerprints, or no show fitting the group's files: nothing.
  EXPECT_TRUE(portrait_suggestions(conn(), character("empty")).empty());
  pick("B", "Beta");
  member("B", "Tam Vey", "MAIN", 0.95, 4);
  EXPECT_TRUE(portrait_suggestions(conn(), gid).empty());  // "show/ep1" names neither show
  const auto in_alpha = group("/media/anime/Alpha/ep2.mkv");
  ASSERT_EQ(portrait_suggestions(conn(), in_alpha).size(), 2u);  // Tam, of Beta, is never offered
}

TEST_F(PortraitNames, NamingNeedsAMarginOverAnotherCharacter) {
  pick("A", "Alpha");
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, std::string, double>> cast;  // name, role, cosine
    std::string said;
    std::string want;  // "" when left unnamed
  };
  const std::vector<Case> cases = {
      // Oren's versions count as one: named after the main one, even though the other scored best.
      {"families and bonuses",
       {{"Oren Talvik", "MAIN", 0.80}, {"Oren Maskwell (Winter)", "SUPPORTING", 0.82}, {"Lisa Corren", "SUPPORTING", 0.79}},
       "then Oren said so",
       "Oren Talvik"},
      {"lead below the margin", {{"Oren Talvik", "SUPPORTING", 0.82}, {"Lisa Corren", "SUPPORTING", 0.80}}, "", ""},
      {"heard name tips it", {{"Oren Talvik", "SUPPORTING", 0.82}, {"Lisa Corren", "SUPPORTING", 0.80}}, "oh, Oren", "Oren Talvik"},
      {"a changed spelling through its skeleton", {{"Merow Dask", "SUPPORTING", 0.82}, {"Lisa Corren", "SUPPORTING", 0.80}},
       "look, Marrow is here", "Merow Dask"},
      {"only one character", {{"Oren Talvik", "MAIN", 0.9}, {"Oren Maskwell", "SUPPORTING", 0.5}}, "", ""},
      {"one portrait", {{"Oren Talvik", "MAIN", 0.9}}, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    conn().execute("DELETE FROM cast_members");
    int side = 2;
    for (const auto& [name, role, cos] : c.cast) member("A", name, role, cos, side++);
    const std::string path = "/media/anime/f" + std::to_string(n++) + ".mkv";
    const auto gid = group(path);
    if (!c.said.empty())
      conn().execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES (?, "
                     "(SELECT id FROM media_assets WHERE path = ?), 0, 1, ?)",
                     {util::uuid4(), path, c.said});
    const int named = name_from_portraits(conn(), lib);
    EXPECT_EQ(named, c.want.empty() ? 0 : 1) << c.what;
    if (!c.want.empty()) {
      EXPECT_EQ(name_of(gid), c.want) << c.what;
      EXPECT_EQ(text("SELECT source FROM characters WHERE id = ?", {gid}), "cast");
      EXPECT_EQ(count("SELECT renamed FROM characters WHERE id = ?", {gid}), 0);
    }
    // Done with this group: out of the next cases' way.
    conn().execute("UPDATE characters SET renamed = 1 WHERE id = ?", {gid});
  }
}

TEST_F(PortraitNames, GroupsLeavingTheirShowAreUnnamedAndRenamed) {
  pick("A", "Alpha");
  pick("B", "Beta");
  member("A", "Oren Talvik", "MAIN", 0.95, 2);
  member("A", "Lisa Corren", "SUPPORTING", 0.5, 3);
  const auto tam = member("B", "Tam Vey", "MAIN", 0.9, 4);
  member("B", "Bel Ardent", "SUPPORTING", 0.4, 5);
  const auto gid = group("/media/anime/Alpha/ep1.mkv");
  const auto user = group("/media/anime/Alpha/ep1.mkv");
  conn().execute("UPDATE characters SET name = 'Mine', renamed = 1 WHERE id = ?", {user});
  EXPECT_EQ(name_from_portraits(conn(), lib), 1);
  EXPECT_EQ(name_of(gid), "Oren Talvik");
  // The user labels the file with the other show: unnamed, then named from that cast.
  conn().execute("UPDATE media_assets SET show_label = 'Beta'");
  EXPECT_EQ(_unname_outside_their_show(conn(), lib), 1);
  EXPECT_THAT(name_of(gid), ::testing::StartsWith("Unknown character "));
  EXPECT_EQ(text("SELECT source || '|' || ifnull(cast_id, '-') FROM characters WHERE id = ?", {gid}), "cluster|-");
  EXPECT_EQ(name_from_portraits(conn(), lib), 1);
  EXPECT_EQ(text("SELECT name || '|' || cast_id FROM characters WHERE id = ?", {gid}), "Tam Vey|" + tam);
  EXPECT_EQ(name_of(user), "Mine");
}

TEST_F(PortraitNames, NameAsMergesIntoAHolderOrANamesake) {
  pick("A", "Alpha");
  const auto oren = member("A", "Oren Talvik", "MAIN", 0.9, 2);
  const auto lisa = member("A", "Lisa Corren", "SUPPORTING", 0.5, 3);
  const auto tam = member("A", "Tam Vey", "SUPPORTING", 0.4, 4);
  EXPECT_THROW(name_as(conn(), group(), "anilist:999"), CastMemberNotFound);

  // A holder of the member takes the group's faces and keeps its own name.
  const auto holder = character("Ori", "tag");
  conn().execute("UPDATE characters SET cast_id = ? WHERE id = ?", {oren, holder});
  const auto g1 = group();
  EXPECT_EQ(name_as(conn(), g1, oren), holder);
  EXPECT_EQ(text("SELECT name || '|' || renamed FROM characters WHERE id = ?", {holder}), "Ori|1");
  EXPECT_EQ(text("SELECT merged_into FROM characters WHERE id = ?", {g1}), holder);
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE character_id = ?", {holder}), 3);

  // A character already bearing the name (any case) takes the group and the tie.
  const auto namesake = character("lisa corren", "tag");
  const auto g2 = group();
  EXPECT_EQ(name_as(conn(), g2, lisa), namesake);
  EXPECT_EQ(text("SELECT cast_id FROM characters WHERE id = ?", {namesake}), lisa);

  // Nobody: the group itself is named and tied.
  const auto g3 = group();
  EXPECT_EQ(name_as(conn(), g3, tam), g3);
  EXPECT_EQ(text("SELECT name || '|' || renamed || '|' || cast_id FROM characters WHERE id = ?", {g3}),
            "Tam Vey|1|" + tam);
}

TEST(CastFamilies, FirstNameWordPerShowAndTheMainVersion) {
  const std::vector<CastRow> rows = {{"m1", "A", "Oren Talvik", "SUPPORTING", {}, {}},
                                     {"m2", "A", "Oren Maskwell (Winter)", "MAIN", {}, {}},
                                     {"m3", "B", "Oren Sato", "", {}, {}},
                                     {"m4", "A", "(Narrator)", "", {}, {}},
                                     {"m5", "A", "Ouren X", "BACKGROUND", {}, {}}};
  const auto fam = _families(rows);
  EXPECT_EQ(fam, (std::vector<std::pair<std::string, std::string>>{
                     {"A", "oren"}, {"A", "oren"}, {"B", "oren"}, {"A", "m4"}, {"A", "oren"}}));
  EXPECT_EQ(_main_member(rows, fam, {"A", "oren"}).id, "m2");
  EXPECT_EQ(_main_member(rows, fam, {"B", "oren"}).id, "m3");

  const Heard heard = _heard_in({"We met Oren at the dock, and Marrow too.", "Io ran"});
  EXPECT_TRUE(_was_heard("oren", heard));
  EXPECT_TRUE(_was_heard("merow", heard));  // "mrw" capitalised mid-sentence
  EXPECT_FALSE(_was_heard("io", heard));    // words of fewer than 3 letters are never heard
  EXPECT_FALSE(_was_heard("dack", heard));  // "dock" was not capitalised: no skeleton
}

}  // namespace
}  // namespace reelkit::people::testing
