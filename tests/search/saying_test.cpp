// Shots saying a line and the said-and-seen ranking, over a small index: two files, shots with
// positions, lines over them, stand-in picture and line models and stand-in person likeness.
#include <gtest/gtest.h>

#include <cstdlib>

#include "reelkit/search/anime.h"
#include "reelkit/search/hybrid.h"
#include "reelkit/search/left_out.h"
#include "reelkit/search/visual.h"
#include "tests/search/search_fixture.h"

namespace reelkit::search {
namespace {

using namespace testing;

// Every line is as alike to the said part as every other: the look and the person decide.
class SameLines : public QueryEmbedder, public LineEmbedder {
 public:
  std::string model_id() const override { return "e5-small-multilingual-q8"; }
  std::vector<float> embed_query(const std::string&) override { return axis_vec(4, 0); }
  std::vector<std::vector<float>> embed_lines(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(likeness.count(t) ? at_cos(4, likeness[t]) : axis_vec(4, 0));
    return out;
  }
  std::map<std::string, double> likeness;  // cosine of a line to the said part; others 1.0
};

class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~EnvGuard() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class Saying : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    lib = library("/media/show");
    ep1 = asset(lib, "/media/show/harbour ep1.mkv");
    ep2 = asset(lib, "/media/show/forest ep2.mkv");
    // ep1: four shots of five seconds; "crying" pictures are axis 2.
    for (int i = 0; i < 4; ++i) s[i] = placed(ep1, i, 5.0 * i, 5.0 * i + 5.0, axis_vec(8, i == 1 ? 2 : 3 + i));
    t0 = placed(ep2, 0, 0.0, 10.0, axis_vec(8, 7));
    for (const auto& tpl : TEMPLATES) {
      std::string text = tpl;
      text.replace(text.find("{}"), 2, "crying");
      pictures.text[text] = axis_vec(8, 2);
    }
    pictures.fallback_vec = axis_vec(8, 6);
    models.index = &visual;
    models.left_out = &left;
  }
  std::string placed(const std::string& a, int idx, double start, double end, const std::vector<float>& v) {
    auto id = shot(a, start, end, v);
    conn().execute("UPDATE shots SET idx = ? WHERE id = ?", {int64_t(idx), id});
    return id;
  }
  SearchHit at_line(const std::string& a, double start, const std::string& text) {
    return SearchHit(a, "", start, start + 1.0, KIND_DIALOGUE, text, 1.0);
  }
  std::vector<std::string> ids(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.shot_id.value_or("-"));
    return out;
  }
  std::string character(const std::string& name) {
    const std::string id = util::uuid4();
    conn().execute("INSERT INTO characters (id, name, source) VALUES (?, ?, 'tag')", {id, name});
    return id;
  }

  std::string lib, ep1, ep2, s[4], t0;
  FakePictureModel pictures{"siglip2-b16-256", 8};
  VisualIndex visual;
  SearchModels models;
  std::vector<std::string> left;
};

TEST(Behind, SpreadsBehindTheBest) {
  struct Case {
    std::vector<float> x;
    double floor;
    std::vector<float> want;
  } cases[] = {
      {{0.9f, 0.2f}, 0.03, {0.0f, -2.0f}},
      {{0.0f, -0.03f, -0.06f}, 0.03, {0.0f, -1.0f, -2.0f}},  // spread under the floor
      {{0.5f}, 0.03, {0.0f}},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // One value far below thirty equal ones counts -4, no lower.
  Case far{std::vector<float>(30, 1.0f), 0.03, std::vector<float>(30, 0.0f)};
  far.x.push_back(-100.0f);
  far.want.push_back(-4.0f);
  all.push_back(far);
  for (const auto& c : all) {
    const auto got = detail::behind(c.x, c.floor);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-4) << i;
  }
}

TEST_F(Saying, IndexReaders) {
  EXPECT_EQ(detail::assets_of(conn(), {s[0], s[2], t0, "gone"}), (std::set<std::string>{ep1, ep2}));
  EXPECT_TRUE(detail::assets_of(conn(), {}).empty());
  const auto near = detail::neighbours(conn(), {s[0], s[2], "gone", t0});
  EXPECT_EQ(near.at(s[0]), std::vector<std::string>{s[1]});
  auto mid = near.at(s[2]);
  std::sort(mid.begin(), mid.end());
  auto want = std::vector<std::string>{s[1], s[3]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(mid, want);
  EXPECT_TRUE(near.at(t0).empty());
  EXPECT_FALSE(near.count("gone"));

  const auto hits = detail::shot_hits(conn(), {s[2], "gone", s[0]});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(*hits[0].shot_id, s[2]);
  EXPECT_EQ(hits[0].kind, KIND_VISUAL);
  EXPECT_EQ(hits[0].path, "/media/show/harbour ep1.mkv");
  EXPECT_DOUBLE_EQ(hits[0].score, 1.0 / 60);
  EXPECT_DOUBLE_EQ(hits[1].score, 1.0 / 61);
}

TEST_F(Saying, SaidAndSeenWithoutModelsFollowsTheLineOrder) {
  // Two lines in one shot: one candidate, spoken for by the better (first) line.
  const std::vector<SearchHit> lines = {at_line(ep1, 11.0, "sorry about that"), at_line(ep1, 6.0, "so sorry"),
                                        at_line(ep1, 12.0, "sorry, sorry"), at_line(ep1, -1.0, "before any shot")};
  const auto hits = detail::said_and_seen(conn(), lines, {}, {}, "", models, std::nullopt, {}, "sorry");
  EXPECT_EQ(ids(hits), (std::vector<std::string>{s[2], s[1]}));
  EXPECT_EQ(hits[0].snippet, "sorry about that");
  EXPECT_EQ(hits[0].match, "voice");
  EXPECT_EQ(hits[1].match, "voice");

  // Look words without a picture model: nothing to offer, the older ranking answers.
  EXPECT_TRUE(detail::said_and_seen(conn(), lines, {}, {}, "crying", models, std::nullopt, {}, "sorry").empty());
  // Only names and stop words in the look: no picture evidence needed.
  EXPECT_FALSE(detail::said_and_seen(conn(), lines, {}, {}, "with her", models, std::nullopt, {}, "sorry").empty());
  EXPECT_TRUE(detail::said_and_seen(conn(), {at_line(ep1, -1.0, "x")}, {}, {}, "", models, std::nullopt, {}).empty());
}

// A picture model whose text half cannot load (or is not there) never fails the search: the
// said-and-seen ranking gives way to the older one and the picture part is named as left out.
TEST_F(Saying, SaidAndSeenWithAFailingPictureModelLeavesThePicturesOut) {
  const std::vector<SearchHit> lines = {at_line(ep1, 11.0, "sorry about that"), at_line(ep1, 6.0, "so sorry")};
  pictures.fail_text = 1000000;
  struct Case {
    const char* what;
    models::ImageEmbedder* embedder;
  };
  const Case cases[] = {{"failing", &pictures}, {"missing", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    left.clear();
    models.embedder = c.embedder;
    std::vector<SearchHit> hits;
    ASSERT_NO_THROW(hits = detail::said_and_seen(conn(), lines, {}, {}, "crying", models, std::nullopt, {}, "sorry"));
    EXPECT_TRUE(hits.empty());
    EXPECT_EQ(left, std::vector<std::string>{PART_PICTURES});
  }
  // An index the picture refresh cannot read is no missing model: the search fails.
  pictures.fail_text = 0;
  models.embedder = &pictures;
  left.clear();
  conn().execute("DROP TABLE shot_frames");
  EXPECT_THROW(detail::said_and_seen(conn(), lines, {}, {}, "crying", models, std::nullopt, {}, "sorry"),
               index::SqliteError);
  EXPECT_TRUE(left.empty());
}

TEST_F(Saying, SaidAndSeenWeighsLinePersonAndLook) {
  SameLines e5;
  models.text_embedder = &e5;
  // Lines over s3, s1 and t0, in that order.
  const std::vector<SearchHit> lines = {at_line(ep1, 16.0, "sorry!"), at_line(ep1, 6.0, "sorry."),
                                        at_line(ep2, 2.0, "sorry...")};
  struct Case {
    std::string what;
    std::map<std::string, double> likeness;  // line -> cosine to the said part
    std::map<int, double> person;            // shot (0-3 ep1, 4 t0) -> likeness; none: no person asked
    bool own_voice_t0 = false;
    bool look = false;
    std::vector<int> want;  // the first shots of the answer
  };
  const std::vector<Case> cases = {
      {"line alone", {{"sorry!", 0.2}, {"sorry.", 0.9}, {"sorry...", 0.5}}, {}, false, false, {1, 4, 3}},
      // Person seen only in the shot before s1 (s0): s1 gets it; t0's file has no value.
      {"person next door", {}, {{0, 0.9}, {3, 0.2}}, false, false, {1, 3, 4}},
      {"own voice beats faces", {}, {{0, 0.9}, {3, 0.2}}, true, false, {1, 4, 3}},
      {"look decides between equal lines", {}, {}, false, true, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e5.likeness = c.likeness;
    const std::string shot_of[5] = {s[0], s[1], s[2], s[3], t0};
    std::vector<std::string> named;
    if (!c.person.empty()) {
      named = {"char-1"};
      models.characters.person_likeness = [&](index::Connection&, const std::vector<std::string>& ids,
                                              const std::vector<std::string>&) {
        EXPECT_EQ(ids, std::vector<std::string>{"char-1"});
        std::pair<std::vector<std::string>, std::vector<double>> out;
        for (const auto& [k, v] : c.person) {
          out.first.push_back(shot_of[k]);
          out.second.push_back(v);
        }
        out.first.push_back(s[2]);  // no value there
        out.second.push_back(-1.0);
        return std::optional(out);
      };
    } else {
      models.characters.person_likeness = nullptr;
    }
    models.embedder = c.look ? &pictures : nullptr;
    std::vector<SearchHit> voiced;
    if (c.own_voice_t0) voiced = detail::shot_hits(conn(), {t0});
    const auto hits = detail::said_and_seen(conn(), lines, named, {"Rin"}, c.look ? "crying" : "", models,
                                            std::nullopt, voiced, "sorry");
    ASSERT_GE(hits.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(*hits[i].shot_id, shot_of[c.want[i]]) << i;
  }
}

TEST_F(Saying, ShotsSayingThroughTheSearchWithTheShotsSwitch) {
  line(ep1, 6.0, 7.0, "sorry, so sorry");  // over s1, the crying picture
  line(ep1, 16.0, 17.0, "well I guess I am sorry about the late train");  // over s3
  line(ep2, 2.0, 3.0, "nothing to see");   // says nothing of it
  models.embedder = &pictures;
  Filters seen;
  seen.kinds = {"visual"};
  SearchOptions o;
  o.filters = seen;
  o.limit = 10;
  const std::string q = "someone crying while saying \"sorry\"";
  const auto parts = split_query(q);
  ASSERT_TRUE(parts.said && !parts.said->empty()) << q;

  for (const char* v2 : {"1", "0"}) {
    SCOPED_TRACE(v2);
    EnvGuard guard("RK_SEARCH_V2", v2);
    const auto hits = search_in_scope(conn(), q, models, o);
    ASSERT_FALSE(hits.empty());
    // The crying shot a matching line is said over comes first, as a shot, not a line.
    EXPECT_EQ(*hits[0].shot_id, s[1]);
    for (const auto& h : hits) EXPECT_EQ(h.kind, KIND_VISUAL);
    std::set<std::string> distinct;
    for (const auto& h : hits) EXPECT_TRUE(distinct.insert(*h.shot_id).second);
    const auto direct = detail::shots_saying(conn(), parts, models, std::nullopt, 3);
    EXPECT_LE(direct.size(), 3u);
  }
}

// "Someone crying while saying sorry" while the picture index is not yet of the picture model:
// its first build still runs, or the model was just switched and the old model's set is still
// the one published. The search answers, says that picture search is still loading (never that
// its model failed) and scores no query against the other model's vectors; once the build is
// in, nothing is left out.
TEST_F(Saying, ShotsSayingWhileThePictureIndexIsNotYetOfTheModel) {
  EnvGuard guard("RK_SEARCH_V2", "1");
  line(ep1, 6.0, 7.0, "sorry, so sorry");
  line(ep1, 16.0, 17.0, "well I guess I am sorry about the late train");
  FakePictureModel other{"clip-vit-b32-q8", 4};
  shot(ep2, 20.0, 30.0, axis_vec(4, 1), "clip-vit-b32-q8");
  conn().commit();
  Filters seen;
  seen.kinds = {"visual"};
  SearchOptions o;
  o.filters = seen;
  o.limit = 10;
  const std::string q = "someone crying while saying \"sorry\"";
  struct Case {
    const char* what;
    FakePictureModel* before;  // the model whose set is published first; none: nothing is
    FakePictureModel* now;
  };
  const Case cases[] = {{"first build", nullptr, &pictures}, {"model switched", &pictures, &other}};
  auto pictures_left = [&] {
    std::set<std::string> out;
    for (const auto& part : left)
      if (part.rfind(PART_PICTURES, 0) == 0) out.insert(part);
    return out;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VisualIndex index(dir() / ("vectors-" + std::to_string(n++)));
    index.answer_while_loading(true);
    models.index = &index;
    if (c.before) {
      EXPECT_FALSE(index.refresh(conn(), *c.before));
      index.settle();
      ASSERT_EQ(index.model_id(), c.before->model_id());
    }
    models.embedder = c.now;
    left.clear();
    {
      BuildGate gate;
      std::vector<SearchHit> hits;
      ASSERT_NO_THROW(hits = search_in_scope(conn(), q, models, o));
      EXPECT_EQ(pictures_left(), std::set<std::string>{loading_part(PART_PICTURES)});
      gate.open();
      index.settle();
    }
    ASSERT_EQ(index.model_id(), c.now->model_id());
    left.clear();
    ASSERT_NO_THROW(search_in_scope(conn(), q, models, o));
    EXPECT_EQ(pictures_left(), std::set<std::string>{});
  }
}

TEST_F(Saying, OlderRankingPutsANamedCharactersVoiceFirst) {
  EnvGuard guard("RK_SEARCH_V2", "0");
  line(ep1, 6.0, 7.0, "sorry, I was late");    // s1
  line(ep1, 11.0, 12.0, "sorry about that");   // s2, said by Rin
  line(ep1, 12.0, 13.0, "sorry again");        // s2 again: one entry
  line(ep2, 2.0, 3.0, "sorry for everything"); // t0, said by Rin
  const auto rin = character("Rin");
  int asked = 0;
  models.characters.lines_by = [&](index::Connection&, const std::vector<std::string>& ids) {
    ++asked;
    EXPECT_EQ(ids, std::vector<std::string>{rin});
    return CharacterServices::LineKeys{{ep1, 11.0}, {ep1, 12.0}, {ep2, 2.0}};
  };
  // The seen part is only the name: the voiced shots first, marked "voice", then the rest.
  const auto hits = detail::shots_saying(conn(), QueryParts{"Rin", "sorry"}, models, std::nullopt, 10);
  EXPECT_EQ(asked, 1);
  ASSERT_GE(hits.size(), 3u);
  std::set<std::string> first{*hits[0].shot_id, *hits[1].shot_id};
  EXPECT_EQ(first, (std::set<std::string>{s[2], t0}));
  EXPECT_EQ(hits[0].match, "voice");
  EXPECT_EQ(hits[1].match, "voice");
  EXPECT_EQ(*hits[2].shot_id, s[1]);
  EXPECT_FALSE(hits[2].match);
  EXPECT_EQ(hits.size(), 3u);
  // Fewer wanted: the line search is asked for fewer too; never more than wanted.
  const auto two = detail::shots_saying(conn(), QueryParts{"Rin", "sorry"}, models, std::nullopt, 2);
  ASSERT_FALSE(two.empty());
  EXPECT_LE(two.size(), 2u);
  EXPECT_EQ(two[0].match, "voice");
}

}  // namespace
}  // namespace reelkit::search

namespace reelkit::search {
namespace {

using namespace testing;

class Named : public Saying {
 protected:
  std::string face(const std::string& shot_id, const std::string& asset_id, const std::optional<std::string>& who) {
    const std::string id = util::uuid4();
    conn().execute(
        "INSERT INTO faces (id, shot_id, asset_id, x0, y0, x1, y1, score, crop_path, character_id, assigned_by) "
        "VALUES (?, ?, ?, 0, 0, 0.5, 0.5, 0.9, 'c.jpg', ?, 'user')",
        {id, shot_id, asset_id, who ? Value(*who) : Value(index::Null{})});
    return id;
  }
  void tag(const std::string& shot_id, const std::string& tags) {
    conn().execute("UPDATE shots SET tags = ? WHERE id = ?", {tags, shot_id});
  }
};

TEST(Hair, ColoursBeforeTheWordHair) {
  const std::pair<std::optional<std::string>, std::set<std::string>> cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"long hair", {}},
      {"Blue hair", {}},
      {"blue_hair", {}},
      {"light blue hair, long hair", {"blue"}},
      {"pink hair, smile, black hair", {"pink", "black"}},
  };
  for (const auto& [tags, want] : cases) EXPECT_EQ(detail::hair(tags), want) << tags.value_or("(none)");
}

TEST_F(Named, FilesOthersAndHair) {
  const auto rin = character("Rin"), rin2 = character("rin"), kai = character("Kai"), nobody = character("Nobody");
  face(s[0], ep1, rin);
  face(s[1], ep1, kai);  // Rin and Kai in one file, never in one shot
  face(t0, ep2, rin2);   // the same person under another row
  EXPECT_EQ(detail::character_files(conn(), {rin}), (std::set<std::string>{ep1, ep2}));
  EXPECT_EQ(detail::character_files(conn(), {rin, kai, rin}), (std::set<std::string>{ep1}));
  EXPECT_TRUE(detail::character_files(conn(), {rin, nobody}).empty());
  EXPECT_TRUE(detail::character_files(conn(), {}).empty());

  face(s[2], ep1, std::nullopt);  // a stranger alone
  face(s[1], ep1, rin);           // Rin among others
  EXPECT_EQ(detail::shots_of_others(conn(), {s[0], s[1], s[2], s[3], t0}, {rin}), (std::set<std::string>{s[2]}));
  EXPECT_EQ(detail::shots_of_others(conn(), {s[0], s[2], s[3]}, {}), (std::set<std::string>{s[0], s[2]}));
  EXPECT_TRUE(detail::shots_of_others(conn(), {}, {rin}).empty());

  // Rin's hair is pink on two of her three hair-tagged shots: pink is usual, blue is not.
  tag(s[0], "pink hair, smile");
  tag(s[1], "pink hair");
  tag(t0, "blue hair");
  tag(s[2], "blue hair, long hair");
  tag(s[3], "pink hair, blue hair");
  EXPECT_EQ(detail::not_their_hair(conn(), {s[2], s[3], t0, "gone"}, {rin}), (std::set<std::string>{s[2], t0}));
  EXPECT_TRUE(detail::not_their_hair(conn(), {s[2]}, {}).empty());
  EXPECT_TRUE(detail::not_their_hair(conn(), {s[2]}, {nobody}).empty());
}

TEST_F(Named, LooksLikeNameKeepsLinesAndPicturesOfTheName) {
  models.embedder = &pictures;
  // "rin" looks like shot s1 (axis 2) only.
  for (const auto& tpl : TEMPLATES) {
    std::string text = tpl;
    text.replace(text.find("{}"), 2, "rin");
    pictures.text[text] = axis_vec(8, 2);
  }
  SearchHit talk(ep1, "/media/show/harbour ep1.mkv", 1.0, 2.0, KIND_DIALOGUE, "hello", 1.0);
  const auto pics = detail::shot_hits(conn(), {s[0], s[1], t0});
  const std::vector<SearchHit> hits = {pics[0], talk, pics[1], pics[2]};
  const auto got = detail::looks_like_name(conn(), hits, visual, pictures, {"rin"}, "Rin", std::nullopt, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, KIND_DIALOGUE);
  EXPECT_EQ(*got[1].shot_id, s[1]);
  // No name words: the list itself comes back.
  EXPECT_EQ(detail::looks_like_name(conn(), hits, visual, pictures, {}, "Rin", std::nullopt, 2), hits);
  // Too few pictures shown for half of `want`: more that look like the name follow.
  const auto more = detail::looks_like_name(conn(), {talk}, visual, pictures, {"rin"}, "Rin", std::nullopt, 4);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(*more[1].shot_id, s[1]);
  EXPECT_EQ(more[1].snippet, "Visual match");
}

TEST_F(Named, SaidWhileOnScreenAndTheCharacterRoad) {
  const auto rin = character("Rin"), kai = character("Kai");
  face(s[1], ep1, rin);
  const std::vector<SearchHit> lines = {at_line(ep1, 16.0, "a"), at_line(ep1, 6.0, "b"), at_line(ep2, 2.0, "c"),
                                        at_line(ep1, 7.0, "d")};
  models.characters.lines_by = [&](index::Connection&, const std::vector<std::string>&) {
    return CharacterServices::LineKeys{{ep2, 2.0}};
  };
  models.characters.voice_owners = [&](index::Connection&, const std::vector<SearchHit>&,
                                       const std::vector<std::string>&) {
    return CharacterServices::LineKeys{{ep1, 7.0}};  // said on screen, but in Kai's voice
  };
  const auto got = detail::said_while_on_screen(conn(), lines, {rin}, models);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].snippet, "c");  // her own voice, off screen
  EXPECT_EQ(got[1].snippet, "b");  // on screen, no one else's voice

  // The seen part of a said-and-seen search asks for confident shots, never face likeness.
  {
    std::vector<bool> asked;
    SearchModels seen_models = models;
    seen_models.characters.character_search = [&](index::Connection& c, const std::string& q,
                                                  const std::optional<std::string>&, int,
                                                  const std::optional<std::vector<std::string>>&, bool likeness,
                                                  const std::function<void(const std::string&)>&) {
      EXPECT_EQ(q, "Rin");
      asked.push_back(likeness);
      return std::optional(detail::shot_hits(c, {s[2]}));
    };
    const auto looks = detail::looking_like(conn(), "Rin", seen_models, std::nullopt, 10);
    ASSERT_EQ(looks.size(), 1u);
    EXPECT_EQ(looks[0].shot_id, s[2]);
    EXPECT_EQ(asked, std::vector<bool>{false});
  }

  // The character road: Rin's shots blended with pictures of the other words from her files,
  // never a shot where only someone else is on screen.
  face(s[2], ep1, kai);
  models.embedder = &pictures;
  for (const auto& tpl : TEMPLATES) {
    std::string text = tpl;
    text.replace(text.find("{}"), 2, "crying");
    pictures.text[text] = axis_vec(8, 2, 0.5f, 5);
  }
  models.characters.character_search = [&](index::Connection& c, const std::string& q,
                                           const std::optional<std::string>&, int,
                                           const std::optional<std::vector<std::string>>&, bool likeness,
                                           const std::function<void(const std::string&)>&) {
    EXPECT_TRUE(likeness);  // the routing's own character search

    EXPECT_EQ(q, "Rin crying");
    return std::optional(detail::shot_hits(c, {s[1]}));
  };
  Filters none;
  SearchOptions o;
  o.limit = 10;
  const auto hits = search_in_scope(conn(), "Rin crying", models, o);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(*hits[0].shot_id, s[1]);
  for (const auto& h : hits) EXPECT_NE(h.shot_id, std::optional<std::string>(s[2]));
}

}  // namespace
}  // namespace reelkit::search
