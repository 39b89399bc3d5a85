// Likeness search over fixture faces: 8-value fingerprints built around one axis per person,
// so which face looks like whom, and which references a person gets, is known by construction.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "reelkit/people/characters.h"
#include "reelkit/search/characters.h"
#include "reelkit/search/left_out.h"
#include "reelkit/search/scope.h"
#include "reelkit/search/visual.h"
#include "tests/search/search_fixture.h"
#include "tests/support/log_capture.h"

namespace reelkit::search {
namespace {

using testing::axis_vec;
using testing::FakePictureModel;
using testing::SearchTest;
using V = std::vector<std::string>;
using index::Value;

constexpr int D = 8;

// A face along `axis`, turned a little by `k` so that no two are identical.
std::vector<float> person_face(size_t axis, int k) {
  std::vector<float> v(D, 0.0f);
  v[axis] = 1.0f;
  v[6] = 0.02f * static_cast<float>(k % 5);
  v[5] = 0.015f * static_cast<float>(k % 3);
  return testing::unit(v);
}

FaceVec vec_of(const std::vector<float>& v) { return Eigen::Map<const FaceVec>(v.data(), static_cast<Eigen::Index>(v.size())); }

FaceMat rows_of(const std::vector<std::vector<float>>& rows) {
  FaceMat m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.front().size()));
  for (size_t i = 0; i < rows.size(); ++i) m.row(static_cast<Eigen::Index>(i)) = vec_of(rows[i]).transpose();
  return m;
}

// A unit vector in the plane of axes 0 and 1 whose dot product with axis 0 is `cos`.
std::vector<float> at(double cos) {
  std::vector<float> v(D, 0.0f);
  v[0] = static_cast<float>(cos);
  v[1] = static_cast<float>(std::sqrt(1.0 - cos * cos));
  return v;
}

// The first four axes, unchanged: an identity space of width 4.
people::identity::Space first_four() {
  people::identity::Space s;
  s.mean = people::Vec::Zero(D);
  s.projection = people::Mat::Zero(D, 4);
  for (int i = 0; i < 4; ++i) s.projection(i, i) = 1.0f;
  return s;
}

V shot_ids(const std::vector<SearchHit>& hits) {
  V out;
  for (const auto& h : hits) out.push_back(h.shot_id.value_or("<none>"));
  return out;
}

struct EnvSet {
  EnvSet(const char* name, const char* value) : name(name) {
    if (const char* old = std::getenv(name)) before = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvSet() {
    if (before)
      setenv(name, before->c_str(), 1);
    else
      unsetenv(name);
  }
  const char* name;
  std::optional<std::string> before;
};

class LikenessTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    _reset_faces();
    for (const auto& p : GENERIC_PROMPTS) model.text[p] = axis_vec(D, 7);
    lib = library("/m");
    other_lib = library("/o");
    show_a = asset(lib, "/m/Show A/e1.mkv");
    show_b = asset(lib, "/m/Show B/e1.mkv");
  }
  void TearDown() override {
    _reset_faces();
    SearchTest::TearDown();
  }

  std::string tagged(const std::string& a, double start, const std::optional<std::string>& tags = std::nullopt,
                     const std::optional<std::vector<float>>& vec = std::nullopt) {
    const std::string sid = shot(a, start, start + 1, vec);
    conn().execute("UPDATE shots SET tags = ? WHERE id = ?", {tags ? Value(*tags) : Value(index::Null{}), sid});
    return sid;
  }
  std::string character(const std::string& name, const std::optional<std::string>& cast_id = std::nullopt) {
    const std::string id = util::uuid4();
    conn().execute("INSERT INTO characters (id, name, source, cast_id) VALUES (?, ?, 'tag', ?)",
                   {id, name, cast_id ? Value(*cast_id) : Value(index::Null{})});
    return id;
  }
  std::string face(const std::string& shot_id, const std::optional<std::string>& char_id,
                   const std::optional<std::vector<float>>& vec, const std::string& by = "user", double width = 0.3) {
    const std::string id = util::uuid4();
    const auto a = conn().query_one("SELECT asset_id FROM shots WHERE id = ?", {shot_id})->text(0);
    conn().execute(
        "INSERT INTO faces (id, shot_id, asset_id, x0, y0, x1, y1, score, crop_path, fingerprint, character_id, "
        "assigned_by) VALUES (?, ?, ?, 0, 0, ?, ?, 1.0, 'c.jpg', ?, ?, ?)",
        {id, shot_id, a, width, width, vec ? Value(index::Blob{testing::f16(*vec)}) : Value(index::Null{}),
         char_id ? Value(*char_id) : Value(index::Null{}), Value(by)});
    return id;
  }
  // A cast member of show `show_id` (the show made when missing, picked for `pick_for` when given).
  std::string member(const std::string& show_id, const std::string& name,
                     const std::optional<std::vector<float>>& portrait, const std::string& role = "MAIN",
                     const std::optional<std::string>& other_names = std::nullopt,
                     const std::optional<std::string>& pick_for = std::nullopt) {
    conn().execute("INSERT OR IGNORE INTO cast_shows (id, title) VALUES (?, ?)", {show_id, show_id});
    if (pick_for)
      conn().execute("INSERT OR IGNORE INTO library_shows (library_id, show_id) VALUES (?, ?)", {*pick_for, show_id});
    const std::string id = "anilist:" + util::uuid4();
    conn().execute(
        "INSERT INTO cast_members (id, show_id, name, other_names, role, portrait_vec) VALUES (?, ?, ?, ?, ?, ?)",
        {id, show_id, name, other_names ? Value(*other_names) : Value(index::Null{}), role,
         portrait ? Value(index::Blob{testing::f16(*portrait)}) : Value(index::Null{})});
    return id;
  }
  CastMember record(const std::string& member_id) {
    return *conn().query_one("SELECT * FROM cast_members WHERE id = ?", {member_id});
  }

  std::string lib, other_lib, show_a, show_b;
  FakePictureModel model{"siglip2-b16-256", D};
  VisualIndex vindex;
};

// ---- references ----

TEST(PersonReferences, CentresByNumberOfFaces) {
  struct Case {
    int rows;
    size_t want;
  };
  const Case cases[] = {{1, 1}, {11, 1}, {12, 2}, {17, 2}, {18, 3}, {200, 3}};
  for (const auto& c : cases) {
    std::vector<std::vector<float>> rows;
    for (int i = 0; i < c.rows; ++i) rows.push_back(person_face(static_cast<size_t>(i % 3), i));
    const FaceMat x = rows_of(rows);
    const auto cs = _centres(x, 3);
    ASSERT_EQ(cs.size(), c.want) << c.rows;
    for (const auto& v : cs) EXPECT_NEAR(v.norm(), 1.0f, 1e-5) << c.rows;
    if (c.rows < 12) {
      const FaceVec mean = x.colwise().mean().transpose();
      EXPECT_LT((cs[0] - mean / mean.norm()).norm(), 1e-5) << "below 12 faces: their normalised mean";
    }
  }
  // Three looks of six or more faces each: one centre per look.
  std::vector<std::vector<float>> looks;
  for (int i = 0; i < 18; ++i) looks.push_back(person_face(static_cast<size_t>(i / 6), i));
  std::set<Eigen::Index> axes;
  for (const auto& v : _centres(rows_of(looks), 3)) {
    Eigen::Index a;
    v.maxCoeff(&a);
    axes.insert(a);
  }
  EXPECT_EQ(axes, (std::set<Eigen::Index>{0, 1, 2}));
  // Identical faces: every row joins centre 0; the others keep their start and the count stays.
  const auto same = _centres(rows_of(std::vector<std::vector<float>>(12, person_face(2, 0))), 3);
  ASSERT_EQ(same.size(), 2u);
  EXPECT_LT((same[0] - same[1]).norm(), 1e-5);
  EXPECT_LT((same[0] - vec_of(person_face(2, 0))).norm(), 1e-5);
}

TEST(PersonReferences, NamesDisagreeBelowSeventyPercent) {
  // A pool of ten faces whose likeness to the portrait is 0.0, 0.1, ..., 0.9.
  std::vector<std::vector<float>> pool_rows;
  for (int i = 0; i < 10; ++i) pool_rows.push_back(at(i / 10.0));
  const FaceMat pool = rows_of(pool_rows);
  const FaceVec portrait = vec_of(at(1.0));
  struct Case {
    const char* name;
    std::vector<double> likeness;  // of the named faces
    bool want;
  };
  const Case cases[] = {
      {"median rank exactly 0.7 agrees", {0.65}, false},
      {"median rank 0.6 disagrees", {0.55}, true},
      {"even count: mean of the middle ranks 0.65", {0.55, 0.65}, true},
      {"even count: mean 0.75", {0.65, 0.75, 0.95, 0.05}, false},
      {"above every pool face", {0.99, 0.99, 0.0}, false},
  };
  for (const auto& c : cases) {
    std::vector<FaceVec> faces;
    for (double l : c.likeness) faces.push_back(vec_of(at(l)));
    EXPECT_EQ(_names_disagree(faces, portrait, &pool), c.want) << c.name;
  }
  const std::vector<FaceVec> far{vec_of(at(0.0))};
  EXPECT_FALSE(_names_disagree(far, portrait, nullptr));
  const FaceMat empty(0, D);
  EXPECT_FALSE(_names_disagree(far, portrait, &empty));
  EXPECT_FALSE(_names_disagree({}, portrait, &pool));
}

TEST(PersonLikenessRanks, PercentileRanks) {
  EXPECT_EQ(_pct({0.2, 0.9, 0.5}), (std::vector<double>{1.0 / 3, 1.0, 2.0 / 3}));
  EXPECT_EQ(_pct({7.0}), (std::vector<double>{1.0}));
  auto tie = _pct({0.4, 0.4});
  std::sort(tie.begin(), tie.end());
  EXPECT_EQ(tie, (std::vector<double>{0.5, 1.0}));
}

TEST_F(LikenessTest, ReferencesOfCharactersAndCastMembers) {
  const auto portrait = person_face(0, 9);
  const auto show = std::string("harbor");
  const auto cast_rin = member(show, "Rin", portrait);
  const auto space = first_four();
  const auto s = tagged(show_a, 0);
  // Each character its own cast entry: rows tied to one entry are one person.
  const auto make = [&](int named, bool linked) {
    const auto cast = member(show, "Rin " + util::uuid4().substr(0, 6), portrait);
    const auto c = character("P" + util::uuid4().substr(0, 6), linked ? std::optional(cast) : std::nullopt);
    for (int i = 0; i < named; ++i) face(s, c, person_face(static_cast<size_t>(i % 2), i));
    face(s, c, person_face(3, 0), "match");  // placed by resemblance: never a named face
    return c;
  };
  struct Case {
    const char* name;
    int named;
    bool linked;
    bool with_space;
    Eigen::Index rows;
    Eigen::Index cols;
    bool learned;
    bool portrait_last;
  };
  const Case cases[] = {
      {"11 faces and a portrait", 11, true, false, 2, D, false, true},
      {"12 faces, no portrait", 12, false, false, 2, D, false, false},
      {"18 faces and a portrait", 18, true, false, 4, D, false, true},
      {"10 faces in the identity space", 10, true, true, 1, 4, true, false},
      {"9 faces: too few for the space", 9, true, true, 2, D, false, true},
      {"no named face, a portrait", 0, true, false, 1, D, false, true},
      {"nothing", 0, false, false, 0, D, false, false},
  };
  for (const auto& c : cases) {
    const auto id = make(c.named, c.linked);
    const auto r = _prototypes(conn(), id, nullptr, D, c.with_space ? &space : nullptr, nullptr);
    EXPECT_EQ(r.refs.rows(), c.rows) << c.name;
    EXPECT_EQ(r.refs.cols(), c.cols) << c.name;
    EXPECT_EQ(r.learned, c.learned) << c.name;
    if (c.portrait_last) {
      EXPECT_LT((r.refs.row(r.refs.rows() - 1).transpose() - vec_of(portrait)).norm(), 1e-3) << c.name;
    }
  }

  // Cast members without a character row: their portrait or nothing.
  const auto none = member(show, "Nobody", std::nullopt);
  const auto wide = member(show, "Wide", std::vector<float>(12, 0.5f));
  for (const auto& [m, rows] : std::vector<std::pair<std::string, Eigen::Index>>{{cast_rin, 1}, {none, 0}, {wide, 0}}) {
    const auto rec = record(m);
    EXPECT_EQ(_prototypes(conn(), std::nullopt, &rec, D).refs.rows(), rows) << m;
  }

  // Faces named after her that look nothing like her portrait among the pool: the portrait alone,
  // with or without the identity space.
  const auto wrong = character("Wrong", member(show, "Rin Again", portrait));
  for (int i = 0; i < 12; ++i) face(s, wrong, person_face(4, i));
  std::vector<std::vector<float>> pool_rows;
  for (int i = 0; i < 12; ++i) pool_rows.push_back(person_face(4, i));
  for (int i = 0; i < 30; ++i) pool_rows.push_back(person_face(0, i));
  const FaceMat pool = rows_of(pool_rows);
  for (const auto* sp : {static_cast<const people::identity::Space*>(nullptr), &space}) {
    const auto r = _prototypes(conn(), wrong, nullptr, D, sp, &pool);
    ASSERT_EQ(r.refs.rows(), 1);
    EXPECT_FALSE(r.learned);
    EXPECT_LT((r.refs.row(0).transpose() - vec_of(portrait)).norm(), 1e-3);
  }

  // A second row of the same person (named alike) brings its named faces too.
  const auto mio = character("Mio");
  const auto mio2 = character("mio");
  for (int i = 0; i < 6; ++i) face(s, mio, person_face(2, i));
  for (int i = 0; i < 6; ++i) face(s, mio2, person_face(2, i + 6));
  EXPECT_EQ(_prototypes(conn(), mio, nullptr, D).refs.rows(), 2) << "12 named faces over two rows";
}

// ---- person likeness ----

TEST_F(LikenessTest, LikenessPerShotWithinThePersonsFolders) {
  EnvSet off("RK_IDENTITY_SPACE", "0");
  EXPECT_FALSE(person_likeness(conn(), {}, {})) << "no face at all";
  const auto rin = character("Rin");
  const auto kai = character("Kai");
  V rin_shots;
  for (int i = 0; i < 4; ++i) {
    rin_shots.push_back(tagged(show_a, i * 10.0));
    face(rin_shots.back(), rin, person_face(0, i));
  }
  const auto stranger_a = tagged(show_a, 100);
  face(stranger_a, std::nullopt, at(-0.3));
  const auto double_b = tagged(show_b, 0);  // Rin's double, in a folder where Rin is unknown
  face(double_b, std::nullopt, person_face(0, 1));
  face(double_b, kai, person_face(1, 0));
  const auto together = tagged(show_a, 200);
  face(together, rin, person_face(0, 7));
  face(together, kai, person_face(1, 3));

  EXPECT_FALSE(person_likeness(conn(), {}, {})) << "nobody asked for";
  const auto one = person_likeness(conn(), {rin}, {});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->names, V{"Rin"});
  V sorted = one->shot_ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(one->shot_ids, sorted);
  EXPECT_EQ(one->shot_ids.size(), 7u);
  const auto value = [](const Likeness& l, const std::string& sid) {
    return l.likeness[static_cast<size_t>(std::find(l.shot_ids.begin(), l.shot_ids.end(), sid) - l.shot_ids.begin())];
  };
  for (const auto& s : rin_shots) EXPECT_GT(value(*one, s), 0.95f);
  EXPECT_NEAR(value(*one, stranger_a), -0.3f, 0.02) << "a negative likeness is still a value";
  EXPECT_EQ(value(*one, double_b), -1.0f) << "outside her folders: no value however alike";

  // [Rin, Kai, Rin]: two people; a shot counts at its weakest person's raw value.
  const auto both = person_likeness(conn(), {rin, kai, rin}, {});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->names, (V{"Rin", "Kai"}));
  EXPECT_GT(value(*both, together), 0.95f);
  EXPECT_LT(value(*both, rin_shots[0]), 0.1f) << "Kai is not there: his best face there is Rin's";
  EXPECT_EQ(value(*both, double_b), -1.0f);

  // A cast member without a portrait is nobody to compare with; with one, the portrait decides.
  const auto bare = record(member("harbor", "Bare", std::nullopt));
  EXPECT_FALSE(person_likeness(conn(), {}, {bare}));
  const auto sora = record(member("harbor", "Sora", person_face(1, 5)));
  const auto cast = person_likeness(conn(), {}, {bare, sora});
  ASSERT_TRUE(cast);
  EXPECT_EQ(cast->names, V{"Sora"});
  EXPECT_GT(value(*cast, together), 0.95f);
}

TEST_F(LikenessTest, SeveralPeopleAreRankedInTheIdentitySpace) {
  // Three people of 20 trusted faces each: enough for an identity space.
  V people_ids;
  V shots_of;
  for (size_t p = 0; p < 3; ++p) {
    people_ids.push_back(character("P" + std::to_string(p)));
    for (int k = 0; k < 20; ++k) {
      const auto s = tagged(show_a, static_cast<double>(p * 100 + k));
      face(s, people_ids.back(), person_face(p, k));
      if (k == 0) shots_of.push_back(s);
    }
  }
  const auto pair_shot = tagged(show_a, 900);
  face(pair_shot, people_ids[0], person_face(0, 3));
  face(pair_shot, people_ids[1], person_face(1, 3));
  {
    EnvSet on("RK_IDENTITY_SPACE", nullptr);
    const auto l = person_likeness(conn(), {people_ids[0], people_ids[1]}, {});
    ASSERT_TRUE(l);
    for (float v : l->likeness) EXPECT_TRUE(v == -1.0f || (v > 0.0f && v <= 1.0f)) << v;
    const auto it = std::find(l->shot_ids.begin(), l->shot_ids.end(), pair_shot) - l->shot_ids.begin();
    EXPECT_EQ(std::count_if(l->likeness.begin(), l->likeness.end(), [&](float v) { return v > l->likeness[it]; }), 0)
        << "the shot with both is first by its weaker rank";
  }
  for (const char* off : {"0", "true"}) {
    EnvSet e("RK_IDENTITY_SPACE", off);
    const auto l = person_likeness(conn(), {people_ids[0], people_ids[1]}, {});
    ASSERT_TRUE(l);
    EXPECT_TRUE(std::any_of(l->likeness.begin(), l->likeness.end(), [](float v) { return v < 0.5f && v > -1.0f; }))
        << off << ": raw similarities, not ranks";
  }
}

// A damaged fingerprint row and an identity fit that fails (every trusted face of each person
// the same, so the within-person spread is zero) leave likeness search working, and the failed
// fit is not tried again while the faces and names stay as they are.
TEST_F(LikenessTest, DamagedRowAndFailedFitDoNotBreakLikeness) {
  V people_ids;
  for (size_t p = 0; p < 3; ++p) {
    people_ids.push_back(character("P" + std::to_string(p)));
    for (int k = 0; k < 20; ++k) face(tagged(show_a, static_cast<double>(p * 100 + k)), people_ids.back(), person_face(p, 0));
  }
  const auto bad = face(tagged(show_a, 900), people_ids[0], person_face(0, 0));
  conn().execute("UPDATE faces SET fingerprint = ? WHERE id = ?", {index::Blob{std::string("\x01\x02\x03")}, bad});
  EnvSet on("RK_IDENTITY_SPACE", nullptr);
  reelkit::testing::LogCapture log("reelkit.search.characters");
  for (int round = 0; round < 2; ++round) {
    std::optional<Likeness> l;
    ASSERT_NO_THROW(l = person_likeness(conn(), {people_ids[0]}, {})) << round;
    ASSERT_TRUE(l) << round;
    EXPECT_EQ(l->shot_ids.size(), 60u) << "every sound face's shot, the damaged one left out";
  }
  const auto texts = log.texts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.find("could not be fitted") != std::string::npos; }),
            1)
      << "the failed fit is remembered";
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.find("damaged fingerprint") != std::string::npos; }),
            1);
}

// ---- cast members named in a query ----

TEST(CastNames, JsonList) {
  struct Case {
    std::optional<std::string> text;
    V want;
  };
  const Case cases[] = {{std::nullopt, {}},        {"", {}},       {"not json", {}},
                        {"[\"a\", 3, \"b\"]", {"a", "b"}}, {"{\"a\": 1}", {}}, {"\"text\"", {}}};
  for (const auto& c : cases) EXPECT_EQ(json_list(c.text), c.want) << c.text.value_or("<none>");
}

TEST_F(LikenessTest, CastMembersNamedInAQuery) {
  conn().execute("INSERT INTO cast_shows (id, title, other_titles) VALUES ('tales', 'Harbor Master Tales', "
                 "'[\"Minato no Hanashi\"]')");
  conn().execute("INSERT INTO library_shows (library_id, show_id) VALUES (?, 'tales')", {lib});
  const auto p = person_face(0, 0);
  const auto sora = member("tales", "Sora Amane", p, "SUPPORTING", "[\"Captain Sora\"]", lib);
  const auto amane = member("tales", "Amane", p, "MAIN", std::nullopt, lib);
  const auto kuro = member("tales", "Kuro", p, "MAIN", std::nullopt, lib);
  member("tales", "Lee", p, "MAIN", std::nullopt, lib);
  member("tales", "Harbor Master", p, "MAIN", std::nullopt, lib);
  member("tales", "Hanashi", p, "MAIN", std::nullopt, lib);
  const auto mirelo = member("tales", "Mirelo (young)", p, "MAIN", std::nullopt, lib);
  member("tales", "Faceless Man", std::nullopt, "MAIN", std::nullopt, lib);
  member("elsewhere", "Ghost Rider", p, "MAIN", std::nullopt, other_lib);
  const auto tagged_word = member("tales", "Rain", p, "MAIN", std::nullopt, lib);
  tagged(show_a, 0, "rain, night");

  struct Case {
    const char* q;
    V want;
    const char* left;
    std::set<std::string> known = {};
  };
  const Case cases[] = {
      {"sora amane, crying", {sora}, "crying"},  // the whole name before Amane's own one word
      {"  SORA   Amane.  at night ", {sora}, "at night"},
      {"captain sora waving", {sora}, "waving"},
      {"Kuro running", {kuro}, "running"},
      {"kuro running", {kuro}, "running"},  // never said in lower case and no tag
      {"rain falling", {}, "rain falling"},  // lower case and a shot tag: the weather
      {"Rain falling", {tagged_word}, "falling"},
      {"Lee waves", {}, "Lee waves"},  // three letters
      {"Harbor Master smiling", {}, "Harbor Master smiling"},  // the show's title words
      {"Hanashi laughing", {}, "Hanashi laughing"},  // a word of another title
      {"Mirelo eating", {mirelo}, "eating"},
      {"Faceless Man", {}, "Faceless Man"},  // no portrait fingerprint
      {"Ghost Rider", {}, "Ghost Rider"},  // another library's show
      {"Kuro and Kuro", {kuro}, "and Kuro"},
      {"Amane crying", {amane}, "crying"},
      {"Kuro crying", {}, "Kuro crying", {"Kuro"}},
  };
  for (const auto& c : cases) {
    const auto [found, left] = _cast_in_query(conn(), c.q, lib, c.known);
    V ids;
    for (const auto& m : found) ids.push_back(m.text("id"));
    EXPECT_EQ(ids, c.want) << c.q;
    EXPECT_EQ(left, c.left) << c.q;
  }
  // Every library's casts when none is given.
  EXPECT_EQ(_cast_in_query(conn(), "Ghost Rider", std::nullopt, {}).first.size(), 1u);

  struct Title {
    V words;
    bool want;
  };
  const Title titles[] = {{{"harbor", "master"}, true}, {{"tales"}, true}, {{"minato", "no"}, true},
                          {{"master", "harbor"}, false}, {{"sora"}, false}};
  for (const auto& t : titles) EXPECT_EQ(_is_title(conn(), t.words), t.want) << t.words.front();
}

TEST_F(LikenessTest, OneWordNamesByHowTheDialogueWritesThem) {
  const auto a = show_a;
  for (int i = 0; i < 3; ++i) line(a, i, i + 1, "Thanks, Pavo helped us");
  line(a, 10, 11, "we met the crowd, mosso was there");
  for (int i = 0; i < 3; ++i) line(a, 20 + i, 21 + i, "I said, Mosso is here");
  line(a, 30, 31, "He said, wilt you come");
  struct Case {
    const char* word;
    const char* typed;
    bool want;
  };
  const Case cases[] = {
      {"pavo", "pavo", true},     // capitalised mid-sentence three times, never lower
      {"mosso", "mosso", false},  // three of four uses capitalised: under 80 %, and used lower
      {"wilt", "wilt", false},    // used in lower case
      {"zorro", "Zorro", true},   // typed with a capital
      {"quux", "quux", true},     // never said, no tag
  };
  for (const auto& c : cases) EXPECT_EQ(_looks_like_a_name(conn(), c.word, c.typed), c.want) << c.word;
}

// ---- likeness search ----

class LikenessSearchTest : public LikenessTest {
 protected:
  void SetUp() override {
    LikenessTest::SetUp();
    rin = character("Rin");
    for (int i = 0; i < 6; ++i) {
      // Even shots: her face straight on, an umbrella in the picture (axis 2) and in the tags.
      // Odd shots: her face turned each its own way, so less like her mean look; no umbrella.
      const bool umbrella = i % 2 == 0;
      rin_shots.push_back(tagged(show_a, i * 10.0, umbrella ? "umbrella, rain" : "indoors",
                                 axis_vec(D, umbrella ? 2 : 3)));
      face(rin_shots.back(), rin, umbrella ? axis_vec(D, 0) : axis_vec(D, 0, 0.5f, 4 + static_cast<size_t>(i / 2)));
    }
    lookalike = tagged(show_a, 100, "umbrella", axis_vec(D, 2, 0.5f, 3));
    face(lookalike, std::nullopt, at(0.6));
    stranger = tagged(show_a, 110, "indoors", axis_vec(D, 3));
    face(stranger, std::nullopt, person_face(4, 0));
    no_face = tagged(show_a, 120, "umbrella", axis_vec(D, 2));
    for (const auto& t : TEMPLATES) {
      std::string s = t;
      s.replace(s.find("{}"), 2, "umbrella");
      model.text[s] = axis_vec(D, 2);
    }
  }
  std::vector<SearchHit> find(const V& ids, const std::string& rest, int limit = 50,
                              const std::optional<std::string>& library = std::nullopt,
                              const std::optional<V>& extra = std::nullopt) {
    return _likeness_search(conn(), ids, {}, rest, vindex, model, library, limit, extra);
  }
  std::string rin, lookalike, stranger, no_face;
  V rin_shots;
};

TEST_F(LikenessSearchTest, ByLikenessAloneWithoutOtherWords) {
  for (const char* rest : {"", "the of", " "}) {
    const auto hits = find({rin}, rest);
    ASSERT_EQ(hits.size(), 8u) << rest;
    const V ids = shot_ids(hits);
    for (size_t i = 0; i < 6; ++i) EXPECT_NE(std::find(ids.begin(), ids.begin() + 6, rin_shots[i]), ids.begin() + 6);
    EXPECT_EQ(ids[6], lookalike);
    EXPECT_EQ(ids[7], stranger);
    EXPECT_EQ(hits[0].score, 0.0) << "first by likeness: ln 1";
    for (const auto& h : hits) {
      EXPECT_EQ(h.kind, "character");
      EXPECT_EQ(h.snippet, "Rin") << "no words: the label alone";
      EXPECT_LE(h.score, 0.0);
    }
  }
  EXPECT_EQ(vindex.builds(), 0) << "no words: the picture index is not asked";
  EXPECT_EQ(find({rin}, "", 1).size(), 1u);
}

TEST_F(LikenessSearchTest, OtherWordsAreASoftAnd) {
  const auto hits = find({rin}, "umbrella");
  ASSERT_EQ(hits.size(), 8u);
  // Her umbrella shots lead: good on both counts beats best on one.
  const V ids = shot_ids(hits);
  const std::set<std::string> first3(ids.begin(), ids.begin() + 3);
  EXPECT_EQ(first3, (std::set<std::string>{rin_shots[0], rin_shots[2], rin_shots[4]}));
  EXPECT_EQ(std::find(ids.begin(), ids.end(), no_face), ids.end()) << "no face: no candidate";
  EXPECT_EQ(hits[0].snippet, "Rin · umbrella, rain");
  const auto indoor = std::find(ids.begin(), ids.end(), rin_shots[1]) - ids.begin();
  EXPECT_EQ(hits[static_cast<size_t>(indoor)].snippet, "Rin · indoors");
}

TEST_F(LikenessSearchTest, ExtraShotsLibraryAndScope) {
  // Extra shots join once with the median likeness; a shot without faces gets one that way.
  auto hits = find({rin}, "", 50, std::nullopt, V{no_face, rin_shots[0], no_face});
  V ids = shot_ids(hits);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), no_face), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), rin_shots[0]), 1);
  EXPECT_EQ(ids.size(), 9u);

  // Another library, or a search limited to another file: nothing of hers.
  EXPECT_TRUE(find({rin}, "", 50, other_lib).empty());
  EXPECT_EQ(find({rin}, "", 50, lib).size(), 8u);
  {
    LimitedTo only(show_b);
    EXPECT_TRUE(find({rin}, "").empty());
  }

  // Two people never seen together (each known in one folder only): only extras remain, all
  // with the neutral likeness 0.
  const auto kai = character("Kai");
  const auto b1 = tagged(show_b, 0);
  face(b1, kai, person_face(1, 0));
  hits = find({rin, kai}, "", 50, std::nullopt, V{b1});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].shot_id, b1);
  EXPECT_EQ(hits[0].snippet, "Rin + Kai");
  EXPECT_TRUE(find({"no-such-character"}, "").empty()) << "nobody with references";
}

// A picture model whose text half cannot load: the likeness ranking still answers, judging the
// other words by tags, and says the picture part was left out.
TEST_F(LikenessSearchTest, AFailingPictureModelOnlyLeavesThePicturesOut) {
  model.fail_text = 1000000;
  std::vector<std::string> left;
  const LeaveOut leave = [&](const std::string& part) { left.push_back(part); };
  std::vector<SearchHit> hits;
  ASSERT_NO_THROW(hits = _likeness_search(conn(), {rin}, {}, "umbrella", vindex, model, std::nullopt, 50,
                                          std::nullopt, leave));
  ASSERT_EQ(hits.size(), 8u);
  const V ids = shot_ids(hits);
  // Tags alone: her umbrella shots still lead.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.begin() + 3),
            (std::set<std::string>{rin_shots[0], rin_shots[2], rin_shots[4]}));
  EXPECT_EQ(left, std::vector<std::string>{PART_PICTURES});

  // The same through the character search, on both of its routes.
  for (const bool likeness : {true, false}) {
    left.clear();
    std::optional<std::vector<SearchHit>> found;
    ASSERT_NO_THROW(found = character_search(conn(), "Rin umbrella", vindex, model, std::nullopt, 50, std::nullopt,
                                             likeness, leave))
        << likeness;
    ASSERT_TRUE(found) << likeness;
    EXPECT_FALSE(found->empty()) << likeness;
    EXPECT_NE(std::find(left.begin(), left.end(), PART_PICTURES), left.end()) << likeness;
  }
}

// While the picture index is not of the picture model (its first build still runs, or the
// model was just switched), the likeness ranking answers by tags, says that picture search is
// still loading, and scores no query against another model's vectors.
TEST_F(LikenessSearchTest, WhileThePictureIndexIsNotOfTheModelThePicturesAreLoading) {
  search_while_pictures_are_of_another_model(
      show_a, model, [&](VisualIndex& index, FakePictureModel& now, const LeaveOut& leave) {
        std::vector<SearchHit> hits;
        ASSERT_NO_THROW(hits = _likeness_search(conn(), {rin}, {}, "umbrella", index, now, std::nullopt, 50,
                                                std::nullopt, leave));
        EXPECT_EQ(hits.size(), 8u);
      });
}

// An index the picture refresh cannot read is no missing model: the search fails instead of
// answering without its pictures.
TEST_F(LikenessSearchTest, AnUnreadableIndexFailsTheSearch) {
  std::vector<std::string> left;
  const LeaveOut leave = [&](const std::string& part) { left.push_back(part); };
  conn().execute("DROP TABLE shot_frames");
  EXPECT_THROW(_likeness_search(conn(), {rin}, {}, "umbrella", vindex, model, std::nullopt, 50, std::nullopt, leave),
               index::SqliteError);
  EXPECT_TRUE(left.empty());
}

// ---- the routes of character search ----

TEST_F(LikenessSearchTest, CharacterSearchTakesTheLikenessRouteForPeopleNotYetWellNamed) {
  const auto hits = [&](const std::string& q, bool likeness) {
    return character_search(conn(), q, vindex, model, std::nullopt, 50, std::nullopt, likeness);
  };
  // The likeness route also ranks shots where nobody named her: her look-alike appears.
  auto v2 = hits("Rin", true);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->size(), 8u);
  EXPECT_EQ(v2->back().shot_id, stranger);
  auto old = hits("Rin", false);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->size(), 6u) << "the old route: her named shots only";
  {
    EnvSet off("RK_SEARCH_V2", "0");
    EXPECT_EQ(hits("Rin", true)->size(), 6u);
  }
  // Her name words are a show's title: the old route.
  conn().execute("INSERT INTO cast_shows (id, title) VALUES ('rt', 'Rin Tales')");
  EXPECT_EQ(hits("Rin", true)->size(), 6u);
  conn().execute("DELETE FROM cast_shows WHERE id = 'rt'");

  // A cast member no character covers: the likeness route answers although no character is named.
  member("tales", "Sora Amane", person_face(4, 1), "MAIN", std::nullopt, lib);
  EXPECT_FALSE(hits("Sora Amane", false)) << "without likeness nobody is known";
  const auto sora = hits("Sora Amane", true);
  ASSERT_TRUE(sora);
  ASSERT_FALSE(sora->empty());
  EXPECT_EQ(sora->front().shot_id, stranger);
  EXPECT_EQ(sora->front().snippet, "Sora Amane");
  // Nobody named: still absent, for the general search.
  EXPECT_FALSE(hits("sunset over the sea", true));
}

TEST_F(LikenessSearchTest, WellNamedCharactersKeepTheOldRoute) {
  const auto kaito = character("Kaito");
  for (int i = 0; i < WELL_NAMED; ++i) face(tagged(show_b, i), kaito, person_face(1, i));
  const auto kai_like = tagged(show_b, 500);
  face(kai_like, std::nullopt, person_face(1, 3));
  const auto hits = character_search(conn(), "Kaito", vindex, model, std::nullopt, 500, std::nullopt, true);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), static_cast<size_t>(WELL_NAMED));
  const V named = shot_ids(*hits);
  EXPECT_EQ(std::count(named.begin(), named.end(), kai_like), 0);
  conn().execute("DELETE FROM faces WHERE shot_id = (SELECT id FROM shots WHERE asset_id = ? AND start_sec = 0)",
                 {show_b});
  const auto fewer = character_search(conn(), "Kaito", vindex, model, std::nullopt, 500, std::nullopt, true);
  ASSERT_TRUE(fewer);
  EXPECT_EQ(fewer->size(), static_cast<size_t>(WELL_NAMED)) << "199 named shots and the look-alike";
  const V ids = shot_ids(*fewer);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kai_like), 1);
}

}  // namespace
}  // namespace reelkit::search
