// Join offers and the user's corrections on fixture faces.
#include "tests/people/people_fixture.h"

namespace reelkit::people::testing {
namespace {

class Offers : public PeopleTest {
 protected:
  // A named character and an unnamed group in one show, the group's face at `cos` to the named one.
  void SetUp() override {
    PeopleTest::SetUp();
    lib = library("lib", std::string("Harbor Tales"));
    a = asset(lib);
    b = asset(lib);
    named = character("Mira", "user", 1);
    face(a, shot(a), {.vec = person(0), .character = named, .by = "user"});
  }
  std::string group_at(double cos, int side = 6) {
    const auto g = character(_unknown_name(conn()));
    const auto s = shot(b);
    for (int i = 0; i < 3; ++i) face(b, s, {.vec = at_cos(0, cos, side), .character = g, .by = "cluster"});
    return g;
  }
  std::string lib, a, b, named;
};

TEST_F(Offers, OffersCloseGroupsOnceAndRespectsDeclines) {
  const auto close = group_at(0.95);
  const auto far = group_at(0.90, 5);
  EXPECT_EQ(offer_lookalike_groups(conn()), 1);
  EXPECT_EQ(text("SELECT character_id FROM join_offers WHERE group_id = ?", {close}), named);
  EXPECT_EQ(count("SELECT COUNT(*) FROM join_offers WHERE group_id = ?", {far}), 0);
  // The same pass twice changes nothing.
  EXPECT_EQ(offer_lookalike_groups(conn()), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM join_offers"), 1);
  // Declined for the same character: not offered, not counted, row kept.
  answer_offers(conn(), {{close, "no", std::nullopt}});
  EXPECT_EQ(offer_lookalike_groups(conn()), 0);
  EXPECT_EQ(text("SELECT state FROM join_offers WHERE group_id = ?", {close}), "declined");
}

TEST_F(Offers, NoOfferAcrossShowsOrBetweenTwoEquallyAlikeCharacters) {
  const auto g = group_at(0.96);
  // A second confirmed character exactly as alike, in the same show: the lead is 0.
  const auto twin = character("Twin", "user", 1);
  face(a, shot(a), {.vec = person(0), .character = twin, .by = "user"});
  EXPECT_EQ(offer_lookalike_groups(conn()), 0);
  conn().execute("UPDATE characters SET hidden = 1 WHERE id = ?", {twin});
  EXPECT_EQ(offer_lookalike_groups(conn()), 1);
  conn().execute("DELETE FROM join_offers");
  // The group's files move to another show: never offered however alike.
  conn().execute("UPDATE media_assets SET show_label = 'Night Train' WHERE id = ?", {b});
  EXPECT_EQ(offer_lookalike_groups(conn()), 0);
  (void)g;
}

TEST_F(Offers, QueueClampsPagesAndListsMergeTargets) {
  std::vector<std::string> groups;
  for (int i = 0; i < 3; ++i) groups.push_back(group_at(0.95 + 0.01 * i));
  ASSERT_EQ(offer_lookalike_groups(conn()), 3);
  struct Case {
    int64_t offset, limit;
    size_t items;
  };
  const Case cases[] = {{0, 0, 1}, {0, 500, 3}, {-4, 2, 2}, {10, 5, 0}};
  for (const auto& c : cases) {
    auto [total, page] = offer_queue(conn(), std::nullopt, std::nullopt, c.offset, c.limit);
    EXPECT_EQ(total, 3);
    EXPECT_EQ(page.size(), c.items) << c.offset << "," << c.limit;
  }
  auto [total, page] = offer_queue(conn());
  ASSERT_EQ(page.size(), 3u);
  EXPECT_GE(page[0].likeness, page[1].likeness);
  EXPECT_EQ(page[0].group_id, groups[2]);
  // The offered character merged away since: the queue shows its target, also when asked for
  // the merged row's person.
  const auto target = character("Mira Vell", "user", 1);
  merge(conn(), named, target);
  auto [t2, p2] = offer_queue(conn(), std::nullopt, named);
  ASSERT_EQ(p2.size(), 3u);
  EXPECT_EQ(p2[0].character_id, target);
  EXPECT_EQ(p2[0].name, "Mira Vell");
  auto [t3, p3] = offer_queue(conn(), std::string("other-library"));
  EXPECT_EQ(t3, 0);
}

TEST_F(Offers, AnswersJoinDeclineAndName) {
  const auto g1 = group_at(0.95);
  const auto g2 = group_at(0.96);
  const auto g3 = group_at(0.97);
  ASSERT_EQ(offer_lookalike_groups(conn()), 3);
  const auto vazo = character("vazo", "user", 1, 1);
  auto counts = answer_offers(conn(), {{g1, "no", std::nullopt},
                                       {g1, "yes", std::nullopt},
                                       {g2, "name", std::string("  Vazo  ")},
                                       {g3, "name", std::string("   ")},
                                       {"ghost", "no", std::nullopt},
                                       {"ghost", "yes", std::nullopt}});
  EXPECT_EQ(counts.joined, 1);
  EXPECT_EQ(counts.declined, 2);
  EXPECT_EQ(counts.named, 1);
  EXPECT_EQ(text("SELECT merged_into FROM characters WHERE id = ?", {g1}), named);
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE character_id = ?", {named}), 4);
  EXPECT_EQ(text("SELECT merged_into FROM characters WHERE id = ?", {g2}), vazo);
  EXPECT_EQ(count("SELECT hidden FROM characters WHERE id = ?", {vazo}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM join_offers WHERE group_id IN (?, ?)", {g1, g2}), 0);
  EXPECT_EQ(text("SELECT state FROM join_offers WHERE group_id = ?", {g3}), "open");
}

TEST_F(PeopleTest, RenameMergesIntoTheSamePersonOrNamesTheRow) {
  const auto hidden = character("Vazo", "user", 1, 1);
  const auto visible = character("VAZO", "tag", 0, 0, std::string("vazo_kowal"));
  const auto group = character("Unknown character 1");
  const auto a = asset(library("lib"));
  const auto f = face(a, shot(a), {.vec = person(0), .character = group, .by = "cluster"});
  EXPECT_EQ(rename(conn(), group, "  vazo "), visible);
  EXPECT_EQ(char_of(f), visible);
  EXPECT_EQ(by_of(f), "cluster");
  EXPECT_EQ(text("SELECT merged_into || '/' || hidden FROM characters WHERE id = ?", {group}), visible + "/1");
  EXPECT_EQ(text("SELECT name FROM characters WHERE id = ?", {visible}), "VAZO");
  (void)hidden;
  // A tag another row carries joins it whatever the name.
  const auto g2 = character("Unknown character 2");
  EXPECT_EQ(rename(conn(), g2, "Nobody Else", std::string("vazo_kowal")), visible);
  // No match: named, renamed, and the tag kept only when the row had none.
  const auto g3 = character("Unknown character 3", "cluster", 0, 0, std::string("old_tag"));
  EXPECT_EQ(rename(conn(), g3, " Lena ", std::string("new_tag")), g3);
  EXPECT_EQ(text("SELECT name || '/' || renamed || '/' || auto_tag FROM characters WHERE id = ?", {g3}),
            "Lena/1/old_tag");
  // Its own name in another case: found nowhere else, written again.
  EXPECT_EQ(rename(conn(), g3, "LENA"), g3);
  EXPECT_EQ(text("SELECT name FROM characters WHERE id = ?", {g3}), "LENA");
}

TEST_F(PeopleTest, MergeAndMoveFollowChainsAndMarkTheUser) {
  const auto c = character("C", "user", 1);
  const auto b = character("B", "user", 1);
  const auto a = character("A");
  merge(conn(), b, c);
  const auto lib = library("lib");
  const auto as = asset(lib);
  const auto s = shot(as);
  const auto fa = face(as, s, {.vec = person(0), .character = a, .by = "cluster"});
  merge(conn(), a, b);
  EXPECT_EQ(char_of(fa), c);
  EXPECT_EQ(text("SELECT merged_into FROM characters WHERE id = ?", {a}), c);
  merge(conn(), c, c);
  EXPECT_EQ(text("SELECT COALESCE(merged_into, '-') FROM characters WHERE id = ?", {c}), "-");
  const auto loose = face(as, s, {.vec = person(1)});
  move_faces(conn(), {loose, fa, "ghost"}, b);
  EXPECT_EQ(char_of(loose), c);
  EXPECT_EQ(by_of(loose), "user");
  move_face(conn(), loose, std::nullopt);
  EXPECT_FALSE(char_of(loose));
  EXPECT_EQ(by_of(loose), "user");
  // A face the user put on nobody is never placed again, even by a rematch that groups.
  for (int i = 0; i < 3; ++i) face(as, s, {.vec = person(1)});
  assign_characters(conn(), lib, true, true, true);
  EXPECT_FALSE(char_of(loose));
  const std::string next = _unknown_name(conn());
  const auto fresh = new_character(conn(), std::string("   "));
  EXPECT_EQ(text("SELECT name || '/' || renamed || '/' || source FROM characters WHERE id = ?", {fresh}),
            next + "/0/user");
  EXPECT_EQ(text("SELECT renamed FROM characters WHERE id = ?", {new_character(conn(), std::string(" Kai "))}), "1");
}

}  // namespace
}  // namespace reelkit::people::testing
