// Character and tag search over fixture faces and tags: who is in a shot comes from faces with
// 8-value fingerprints built around one axis per person, so which faces are confident and
// which are look-alikes is known by construction.
#include <algorithm>
#include <cstdlib>

#include "reelkit/people/characters.h"
#include "reelkit/search/characters.h"
#include "reelkit/search/left_out.h"
#include "reelkit/search/scope.h"
#include "reelkit/search/visual.h"
#include "tests/search/search_fixture.h"

namespace reelkit::search {
namespace {

using testing::at_cos;
using testing::axis_vec;
using testing::FakePictureModel;
using testing::SearchTest;
using V = std::vector<std::string>;
using index::Value;

// Axes 0 to 4 stand for people, 5 and 6 carry the small turns added by person_face, and 7 is kept
// for the generic prompts. Axes 1 and 2 also serve as picture directions, which are compared with
// queries and not with faces.
constexpr size_t D = 8;

// Gives the model the same vector for the query in every prompt template, so however the templates
// are combined the direction stays v. Each template must contain "{}": without it, find returns
// npos and replace throws.
void set_query(FakePictureModel& m, const std::string& q, const std::vector<float>& v) {
  for (const auto& t : TEMPLATES) {
    std::string s = t;
    s.replace(s.find("{}"), 2, q);
    m.text[s] = v;
  }
}

// A face along `axis`, turned a little by `k` so that no two are identical.
std::vector<float> person_face(size_t axis, int k) {
  // The turn stays small: at k = 14 the extra values are 0.08 and 0.03, and the cosine with the
  // person's own axis is still 1 / sqrt(1.0073), about 0.996. Two different people share only
  // these small parts and stay nearly at right angles.
  std::vector<float> v(D, 0.0f);
  v[axis] = 1.0f;
  v[6] = 0.02f * static_cast<float>(k % 5);
  v[5] = 0.015f * static_cast<float>(k % 3);
  return testing::unit(v);
}

class CharacterSearchTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    // The generic prompts get an axis that no picture or query here uses, so they favour none of
    // the shots.
    for (const auto& p : GENERIC_PROMPTS) model.text[p] = axis_vec(D, 7);
    lib = library("/m");
    other_lib = library("/o");
    ep1 = asset(lib, "/m/Harbor Tales - 01.mkv");
  }

  // Makes a shot one second long and then sets its tags with an UPDATE, so the tag tests rely on
  // the search seeing updates to that column. Absent tags are stored as NULL, not as an empty
  // string.
  std::string tagged(const std::string& a, double start, const std::optional<std::string>& tags,
                     const std::optional<std::vector<float>>& vec = std::nullopt) {
    const std::string sid = shot(a, start, start + 1, vec);
    conn().execute("UPDATE shots SET tags = ? WHERE id = ?",
                   {tags ? Value(*tags) : Value(index::Null{}), sid});
    return sid;
  }
  // Adds a new row at each call, even for a name already present; the source folder test uses this
  // to have "Rin" and "rin" as two rows.
  std::string character(const std::string& name) {
    const std::string id = util::uuid4();
    conn().execute("INSERT INTO characters (id, name, source) VALUES (?, ?, 'tag')", {id, name});
    return id;
  }
  // The box is a square from the corner (0, 0), so width sets both sides. "user" makes a face
  // count as trusted, while "match" marks one placed by likeness. A missing fingerprint or
  // character is stored as NULL.
  std::string face(const std::string& shot_id, const std::optional<std::string>& char_id,
                   const std::optional<std::vector<float>>& vec, const std::string& by = "user", double width = 0.3) {
    const std::string id = util::uuid4();
    // The asset is read from the shot so that the two can't disagree. The shot must already exist,
    // because the row is used without a check.
    const auto a = conn().query_one("SELECT asset_id FROM shots WHERE id = ?", {shot_id})->text(0);
    conn().execute(
        "INSERT INTO faces (id, shot_id, asset_id, x0, y0, x1, y1, score, crop_path, fingerprint, character_id, "
        "assigned_by) VALUES (?, ?, ?, 0, 0, ?, ?, 1.0, 'c.jpg', ?, ?, ?)",
        {id, shot_id, a, width, width, vec ? Value(index::Blob{testing::f16(*vec)}) : Value(index::Null{}),
         char_id ? Value(*char_id) : Value(index::Null{}), Value(by)});
    return id;
  }

  std::string lib, other_lib, ep1;
  FakePictureModel model{"siglip2-b16-256", D};
  // Built anew for each test along with the fixture, unlike the face cache _FACES, which outlives
  // a test and has to be reset.
  VisualIndex vindex;
};

V shot_ids(const std::vector<SearchHit>& hits) {
  V out;
  for (const auto& h : hits) out.push_back(h.shot_id.value_or("<none>"));
  return out;
}

// ---- word helpers ----

TEST(TagWords, QueryWordsFullTextQueryAndCoverage) {
  // Query words are lower-cased, accented letters included, and stop words and single letters are
  // dropped. Repeats stay: "x marks x spot spot" gives marks, spot, spot.
  EXPECT_EQ(_query_words("the shot of a cat"), V{"cat"});
  EXPECT_EQ(_query_words("Girl crying in RAIN at night"), (V{"girl", "crying", "rain", "night"}));
  EXPECT_EQ(_query_words("x marks x spot spot"), (V{"marks", "spot", "spot"}));
  EXPECT_EQ(_query_words("Ñandú über café"), (V{"ñandú", "über", "café"}));
  // Each word is quoted, so nothing the user types can act as a full-text operator, and OR lets a
  // shot match on one word. When no word is left the result is absent, and there is no query to
  // run.
  EXPECT_EQ(_tag_query("katana and snow"), std::optional<std::string>("\"katana\" OR \"snow\""));
  EXPECT_EQ(_tag_query("the \"a\" * OR :"), std::nullopt);
  EXPECT_EQ(_tag_query(""), std::nullopt);

  struct Case {
    std::optional<std::string> tags;
    V words;
    int want;
  };
  // Coverage counts query words, repeats included, that begin some word of the tags. It works one
  // way only: "fall" is found in "falling", but "falling" is not found in "fall". For girl,
  // crying, rain, night against "girl, crying, rain" the count is 3.
  const Case cases[] = {
      {"falling, cliff", {"fall"}, 1},
      {"fall, leaves", {"falling"}, 0},
      {"girl, crying, rain", {"girl", "crying", "rain", "night"}, 3},
      {"rain", {"rain", "rain"}, 2},
      {std::nullopt, {"rain"}, 0},
      {"Sword_Fight", {"sword"}, 1},  // one word "sword_fight", which starts with "sword"
  };
  for (const auto& c : cases) EXPECT_EQ(_coverage(c.tags, c.words), c.want) << c.tags.value_or("<none>");
}

TEST(TagWords, MatchedTagsPutMatchesFirstAndFillToSix) {
  struct Case {
    const char* tags;
    const char* q;
    const char* want;
  };
  // Matching tags move to the front and the others follow in stored order until there are six, so
  // "night" falls off the first row. Six is no cap on matches: all seven of a1 to a7 stay, and
  // then b1 finds no room.
  const Case cases[] = {
      {"outdoors, tree, rain, cloud, sky, grass, night", "rain", "rain, outdoors, tree, cloud, sky, grass"},
      {"a1, a2, a3, a4, a5, a6, a7, b1", "a1 a2 a3 a4 a5 a6 a7", "a1, a2, a3, a4, a5, a6, a7"},
      {"x ray, tree", "x", "x ray, tree"},
      {"tree, falling", "fall", "tree, falling"},  // no prefix rule for the snippet
  };
  for (const auto& c : cases) EXPECT_EQ(_matched_tags(std::string(c.tags), c.q), c.want) << c.q;
  EXPECT_EQ(_matched_tags(std::nullopt, "rain"), "");
}

// ---- tag search ----

TEST_F(CharacterSearchTest, TagSearchTable) {
  const auto girl = tagged(ep1, 0, "girl, crying, rain");
  const auto rain_only = tagged(ep1, 10, "rain, cloud");
  const auto falling = tagged(ep1, 20, "falling, cliff");
  const auto fall = tagged(ep1, 30, "fall, leaves");
  tagged(ep1, 40, std::nullopt);
  const auto elsewhere = asset(other_lib, "/o/b.mkv");
  const auto girl_o = tagged(elsewhere, 0, "girl, crying");

  struct Case {
    const char* name;
    const char* q;
    std::optional<std::string> library;
    std::optional<std::unordered_set<std::string>> within;
    std::set<std::string> want;
  };
  // "girl crying in rain at night" leaves four words, so a shot needs two. The girl shot covers
  // three and girl_o covers two, but "rain, cloud" covers one and drops out. For the library and
  // the set of shots, absent means no limit, while an empty value matches nothing.
  const Case cases[] = {
      {"half the words must match", "girl crying in rain at night", std::nullopt, std::nullopt, {girl, girl_o}},
      {"library restricts", "girl crying in rain at night", lib, std::nullopt, {girl}},
      {"empty library matches no file", "girl crying", std::string(), std::nullopt, {}},
      {"within limits", "girl crying", std::nullopt, std::unordered_set<std::string>{girl_o}, {girl_o}},
      {"empty within", "girl crying", std::nullopt, std::unordered_set<std::string>{}, {}},
      {"prefix finds the longer tag", "fall", std::nullopt, std::nullopt, {falling, fall}},
      {"longer word misses the shorter tag", "falling", std::nullopt, std::nullopt, {falling}},
      {"stop words only", "the shot of a", std::nullopt, std::nullopt, {}},
      {"quotes and operators are separators", "rain\" OR cloud*", lib, std::nullopt, {girl, rain_only}},
  };
  for (const auto& c : cases) {
    const auto hits = tag_search(conn(), c.q, c.library, 50, c.within);
    const V ids = shot_ids(hits);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), c.want) << c.name;
    // Callers can rely on positive scores in falling order. Equal scores are allowed, so the check
    // is "not greater" and not "less".
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].kind, "visual") << c.name;
      EXPECT_GT(hits[i].score, 0.0) << c.name;
      if (i) {
        EXPECT_LE(hits[i].score, hits[i - 1].score) << c.name;
      }
    }
  }
  {
    // The limit holds while this object lives. The inner block ends it before the next search,
    // which needs shots from the first library again.
    LimitedTo only(elsewhere);
    EXPECT_EQ(shot_ids(tag_search(conn(), "girl crying")), V{girl_o});
  }
  const auto hit = tag_search(conn(), "rain", lib, 50);
  // Stops the test here if nothing was found, since reading hit[0] of an empty list is undefined.
  ASSERT_FALSE(hit.empty());
  EXPECT_EQ(hit[0].path, "/m/Harbor Tales - 01.mkv");
}

TEST_F(CharacterSearchTest, TagSearchLimitAndTaggedShots) {
  // Eight shots with identical tags all match, so only the limit can bring the answer down to
  // five.
  for (int i = 0; i < 8; ++i) tagged(ep1, i, "sword, snow");
  const auto street = tagged(ep1, 50, "streets, rain");
  EXPECT_EQ(tag_search(conn(), "sword", std::nullopt, 5).size(), 5u);
  // "streets" asks for the prefix "stree", which the stored "streets" (kept as "street") has.
  const auto sets = _tagged_shots(conn(), {"streets", "sword", "nothing"});
  ASSERT_EQ(sets.size(), 3u);
  // The answer holds one set per word, in the order asked. A word that matches nothing keeps its
  // place with an empty set, so callers can pair words and sets by index.
  EXPECT_EQ(sets[0], std::unordered_set<std::string>{street});
  EXPECT_EQ(sets[1].size(), 8u);
  EXPECT_TRUE(sets[2].empty());
}

// The tagger writes its own forms ("crying", "rain", "smile", "running"); the index stems them,
// so a query word in another form must still reach them.
TEST_F(CharacterSearchTest, TaggedShotsMeetStemmedTags) {
  const auto crying = tagged(ep1, 0, "1girl, crying, tears");
  const auto rain = tagged(ep1, 10, "outdoors, rain, night");
  const auto smile = tagged(ep1, 20, "1boy, smile");
  const auto running = tagged(ep1, 30, "running, street");
  tagged(ep1, 50, "sky, cloud");
  struct Case {
    std::string word;
    std::unordered_set<std::string> want;
  };
  const Case cases[] = {
      {"crying", {crying}},
      {"raining", {rain}},
      {"smiling", {smile}},
      {"running", {running}},
      {"cry", {crying}},
      {"street", {running}},
      {"sunshine", {}},
  };
  std::vector<std::string> words;
  for (const auto& c : cases) words.push_back(c.word);
  // All the words go in one call, and set i must answer word i. "street" expects the running shot
  // because that shot also has the tag "street"; "sunshine" checks that stemming doesn't make
  // everything match.
  const auto sets = _tagged_shots(conn(), words);
  ASSERT_EQ(sets.size(), std::size(cases));
  for (size_t i = 0; i < sets.size(); ++i) EXPECT_EQ(sets[i], cases[i].want) << cases[i].word;
}

// ---- the characters' shots ----

TEST_F(CharacterSearchTest, ShotCovering) {
  const auto s0 = tagged(ep1, 0, std::nullopt);
  const auto s1 = tagged(ep1, 10, std::nullopt);
  const auto late = asset(lib, "/m/late.mkv");
  tagged(late, 5, std::nullopt);
  struct Case {
    std::string asset;
    double t;
    std::optional<std::string> want;
  };
  // The covering shot is the last one that starts at or before t; where it ends plays no part.
  // Shot s0 runs from 0 to 1 yet still covers 5, and s1 covers 500. A time before the first start,
  // 1 against 5, has no shot.
  const Case cases[] = {{ep1, 0, s0}, {ep1, 5, s0}, {ep1, 10, s1}, {ep1, 500, s1}, {late, 1, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(_shot_covering(conn(), c.asset, c.t), c.want) << c.t;
}

// Rin has 20 trusted faces of different widths, Kaito is in three of her shots, a look-alike
// placed by likeness far from Rin's trusted faces sits alone in one shot, a close match in another.
class RinTest : public CharacterSearchTest {
 protected:
  void SetUp() override {
    CharacterSearchTest::SetUp();
    rin = character("Rin");
    kaito = character("Kaito");
    mio = character("Mio");
    // Shot i starts at 10 * i. Rin's widths rise from 0.10 to 0.29, which fixes the order by
    // prominence, and the pictures alternate between axis 2 for even i and axis 1 for odd i.
    // Kaito's widths also rise with i, so shots with both people rank in the same direction.
    for (int i = 0; i < 20; ++i) {
      const auto s = tagged(ep1, i * 10.0, i == 4 ? "crying, tears" : "indoors", axis_vec(D, i % 2 ? 1 : 2));
      face(s, rin, person_face(0, i), "user", 0.1 + 0.01 * i);
      rin_shots.push_back(s);
      if (i < 3) face(s, kaito, person_face(3, i), "user", 0.5 + 0.01 * i);
    }
    lookalike_shot = tagged(ep1, 300, "crying", axis_vec(D, 1));
    // This is the widest face of all, so if a cosine of 0.80 were let through, the shot would lead
    // the results and the tests would show it.
    face(lookalike_shot, rin, at_cos(D, 0.80), "match", 0.9);
    close_shot = tagged(ep1, 310, "street", axis_vec(D, 2));
    // Close enough to count, but narrower than any of the trusted faces, so its shot must come
    // last.
    face(close_shot, rin, at_cos(D, 0.98), "match", 0.05);
    // Has the same tags as Rin's shot 4 but a face with no name, so it shows up in a result only
    // if the tag search isn't held to her shots.
    stranger_shot = tagged(ep1, 320, "crying, tears");
    face(stranger_shot, std::nullopt, person_face(4, 0));
    // Shot 4 ends at 41, before this line begins. The line still belongs to it because the next
    // shot starts only at 50.
    line(ep1, 42, 44, "Thank you for waiting");     // in Rin's shot 4 (starts 40)
    line(ep1, 321, 322, "Thank you, stranger");   // in a shot without her
  }
  // An absent result means the query names nobody and no filter was given. An empty list is a real
  // answer: the people are known, but no shot fits.
  std::optional<std::vector<SearchHit>> find(const std::string& q, int limit = 50,
                                             const std::optional<V>& filter = std::nullopt,
                                             const std::optional<std::string>& library = std::nullopt) {
    // The route by assigned faces; the likeness route has its own tests.
    return character_search(conn(), q, vindex, model, library, limit, filter, false);
  }
  std::string rin, kaito, mio, lookalike_shot, close_shot, stranger_shot;
  V rin_shots;
};

TEST_F(RinTest, NameAloneGivesHerShotsByProminence) {
  // Case and trailing blanks must not matter when a name is looked up.
  for (const char* q : {"Rin", "rin", "Rin   "}) {
    const auto hits = find(q);
    ASSERT_TRUE(hits) << q;
    // Widths rise with i, so the widest face comes first; the close match (width 0.05) last.
    V want(rin_shots.rbegin(), rin_shots.rend());
    want.push_back(close_shot);
    EXPECT_EQ(shot_ids(*hits), want) << q;
    for (const auto& h : *hits) {
      EXPECT_EQ(h.kind, "character");
      EXPECT_EQ(h.snippet, "Rin");
    }
    // The score is the side of the box, 0.1 + 0.01 * 19 = 0.29, and not its area, which would be
    // about 0.084.
    EXPECT_NEAR(hits->front().score, 0.29, 1e-9);
    const V ids = shot_ids(*hits);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), lookalike_shot), 0) << "a far look-alike never counts";
  }
  // The limit is applied after ranking, so it keeps the three widest faces and not the first three
  // shots.
  EXPECT_EQ(shot_ids(*find("Rin", 3)), (V{rin_shots[19], rin_shots[18], rin_shots[17]}));
}

TEST_F(RinTest, RoutesByNamesAndFilter) {
  struct Case {
    const char* name;
    const char* q;
    std::optional<V> filter;
    std::optional<std::string> library;
    std::optional<V> want;  // none: the answer is absent
    const char* label;
  };
  const auto people = people::find_characters_in_query(conn(), "Rin Kaito").found;
  ASSERT_EQ(people.size(), 2u);
  // The label follows the order in which the people are found, so it is built from the lookup
  // itself. It must outlive the cases, which keep only a pointer to its characters.
  const std::string both = people[0].name + " + " + people[1].name;
  // A person both named and picked in the filter counts once, so the label is "Kaito" and not the
  // name twice. An unknown filter id gives an empty answer, not an absent one, since a filter was
  // asked for.
  const Case cases[] = {
      {"no character, no filter", "sunset over the sea", std::nullopt, std::nullopt, std::nullopt, ""},
      {"known character without shots", "Mio", std::nullopt, std::nullopt, V{}, ""},
      {"two names: shots with both", "Rin Kaito", std::nullopt, std::nullopt,
       V{rin_shots[2], rin_shots[1], rin_shots[0]}, both.c_str()},
      {"filter alone", "", V{kaito}, std::nullopt, V{rin_shots[2], rin_shots[1], rin_shots[0]}, "Kaito"},
      {"named and filtered once", "Kaito", V{kaito}, std::nullopt, V{rin_shots[2], rin_shots[1], rin_shots[0]},
       "Kaito"},
      {"unknown filter id", "", V{"no-such-id"}, std::nullopt, V{}, ""},
      {"other library", "Rin", std::nullopt, other_lib, V{}, ""},
  };
  for (const auto& c : cases) {
    const auto hits = find(c.q, 50, c.filter, c.library);
    ASSERT_EQ(hits.has_value(), c.want.has_value()) << c.name;
    if (!hits) continue;
    EXPECT_EQ(shot_ids(*hits), *c.want) << c.name;
    for (const auto& h : *hits) EXPECT_EQ(h.snippet, c.label) << c.name;
  }
}

TEST_F(RinTest, OtherWordsRankHerShotsByTagsDialogueAndLook) {
  // This axis is shared by the odd shots, while shot 4 is even and lies on axis 2. Its tag
  // therefore has to lift it above shots that look more like the query.
  set_query(model, "crying", axis_vec(D, 1));
  auto hits = find("Rin crying");
  ASSERT_TRUE(hits);
  ASSERT_FALSE(hits->empty());
  // Her shot tagged crying is found by tags and by look, so it leads; the stranger's crying
  // shot and the far look-alike's never appear.
  EXPECT_EQ(hits->front().shot_id, rin_shots[4]);
  EXPECT_EQ(hits->front().snippet, "Rin · crying, tears") << "the tag version: no line says crying";
  for (const auto& h : *hits) {
    EXPECT_NE(h.shot_id, stranger_shot);
    EXPECT_NE(h.shot_id, lookalike_shot);
    EXPECT_EQ(h.kind, "character");
  }

  hits = find("Rin thank you");
  ASSERT_TRUE(hits);
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ(hits->front().shot_id, rin_shots[4]);
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // snippet begins with her name. The stranger's line has the same two words, but its shot is not
  // one of hers.
  EXPECT_EQ(hits->front().snippet.rfind("Rin · ", 0), 0u) << hits->front().snippet;
  EXPECT_NE(hits->front().snippet.find("for waiting"), std::string::npos) << hits->front().snippet;
  // Several lists feed this answer, and the limit must hold for the merged result.
  EXPECT_LE(find("Rin thank you", 2)->size(), 2u);
}

TEST_F(RinTest, LookListOrdersByPictureAndSurvivesAFailingModel) {
  set_query(model, "window light", axis_vec(D, 2));
  const auto prom = people::shots_with_characters(conn(), {rin}, true);
  const CharacterShots shots = _their_shots(conn(), prom, std::nullopt);
  // Looking up the shot with at() throws if the list ever offers one outside her shots. The map is
  // captured by reference, so it must live as long as this function is used.
  const HitMaker hit = [&](const std::string& sid, double score, const std::optional<std::string>&) {
    SearchHit h(shots.at(sid).asset_id, shots.at(sid).path, 0, 0, "character", "Rin", score);
    h.shot_id = sid;
    return h;
  };
  auto looks = _looking_like(conn(), "window light", shots, vindex, model, hit);
  // Every one of her shots is listed, including poor matches: the look orders the shots and
  // doesn't filter them.
  ASSERT_EQ(looks.size(), shots.size());
  // Even-numbered shots and the close match lie on the query's axis.
  for (size_t i = 0; i < 11; ++i) {
    const auto& sid = *looks[i].shot_id;
    const bool even = sid == close_shot || (std::find(rin_shots.begin(), rin_shots.end(), sid) - rin_shots.begin()) % 2 == 0;
    EXPECT_TRUE(even) << i;
  }
  model.fail_text = 100;
  // The next query is a phrase not used before, so a vector from the earlier search can't answer
  // it and the failing model has to be asked. The failure must give an empty list and name the
  // pictures as left out exactly once.
  std::vector<std::string> left;
  const LeaveOut leave = [&](const std::string& part) { left.push_back(part); };
  EXPECT_TRUE(_looking_like(conn(), "something new", shots, vindex, model, hit, leave).empty());
  EXPECT_EQ(left, std::vector<std::string>{PART_PICTURES});
  // With no shots to rank the answer is empty, even though the model is still set to fail.
  EXPECT_TRUE(_looking_like(conn(), "window light", CharacterShots{}, vindex, model, hit).empty());

  // An index the picture refresh cannot read is no missing model: the search fails.
  model.fail_text = 0;
  // Emptied so that the last check proves nothing was reported as left out before the error was
  // thrown.
  left.clear();
  conn().execute("DROP TABLE shot_frames");
  EXPECT_THROW(_looking_like(conn(), "window light", shots, vindex, model, hit, leave), index::SqliteError);
  EXPECT_TRUE(left.empty());
}

// While the picture index is not of the picture model (its first build still runs, or the
// model was just switched and the old model's set is still published), the look list is empty
// and says that picture search is still loading; no query is scored against another model's
// vectors.
TEST_F(RinTest, LookListWhileThePictureIndexIsNotOfTheModel) {
  const auto prom = people::shots_with_characters(conn(), {rin}, true);
  const CharacterShots shots = _their_shots(conn(), prom, std::nullopt);
  const HitMaker hit = [&](const std::string& sid, double score, const std::optional<std::string>&) {
    SearchHit h(shots.at(sid).asset_id, shots.at(sid).path, 0, 0, "character", "Rin", score);
    h.shot_id = sid;
    return h;
  };
  search_while_pictures_are_of_another_model(
      ep1, model, [&](VisualIndex& index, FakePictureModel& now, const LeaveOut& leave) {
        std::vector<SearchHit> looks;
        // Uses the index and model handed to the callback, not vindex, and passes leave on so that
        // the left-out part can be reported. The list is declared outside the macro so that it can
        // be read after the call.
        ASSERT_NO_THROW(looks = _looking_like(conn(), "window light", shots, index, now, hit, leave));
        EXPECT_TRUE(looks.empty());
      });
}

TEST(SearchV2, ReadsTheEnvironmentAtEveryCall) {
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  };
  // Only the exact value "0" turns it off; unset, empty and even "false" leave it on. The value
  // changes between calls in one process, so a result remembered from the first call would fail
  // here.
  const Case cases[] = {{nullptr, true}, {"1", true}, {"", true}, {"false", true}, {"0", false}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("RK_SEARCH_V2", c.value, 1);
    else
      unsetenv("RK_SEARCH_V2");
    EXPECT_EQ(search_v2(), c.want) << (c.value ? c.value : "<unset>");
  }
  // Leaves the variable unset so that later tests in this process run with the default, which is
  // on.
  unsetenv("RK_SEARCH_V2");
}

// ---- face fingerprint cache ----

class FaceCacheTest : public CharacterSearchTest {
 protected:
  void SetUp() override {
    CharacterSearchTest::SetUp();
    // The face cache is shared by the whole process, so it is cleared both before and after each
    // test. Otherwise faces read from one test's index could be seen by the next.
    _reset_faces();
    s = tagged(ep1, 0, std::nullopt);
  }
  void TearDown() override {
    _reset_faces();
    CharacterSearchTest::TearDown();
  }
  std::string s;
};

TEST_F(FaceCacheTest, EmptyIndexHasNoRowsAndNoSpace) {
  face(s, std::nullopt, std::nullopt);  // a face without fingerprint
  const auto all = _all_faces(conn());
  // With nothing to read, the lists and the matrix are present but empty, so they can be used
  // without a null check. The identity space and its matrix are absent instead and must be tested
  // first.
  EXPECT_TRUE(all.shots->empty());
  EXPECT_EQ(all.mat->rows(), 0);
  EXPECT_EQ(all.mat->cols(), 0);
  const auto id = _identity_faces(conn());
  EXPECT_FALSE(id.space);
  EXPECT_FALSE(id.mat_id);
}

TEST_F(FaceCacheTest, KeepsTheLongestFingerprintsNormalised) {
  // The short fingerprints outnumber the long ones, three to two, so this shows that length
  // decides and not the majority.
  for (int i = 0; i < 3; ++i) face(s, std::nullopt, std::vector<float>(4, 1.0f));
  const auto long1 = face(s, std::nullopt, std::vector<float>{3, 4, 0, 0, 0, 0, 0, 0});
  face(s, std::nullopt, std::vector<float>(D, 0.0f));
  const auto all = _all_faces(conn());
  ASSERT_EQ(all.mat->rows(), 2);
  ASSERT_EQ(all.mat->cols(), 8);
  // The vector (3, 4) has length 5, so it is stored as 0.6 and 0.8. The all-zero fingerprint keeps
  // its row and stays zero, with no division by its zero length.
  EXPECT_NEAR((*all.mat)(0, 0), 0.6f, 1e-3);
  EXPECT_NEAR((*all.mat)(0, 1), 0.8f, 1e-3);
  EXPECT_EQ(all.mat->row(1).norm(), 0.0f);
  // Shots and assets run parallel to the matrix rows: entry i of each belongs to row i, and
  // skipped faces leave no gap.
  EXPECT_EQ(*all.shots, (V{s, s}));
  EXPECT_EQ(*all.assets, (V{ep1, ep1}));
}

TEST_F(FaceCacheTest, ReadsAgainOnlyWhenFacesChange) {
  const auto a = character("A");
  const auto b = character("B");
  const auto f = face(s, a, person_face(0, 0));
  face(s, b, person_face(1, 0));
  const auto first = _all_faces(conn());
  // These two entries are markers. After a new reading the folders must have lost theirs, while
  // the shows must still have their own.
  _FACES.folders->put(ep1, "/m");
  _FACES.shows_of = std::make_shared<SharedMap<std::set<std::string>>>();
  _FACES.shows_of->put(ep1, {"show"});

  struct Step {
    const char* name;
    std::function<void()> change;
    bool reread;
  };
  std::string last;
  // The steps build on each other: the third adds the face that the fourth replaces, and the fifth
  // rewrites the row "again". Moving a face to another character needs no new reading, since
  // fingerprints, shots and assets stay the same.
  const Step steps[] = {
      {"nothing changed", [] {}, false},
      {"a face moved to another character",
       [&] { conn().execute("UPDATE faces SET character_id = ? WHERE id = ?", {b, f}); }, false},
      {"a face added", [&] { last = face(s, a, person_face(0, 1)); }, true},
      {"the newest face replaced (same count, same largest rowid)",
       [&] {
         // The rowid is read before the delete and then used again, so neither the count nor the
         // largest rowid reveals the change.
         const auto rowid = conn().query_one("SELECT rowid FROM faces WHERE id = ?", {last})->integer(0);
         conn().execute("DELETE FROM faces WHERE id = ?", {last});
         conn().execute(
             "INSERT INTO faces (rowid, id, shot_id, asset_id, score, crop_path, fingerprint) "
             "VALUES (?, 'again', ?, ?, 1, 'c.jpg', ?)",
             {rowid, s, ep1, index::Blob{testing::f16(person_face(2, 0))}});
       },
       true},
      {"a fingerprint rewritten",
       [&] {
         conn().execute("UPDATE faces SET fingerprint = ? WHERE id = 'again'",
                        {index::Blob{testing::f16(person_face(3, 0))}});
       },
       true},
  };
  auto before = first;
  for (const auto& step : steps) {
    step.change();
    const auto now = _all_faces(conn());
    // Compares pointers, not contents: the same matrix object means the cache was reused. The
    // earlier snapshot is still held here, so a new matrix can't turn up at the old address.
    EXPECT_EQ(now.mat != before.mat, step.reread) << step.name;
    EXPECT_EQ(now.shots != before.shots, step.reread) << step.name;
    before = now;
  }
  EXPECT_EQ(first.mat->rows(), 2) << "a snapshot handed out is never changed";
  EXPECT_EQ(_FACES.folders->size(), 0u) << "folders start empty after a new reading";
  EXPECT_EQ(_FACES.shows_of->get(ep1), std::optional<std::set<std::string>>({"show"}));
}

TEST_F(FaceCacheTest, WithoutCountersFacesAreCounted) {
  // Without its row in index_generations a change must be noticed by counting the faces. Unchanged
  // faces still share one matrix, and an added face brings a new one.
  conn().execute("DELETE FROM index_generations WHERE name = 'faces'");
  face(s, std::nullopt, person_face(0, 0));
  const auto first = _all_faces(conn());
  EXPECT_EQ(_all_faces(conn()).mat, first.mat);
  face(s, std::nullopt, person_face(1, 0));
  const auto second = _all_faces(conn());
  EXPECT_NE(second.mat, first.mat);
  EXPECT_EQ(second.mat->rows(), 2);
}

TEST_F(FaceCacheTest, AnotherIndexFileWithTheSameCountsIsReadAgain) {
  face(s, std::nullopt, person_face(0, 0));
  const auto first = _all_faces(conn());
  // SQLite refuses VACUUM inside an open transaction, so the pending writes are committed first.
  // The copy then has the same rows and counters, and only the file tells the two apart.
  conn().commit();
  conn().execute_script("VACUUM INTO '" + (dir() / "copy.db").string() + "'");
  auto other = index::connect(dir() / "copy.db");
  const auto second = _all_faces(other);
  EXPECT_NE(first.mat, second.mat);
  EXPECT_EQ(second.mat->rows(), 1);
}

TEST_F(FaceCacheTest, IdentitySpaceFollowsTheNamedFaces) {
  V people, first_faces;
  // Four people of 25 trusted faces: losing one face or one person still leaves a space.
  for (size_t p = 0; p < 4; ++p) {
    const auto c = character("P" + std::to_string(p));
    people.push_back(c);
    for (int k = 0; k < 25; ++k) {
      const auto f = face(s, c, person_face(p, k));
      if (k == 0) first_faces.push_back(f);
    }
  }
  const auto id = _identity_faces(conn());
  ASSERT_TRUE(id.space);
  ASSERT_TRUE(id.mat_id);
  EXPECT_EQ(id.mat_id->rows(), 100);
  const auto same = _identity_faces(conn());
  EXPECT_EQ(same.space, id.space);
  face(s, std::nullopt, person_face(4, 0));  // no new name, but a new reading of the faces
  const auto refit = _identity_faces(conn());
  EXPECT_NE(refit.space, id.space);
  // The unnamed face gets a row too: the space is fitted on the named faces, but all the faces are
  // mapped into it.
  EXPECT_EQ(refit.mat_id->rows(), 101);

  // The faces stay; who they are named after changes, or does not.
  struct Step {
    const char* name;
    std::function<void()> change;
    bool refit;
  };
  // The 100 trusted faces of four people become 99 in the second step. The move keeps 99 and four,
  // so the space is kept; the merge leaves three people and forces a new fit. The last step
  // removes the counter and undoes the merge, so counting has to find the fourth person again.
  const Step steps[] = {
      {"nothing changed", [] {}, false},
      {"a trusted face becomes a resemblance",
       [&] { conn().execute("UPDATE faces SET assigned_by = 'match' WHERE id = ?", {first_faces[0]}); }, true},
      {"a trusted face moves to another person (same counts)",
       [&] { conn().execute("UPDATE faces SET character_id = ? WHERE id = ?", {people[2], first_faces[1]}); }, false},
      {"a person merged into another",
       [&] { conn().execute("UPDATE characters SET merged_into = ? WHERE id = ?", {people[0], people[1]}); }, true},
      {"without counters every search counts",
       [&] {
         conn().execute("DELETE FROM index_generations WHERE name = 'names'");
         conn().execute("UPDATE characters SET merged_into = NULL WHERE id = ?", {people[1]});
       },
       true},
  };
  // Starts from the second fit, because the unnamed face added above has already replaced the
  // first one.
  auto before = refit;
  for (const auto& step : steps) {
    step.change();
    const auto now = _identity_faces(conn());
    ASSERT_TRUE(now.space) << step.name;
    EXPECT_EQ(now.space != before.space, step.refit) << step.name;
    before = now;
  }
}

// ---- source folders ----

TEST_F(FaceCacheTest, SourceFoldersOfFilesAndPeople) {
  // lib's root is "/m": ep1 lies directly in it; two files lie in a show's folder below it.
  const auto deep1 = asset(lib, "/m/Harbor Tales/Season 1/e1.mkv");
  const auto deep2 = asset(lib, "/m/Harbor Tales/Season 2/e9.mkv");
  const auto other = asset(other_lib, "/o/Night Train/n1.mkv");
  const auto rin = character("Rin");
  const auto rin_again = character("rin");  // the same person in another row
  face(tagged(deep1, 0, std::nullopt), rin, person_face(0, 0));
  face(tagged(ep1, 5, std::nullopt), rin_again, person_face(0, 1));
  face(tagged(other, 0, std::nullopt), std::nullopt, person_face(1, 0));

  // The folder is the first one below the library root, so both seasons give "/m/Harbor Tales". A
  // file directly in the root gets a bracketed, lower-case title taken from its name, without the
  // episode number. An unknown id is still present in the map, with an empty folder.
  const auto where = _folder_of_asset(conn(), {deep1, deep2, ep1, "no-such-file"});
  struct Case {
    std::string id;
    std::string want;
  };
  const Case cases[] = {{deep1, "/m/Harbor Tales"},
                        {deep2, "/m/Harbor Tales"},
                        {ep1, "/m/[harbor tales]"},
                        {"no-such-file", ""}};
  for (const auto& c : cases) EXPECT_EQ(where->get(c.id), std::optional<std::string>(c.want)) << c.id;

  // Asking for one row also gathers the faces of "rin", because rows whose names differ only in
  // case count as one person. An empty id gives no folders.
  EXPECT_EQ(_person_folders(conn(), rin, std::nullopt), (std::set<std::string>{"/m/Harbor Tales", "/m/[harbor tales]"}));
  EXPECT_TRUE(_person_folders(conn(), std::string(), std::nullopt).empty());

  // A cast member of the show picked for the other library: every file of that library.
  conn().execute("INSERT INTO cast_shows (id, title) VALUES ('night', 'Night Train')");
  conn().execute("INSERT INTO library_shows (library_id, show_id) VALUES (?, 'night')", {other_lib});
  // No character is given, so the folders come from the libraries linked to the show and not from
  // anyone's faces.
  EXPECT_EQ(_person_folders(conn(), std::nullopt, std::string("night")), std::set<std::string>{"/o/Night Train"});

  const auto all = _all_faces(conn());
  // The three faces are in deep1, ep1 and the other library. Only the first is flagged: ep1 has a
  // similar title, but its bracketed folder is a different one.
  const auto flags = _faces_in_folders(conn(), all, {"/m/Harbor Tales"});
  ASSERT_EQ(flags.size(), 3u);
  for (size_t i = 0; i < flags.size(); ++i) EXPECT_EQ(flags[i], (*all.assets)[i] == deep1) << i;
}

}  // namespace
}  // namespace reelkit::search
