// Storing picked shows and casts, the library cast, links from named characters to cast
// entries, and the names a character answers to in a search.
#include <gmock/gmock.h>

#include "reelkit/people/casts.h"
#include "tests/people/people_fixture.h"

namespace reelkit::people::testing {
namespace {

using ::testing::UnorderedElementsAre;

CastMember member(int64_t id, const std::string& name, std::vector<std::string> other = {},
                  const std::string& role = "MAIN") {
  CastMember m;
  m.id = id;
  m.name = name;
  m.other_names = std::move(other);
  m.role = role;
  m.image = "https://s4.anilist.co/c/" + std::to_string(id) + ".png";
  return m;
}

Show show(int64_t id, const std::string& title, std::vector<std::string> other = {}) {
  Show s;
  s.id = id;
  s.title = title;
  s.other_titles = std::move(other);
  return s;
}

class PickedShows : public PeopleTest {};

TEST_F(PickedShows, PickingAgainUpdatesAndConfirmedOnlyRises) {
  const auto lib = library("anime");
  EXPECT_EQ(pick_show(conn(), lib, show(7, "Harbor"), {7, 8}, {member(1, "Oren"), member(2, "Lisa")}, false),
            "anilist:7");
  EXPECT_EQ(count("SELECT confirmed FROM library_shows"), 0);
  EXPECT_TRUE(library_cast(conn(), lib).empty());
  conn().execute("UPDATE cast_shows SET fetched_at = '2000-01-01 00:00:00'");
  conn().execute("UPDATE cast_members SET portrait = 'p.jpg', portrait_model = 'm' WHERE id = 'anilist:1'");

  pick_show(conn(), lib, show(7, "Harbor Tales", {"Minato"}), {7}, {member(1, "Oren Talvik", {"Ori"}, "SUPPORTING")});
  EXPECT_EQ(count("SELECT COUNT(*) FROM cast_shows"), 1);
  EXPECT_EQ(text("SELECT title || '|' || other_titles || '|' || entries FROM cast_shows"), "Harbor Tales|[\"Minato\"]|[7]");
  EXPECT_NE(text("SELECT fetched_at FROM cast_shows"), "2000-01-01 00:00:00");
  EXPECT_EQ(count("SELECT confirmed FROM library_shows"), 1);
  // The member keeps its portrait, takes the new names; members missing from the new list stay.
  EXPECT_EQ(text("SELECT name || '|' || other_names || '|' || role || '|' || portrait FROM cast_members "
                 "WHERE id = 'anilist:1'"),
            "Oren Talvik|[\"Ori\"]|SUPPORTING|p.jpg");
  EXPECT_EQ(count("SELECT COUNT(*) FROM cast_members"), 2);

  pick_show(conn(), lib, show(7, "Harbor Tales"), {7}, {}, false);
  EXPECT_EQ(count("SELECT confirmed FROM library_shows"), 1);

  // A member listed again by a second show stays under the first.
  pick_show(conn(), lib, show(9, "Harbor 2"), {9}, {member(1, "Oren T.")});
  EXPECT_EQ(text("SELECT show_id || '|' || name FROM cast_members WHERE id = 'anilist:1'"), "anilist:7|Oren T.");
}

TEST_F(PickedShows, LibraryCastCountsConfirmedShowsOnce) {
  const auto a = library("a"), b = library("b"), c = library("c");
  pick_show(conn(), a, show(1, "One"), {1}, {member(10, "X"), member(11, "Y")});
  pick_show(conn(), b, show(1, "One"), {1}, {member(10, "X")});
  pick_show(conn(), c, show(2, "Two"), {2}, {member(20, "Z")}, false);
  EXPECT_EQ(library_cast(conn(), a).size(), 2u);
  EXPECT_TRUE(library_cast(conn(), c).empty());
  EXPECT_EQ(library_cast(conn()).size(), 2u);
}

TEST_F(PickedShows, LinkingTakesExactMatchesFirstAndNeverTies) {
  const auto lib = library("anime");
  EXPECT_EQ(link_characters(conn(), lib), 0);
  pick_show(conn(), lib, show(1, "One"), {1},
            {member(1, "Ren Aoki"), member(2, "Mira Sato", {"Ren"}), member(3, "Tova Lind"), member(4, "Tova Brask"),
             member(5, "Kouta Mirelo")});
  const auto ren = character("Ren", "tag");                        // exact other name wins
  const auto aoki = character("aoki", "cluster", 1);               // renamed, contained in one
  const auto tova = character("Tova", "tag");                      // two containing: tie
  const auto kota = character("Kota-kun (the boy)", "tag");        // words {kota}
  const auto plain = character("Ren Aoki", "cluster");             // never named by tag or user
  const auto note = character("(unknown)", "tag");                 // no name words
  const auto hidden = character("Mira Sato", "tag", 0, 1);         // hiding doesn't matter
  const auto merged = character("Ren Aoki", "tag", 0, 0, std::nullopt, ren);
  EXPECT_EQ(link_characters(conn(), lib), 4);
  const auto cast_of = [&](const std::string& id) { return text("SELECT cast_id FROM characters WHERE id = ?", {id}); };
  EXPECT_EQ(cast_of(ren), "anilist:2");
  EXPECT_EQ(cast_of(aoki), "anilist:1");
  EXPECT_EQ(cast_of(tova), "");
  EXPECT_EQ(cast_of(kota), "anilist:5");
  EXPECT_EQ(cast_of(plain), "");
  EXPECT_EQ(cast_of(note), "");
  EXPECT_EQ(cast_of(hidden), "anilist:2");
  EXPECT_EQ(cast_of(merged), "");
  EXPECT_EQ(link_characters(conn(), lib), 0);  // linked ones are not read again

  // Names for search: visible, unmerged, tied characters only; one pair per cast name.
  const auto names = search_names(conn());
  EXPECT_THAT(names, UnorderedElementsAre(std::pair{ren, std::set<std::string>{"mira", "sato"}},
                                          std::pair{ren, std::set<std::string>{"ren"}},
                                          std::pair{aoki, std::set<std::string>{"ren", "aoki"}},
                                          std::pair{kota, std::set<std::string>{"kota", "mirelo"}}));
}

}  // namespace
}  // namespace reelkit::people::testing
