// The assignment run on fixture faces: tagger names a file backs, resemblance within a file and
// across a show, grouping, tidying and rematching, and the standing rule that nothing the user
// placed or named is changed.
#include "tests/people/people_fixture.h"

namespace reelkit::people::testing {
namespace {

// Checks how faces get their characters, from the evidence that lets a tagger name stand to the
// votes and groups that place the rest. Most tests fill a fixture database with libraries, files,
// shots and faces, run assign_characters or a smaller function on that connection, and read the
// result back, often through char_of and by_of. Rows must be in place before a run, and several
// tests run again on what the earlier run left. The last two tests, for the vote and the pool,
// work on bare vectors.
class Evidence : public PeopleTest {
 protected:
  // Puts one face per tag into a single shot, at a score above the 0.9 that a name needs. A
  // repeated tag adds a face but no new character, so one list sets both counts. No vector is
  // given, so resemblance plays no part.
  void confident(const std::string& asset_id, const std::vector<std::string>& tags) {
    const auto s = shot(asset_id);
    for (const auto& t : tags) face(asset_id, s, {.tag = t, .tag_score = 0.95});
  }
};

TEST_F(Evidence, FranchiseBackingAndDominationTables) {
  const auto lib = library("lib");
  struct Case {
    const char* name;
    std::vector<std::string> tags;
    const char* asked;
    bool backed;
    std::optional<std::string> main;
  };
  // The backed column fits this rule: at least two different characters of the franchise, with
  // more than half of the file's confident faces. For a1, a2, b1 that is 2 of 3; with x and y
  // added it is 2 of 5 and fails. The main column leaves unmapped faces out and fits three or more
  // faces with over half of the mapped ones: 3 of 4 holds despite ten unmapped, 2 of 3 is too few
  // faces, 3 of 6 is a tie.
  const Case cases[] = {
      {"two characters of A against one of B", {"a1", "a2", "b1"}, "a1", true, std::nullopt},
      {"unmapped faces count against", {"a1", "a2", "b1", "x", "y"}, "a1", false, std::nullopt},
      {"one character only", {"a1", "a1", "a1"}, "a1", false, std::string("show_a")},
      {"A 3, B 2", {"a1", "a2", "a3", "b1", "b2"}, "a1", true, std::string("show_a")},
      {"A 3, B 3", {"a1", "a2", "a3", "b1", "b2", "b1"}, "a1", false, std::nullopt},
      {"A 3, B 1, ten unmapped", {"a1", "a2", "a3", "b1", "u", "u", "u", "u", "u", "u", "u", "u", "u", "u"}, "a1",
       false, std::string("show_a")},
      {"unmapped tag", {"a1", "a2", "x"}, "x", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh file for each row keeps one row's faces out of the next row's counts.
    const auto a = asset(lib);
    confident(a, c.tags);
    EXPECT_EQ(franchise_backed(conn(), std::string(c.asked), a), c.backed) << c.name;
    EXPECT_EQ(_main_franchise(conn(), a), c.main) << c.name;
  }
  // A tag of franchise B in a file dominated by A does not fit; an unmapped tag always does.
  const auto a = asset(lib);
  // Three faces are needed: in the table above, a file with only a1 and a2 of show_a has no main
  // franchise, so nothing there could refuse b1.
  confident(a, {"a1", "a2", "a3"});
  EXPECT_FALSE(fits_file(conn(), std::string("b1"), a));
  EXPECT_TRUE(fits_file(conn(), std::string("zz"), a));
}

TEST_F(Evidence, DialogueAndLabelEvidence) {
  const auto lib = library("lib");
  struct Case {
    const char* line;
    bool evidence;
  };
  // Either part of tovan_prell is enough, in any case, and a hyphen ends a word, so "prell-like"
  // counts. The near spelling "Tavan" counts further into a line but not as its first word.
  const Case cases[] = {{"i saw tovan there", true},
                        {"and then, Tavan came", true},
                        {"Tavan came.", false},
                        {"We met TOVAN yesterday", true},
                        {"the prell-like one", true},
                        {"nothing of the kind", false}};
  for (const auto& c : cases) {
    const auto a = asset(lib);
    conn().execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES (?, ?, 0, 1, ?)",
                   {util::uuid4(), a, c.line});
    EXPECT_EQ(has_evidence(conn(), std::string("tovan_prell"), a), c.evidence) << c.line;
  }
  const auto labelled = asset(lib);
  // This file has no utterances, so the label alone must carry the evidence, with its "(Part 2)"
  // ignored.
  conn().execute("UPDATE media_assets SET show_label = 'Harbor Tales (Part 2)' WHERE id = ?", {labelled});
  EXPECT_TRUE(has_evidence(conn(), std::string("tovan_prell"), labelled));
  struct Match {
    const char* label;
    const char* slug;
    bool matches;
  };
  // Each row is a label, a slug and whether they belong together; an empty side matches nothing.
  // Punctuation and spacing may differ, so "K-On!" and "KOn" both fit k_on. Letters alone are not
  // enough for a short slug: "Attack on Titan" run together contains "kon", and "Fairy" contains
  // "air".
  const Match matches[] = {
      {"Show", "example_show", true},
      {"Example Show (Part 2)", "example_show", true},
      {"", "example_show", false},
      {"Show", "", false},
      // A short slug or label holds only as whole words of the other side.
      {"Attack on Titan", "k_on", false},
      {"K-On! Season 2", "k_on", true},
      {"KOn", "k_on", true},
      {"K-On", "konosuba", false},
      {"Fairy Tail", "air", false},
      {"Air (2005)", "air", true},
      // A longer one anywhere.
      {"Maria-sama ga Miteru", "amagami", true},
      {"FrierenBeyondJourneysEnd", "frieren", true},
  };
  for (const auto& m : matches) EXPECT_EQ(_show_matches(m.label, m.slug), m.matches) << m.label << " / " << m.slug;
}

TEST_F(Evidence, NamesNeedAConfidentScoreAndAnAgreeingFile) {
  const auto lib = library("lib");
  const auto heard = asset(lib);
  const auto other = asset(lib);
  confident(heard, {"tovan_prell"});
  // Each file holds one character only, so neither has franchise backing. The name can stand in
  // this file only through the line spoken in the other one.
  confident(other, {"tovan_prell"});
  conn().execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES (?, ?, 0, 1, 'hi tovan')",
                 {util::uuid4(), heard});
  _TagEvidence ev(conn());
  // Pins the lower bound: 0.89 fails and 0.9 passes for the same tag and file. A missing score or
  // a missing tag fails however good the rest is.
  EXPECT_FALSE(ev.names(std::string("tovan_prell"), 0.89, other));
  EXPECT_FALSE(ev.names(std::string("tovan_prell"), std::nullopt, other));
  EXPECT_TRUE(ev.names(std::string("tovan_prell"), 0.9, other));  // heard in another file
  EXPECT_FALSE(ev.names(std::nullopt, 0.99, other));
}

TEST_F(PeopleTest, MissingFranchiseMapFailsOnlyConfidentTags) {
  use_franchise_file(dir() / "absent.json");
  const auto lib = library("lib");
  const auto a = asset(lib);
  const auto s = shot(a);
  // At 0.5 the tag is too weak to name anyone, so the run must finish without needing the
  // franchise map. The same face at 0.95 below does need it, and the error must reach the caller
  // instead of passing for a lack of evidence.
  face(a, s, {.vec = person(0), .tag = "a1", .tag_score = 0.5});
  EXPECT_NO_THROW(assign_characters(conn(), lib));
  face(a, s, {.vec = person(0), .tag = "a1", .tag_score = 0.95});
  EXPECT_ANY_THROW(assign_characters(conn(), lib));
}

TEST_F(PeopleTest, StepOneNamesBackedTagsOnceAndFollowsMerges) {
  const auto lib = library("lib");
  const auto a = asset(lib);
  const auto s = shot(a);
  // a1 and a2 back each other: both are named; two a1 faces make one character.
  const auto f1 = face(a, s, {.vec = person(0), .tag = "a1", .tag_score = 0.95});
  const auto f2 = face(a, s, {.vec = person(0, 0.05f), .tag = "a1", .tag_score = 0.9});
  const auto f3 = face(a, s, {.vec = person(1), .tag = "a2", .tag_score = 0.99});
  // The same backed tag in a live-action shot goes to step 2 instead.
  const auto live = shot(a, std::string("photorealistic"));
  // The face is also small, so step 2 does not group it, and it is the one face counted as
  // waiting.
  const auto f4 = face(a, live, {.vec = person(3), .tag = "a1", .tag_score = 0.99, .size = 10});
  auto stats = assign_characters(conn(), lib);
  EXPECT_EQ(stats.named, 3);
  EXPECT_EQ(char_of(f1), char_of(f2));
  EXPECT_EQ(text("SELECT name FROM characters WHERE id = ?", {*char_of(f1)}), "A1");
  EXPECT_EQ(by_of(f3), "tag");
  EXPECT_FALSE(char_of(f4));
  EXPECT_EQ(stats.waiting, 1);

  // A tag carried only by a merged row leads to its target; a live row of the tag wins.
  const auto b = asset(lib);
  const auto sb = shot(b);
  const auto y = character("Y", "user", 1);
  // Turns the a2 character into a merged row, leaving no live character with that tag. The next a2
  // face has to follow merged_into to Y instead of making a new A2.
  conn().execute("UPDATE characters SET merged_into = ?, hidden = 1 WHERE id = ?", {y, *char_of(f3)});
  const auto g1 = face(b, sb, {.vec = person(1), .tag = "a2", .tag_score = 0.95});
  // This face is there for backing: a2 alone in the file would be a single character of its
  // franchise and would not be named in step 1.
  face(b, sb, {.vec = person(0), .tag = "a1", .tag_score = 0.95});
  assign_characters(conn(), lib);
  EXPECT_EQ(char_of(g1), y);
}

TEST_F(PeopleTest, FirstScanGroupsLookAlikesPerFileAndTheRestWaits) {
  const auto lib = library("lib");
  const auto a = asset(lib);
  const auto b = asset(lib);
  const auto s = shot(a);
  const auto t = shot(b);
  // Both files get the same three vectors, so only the file boundary can keep the two groups
  // apart.
  std::vector<std::string> ga, gb;
  for (int i = 0; i < 3; ++i) ga.push_back(face(a, s, {.vec = person(0, 0.05f * i)}));
  for (int i = 0; i < 3; ++i) gb.push_back(face(b, t, {.vec = person(0, 0.05f * i)}));
  const auto lonely = face(a, s, {.vec = person(4)});
  // The small and the unsure face share a vector, so they look alike perfectly; size 39 and score
  // 0.69 are what keep them out of a group.
  const auto small = face(a, s, {.vec = person(5), .size = 39});
  const auto unsure = face(a, s, {.vec = person(5), .score = 0.69});
  const auto no_print = face(a, s, {});
  auto stats = assign_characters(conn(), lib);
  // Of the ten faces, six are grouped and three wait. The one without a vector is in neither
  // count, since there is nothing to compare it by.
  EXPECT_EQ(stats.grouped, 6);
  EXPECT_EQ(stats.waiting, 3);  // the lonely face's group of one, the small face, the unsure one
  EXPECT_EQ(stats.matched, 0);
  // Files never share a group; names go pool by pool.
  EXPECT_NE(char_of(ga[0]), char_of(gb[0]));
  EXPECT_EQ(text("SELECT name FROM characters WHERE id = ?", {*char_of(ga[0])}), "Unknown character 1");
  EXPECT_EQ(text("SELECT name FROM characters WHERE id = ?", {*char_of(gb[0])}), "Unknown character 2");
  for (const auto& f : ga) EXPECT_EQ(by_of(f), "cluster");
  for (const auto& f : {lonely, small, unsure, no_print}) EXPECT_FALSE(char_of(f));

  // A later face of that file joins the group by resemblance; one of another file does not.
  const auto later = face(a, s, {.vec = person(0, 0.02f)});
  const auto elsewhere = face(asset(lib), shot(b), {.vec = person(0, 0.02f)});
  stats = assign_characters(conn(), lib, true, false, false);
  EXPECT_EQ(stats.matched, 1);
  EXPECT_EQ(char_of(later), char_of(ga[0]));
  EXPECT_EQ(by_of(later), "match");
  EXPECT_FALSE(char_of(elsewhere));
}

TEST_F(PeopleTest, UserConfirmedFacesTeachAcrossTheShowAtTheStricterLevel) {
  const auto lib = library("lib", std::string("Harbor Tales"));
  const auto a = asset(lib);
  const auto b = asset(lib);
  const auto named = character("Mira", "user", 1);
  face(a, shot(a), {.vec = person(2), .character = named, .by = "user"});
  const auto close = face(b, shot(b), {.vec = at_cos(2, 0.95)});
  // 0.91 lies between the two levels used in the vote table below: enough for 0.9, too low for the
  // 0.92 of show scope. The face at 0.95 clears both.
  const auto far = face(b, shot(b), {.vec = at_cos(2, 0.91, 5)});
  auto stats = assign_characters(conn(), lib, false, false, false);
  EXPECT_EQ(stats.matched, 1);
  EXPECT_EQ(char_of(close), named);
  EXPECT_FALSE(char_of(far));
  // Another show's library never learns from it.
  const auto other = library("other", std::string("Night Train"));
  const auto c = asset(other);
  // The vector is the very one the user confirmed, so resemblance is perfect and only the
  // different show stands in the way.
  const auto there = face(c, shot(c), {.vec = person(2)});
  assign_characters(conn(), other, false, false, false);
  EXPECT_FALSE(char_of(there));
}

TEST_F(PeopleTest, RealPeopleNeverJoinTaggerNamedCharacters) {
  const auto lib = library("lib");
  const auto a = asset(lib);
  const auto s = shot(a);
  const auto tagged = character("A1", "tag", 0, 0, std::string("a1"));
  for (int i = 0; i < 3; ++i) face(a, s, {.vec = person(0, 0.01f * i), .character = tagged, .by = "tag"});
  const auto live = shot(a, std::string("realistic"));
  // The two new faces share one vector, close to the three tagged ones. The shot's style alone
  // decides, and the drawn face proves that the match would otherwise succeed.
  const auto person_face = face(a, live, {.vec = person(0, 0.02f)});
  const auto drawn_face = face(a, s, {.vec = person(0, 0.02f)});
  assign_characters(conn(), lib, false, false, false);
  EXPECT_FALSE(char_of(person_face));
  EXPECT_EQ(char_of(drawn_face), tagged);
}

TEST_F(PeopleTest, TidyingAndRematchKeepWhatTheUserPlaced) {
  const auto lib = library("lib");
  const auto a = asset(lib);
  const auto s = shot(a);
  // Covers the fates of a group: this one holds a face the user placed and stays, the next has a
  // single clustered face and goes, and one with no faces goes too. Characters that were renamed,
  // made by the user or taken from a cast stay even without faces.
  const auto kept = character("Unknown character 1");
  face(a, s, {.vec = person(0), .character = kept, .by = "cluster"});
  face(a, s, {.vec = person(0), .character = kept, .by = "user"});
  const auto dissolved = character("Unknown character 2");
  const auto d1 = face(a, s, {.vec = person(1), .character = dissolved, .by = "cluster"});
  // Hidden and merged into a group that tidying deletes. Its merged_into must be cleared so that
  // it does not point at a missing row, while hidden stays 1.
  const auto revived = character("Old", "cluster", 0, 1, std::nullopt, dissolved);
  const auto empty = character("Unknown character 3");
  const auto renamed = character("Named", "cluster", 1);
  const auto made = character("Mine", "user");
  const auto cast = character("Cast", "cast");
  // The user's mark with no character is a decision too: this face belongs to nobody. It must
  // outlast the tidying, the release and the full run at the end.
  const auto nobody = face(a, s, {.vec = person(3), .by = "user"});
  _tidy_groups(conn());
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id = ?", {kept}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id IN (?, ?)", {dissolved, empty}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id IN (?, ?, ?)", {renamed, made, cast}), 3);
  EXPECT_FALSE(char_of(d1));
  // Both the character and the source are cleared, so the face is unplaced again and not left with
  // a source for a placement it lost.
  EXPECT_FALSE(by_of(d1));
  EXPECT_EQ(count("SELECT hidden FROM characters WHERE id = ? AND merged_into IS NULL", {revived}), 1);

  // A rematch releases tag and match placements and confidently tagged faces of unnamed groups.
  const auto group = character("Unknown character 9");
  // Three faces of one unnamed group with the same vector: a clustered one with a tag at 0.9, a
  // clustered one without a tag, and a matched one. Only the untagged clustered face keeps its
  // place.
  const auto tagged_in_group = face(a, s, {.vec = person(2), .tag = "a1", .tag_score = 0.9, .character = group, .by = "cluster"});
  const auto plain_in_group = face(a, s, {.vec = person(2), .character = group, .by = "cluster"});
  const auto matched = face(a, s, {.vec = person(2), .character = group, .by = "match"});
  _forget_automatic_placements(conn(), lib);
  EXPECT_FALSE(char_of(tagged_in_group));
  EXPECT_FALSE(char_of(matched));
  EXPECT_EQ(char_of(plain_in_group), group);
  EXPECT_EQ(by_of(nobody), "user");
  assign_characters(conn(), lib, true, true, true);
  EXPECT_EQ(by_of(nobody), "user");
  EXPECT_FALSE(char_of(nobody));
}

TEST(Vote, NearestFacesNeedAStrictMajority) {
  struct Case {
    const char* name;
    std::vector<float> sims;
    std::vector<std::string> labels;
    double min_sim;
    std::optional<std::string> want;
  };
  // Up to three of the highest similarities that reach min_sim vote, and the winner needs more
  // than half. In the top-three row the voters are B, A, A, so A wins 2 to 1; counting all five
  // would give B 3 to 2. The row at the threshold also guards rounding: 0.9f widened to double is
  // slightly below 0.9, yet it must count.
  const Case cases[] = {
      {"A 0.95, B 0.93, third below", {0.95f, 0.93f, 0.85f}, {"A", "B", "A"}, 0.9, std::nullopt},
      {"single neighbour at the threshold", {0.9f, 0.5f}, {"A", "B"}, 0.9, std::string("A")},
      {"show scope 0.92 counts", {0.92f}, {"A"}, 0.92, std::string("A")},
      {"show scope 0.919 does not", {0.919f}, {"A"}, 0.92, std::nullopt},
      {"three characters", {0.99f, 0.98f, 0.97f}, {"A", "B", "C"}, 0.9, std::nullopt},
      {"two of A one of B", {0.97f, 0.99f, 0.98f, 0.5f}, {"A", "B", "A", "C"}, 0.9, std::string("A")},
      {"only the top three vote", {0.99f, 0.98f, 0.97f, 0.96f, 0.96f}, {"B", "A", "A", "B", "B"}, 0.9,
       std::string("A")},
      {"nothing", {}, {}, 0.9, std::nullopt},
  };
  // In the empty row data() may be null, so _vote must not read through it when the size is 0.
  for (const auto& c : cases) EXPECT_EQ(_vote(c.sims.data(), c.sims.size(), c.labels, c.min_sim), c.want) << c.name;
}

TEST(Pool, FirstFittingGroupWinsAndMembersGuardTheCentre) {
  _Pool pool(D);
  // The vector returned by person lives only until the end of this statement, so the values are
  // copied into a Vec and not kept as a Map.
  Vec a = Eigen::Map<const Vec>(person(0).data(), D);
  pool.place("a", a);
  Vec b = Eigen::Map<const Vec>(at_cos(0, 0.95, 1).data(), D);
  pool.place("b", b);
  ASSERT_EQ(pool.members.size(), 1u);
  // Close to the centre, but below 0.875 to member "b": a new group.
  std::vector<float> w = unit({0.93f, -0.35f, 0, 0, 0, 0, 0.1f, 0});
  Vec c = Eigen::Map<const Vec>(w.data(), D);
  // Checks the premise first: if changed fixture vectors let "c" fit "b", the test stops here
  // instead of failing on a group count that no longer means anything.
  ASSERT_LT(c.dot(b), 0.875f);
  pool.place("c", c);
  EXPECT_EQ(pool.members.size(), 2u);
  // Fits both groups: the first one takes it.
  Vec d = Eigen::Map<const Vec>(person(0).data(), D);
  pool.place("d", d);
  EXPECT_EQ(pool.members[0].size(), 3u);
  // The 17th group doubles the sums.
  _Pool many(D);
  // Builds 17 directions too far apart to share a group: first single axes, then sums of two axes,
  // then one axis minus another. The second axis shifts with each round, so g = D uses axes 0 and
  // 2. An axis against a pair that contains it gives about 0.71, well under 0.875.
  for (int g = 0; g < 17; ++g) {
    std::vector<float> v(D, 0.0f);
    v[g % D] = 1.0f;
    v[(g / D + 1 + g % D) % D] = g >= D ? (g >= 2 * D ? -1.0f : 1.0f) : 0.0f;
    Vec x = Eigen::Map<const Vec>(unit(v).data(), D);
    many.place("f" + std::to_string(g), x);
  }
  EXPECT_EQ(many.members.size(), 17u);
  // The rows of totals are capacity, not a count: 32 rows stand for 17 groups here, so the number
  // of groups must be read from members.
  EXPECT_EQ(many.totals.rows(), 32);
}

}  // namespace
}  // namespace reelkit::people::testing
