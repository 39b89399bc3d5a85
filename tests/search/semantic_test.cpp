// The meaning index and meaning retrieval: floors, margins per family, handicaps, caps, the
// words rule, filters, and rebuilds.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <tuple>

#include "reelkit/search/changes.h"
#include "reelkit/search/scope.h"
#include "reelkit/search/semantic.h"
#include "tests/search/search_fixture.h"
#include "tests/support/threads.h"

namespace reelkit::search {
namespace {

using testing::at_cos;
using testing::axis_vec;
using testing::FakeQueryModel;
using testing::SearchTest;

constexpr size_t D = 8;
const std::string E5 = "e5-small-multilingual-q8";
const std::string QWEN = "qwen3-emb-0.6b-q8";

class SemanticTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    lib = library("/m");
    a = asset(lib, "/m/a.mkv");
  }
  std::string describe(const std::string& asset_id, double start, const std::string& caption, double cos,
                       const std::string& model = E5) {
    const auto id = shot(asset_id, start, start + 1);
    conn().execute("UPDATE shots SET caption = ?, caption_vec = ?, vec_model = ? WHERE id = ?",
                   {caption, index::Blob{testing::f16(at_cos(D, cos))}, model, id});
    return id;
  }
  std::string lib, a;
  FakeQueryModel e5{E5, axis_vec(D, 0)};
  FakeQueryModel qwen{QWEN, axis_vec(D, 0)};
};

TEST(HasWords, Table) {
  struct Case {
    std::optional<std::string> text;
    bool want;
  };
  const std::vector<Case> cases = {{"Oh.", false},   {"No way", true}, {"Hey", true}, {std::nullopt, false},
                                   {"42 99", false}, {"a_b", true},    {"ok", false}, {"\xC3\xA9t\xC3\xA9", true},
                                   {"", false},      {"x1y", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    EXPECT_EQ(has_words(c.text), c.want);
  }
}

TEST(MeaningRule, PerModel) {
  const auto e = meaning_rule(E5, 0.07);
  EXPECT_EQ(e.line_floor, MIN_SIMILARITY);
  EXPECT_EQ(e.desc_floor, MIN_DESCRIPTION_SIMILARITY);
  EXPECT_EQ(e.margin, 0.07);
  const auto q = meaning_rule(QWEN, 0.07);
  EXPECT_EQ(q.margin, 2.0);
  EXPECT_EQ(q.max_lines, 40);
  EXPECT_EQ(q.max_desc, 30);
}

TEST_F(SemanticTest, FloorsMarginsAndHandicapByFamily) {
  line(a, 1, 2, "the first line here", "transcript", at_cos(D, 0.91));
  line(a, 3, 4, "the second line here", "subtitle", at_cos(D, 0.88));
  line(a, 5, 6, "the third line here", "transcript", at_cos(D, 0.86));
  line(a, 7, 8, "a translated line here", "translation", at_cos(D, 0.87));  // 0.79 after the handicap
  describe(a, 10, "a person running", 0.85);
  describe(a, 20, "a person walking", 0.83);  // under the description floor
  SemanticIndex index;
  const auto hits = semantic_search(conn(), index, e5, "someone runs");
  ASSERT_EQ(hits.speech.size(), 2u);
  EXPECT_NEAR(hits.speech[0].score, 0.91, 2e-3);
  EXPECT_EQ(hits.speech[1].kind, KIND_SUBTITLE);
  ASSERT_EQ(hits.descriptions.size(), 1u);  // judged against its own family
  EXPECT_EQ(hits.descriptions[0].kind, KIND_DESCRIPTION);
  EXPECT_EQ(hits.descriptions[0].snippet, "a person running");
  EXPECT_TRUE(hits.descriptions[0].shot_id.has_value());
  EXPECT_EQ(e5.last, "someone runs");
}

TEST_F(SemanticTest, ADamagedVectorMatchesNothing) {
  line(a, 1, 2, "the first line here", "transcript", at_cos(D, 0.91));
  std::vector<float> damaged = at_cos(D, 0.95);
  damaged[3] = std::numeric_limits<float>::quiet_NaN();
  line(a, 3, 4, "a line whose vector is damaged", "transcript", damaged);
  describe(a, 10, "a person running", 0.85);
  SemanticIndex index;
  for (double margin : {0.0, 0.10, 2.0}) {
    SCOPED_TRACE(margin);
    const auto hits = semantic_search(conn(), index, e5, "q", std::nullopt, 40, margin);
    ASSERT_EQ(hits.speech.size(), 1u);
    EXPECT_EQ(hits.speech[0].snippet, "the first line here");
    EXPECT_EQ(hits.descriptions.size(), 1u);
  }
}

TEST_F(SemanticTest, EachFamilyKeepsItsOwnMarginWhateverTheOtherHasLeft) {
  // Best first: lines 0.95, 0.93, 0.90; description 0.89; line 0.87; descriptions 0.86,
  // 0.845 and 0.83 (under the description floor).
  for (double cos : {0.95, 0.93, 0.90, 0.87})
    line(a, cos * 100, cos * 100 + 1, "a spoken line here", "transcript", at_cos(D, cos));
  for (double cos : {0.89, 0.86, 0.845, 0.83}) describe(a, cos * 1000, "a described shot", cos);
  struct Case {
    double margin;
    size_t lines, descriptions;
  } cases[] = {
      {0.0, 1, 1},
      {0.025, 2, 1},
      {0.04, 2, 2},
      {0.10, 4, 3},
  };
  SemanticIndex index;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.margin);
    const auto hits = semantic_search(conn(), index, e5, "q", std::nullopt, 40, c.margin);
    EXPECT_EQ(hits.speech.size(), c.lines);
    ASSERT_EQ(hits.descriptions.size(), c.descriptions);
    const double last[] = {0.89, 0.86, 0.845};
    EXPECT_NEAR(hits.descriptions.back().score, last[c.descriptions - 1], 2e-3);
  }
}

TEST_F(SemanticTest, TranslationsCarryTheHandicapAndShortLinesNeverCount) {
  line(a, 1, 2, "Oh.", "transcript", at_cos(D, 0.90));
  line(a, 3, 4, "a translated line here", "translation", at_cos(D, 0.95));
  SemanticIndex index;
  const auto hits = semantic_search(conn(), index, e5, "q");
  ASSERT_EQ(hits.speech.size(), 1u);
  EXPECT_EQ(hits.speech[0].kind, KIND_DIALOGUE);
  EXPECT_NEAR(hits.speech[0].score, 0.95 - 0.08, 2e-3);
}

TEST_F(SemanticTest, ScopedSearchesTakeTheirBestOverTheirOwnRows) {
  const auto other_lib = library("/o");
  const auto b = asset(other_lib, "/o/b.mkv");
  line(b, 1, 2, "a better line elsewhere", "transcript", at_cos(D, 0.97));
  line(a, 1, 2, "a line in this library", "transcript", at_cos(D, 0.85));
  SemanticIndex index;
  EXPECT_EQ(semantic_search(conn(), index, e5, "q").speech.size(), 1u);  // only the best
  auto hits = semantic_search(conn(), index, e5, "q", lib);
  ASSERT_EQ(hits.speech.size(), 1u);
  EXPECT_EQ(hits.speech[0].asset_id, a);
  LimitedTo scope(a);
  hits = semantic_search(conn(), index, e5, "q");
  ASSERT_EQ(hits.speech.size(), 1u);
  EXPECT_EQ(hits.speech[0].asset_id, a);
}

TEST_F(SemanticTest, EnhancedModelCapsEachList) {
  for (int i = 0; i < 45; ++i)
    line(a, i, i + 0.5, "spoken line number " + std::to_string(i), "transcript", at_cos(D, -0.5 + i * 0.01), QWEN);
  for (int i = 0; i < 35; ++i) describe(a, 100 + i, "described shot " + std::to_string(i), -0.9 + i * 0.01, QWEN);
  SemanticIndex index;
  auto hits = semantic_search(conn(), index, qwen, "q", std::nullopt, 50);
  EXPECT_EQ(hits.speech.size(), 40u);
  EXPECT_EQ(hits.descriptions.size(), 30u);
  hits = semantic_search(conn(), index, qwen, "q", std::nullopt, 20);
  EXPECT_EQ(hits.speech.size(), 20u);
  EXPECT_EQ(hits.descriptions.size(), 20u);
  hits = semantic_search(conn(), index, qwen, "q", std::nullopt, 0);
  EXPECT_TRUE(hits.speech.empty() && hits.descriptions.empty());
  // The other model's rows are not in this index.
  EXPECT_TRUE(semantic_search(conn(), index, e5, "q").speech.empty());
}

TEST_F(SemanticTest, BlankQueryOrNoVectorsLeaveTheIndexUntouched) {
  SemanticIndex index;
  conn().execute(
      "INSERT INTO dialogue_windows (id, asset_id, start_sec, end_sec, text, line_ids, vec, vec_model) "
      "VALUES ('w', ?, 0, 1, 'some words here', '[]', ?, ?)",
      {a, index::Blob{testing::f16(at_cos(D, 0.99))}, E5});
  auto hits = semantic_search(conn(), index, e5, "q");
  EXPECT_TRUE(hits.speech.empty());  // windows alone are not searched
  line(a, 1, 2, "a line with words", "transcript", at_cos(D, 0.99));
  hits = semantic_search(conn(), index, e5, "  ");
  EXPECT_TRUE(hits.speech.empty());
  EXPECT_EQ(index.builds(), 0);
  EXPECT_EQ(e5.calls, 0);
  EXPECT_EQ(semantic_search(conn(), index, e5, "q").speech.size(), 1u);
}

TEST_F(SemanticTest, RescanOfTheNewestLinesRebuilds) {
  const auto b = asset(lib, "/m/b.mkv");
  line(a, 1, 2, "an older line here", "transcript", at_cos(D, 0.5));
  line(b, 1, 2, "first wording of it", "transcript", at_cos(D, 0.9));
  SemanticIndex index;
  EXPECT_EQ(semantic_search(conn(), index, e5, "q").speech.at(0).snippet, "first wording of it");
  conn().execute("DELETE FROM utterances WHERE asset_id = ?", {b});
  line(b, 1, 2, "second wording of it", "transcript", at_cos(D, 0.9));
  EXPECT_EQ(semantic_search(conn(), index, e5, "q").speech.at(0).snippet, "second wording of it");
  EXPECT_EQ(index.builds(), 2);
}

// As the picture index: a stale stored index answers from its set while the new one builds.
TEST_F(SemanticTest, AStaleStoredIndexAnswersFromItsSetWhileTheNewOneIsBuiltBeside) {
  double now = 500;
  SemanticIndex index(dir() / "vectors", [&] { return now; });
  index.compact_past(0, 0);  // a whole build, which the gate holds (an update writes no file)
  line(a, 1, 2, "a first line here", "transcript", at_cos(D, 0.9));
  index.refresh(conn(), E5);
  ASSERT_EQ(index.size(), 1u);
  line(a, 3, 4, "a second line here", "transcript", at_cos(D, 0.9));
  conn().commit();
  now += 61;
  {
    testing::BuildGate gate;
    index.refresh(conn(), E5);
    EXPECT_FALSE(gate.ran_here());
    EXPECT_EQ(index.size(), 1u);
    gate.open();
    index.settle();
  }
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.builds(), 2);
}

TEST_F(SemanticTest, StoreRebuildsAtMostOncePerMinuteForTheSameModel) {
  double now = 500;
  SemanticIndex index(dir() / "vectors", [&] { return now; });
  line(a, 1, 2, "a first line here", "transcript", at_cos(D, 0.9));
  index.refresh(conn(), E5);
  EXPECT_EQ(index.size(), 1u);
  ASSERT_TRUE(index.snapshot()->matrix->file());
  line(a, 3, 4, "a second line here", "transcript", at_cos(D, 0.9));
  conn().commit();  // the rebuild reads on a connection of its own
  now += 30;
  index.refresh(conn(), E5);
  EXPECT_EQ(index.size(), 1u);
  now += 31;
  index.refresh(conn(), E5);
  index.settle();
  EXPECT_EQ(index.size(), 2u);
  index.refresh(conn(), QWEN);  // a model switch rebuilds at once
  EXPECT_EQ(index.size(), 0u);
}

TEST_F(SemanticTest, LinesFilesOfEarlierProcessesWaitForTheSweep) {
  std::filesystem::create_directories(dir() / "vectors");
  for (const char* f : {"lines-0123456789ab.f32", "lines-0123456789ab.tmp", "shots-0123456789ab.f32"})
    reelkit::testing::write_text(dir() / "vectors" / f, "x");
  SemanticIndex index(dir() / "vectors");
  EXPECT_TRUE(std::filesystem::exists(dir() / "vectors/lines-0123456789ab.f32"));
  reelkit::testing::write_text(dir() / "vectors/lines-ba9876543210.f32", "x");  // written since
  EXPECT_EQ(index.remove_leftovers(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir() / "vectors/lines-0123456789ab.f32"));
  EXPECT_FALSE(std::filesystem::exists(dir() / "vectors/lines-0123456789ab.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir() / "vectors/lines-ba9876543210.f32"));
  EXPECT_TRUE(std::filesystem::exists(dir() / "vectors/shots-0123456789ab.f32"));
  EXPECT_EQ(index.remove_leftovers(), 0u);
}

// Just after a start the agent's meaning index is built beside the searches: a search goes on
// without it (and says so), and the searches after the build have it.
TEST_F(SemanticTest, WhileLoadingTheFirstBuildRunsBesideTheSearchWhichGoesOnWithoutIt) {
  SemanticIndex index(dir() / "vectors");
  index.answer_while_loading(true);
  line(a, 1, 2, "a first line here", "transcript", at_cos(D, 0.9));
  conn().commit();  // the build reads on a connection of its own
  {
    testing::BuildGate gate;
    EXPECT_THROW(semantic_search(conn(), index, e5, "q"), IndexLoading);
    EXPECT_THROW(semantic_search(conn(), index, e5, "q"), IndexLoading);  // one build, still running
    EXPECT_FALSE(gate.ran_here());
    EXPECT_EQ(index.size(), 0u);
    gate.open();
    index.settle();
  }
  EXPECT_EQ(index.builds(), 1);
  const auto hits = semantic_search(conn(), index, e5, "q");
  ASSERT_EQ(hits.speech.size(), 1u);
  EXPECT_EQ(hits.speech[0].snippet, "a first line here");
  EXPECT_EQ(index.builds(), 1);
}

// Where no thread can be had, the first build is made by the search that asks, which finds its
// lines, and a stop waits for nothing: it threw, and the stop waited for a build that never began.
TEST_F(SemanticTest, WithNoThreadToBeHadTheSearchBuildsTheIndexItself) {
  line(a, 1, 2, "a first line here", "transcript", at_cos(D, 0.9));
  conn().commit();
  const int status = reelkit::testing::in_child_with_threads(0, [&] {
    auto own = open();
    SemanticIndex index(dir() / "vectors");
    index.answer_while_loading(true);
    size_t found = 0;
    try {
      found = semantic_search(own, index, e5, "q").speech.size();
    } catch (const std::exception&) {
    }
    index.stop();
    index.close_builds();
    return found == 1 ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "-1: the stop waited for a build that never began";
}

// A meaning index whose folder can't be written (a file stands in its place, or in place of a
// folder above it) builds nothing and says why, naming the folder, search after search; once
// the folder is put right, the next search builds it.
TEST_F(SemanticTest, AStoreThatCantBeWrittenIsSaidAndHealsOnceRight) {
  line(a, 1, 2, "a first line here", "transcript", at_cos(D, 0.9));
  conn().commit();
  struct Case {
    const char* name;
    std::filesystem::path blocked;  // where the file stands
    std::filesystem::path store;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a file at the folder", dir() / "v1", dir() / "v1",
       ": a file stands where that folder should be; move it away"},
      {"a file above it", dir() / "v2", dir() / "v2" / "vectors", " (Not a directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reelkit::testing::write_text(c.blocked, "x");
    SemanticIndex index(c.store);
    index.answer_while_loading(true);
    for (int i = 0; i < 2; ++i) {
      EXPECT_THROW(semantic_search(conn(), index, e5, "q"), IndexLoading);
      index.settle();
      EXPECT_EQ(index.builds(), 0);
      EXPECT_EQ(index.store_problem(), "its index can't be written to " + c.store.string() + c.why);
    }
    std::filesystem::remove(c.blocked);
    EXPECT_THROW(semantic_search(conn(), index, e5, "q"), IndexLoading);
    EXPECT_EQ(index.store_problem(), std::nullopt);
    index.settle();
    EXPECT_EQ(index.builds(), 1);
    EXPECT_EQ(semantic_search(conn(), index, e5, "q").speech.size(), 1u);
  }
}

// A text model that cannot embed (its files missing) fails the search before any vector is
// read: no index is built for nothing, on the search's thread or beside it.
TEST_F(SemanticTest, AModelThatCannotEmbedBuildsNoIndex) {
  line(a, 1, 2, "a first line here", "transcript", at_cos(D, 0.9));
  conn().commit();
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "while loading" : "on the search's thread");
    SemanticIndex index(dir() / "vectors");
    index.answer_while_loading(beside);
    e5.fail = true;
    EXPECT_THROW(semantic_search(conn(), index, e5, "q"), std::runtime_error);
    index.settle();
    EXPECT_EQ(index.builds(), 0);
  }
}

// A stop of the agent ends a build at its next chunk of rows instead of waiting for all of
// them; the published set stays as it was.
TEST_F(SemanticTest, AStopEndsABuildBetweenChunks) {
  for (size_t i = 0; i < VECTOR_CHUNK + 10; ++i)
    line(a, double(i), double(i) + 0.5, "a line of words", "transcript", at_cos(D, 0.5));
  conn().commit();
  struct Case {
    const char* name;
    bool first;  // the first build beside the searches, else a rebuild for changes
  };
  for (const Case c : {Case{"first build", true}, Case{"rebuild", false}}) {
    SCOPED_TRACE(c.name);
    double now = 500;
    SemanticIndex index(dir() / "vectors", [&] { return now; });
    index.answer_while_loading(c.first);
    index.compact_past(0, 0);  // a whole build, which the gate holds (an update writes no file)
    if (!c.first) {
      index.refresh(conn(), E5);
      ASSERT_EQ(index.size(), VECTOR_CHUNK + 10);
      line(a, 1e6, 1e6 + 1, "one more line here", "transcript", at_cos(D, 0.5));
      conn().commit();
      now += 61;
    }
    const int before = index.builds();
    {
      testing::BuildGate gate;
      index.refresh(conn(), E5);
      index.stop();
      gate.open();
      EXPECT_THROW(index.settle(), BuildStopped);
    }
    EXPECT_EQ(index.builds(), before);
    EXPECT_EQ(index.size(), c.first ? 0u : VECTOR_CHUNK + 10);
  }
}

namespace updates {

// A unit vector whose product with axis 0 is `cos`, the rest spread at random.
std::vector<float> at(std::mt19937& rng, double cos) {
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> rest(D - 1);
  for (float& x : rest) x = n(rng);
  rest = testing::unit(rest);
  std::vector<float> v(D);
  v[0] = float(cos);
  for (size_t i = 1; i < D; ++i) v[i] = rest[i - 1] * float(std::sqrt(1.0 - cos * cos));
  return v;
}

// The full ordered answers for every library, and each row of the set as it scores.
std::vector<std::string> answers(index::Connection& conn, SemanticIndex& index, FakeQueryModel& model,
                                 const std::vector<std::string>& libs) {
  std::vector<std::string> out;
  auto num = [](double x) {
    char b[64];
    std::snprintf(b, sizeof b, "%a", x);
    return std::string(b);
  };
  // Hits come best first; those of equal scores in no fixed order, so they are compared by text.
  auto by_score = [](const SearchHit& x, const SearchHit& y) {
    return x.score != y.score ? x.score > y.score : std::tie(x.snippet, x.asset_id) < std::tie(y.snippet, y.asset_id);
  };
  for (const auto& lib : libs) {
    auto hits = semantic_search(conn, index, model, "q", lib.empty() ? std::nullopt : std::optional(lib), 1000, 2.0);
    for (auto* list : {&hits.speech, &hits.descriptions}) {
      std::stable_sort(list->begin(), list->end(), by_score);
      for (const auto& h : *list)
        out.push_back(lib + "|" + h.asset_id + "|" + h.path + "|" + num(h.start_sec) + "|" + h.kind + "|" + h.snippet +
                      "|" + num(h.score) + "|" + h.language.value_or("") + "|" + h.shot_id.value_or(""));
      out.push_back("--");
    }
  }
  const auto set = index.snapshot();
  if (set->size() == 0) return out;
  const auto sims = score_rows(*set->matrix, model.vec);
  std::vector<std::string> rows;
  for (size_t i = 0; i < set->size(); ++i) {
    const MeaningEntry& r = set->rows[i];
    rows.push_back(r.src + "|" + r.id + "|" + r.asset_id() + "|" + r.library_id() + "|" + r.path() + "|" +
                   r.text.value_or("") + "|" + r.source + "|" + num(sims[i]) + "|" + num(set->handicap[i]));
  }
  std::sort(rows.begin(), rows.end());
  out.insert(out.end(), rows.begin(), rows.end());
  std::vector<std::string> families = set->families;
  std::sort(families.begin(), families.end());
  out.insert(out.end(), families.begin(), families.end());
  return out;
}

}  // namespace updates

// An index updated from the files that changed answers exactly as one built whole at every
// state: files added, a file rescanned, removed, moved to another library, descriptions of a
// shot changed, the model switched, and an update that grows past its share.
TEST_F(SemanticTest, UpdatesFromChangedFilesAnswerAsAWholeBuildAtEveryState) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> cos(0.8, 0.99);
  const auto lib2 = library("/n");
  int n = 0;
  auto fill = [&](const std::string& f, int lines, const std::string& model = E5) {
    for (int i = 0; i < lines; ++i) {
      const char* source = i % 4 == 3 ? "translation" : i % 4 == 2 ? "subtitle" : "transcript";
      line(f, i, i + 0.5, "spoken line number " + std::to_string(n++), source, updates::at(rng, cos(rng)), model,
           i % 4 == 3 ? std::optional<std::string>("fr") : std::nullopt);
    }
    const auto s = shot(f, 100, 101);
    conn().execute(
        "UPDATE shots SET caption = ?, caption_vec = ?, vec_model = ? WHERE id = ?",
        {"a described shot " + std::to_string(n++), index::Blob{testing::f16(updates::at(rng, cos(rng)))}, model, s});
  };
  std::map<std::string, std::string> file;
  file["A"] = a;
  fill(a, 6);
  for (const char* name : {"B", "C"}) {
    file[name] = asset(lib, std::string("/m/") + name + ".mkv");
    fill(file[name], 6);
  }
  file["D"] = asset(lib2, "/n/D.mkv");
  fill(file["D"], 5);

  SemanticIndex kept;
  FakeQueryModel* model = &e5;
  struct Step {
    const char* what;
    std::function<void()> change;
    bool update;  // answered by an update, else by a whole build
  };
  const std::vector<Step> steps = {
      {"first build", [] {}, false},
      {"files added",
       [&] {
         for (const char* name : {"E", "F"}) {
           file[name] = asset(lib, std::string("/m/") + name + ".mkv");
           fill(file[name], 4);
         }
       },
       true},
      {"a file rescanned with other rows",
       [&] {
         conn().execute("DELETE FROM utterances WHERE asset_id = ?", {file["B"]});
         conn().execute("DELETE FROM shots WHERE asset_id = ?", {file["B"]});
         fill(file["B"], 8);
       },
       true},
      {"a file removed", [&] { conn().execute("DELETE FROM media_assets WHERE id = ?", {file["C"]}); }, true},
      {"a file moved to another library",
       [&] {
         conn().execute("UPDATE media_assets SET library_id = ?, path = '/n/A2.mkv' WHERE id = ?", {lib2, a});
       },
       true},
      {"a shot's description changed",
       [&] {
         conn().execute("UPDATE shots SET caption = 'described again', caption_vec = ? WHERE asset_id = ?",
                        {index::Blob{testing::f16(updates::at(rng, 0.97))}, file["D"]});
       },
       true},
      {"the model switched",
       [&] {
         conn().execute("UPDATE utterances SET vec_model = ? WHERE asset_id IN (?, ?)", {QWEN, a, file["D"]});
         model = &qwen;
       },
       false},
      {"a change under the new model", [&] { fill(file["F"], 3, QWEN); }, true},
      {"an update past its share builds whole",
       [&] {
         kept.compact_past(0.2, 0);
         file["G"] = asset(lib, "/m/G.mkv");
         fill(file["G"], 20, QWEN);
       },
       false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const int updates = kept.updates();
    ASSERT_TRUE(kept.refresh(conn(), model->model_id()));
    EXPECT_EQ(kept.updates(), updates + (step.update ? 1 : 0));
    SemanticIndex whole;
    whole.compact_past(0, 0);
    const auto want = updates::answers(conn(), whole, *model, {"", lib, lib2});
    ASSERT_GT(whole.size(), 0u);
    EXPECT_GT(want.size(), 20u);
    EXPECT_EQ(updates::answers(conn(), kept, *model, {"", lib, lib2}), want);
    EXPECT_EQ(kept.size(), whole.size());
  }
}

// An index without the file changes (made by an earlier version, or whose table is younger than
// the set) builds whole, and answers right.
TEST_F(SemanticTest, WithoutFileChangesToVouchForThemARebuildIsWhole) {
  struct Case {
    const char* what;
    bool reinstall;  // the table made again after the set was built, with a change before it
  };
  for (const Case c : {Case{"no table", false}, Case{"a table younger than the set", true}}) {
    SCOPED_TRACE(c.what);
    std::mt19937 rng(5);
    line(a, 1, 2, "a first line here", "transcript", updates::at(rng, 0.9));
    SemanticIndex index;
    index.refresh(conn(), E5);
    for (const auto& r :
         conn().query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'rk_files_%'"))
      conn().execute("DROP TRIGGER " + r.text(size_t(0)));  // names from the index's own catalogue
    conn().execute("DROP TABLE index_file_changes");
    conn().execute("DELETE FROM index_generations WHERE name LIKE '%_files'");
    const auto b = asset(lib, "/m/b.mkv");
    line(b, 1, 2, "a second line here", "transcript", updates::at(rng, 0.9));
    if (c.reinstall) {
      conn().commit();
      install_change_counters(conn());
      line(a, 3, 4, "a third line here", "transcript", updates::at(rng, 0.9));
    }
    index.refresh(conn(), E5);
    EXPECT_EQ(index.updates(), 0);
    EXPECT_EQ(index.builds(), 2);
    SemanticIndex whole;
    EXPECT_EQ(updates::answers(conn(), index, e5, {""}), updates::answers(conn(), whole, e5, {""}));
    EXPECT_EQ(index.size(), c.reinstall ? 3u : 2u);
    conn().execute("DELETE FROM utterances");
    conn().execute("DELETE FROM media_assets WHERE id = ?", {b});
    conn().commit();
    install_change_counters(conn());
  }
}

}  // namespace
}  // namespace reelkit::search
