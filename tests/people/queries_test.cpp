// The query side: names in search queries, shots with characters, unsure matches, the
// Characters list, name suggestions, shows and the identity space.
#include "reelkit/people/identity.h"
#include "reelkit/util/text.h"
#include "tests/people/people_fixture.h"
#include "tests/support/word_uses.h"

namespace reelkit::people::testing {
namespace {

// Checks the read side of the people data against a small index built row by row: characters,
// faces with chosen fingerprints and spoken lines go in first, then a query function runs and its
// result is compared with values worked out by hand. The Names fixture adds a shared cast for the
// name search; the other tests fill the bare PeopleTest index themselves. Fingerprints are placed
// on or near chosen axes, so the likeness of two faces is known beforehand. Characters, assets and
// shots are made before the faces, because a face is given their ids.
class Names : public PeopleTest {
 protected:
  void SetUp() override {
    PeopleTest::SetUp();
    // The five differ in how easily a query word can stand for them: names of two words, a name
    // that is also a common word, a name of two letters, and one with a part in brackets.
    vazo = character("Vazo Kowal", "tag");
    amber = character("Amber", "user", 1);
    ed = character("Ed", "cast");
    lena = character("Lena (Winter Arc)", "user", 1);
    tomas = character("Tomas Vell", "cast");
    character("Unknown character 1");  // never a candidate
    conn().execute(
        "INSERT INTO cast_shows (id, title) VALUES ('s1', 'Harbor Tales')");
    // The nicknames sit on the cast entry, not on the character, so they lead to Tomas only
    // through the cast_id set below. Without that link nothing ties "iron fox" to him.
    conn().execute(
        "INSERT INTO cast_members (id, show_id, name, other_names) VALUES ('m1', 's1', 'Tomas Vell', "
        "'[\"Iron Fox\", \"Lucky\"]')");
    conn().execute("UPDATE characters SET cast_id = 'm1' WHERE id = ?", {tomas});
    const auto a = asset(library("lib"));
    // amber and lucky are everyday words here; vazo is not.
    for (const char* line : {"the sky, amber and wide", "it glowed, amber like fire", "so warm, amber light",
                             "I got lucky today", "we were lucky again", "you are lucky indeed"})
      conn().execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES (?, ?, 0, 1, ?)",
                     {util::uuid4(), a, std::string(line)});
  }
  // Reduces a search to the two things the table compares. Names keep the order of r.found, which
  // need not be the order of the query: "amber and Vazo" gives Vazo Kowal first.
  std::pair<std::vector<std::string>, std::string> split(const std::string& q) {
    auto r = find_characters_in_query(conn(), q);
    std::vector<std::string> names;
    for (const auto& f : r.found) names.push_back(f.name);
    return {names, r.remaining};
  }
  std::string vazo, amber, ed, lena, tomas;
};

TEST_F(Names, WorkedExamples) {
  using V = std::vector<std::string>;
  struct Case {
    const char* q;
    V found;
    const char* remaining;
  };
  // A word common in the spoken lines needs a capital or a link to a found name: "amber dancing"
  // finds nobody, "the Amber cosplay" finds Amber, and "amber and Vazo" finds both, while "near"
  // is no link. One honorific goes with the name, so "Vazo kun san" leaves "san". The words of
  // "Iron Fox" match in either order but not with "the" between them. A name said twice is found
  // once, yet both mentions leave the remaining text.
  const Case cases[] = {
      {"   ", {}, ""},
      {"Vazo crying in the rain", {"Vazo Kowal"}, "crying in the rain"},
      {"vazo crying", {"Vazo Kowal"}, "crying"},
      {"Vazo-chan smiling", {"Vazo Kowal"}, "smiling"},
      {"Vazo kun smiling", {"Vazo Kowal"}, "smiling"},
      {"Vazo kun san", {"Vazo Kowal"}, "san"},
      {"Vazo Kowal", {"Vazo Kowal"}, ""},
      {"VazoKowal", {"Vazo Kowal"}, ""},
      {"the amber light", {}, "the amber light"},
      {"the Amber cosplay", {"Amber"}, "the cosplay"},
      {"amber dancing", {}, "amber dancing"},
      {"amber and Vazo", {"Vazo Kowal", "Amber"}, "and"},
      {"amber & Vazo", {"Vazo Kowal", "Amber"}, "&"},
      {"amber near Vazo", {"Vazo Kowal"}, "amber near"},
      {"Ed running", {"Ed"}, "running"},
      {"Lena dancing", {}, "Lena dancing"},
      {"Lena winter", {"Lena (Winter Arc)"}, ""},
      {"iron fox fight", {"Tomas Vell"}, "fight"},
      {"fox iron fight", {"Tomas Vell"}, "fight"},
      {"iron the fox", {}, "iron the fox"},
      {"Lucky waving", {"Tomas Vell"}, "waving"},
      {"lucky waving", {}, "lucky waving"},
      {"Vazo and Vazo", {"Vazo Kowal"}, "and"},
  };
  for (const auto& c : cases) {
    auto [found, remaining] = split(c.q);
    EXPECT_EQ(found, c.found) << c.q;
    EXPECT_EQ(remaining, c.remaining) << c.q;
  }
  // Only an honorific is cut from the end, in any case, so the "Luc" of a hyphenated name stays.
  EXPECT_EQ(_name_form("Jean-Luc-san"), "Jean-Luc");
  EXPECT_EQ(_name_form("Jean-Luc"), "Jean-Luc");
  EXPECT_EQ(_name_form("Vazo-KUN"), "Vazo");
  // The pair holds capitalised uses, then lower-case ones. Three fixture lines have "amber" in
  // mid-sentence and none has "Amber", hence 0 and 3.
  EXPECT_EQ(capitalised_uses(conn(), "amber"), std::make_pair(0, 3));
  EXPECT_EQ(capitalised_uses(conn(), ""), std::make_pair(0, 0));
}

// Asking for many words together must give what a look-up of each word alone gives, even though
// the words share lines and each has its own limit of 200 lines.
TEST_F(PeopleTest, TheUsesOfSeveralWordsAskedAtOnceAreEachWordsOwn) {
  const auto a = asset(library("lib"));
  auto say = [&](const std::string& text) {
    conn().execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text) VALUES (?, ?, 0, 1, ?)",
                   {util::uuid4(), a, text});
  };
  // More than 200 lines of one word, the later ones with another word capitalised in them.
  for (int i = 0; i < 210; ++i) say("and then kato came back " + std::to_string(i));
  // The 210 lines above already use up kato's limit, so these 40 capitals do not count for it. The
  // same lines must still be read for mara, anna and ann.
  for (int i = 0; i < 40; ++i) say("and then Kato met Mara, Anna and ann");
  for (const char* t : {"Ann said so. Anna laughed", "so, Annabel and ANNA went", "we saw mara, Mara and MARA",
                        "ask O'Neil, o'neil knows", "tell Émile and émile", "Mara. Mara! mara?"})
    say(t);
  // A repeat, an empty word, a word in no line, an apostrophe, an accented capital and an
  // upper-case query: each must keep its own place in the result.
  const std::vector<std::string> words = {"anna", "ann", "mara", "kato", "nobody", "ann", "o'neil", "",
                                          "émile", "annabel", "MARA"};
  const auto got = capitalised_uses(conn(), words);
  ASSERT_EQ(got.size(), words.size());
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(got[i], reelkit::testing::uses_each_word(conn(), words[i])) << words[i];
  EXPECT_EQ(got[3], std::make_pair(0, 200));  // kato: its own first 200 lines only
  // The 40 lines give 40 capitals, and "we saw mara, Mara and MARA" adds two capitals and one
  // lower-case use. "Mara. Mara! mara?" adds nothing, as each word there starts a sentence.
  EXPECT_EQ(got[2], std::make_pair(42, 1));   // mara: the lines past kato's 200 count for it
  EXPECT_EQ(capitalised_uses(conn(), std::vector<std::string>{}), (std::vector<std::pair<int, int>>{}));
}

// A shot qualifies when each asked person has a face in it, under any row of that person.
// Confident mode first sets unsure matches aside, which can leave a shot one person short.
TEST_F(PeopleTest, ShotsWithCharactersNeedEveryPersonAndConfidentModeDropsUnsureMatches) {
  const auto a = asset(library("lib"));
  const auto x = character("Vazo", "user", 1);
  const auto x2 = character("VAZO", "tag");  // same person
  const auto y = character("Amber", "user", 1);
  const auto both = shot(a);
  const auto only_x = shot(a);
  const auto via_alias = shot(a);
  const auto unsure_shot = shot(a);
  // A face is worth its size times its score: 50 x 1.0 = 50 for Vazo and 80 x 0.5 = 40 for Amber.
  // The shot gets the larger, 50, where a sum would give 90 and size alone 80.
  face(a, both, {.vec = person(0), .size = 50, .score = 1.0, .character = x, .by = "user"});
  face(a, both, {.vec = person(1), .size = 80, .score = 0.5, .character = y, .by = "user"});
  face(a, only_x, {.vec = person(0), .character = x, .by = "user"});
  face(a, via_alias, {.vec = person(0), .character = x2, .by = "tag"});
  face(a, via_alias, {.vec = person(1), .character = y, .by = "user"});
  // Amber has 20 trusted faces; one resemblance match far from them.
  for (int i = 0; i < 19; ++i) face(a, shot(a), {.vec = person(1, 0.01f), .character = y, .by = "user"});
  face(a, unsure_shot, {.vec = person(0), .character = x, .by = "user"});
  // The two matches sit on either side of the limit: a likeness of 0.92 to Amber's faces is
  // unsure, 0.95 is not. This one is Amber's only face in the shot, so confident mode loses the
  // shot with it.
  const auto far = face(a, unsure_shot, {.vec = at_cos(1, 0.92), .character = y, .by = "match"});
  const auto near = face(a, shot(a), {.vec = at_cos(1, 0.95), .character = y, .by = "match"});
  auto plain = shots_with_characters(conn(), {x, y});
  std::map<std::string, double> m(plain.begin(), plain.end());
  EXPECT_TRUE(m.count(both) && m.count(via_alias) && m.count(unsure_shot));
  EXPECT_FALSE(m.count(only_x));
  EXPECT_DOUBLE_EQ(m[both], 50.0);  // the best single face, not a sum
  auto confident = shots_with_characters(conn(), {x, y}, true);
  std::map<std::string, double> c(confident.begin(), confident.end());
  EXPECT_FALSE(c.count(unsure_shot));
  EXPECT_TRUE(c.count(both));
  // Passing the same id twice changes nothing, and the 0.95 match is absent.
  EXPECT_EQ(unsure_faces(conn(), {y, y}), std::set<std::string>{far});
  (void)near;
  // No ids means no shots, not all of them; an id without a row also gives none.
  EXPECT_TRUE(shots_with_characters(conn(), {}).empty());
  EXPECT_TRUE(shots_with_characters(conn(), {"ghost"}).empty());
}

// Expects named people first, then unnamed groups by falling face count, then the user's own
// character that has no faces yet.
TEST_F(PeopleTest, CharactersListFoldsNamedRowsOfOnePersonAndDetailsTheBiggestGroups) {
  const auto lib = library("lib");
  const auto a = asset(lib);
  const auto b = asset(lib);
  const auto s = shot(a);
  const auto t = shot(b);
  const auto big = character("Vazo", "tag");
  const auto small = character("VAZO", "tag");
  for (int i = 0; i < 3; ++i) face(a, s, {.vec = person(0), .character = big, .by = "tag"});
  face(a, s, {.vec = person(0), .character = small, .by = "tag"});
  face(b, t, {.vec = person(0), .character = small, .by = "tag"});
  std::vector<std::string> groups;
  for (int g = 0; g < 3; ++g) {
    groups.push_back(character("Unknown character " + std::to_string(g + 1)));
    // The bound shrinks with g, giving the groups 4, 3 and 2 faces, so their order in the list is
    // fixed.
    for (int i = 0; i <= 3 - g; ++i) face(b, t, {.vec = person(g + 1), .character = groups.back(), .by = "cluster"});
  }
  const auto empty_user = character("Mine", "user", 0);
  const auto hidden = character("Vazo", "user", 1, 1);
  face(a, s, {.vec = person(0), .character = hidden, .by = "user"});
  const auto target = character("Lena", "user", 1);
  face(a, s, {.vec = person(4), .character = target, .by = "user"});
  // The offer names the smaller Vazo row, so it shows on the card only if offers are gathered over
  // all the folded rows.
  conn().execute("INSERT INTO join_offers (group_id, character_id, likeness) VALUES (?, ?, 0.95)", {groups[0], small});

  auto cards = list_characters(conn(), std::nullopt, false, 2, 2);
  std::vector<std::string> order;
  for (const auto& c : cards) order.push_back(c.id);
  ASSERT_EQ(cards.size(), 6u);
  EXPECT_EQ(cards[0].id, big);
  EXPECT_EQ(cards[0].members, (std::vector<std::string>{big, small}));
  // Three faces of big and two of small. The hidden Vazo has the same name but is left out, or
  // this would be 6.
  EXPECT_EQ(cards[0].faces, 5);
  EXPECT_EQ(cards[0].episodes, 2);
  EXPECT_EQ(cards[0].offers, 1);
  EXPECT_EQ(cards[0].samples.size(), 2u);
  EXPECT_TRUE(cards[0].suggestions.empty());
  // Lena has one face and still precedes the group with four, because named cards come first.
  EXPECT_EQ(cards[1].id, target);
  EXPECT_EQ(cards[2].id, groups[0]);
  EXPECT_TRUE(cards[2].needs_name);
  EXPECT_EQ(cards[3].samples.size(), 2u);
  EXPECT_TRUE(cards[4].samples.empty());  // the third group is past detail_for
  EXPECT_EQ(cards[5].id, empty_user);
  EXPECT_EQ(cards[5].faces, 0);
  auto with_hidden = list_characters(conn(), std::nullopt, true, 0);
  EXPECT_EQ(with_hidden.back().id, hidden);
  // A library filter that matches nothing also drops the faceless "Mine", which the unfiltered
  // list keeps.
  auto in_other = list_characters(conn(), std::string("no-such-library"));
  EXPECT_TRUE(in_other.empty());
}

TEST_F(PeopleTest, SuggestionsOfferLookAlikesThenTaggerGuesses) {
  const auto lib = library("lib");
  const auto a = asset(lib);
  const auto b = asset(lib);
  const auto named = character("Mira", "user", 1);
  face(a, shot(a), {.vec = person(0), .character = named, .by = "user"});
  const auto g = character("Unknown character 1");
  const auto s = shot(b);
  // Each face has likeness 0.95 to Mira, while only the first four carry the tagger's guess.
  for (int i = 0; i < 10; ++i)
    face(b, s, {.vec = at_cos(0, 0.95), .tag = i < 4 ? std::optional<std::string>("tovan_prell") : std::nullopt,
                .tag_score = i < 4 ? std::optional<double>(0.9) : std::nullopt, .character = g, .by = "cluster"});
  auto list = suggestions(conn(), g);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Mira");
  EXPECT_EQ(list[0].confidence, 0.95);
  EXPECT_EQ(list[1].name, "Tovan Prell");
  EXPECT_EQ(list[1].tag, std::optional<std::string>("tovan_prell"));
  // The guess is weighed by its share of the group: 4 of 10 faces x 0.9 = 0.36. That is enough for
  // a new name.
  EXPECT_EQ(list[1].confidence, 0.36);
  EXPECT_FALSE(list[1].existing_id);
  // Naming a character like the guess makes it an existing one, which needs 0.5.
  character("TOVAN PRELL", "user", 1);
  // The tag now fits an existing character despite the capitals, and 0.36 is under 0.5, so Mira
  // alone remains.
  auto again = suggestions(conn(), g);
  ASSERT_EQ(again.size(), 1u);
}

TEST_F(PeopleTest, CharacterShowsGroupNamesOfOneShow) {
  const auto lib = library("lib");
  const auto a = asset(lib);
  const auto b = asset(lib);
  conn().execute("UPDATE media_assets SET show = 'Harbor Tales' WHERE id = ?", {a});
  conn().execute("UPDATE media_assets SET show = 'Harbor Tales - Second Season' WHERE id = ?", {b});
  const auto x = character("Tovan", "tag", 0, 0, std::string("tovan_prell"));
  const auto y = character("Other");
  face(a, shot(a), {.vec = person(0), .character = x, .by = "tag"});
  face(b, shot(b), {.vec = person(0), .character = y, .by = "cluster"});
  // Both files fall under one label because the season part is dropped from the second show's
  // name.
  auto shows = character_shows(conn(), {x, y, "ghost"});
  EXPECT_EQ(shows[x], std::vector<std::string>{"Harbor Tales"});
  EXPECT_EQ(shows[y], std::vector<std::string>{"Harbor Tales"});
  EXPECT_TRUE(shows["ghost"].empty());
  // Underscores become spaces and each word is capitalised with the rest lowered, which is why
  // "II" turns into "Ii".
  EXPECT_EQ(_franchise_label("harbor_tales_II"), "Harbor Tales Ii");
  EXPECT_TRUE(character_shows(conn(), {}).empty());
}

// Builds the data one face short of the minimum, then adds faces one by one to show which kind
// tips it over.
TEST_F(PeopleTest, IdentitySpaceNeedsThreePeopleOfTwentyTrustedFaces) {
  const auto a = asset(library("lib"));
  const auto s = shot(a);
  std::vector<std::string> ids;
  for (int p = 0; p < 3; ++p) {
    ids.push_back(character("P" + std::to_string(p), "user", 1));
    for (int i = 0; i < (p == 2 ? 19 : 20); ++i)
      face(a, s, {.vec = person(p, 0.02f * (i % 5), 4 + i % 3), .character = ids.back(), .by = "user"});
  }
  EXPECT_FALSE(identity::fit(conn(), D));
  face(a, s, {.vec = person(2, 0.03f, 5), .character = ids[2], .by = "match"});  // matches never count
  EXPECT_FALSE(identity::fit(conn(), D));
  // A tagged face is trusted, so the third person reaches 20 and the total becomes 3 x 20 = 60.
  face(a, s, {.vec = person(2, 0.03f, 5), .character = ids[2], .by = "tag"});
  EXPECT_EQ(identity::signature(conn()), (std::pair<int64_t, int64_t>(60, 3)));
  auto space = identity::fit(conn(), D);
  ASSERT_TRUE(space);
  EXPECT_EQ(space->projection.rows(), D);
  EXPECT_EQ(space->projection.cols(), D);
  Mat x(2, D);
  // The row assignment copies the values at once. The vector from person() is gone after this
  // statement, so a Map kept longer would dangle.
  x.row(0) = Eigen::Map<const Vec>(person(0).data(), D).transpose();
  x.row(1) = space->mean.transpose();
  Mat p = identity::project(x, *space);
  EXPECT_NEAR(p.row(0).norm(), 1.0f, 1e-5);
  // The mean is subtracted before scaling, so it lands on zero and must stay there instead of
  // being divided by a zero length.
  EXPECT_NEAR(p.row(1).norm(), 0.0f, 1e-6);
  // Faces of different people lie further apart in the space than in plain likeness.
  Vec u = Eigen::Map<const Vec>(person(0, 0.3f, 1).data(), D), v = Eigen::Map<const Vec>(person(1, 0.3f, 0).data(), D);
  EXPECT_LT(identity::project(u, *space).dot(identity::project(v, *space)), u.dot(v));
}

}  // namespace
}  // namespace reelkit::people::testing
