// The orchestrator over a small index: routing, fusion, lifting, quotes, repeats, re-ranking and
// marks, with stand-in models whose vectors are chosen so that the right result must win.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <stdexcept>
#include <string_view>

#include "reelkit/people/characters.h"
#include "reelkit/search/hybrid.h"
#include "reelkit/util/text.h"
#include "tests/search/search_fixture.h"
#include "tests/support/log_capture.h"

namespace reelkit::search::testing {
namespace {

using detail::says_verbatim;

class FakeReranker : public Reranker {
 public:
  std::map<std::string, double> by_text;  // a text holding the key scores its value
  bool fail = false;
  int calls = 0;
  std::vector<std::string> last_texts;
  std::string last_query;
  std::vector<double> scores(const std::string& q, const std::vector<std::string>& texts) override {
    ++calls;
    last_query = q;
    last_texts = texts;
    if (fail) throw std::runtime_error("model server is not running");
    std::vector<double> out;
    for (const auto& t : texts) {
      double s = -5.0;
      for (const auto& [k, v] : by_text)
        if (t.find(k) != std::string::npos) s = v;
      out.push_back(s);
    }
    return out;
  }
};

SearchHit hit(const std::string& asset, double start, const std::string& kind, const std::string& snippet = "",
              double score = 1.0) {
  return SearchHit(asset, "/m/" + asset + ".mkv", start, start + 1.0, kind, snippet, score);
}

std::vector<std::string> snippets(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.snippet);
  return out;
}

TEST(FuseWeights, TellingReadings) {
  struct Row {
    double d;
    std::array<double, 6> w;
  };
  const std::vector<Row> rows = {
      {0.0, {0.6, 0.3, 1.425, 0.95, 0.725, 1.0}},
      {0.2, {0.632, 0.36, 1.4232, 0.9488, 0.724, 1.0}},
      {0.5, {0.8, 0.675, 1.3546875, 0.903125, 0.6859375, 1.0}},
      {0.9, {1.248, 1.515, 0.6868875, 0.457925, 0.3149375, 1.0}},
      {1.0, {1.4, 1.8, 0.3, 0.2, 0.1, 1.0}},
  };
  for (const auto& r : rows) {
    auto w = fuse_weights(r.d);
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(w[i], r.w[i], 1e-9) << "dialogue " << r.d << " list " << i;
  }
  // Keyword lines outweigh meaning lines below d^2 = 0.3 / 0.7 and not above it.
  EXPECT_GT(fuse_weights(0.65)[0], fuse_weights(0.65)[1]);
  EXPECT_LT(fuse_weights(0.66)[0], fuse_weights(0.66)[1]);
}

TEST(SaysVerbatim, Table) {
  struct Row {
    std::string line, q;
    bool want;
  };
  const std::vector<Row> rows = {
      {"[Have] to run, now!", "have to run", true},
      {"have to go run", "have to run", false},
      {"run now", "run now", false},  // two words never make a quote
      {"Ich MUSS jetzt gehen", "muss jetzt gehen", true},
      {"Straße ist lang", "STRASSE IST LANG", true},  // full case folding
      {"", "a b c", false},
  };
  for (const auto& r : rows) EXPECT_EQ(says_verbatim(r.line, r.q), r.want) << r.line << " / " << r.q;
}

TEST(Lifting, ToLiftAndWithinReach) {
  std::vector<SearchHit> speech = {hit("s1", 0, KIND_DIALOGUE, "", 0.9), hit("s2", 0, KIND_DIALOGUE),
                                   hit("s3", 0, KIND_DIALOGUE), hit("s4", 0, KIND_DIALOGUE),
                                   hit("s5", 0, KIND_DIALOGUE)};
  std::vector<SearchHit> visual = {hit("v1", 0, KIND_VISUAL), hit("v2", 0, KIND_VISUAL)};
  struct Row {
    double dialogue;
    double best_score;
    size_t lines, pictures;
  };
  for (const Row& r : std::vector<Row>{{0.0, 0.5, 0, 0}, {0.0, 0.7, 4, 0}, {0.15, 0.1, 4, 2}, {0.9, 0.0, 4, 2}}) {
    speech[0].score = r.best_score;
    auto [lines, pictures] = detail::to_lift(r.dialogue, speech, visual);
    EXPECT_EQ(lines.size(), r.lines) << r.dialogue << " " << r.best_score;
    EXPECT_EQ(pictures.size(), r.pictures) << r.dialogue;
  }

  std::vector<SearchHit> fused;
  for (int i = 0; i < 25; ++i) fused.push_back(hit("f" + std::to_string(i), 0, KIND_DIALOGUE));
  // f20 lies far down and is moved; f12 is already within reach and stays; "new" is added.
  auto out = detail::within_reach(fused, {{hit("f20", 0, KIND_DIALOGUE), hit("f12", 0, KIND_DIALOGUE)},
                                          {hit("new", 0, KIND_VISUAL)}});
  ASSERT_EQ(out.size(), 26u);
  EXPECT_EQ(out[9].asset_id, "f9");
  EXPECT_EQ(out[10].asset_id, "f20");
  EXPECT_EQ(out[11].asset_id, "new");
  EXPECT_EQ(out[12].asset_id, "f10");
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const SearchHit& h) { return h.asset_id == "f20"; }), 1);
  EXPECT_EQ(detail::within_reach(fused, {{hit("f3", 0, KIND_DIALOGUE)}}).size(), 25u);
}

TEST(Rerank, BlendsOrdersAndMarksRelevance) {
  std::vector<SearchHit> hits;
  for (int i = 0; i < 45; ++i) hits.push_back(hit("a" + std::to_string(i), i, KIND_DIALOGUE, "line " + std::to_string(i)));
  FakeReranker rr;
  rr.by_text = {{"line 0", -100.0}};  // the re-ranker's last; every other text ties at -5
  reelkit::testing::Scratch scratch("rk-rerank");
  index::Database db(scratch / "i.db");
  std::vector<std::string> left;
  SearchModels m;
  m.left_out = &left;
  auto out = db.session([&](index::Connection& c) { return detail::rerank(c, "q", hits, rr, m); });
  ASSERT_EQ(out.size(), 45u);
  // "line 1" (re-ranker 0th, own 1st) 1/60 + 1/61 and "line 2" 1/61 + 1/62 beat "line 0"
  // (re-ranker 39th, own 0th) 1/99 + 1/60, which lands after "line 15" (1/74 + 1/75).
  EXPECT_EQ(out[0].snippet, "line 1");
  EXPECT_EQ(out[1].snippet, "line 2");
  EXPECT_EQ(out[15].snippet, "line 0");
  EXPECT_EQ(rr.last_texts.size(), 40u);
  EXPECT_EQ(rr.last_texts[0], "Dialogue line: line 0");
  EXPECT_DOUBLE_EQ(*out[0].relevance, -5.0);
  EXPECT_DOUBLE_EQ(*out[15].relevance, -100.0);
  EXPECT_FALSE(out[44].relevance.has_value());
  EXPECT_EQ(out[40].snippet, "line 40");  // after the first 40, unchanged

  rr.fail = true;
  auto same = db.session([&](index::Connection& c) { return detail::rerank(c, "q", hits, rr, m); });
  EXPECT_EQ(snippets(same), snippets(hits));
  EXPECT_FALSE(same[0].relevance.has_value());
  EXPECT_EQ(left, std::vector<std::string>{PART_RERANKER});
}

// A model that stays unavailable fails every search, and every answer says so: the log says it
// once while it lasts; another failure is said apart. (The failures' texts are this test's own:
// what the log has said lasts for the process, so each run of the test has texts of its own.)
TEST(Rerank, ALastingFailureIsLoggedOncePerStretch) {
  struct Failing : Reranker {
    std::string why;
    int calls = 0;
    std::vector<double> scores(const std::string&, const std::vector<std::string>&) override {
      ++calls;
      throw std::runtime_error(why);
    }
  };
  std::vector<SearchHit> hits;
  for (int i = 0; i < 5; ++i) hits.push_back(hit("a" + std::to_string(i), i, KIND_DIALOGUE, "line " + std::to_string(i)));
  reelkit::testing::Scratch scratch("rk-rerank-log");
  index::Database db(scratch / "i.db");
  reelkit::testing::LogCapture log("reelkit.search.hybrid");
  Failing gone, damaged;
  static int run = 0;
  const std::string mark = " (a lasting failure, run " + std::to_string(++run) + ")";
  gone.why = "no model server" + mark;
  damaged.why = "the model file is damaged" + mark;
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> left;
    SearchModels m;
    m.left_out = &left;
    db.session([&](index::Connection& c) { return detail::rerank(c, "q", hits, i == 10 ? damaged : gone, m); });
    EXPECT_EQ(left, std::vector<std::string>{PART_RERANKER}) << i;
  }
  EXPECT_EQ(gone.calls, 19);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"reranker unavailable: " + gone.why,
                                                   "reranker unavailable: " + damaged.why}));
}

TEST(IsDirect, Table) {
  struct Row {
    std::string kind, snippet;
    std::optional<double> relevance;
    bool want;
  };
  const std::vector<Row> rows = {
      {KIND_DIALOGUE, "we have to run now", std::nullopt, true},  // a quote, whatever the score
      {KIND_DIALOGUE, "run", -9.0, false},
      {KIND_DIALOGUE, "run", 0.0, true},
      {KIND_SUBTITLE, "run", -0.1, false},
      {KIND_VISUAL, "", -2.5, true},
      {KIND_VISUAL, "", -2.6, false},
      {KIND_FILENAME, "", std::nullopt, false},
  };
  for (const auto& r : rows) {
    SearchHit h = hit("a", 0, r.kind, r.snippet);
    h.relevance = r.relevance;
    EXPECT_EQ(detail::is_direct(h, "have to run"), r.want) << r.kind << " " << r.snippet;
  }
}

class Hybrid : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    lib = library("/media/show");
    ep1 = asset(lib, "/media/show/harbour ep1.mkv");
    ep2 = asset(lib, "/media/show/forest ep2.mkv");
    line(ep1, 10.0, 12.0, "Open the gate!");
    line(ep1, 12.5, 14.0, "They are coming for us");
    line(ep2, 3.0, 5.0, "We have to run now, the storm is coming");
    line(ep2, 20.0, 22.0, "Coming home late again");
    models.index = &visual;
    models.left_out = &left;
  }
  std::vector<SearchHit> run(const std::string& q, HybridOptions o = {}) {
    return hybrid_search(conn(), q, models, o);
  }

  std::string lib, ep1, ep2;
  VisualIndex visual;
  SearchModels models;
  std::vector<std::string> left;
};

TEST_F(Hybrid, KeywordSearchAnswersWithoutModelsAndSaysWhatWasLeftOut) {
  auto hits = run("storm is coming");
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].asset_id, ep2);
  EXPECT_EQ(hits[0].start_sec, 3.0);
  EXPECT_EQ(*hits[0].end_sec, 5.0);
  EXPECT_EQ(hits[0].kind, KIND_DIALOGUE);
  EXPECT_EQ(left, (std::vector<std::string>{PART_PICTURES, PART_MEANING}));
  EXPECT_FALSE(hits[0].match.has_value());  // no re-ranker, no marks

  // A file name is found as well.
  auto files = run("harbour");
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files[0].kind, KIND_FILENAME);
  EXPECT_EQ(files[0].asset_id, ep1);
}

TEST_F(Hybrid, MinusWordsQuotesAndJoinedLines) {
  EXPECT_TRUE(run("-coming").empty());  // only a minus-word, no filter
  auto without = run("coming -storm");
  for (const auto& h : without) EXPECT_EQ(h.snippet.find("storm"), std::string::npos) << h.snippet;
  EXPECT_FALSE(without.empty());

  // A quote said over two lines becomes one result holding both: with the line before first.
  std::vector<SearchHit> lines = {SearchHit(ep1, "", 12.5, 14.0, KIND_DIALOGUE, "They are coming for us", 1),
                                  SearchHit(ep1, "", 10.0, 12.0, KIND_DIALOGUE, "Open the gate!", 1),
                                  SearchHit(ep1, "", 10.06, 12.0, KIND_DIALOGUE, "Open the gate!", 1)};
  detail::join_split_quotes(conn(), lines, "the gate they are coming");
  EXPECT_EQ(lines[0].snippet, "Open the gate! They are coming for us");
  EXPECT_EQ(lines[0].start_sec, 10.0);
  EXPECT_EQ(*lines[0].end_sec, 14.0);
  EXPECT_EQ(lines[1].snippet, "Open the gate! They are coming for us");
  EXPECT_EQ(lines[1].start_sec, 10.0);
  EXPECT_EQ(*lines[1].end_sec, 14.0);
  EXPECT_EQ(lines[2].snippet, "Open the gate!");  // no line starts within 0.05 s

  // Given candidates are not searched again, but minus-words still drop from them.
  std::vector<SearchHit> cands = {hit(ep1, 1.0, KIND_DIALOGUE, "a storm"), hit(ep1, 2.0, KIND_DIALOGUE, "calm")};
  HybridOptions o;
  o.candidates = &cands;
  auto kept = run("weather -storm", o);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].snippet, "calm");
  EXPECT_EQ(cands.size(), 2u);
}

TEST_F(Hybrid, RerankerMarksDirectAndLooseAndBlankQueriesAreLeftAlone) {
  FakeReranker rr;
  rr.by_text = {{"Coming home", 1.5}};
  HybridOptions o;
  o.reranker = &rr;
  auto hits = run("coming", o);
  ASSERT_GE(hits.size(), 3u);
  for (const auto& h : hits) {
    ASSERT_TRUE(h.match.has_value());
    EXPECT_EQ(*h.match, h.snippet.find("home") != std::string::npos ? "direct" : "loose") << h.snippet;
  }
  EXPECT_EQ(rr.last_query, "coming");

  rr.calls = 0;
  auto blank = run("   ", o);
  EXPECT_EQ(rr.calls, 0);
  for (const auto& h : blank) EXPECT_FALSE(h.match.has_value());

  // A failing re-ranker: the search's own order, every line loose except a quote.
  rr.fail = true;
  auto failed = run("we have to run", o);
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(*failed[0].match, "direct");  // the quote
  EXPECT_NE(std::find(left.begin(), left.end(), PART_RERANKER), left.end());
}

TEST_F(Hybrid, CandidateSizesFollowTheLimit) {
  for (int i = 0; i < 120; ++i) line(ep1, 100.0 + i * 3, 101.0 + i * 3, "echo number " + std::to_string(i));
  struct Row {
    int limit;
    size_t most;
  };
  for (const Row& r : std::vector<Row>{{10, 40}, {50, 50}, {100, 100}}) {
    SearchOptions o;
    o.limit = r.limit;
    auto c = search_candidates(conn(), "echo", models, o);
    EXPECT_EQ(c.size(), r.most) << r.limit;
    HybridOptions h;
    h.limit = r.limit;
    EXPECT_EQ(run("echo", h).size(), size_t(r.limit));
  }
}

TEST_F(Hybrid, ShowNamedInTheQueryBecomesTheShowFilter) {
  const std::string other = library("/media/other");
  const std::string a = asset(other, "/media/other/x.mkv");
  set_asset(a, "show", Value(std::string("Mystic Harbor: The Return")));
  set_asset(ep1, "show", Value(std::string("Mystic Harbor")));
  line(a, 1.0, 2.0, "Coming back from the sea");
  struct Row {
    std::string q;
    std::optional<std::string> show;
    std::string rest;
  };
  const std::vector<Row> rows = {
      {"coming in mystic harbor the return", "Mystic Harbor: The Return", "coming"},
      {"coming from MYSTIC_HARBOR", "Mystic Harbor", "coming"},
      {"coming in mystic harborside", std::nullopt, "coming in mystic harborside"},
      {"in mystic harbor", std::nullopt, "in mystic harbor"},
  };
  for (const auto& r : rows) {
    auto [show, rest] = show_in_query(conn(), r.q);
    EXPECT_EQ(show, r.show) << r.q;
    EXPECT_EQ(rest, r.rest) << r.q;
  }
  auto hits = run("coming in mystic harbor the return");
  ASSERT_FALSE(hits.empty());
  for (const auto& h : hits) EXPECT_EQ(h.asset_id, a);
}

TEST_F(Hybrid, AShowNamedWithAnyCaseOfItsFirstLetterAmongManyShowsBecomesTheShowFilter) {
  // Thousands of shows, and names whose first letter has caseless forms outside ASCII.
  const std::string many = library("/media/many");
  for (int i = 0; i < 3000; ++i)
    set_asset(asset(many, "/media/many/f" + std::to_string(i) + ".mkv"), "show",
              Value("Show number " + std::to_string(i)));
  for (const char* name : {"Kelvin Road", "Sable Isle", "Σίσυφος Tales", "Ωmega Point", "'Tis Night", "Émile"})
    set_asset(asset(many, std::string("/media/many/") + name + ".mkv"), "show", Value(std::string(name)));
  struct Row {
    std::string q;
    std::optional<std::string> show;
    std::string rest;
  };
  const std::vector<Row> rows = {
      {"door in show number 2999", "Show number 2999", "door"},
      {"door in SHOW NUMBER 17", "Show number 17", "door"},
      {"door in show number 30000", std::nullopt, "door in show number 30000"},
      {"door in \u212Aelvin road", "Kelvin Road", "door"},   // Kelvin sign
      {"door in kelvin road", "Kelvin Road", "door"},
      {"door from \u017Fable isle", "Sable Isle", "door"},  // long s
      {"door in σίσυφος tales", "Σίσυφος Tales", "door"},
      {"door in ςίσυφος tales", "Σίσυφος Tales", "door"},   // final sigma
      {"door in \u2126mega point", "Ωmega Point", "door"},  // ohm sign
      {"door in ωmega point", "Ωmega Point", "door"},
      {"door in 'tis night", "'Tis Night", "door"},
      {"door in ÉMILE", "Émile", "door"},
      {"door in  \t kelvin road, now", "Kelvin Road", "door , now"},
      {"door within kelvin road", std::nullopt, "door within kelvin road"},
      {"door in", std::nullopt, "door in"},
  };
  for (const auto& r : rows) {
    auto [show, rest] = show_in_query(conn(), r.q);
    EXPECT_EQ(show, r.show) << r.q;
    EXPECT_EQ(rest, r.rest) << r.q;
  }
}

TEST_F(Hybrid, PictureAndMeaningRetrievalWithStandIns) {
  // Three shots; the picture model puts "a red boat" right on shot B's axis.
  FakePictureModel pictures("siglip2-b16-256", 8);
  const auto sa = shot(ep1, 0.0, 5.0, axis_vec(8, 1));
  const auto sb = shot(ep1, 5.0, 9.0, axis_vec(8, 2));
  const auto sc = shot(ep2, 0.0, 3.0, axis_vec(8, 3));
  for (const auto& t : TEMPLATES) {
    std::string text = t;
    text.replace(text.find("{}"), 2, "a red boat");
    pictures.text[text] = axis_vec(8, 2);
  }
  pictures.fallback_vec = axis_vec(8, 7);
  models.embedder = &pictures;
  auto hits = run("a red boat");
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].kind, KIND_VISUAL);
  EXPECT_EQ(*hits[0].shot_id, sb);
  EXPECT_EQ(std::find(left.begin(), left.end(), PART_PICTURES), left.end());
  (void)sa;
  (void)sc;

  // The meaning model finds a line by a paraphrase that shares no word with it.
  SemanticIndex meaning;
  FakeQueryModel e5("e5-small-multilingual-q8", axis_vec(4, 0));
  const auto near = axis_vec(4, 0, 0.1f, 1);
  // In a file without shots: a line said over a shot that is also a picture result is that
  // picture's repeat.
  const auto radio = asset(lib, "/media/show/radio play.wav", "audio");
  line(radio, 40.0, 42.0, "Get out of here, quickly", "transcript", near);
  models.text_embedder = &e5;
  models.semantic_index = &meaning;
  left.clear();
  auto said = run("leave at once");
  ASSERT_FALSE(said.empty());
  bool found = false;
  for (const auto& h : said) found |= h.asset_id == radio && h.start_sec == 40.0;
  EXPECT_TRUE(found);
  EXPECT_EQ(std::find(left.begin(), left.end(), PART_MEANING), left.end());
}

TEST_F(Hybrid, AFailingPictureModelLeavesPicturesOut) {
  FakePictureModel pictures("siglip2-b16-256", 8);
  shot(ep1, 0.0, 5.0, axis_vec(8, 1));
  pictures.fail_text = 100;
  models.embedder = &pictures;
  auto hits = run("coming");
  EXPECT_FALSE(hits.empty());
  EXPECT_NE(std::find(left.begin(), left.end(), PART_PICTURES), left.end());
}

// An index the picture list cannot read is no missing model: the search fails, not answers
// without its pictures.
TEST_F(Hybrid, AnUnreadableIndexFailsThePictureList) {
  FakePictureModel pictures("siglip2-b16-256", 8);
  shot(ep1, 0.0, 5.0, axis_vec(8, 1));
  models.embedder = &pictures;
  conn().execute("DROP TABLE shot_frames");
  EXPECT_THROW(run("coming"), index::SqliteError);
  EXPECT_EQ(std::find(left.begin(), left.end(), PART_PICTURES), left.end());
}

TEST_F(Hybrid, DropRepeatsKeepsOneMomentOfSpeech) {
  struct Row {
    double s1, e1, s2, e2;
    bool same_file;
    size_t kept;
  };
  for (const Row& r : std::vector<Row>{{10, 12, 11.5, 13, true, 1}, {10, 12, 12, 13, true, 2}, {10, 12, 11.5, 13, false, 2}}) {
    SearchHit a(ep1, "", r.s1, r.e1, KIND_DIALOGUE, "x", 1), b(r.same_file ? ep1 : ep2, "", r.s2, r.e2, KIND_SUBTITLE, "y", 1);
    EXPECT_EQ(detail::drop_repeats(conn(), {a, b}, models).size(), r.kept) << r.s2;
  }
}

TEST_F(Hybrid, DropRepeatsKeepsTheFirstOfPicturesThatLookTheSame) {
  // Siglip's "same picture" cut is 0.95. Distinct pictures, then pictures at cosine 0.995 or
  // 0.90 of an earlier kept one: among the first four kept or after them, and (twenty kept)
  // in each of the first sixteen's blocks of four and after them.
  FakePictureModel pictures("siglip2-b16-256", 24);
  models.embedder = &pictures;
  struct Case {
    size_t like;  // the earlier picture it is close to
    float mix;    // along the last axis: 0.1 gives cosine 0.995, 0.484 gives 0.90
    bool kept;
  };
  struct Layout {
    size_t distinct;
    std::vector<Case> cases;
  };
  const std::vector<Layout> layouts = {
      {7, {{1, 0.1f, false}, {5, 0.1f, false}, {6, 0.1f, false}, {2, 0.484f, true}, {5, 0.484f, true}}},
      {20, {{1, 0.1f, false}, {6, 0.1f, false}, {10, 0.1f, false}, {15, 0.1f, false}, {18, 0.1f, false},
            {19, 0.484f, true}}},
  };
  for (const auto& layout : layouts) {
    std::vector<SearchHit> hits;
    auto add = [&](const std::vector<float>& v) {
      SearchHit h(ep1, "", double(hits.size()), double(hits.size()) + 1, KIND_VISUAL, "Visual match", 1.0);
      h.shot_id = shot(ep1, h.start_sec, *h.end_sec, v);
      hits.push_back(h);
    };
    for (size_t axis = 0; axis < layout.distinct; ++axis) add(axis_vec(24, axis));
    std::vector<bool> want(layout.distinct, true);
    for (const auto& c : layout.cases) {
      add(axis_vec(24, c.like, c.mix, 23));
      want.push_back(c.kept);
    }
    const auto out = detail::drop_repeats(conn(), hits, models);
    std::vector<std::string> expected;
    for (size_t i = 0; i < hits.size(); ++i)
      if (want[i]) expected.push_back(*hits[i].shot_id);
    std::vector<std::string> got;
    for (const auto& h : out) got.push_back(*h.shot_id);
    EXPECT_EQ(got, expected) << layout.distinct;
    // A capped pass keeps what the whole pass keeps first.
    for (size_t keep : {size_t(0), size_t(3), size_t(8), size_t(9), size_t(20)}) {
      std::vector<std::string> capped;
      for (const auto& h : detail::drop_repeats(conn(), hits, models, keep)) capped.push_back(*h.shot_id);
      EXPECT_EQ(capped,
                std::vector<std::string>(expected.begin(), expected.begin() + std::min(keep, expected.size())))
          << layout.distinct << " " << keep;
    }
  }
}

TEST_F(Hybrid, DropRepeatsAnnotatesWhatItReaches) {
  // A line gets its shot from annotation, and with it the look of a picture kept before it.
  FakePictureModel pictures("siglip2-b16-256", 8);
  models.embedder = &pictures;
  std::vector<SearchHit> hits;
  for (size_t axis = 0; axis < 6; ++axis) {
    SearchHit h(ep1, "", double(axis), double(axis) + 1, KIND_VISUAL, "Visual match", 1.0);
    h.shot_id = shot(ep1, h.start_sec, *h.end_sec, axis_vec(8, axis));
    hits.push_back(h);
  }
  hits.insert(hits.begin() + 2, SearchHit(ep1, "", 0.5, 0.9, KIND_DIALOGUE, "said over the first shot", 1.0));
  hits.push_back(SearchHit(ep2, "", 3.0, 4.0, KIND_DIALOGUE, "said where no shot is", 1.0));
  auto annotated = hits;
  annotate(conn(), annotated);
  for (size_t keep : {size_t(1), size_t(4), size_t(6), size_t(7), size_t(50)}) {
    const auto want = detail::drop_repeats(conn(), annotated, models, keep);
    const auto got = detail::drop_repeats(conn(), hits, models, keep, false);
    ASSERT_EQ(got.size(), want.size()) << keep;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].to_dict(), want[i].to_dict()) << keep << " " << i;
    for (const auto& h : got) EXPECT_NE(h.snippet, "said over the first shot");
  }
  EXPECT_EQ(detail::drop_repeats(conn(), hits, models, 50, false).size(), 7u);
}

TEST_F(Hybrid, MoodShotsComeFirst) {
  const auto plain = shot(ep1, 0.0, 1.0);
  const auto sad = shot(ep1, 1.0, 2.0);
  conn().execute("UPDATE shots SET tags = ? WHERE id = ?", {std::string("1girl, tears ,smile"), sad});
  conn().execute("UPDATE shots SET tags = ? WHERE id = ?", {std::string("Tears"), plain});
  SearchHit a = hit(ep1, 0, KIND_VISUAL), b = hit(ep1, 1, KIND_VISUAL), l = hit(ep1, 5, KIND_DIALOGUE);
  a.shot_id = plain;
  b.shot_id = sad;
  auto out = detail::mood_first(conn(), {l, a, b}, "Crying-face");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].shot_id, sad);
  EXPECT_EQ(out[1].kind, KIND_DIALOGUE);
  EXPECT_EQ(detail::mood_first(conn(), {l, a, b}, "a boat")[0].kind, KIND_DIALOGUE);
}

TEST(WithVoice, ShoutedAndWhisperedQueriesKeepTheirList) {
  // A connection without tables: any statement would throw.
  auto bare = index::Connection::open_memory();
  SearchHit line("a", "/a.mkv", 1.0, 2.0, KIND_DIALOGUE, "get out!", 0.9);
  SearchHit picture("b", "/b.mkv", 0.0, 4.0, KIND_VISUAL, "Visual match", 0.3);
  picture.shot_id = "shot-b";
  const std::vector<SearchHit> hits = {picture, line};
  for (const char* q : {"someone shouting get out", "whispering in the dark", "a man yelling", "a quiet harbour"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(detail::with_voice(bare, q, hits, nullptr, nullptr, std::nullopt, 10), hits);
  }
  EXPECT_EQ(detail::voice_level("someone shouting get out"), 1);  // the query does ask for a voice
}

TEST_F(Hybrid, NamesAreWordsTheDialogueCapitalises) {
  auto uses = [&](const std::string& word, int upper, int lower) {
    for (int i = 0; i < upper; ++i) line(ep1, 500.0 + i, 500.5 + i, "and then " + word + " came back");
    for (int i = 0; i < lower; ++i) line(ep2, 500.0 + i, 500.5 + i, "and then " + util::lower(word) + " came back");
  };
  uses("Mara", 8, 2);    // 8 of 10: a name
  uses("Grace", 7, 3);   // 7 of 10: not
  uses("Tobin", 2, 0);   // too few
  line(ep1, 900, 901, "Tobin said so");  // a sentence start is not mid-sentence
  EXPECT_EQ(people::capitalised_uses(conn(), "mara"), std::make_pair(8, 2));
  EXPECT_EQ(people::capitalised_uses(conn(), "tobin"), std::make_pair(2, 0));
  // The uses of every candidate (mara, and, grace, tobin, sea) come from one statement of the
  // full-text table (its own statements inside it aside).
  int counting = 0;
  sqlite3_trace_v2(
      conn().raw(), SQLITE_TRACE_STMT,
      [](unsigned, void* n, void* stmt, void*) {
        const std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (sql.find("utterances_fts MATCH") != std::string_view::npos) ++*static_cast<int*>(n);
        return 0;
      },
      &counting);
  auto names = detail::name_words(conn(), "mara and grace and tobin at sea", models, std::nullopt);
  sqlite3_trace_v2(conn().raw(), 0, nullptr, nullptr);
  EXPECT_EQ(names, std::set<std::string>{"mara"});
  EXPECT_EQ(counting, 1);
}

// A known character named in the query brings every word of its name, although the dialogue
// never says it mid-sentence.
TEST_F(Hybrid, NamesOfKnownCharactersInTheQuery) {
  conn().execute("INSERT INTO characters (id, name, source) VALUES ('c-mira', 'Mira Kobayashi', 'tag')");
  conn().execute("INSERT INTO characters (id, name, source) VALUES ('c-hidden', 'Tobin Ash', 'tag')");
  conn().execute("UPDATE characters SET hidden = 1 WHERE id = 'c-hidden'");
  line(ep1, 600, 601, "Mira.");  // said, but never mid-sentence
  struct Case {
    const char* q;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"lines about Mira", {"mira", "kobayashi"}},
      {"mira on the pier", {"mira", "kobayashi"}},
      {"Kobayashi crying", {"mira", "kobayashi"}},
      {"tobin at sea", {}},  // a hidden character is nobody the query names
      {"the pier at night", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::name_words(conn(), c.q, models, std::nullopt), c.want) << c.q;
}

TEST_F(Hybrid, BrowseAndFilters) {
  EXPECT_TRUE(run("").empty());  // blank, no filter
  Filters dialogue_only;
  dialogue_only.kinds = {"dialogue"};
  HybridOptions o;
  o.filters = dialogue_only;
  for (const auto& h : run("harbour coming", o)) EXPECT_NE(h.kind, KIND_FILENAME);
  Filters one_file;
  one_file.file = ep1;
  o.filters = one_file;
  auto hits = run("coming", o);
  ASSERT_FALSE(hits.empty());
  for (const auto& h : hits) EXPECT_EQ(h.asset_id, ep1);
}

// A search for files finds the files, however many lines hold its words, at every limit.
TEST_F(Hybrid, ASearchForFilesFindsTheFilesLinesHoldingItsWordsWouldCrowdOut) {
  std::vector<std::string> named;
  for (int i = 0; i < 4; ++i) named.push_back(asset(lib, "/media/show/kabo " + std::to_string(i) + "/clip.mkv"));
  for (int i = 0; i < 150; ++i) line(ep2, 100.0 + 2 * i, 101.0 + 2 * i, "kabo went by " + std::to_string(i));
  Filters files;
  files.kinds = {"file"};
  for (int limit : {1, 3, 10}) {
    SCOPED_TRACE(limit);
    HybridOptions o;
    o.filters = files;
    o.limit = limit;
    std::vector<std::string> got;
    for (const auto& h : run("kabo", o)) {
      EXPECT_EQ(h.kind, KIND_FILENAME);
      got.push_back(h.asset_id);
    }
    EXPECT_EQ(got, std::vector<std::string>(named.begin(), named.begin() + std::min<size_t>(named.size(), limit)));
  }
}

}  // namespace
}  // namespace reelkit::search::testing
