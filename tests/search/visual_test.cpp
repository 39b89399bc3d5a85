// The picture vector index (builds, signatures, the rebuild clock, extra frames) and picture
// retrieval (thresholds, filters, the query-vector cache).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <thread>

#include "reelkit/search/scope.h"
#include "reelkit/search/visual.h"
#include "reelkit/settings/storage.h"
#include "tests/search/search_fixture.h"

namespace reelkit::search {
namespace {

using testing::at_cos;
using testing::BuildGate;
using testing::axis_vec;
using testing::FakePictureModel;
using testing::SearchTest;
using testing::UnloadablePictureModel;

constexpr size_t D = 8;

void set_query(FakePictureModel& m, const std::string& q, const std::vector<float>& v) {
  for (const auto& t : TEMPLATES) {
    std::string s = t;
    s.replace(s.find("{}"), 2, q);
    m.text[s] = v;
  }
}

class VisualTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    lib = library("/m");
    // The text baseline lies on an axis the shots don't use, so adjusted = raw unless a
    // test gives a picture a share of it.
    for (const auto& p : GENERIC_PROMPTS) model.text[p] = axis_vec(D, 7);
    set_query(model, "cat", axis_vec(D, 0));
  }
  std::string lib;
  FakePictureModel model{"siglip2-b16-256", D};
  double now = 1000.0;
  Clock clock = [this] { return now; };
};

TEST(VisualSetRows, RowOfAShotId) {
  VisualSet set;
  for (const char* id : {"m", "b", "z", "b", "a"}) set.rows.push_back(ShotEntry{id});
  const std::pair<const char*, std::optional<size_t>> cases[] = {
      {"m", 0}, {"b", 3}, {"z", 2}, {"a", 4}, {"c", std::nullopt}, {"", std::nullopt}, {"zz", std::nullopt},
  };
  for (const auto& [id, row] : cases) EXPECT_EQ(set.row_of(id), row) << id;
  EXPECT_EQ(VisualSet{}.row_of("a"), std::nullopt);
}

TEST_F(VisualTest, NoVectorsOfTheModelGiveAnEmptyIndexAndNoFile) {
  const auto a = asset(lib, "/m/a.mkv");
  shot(a, 0, 1, at_cos(D, 0.9), "clip-vit-b32-q8");
  shot(a, 1, 2);  // no vector at all
  VisualIndex index(dir() / "vectors", clock);
  index.refresh(conn(), model);
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.model_id(), "siglip2-b16-256");
  const auto set = index.snapshot();
  EXPECT_TRUE(set->matrix->empty());
  EXPECT_TRUE(set->frame_thumbs.empty());
  EXPECT_TRUE(!std::filesystem::exists(dir() / "vectors") || std::filesystem::is_empty(dir() / "vectors"));
  EXPECT_TRUE(visual_search(conn(), index, model, "cat").empty());
}

// A search writes nothing the user waits on: on a drive below the free-space floor the new
// set is kept in memory (the same rows), no partial file is left, and the searches answer.
TEST_F(VisualTest, ALowDiskKeepsTheNewSetInMemoryAndLeavesNoPartialFile) {
  const auto a = asset(lib, "/m/a.mkv");
  shot(a, 0, 1, at_cos(D, 0.9));
  VisualIndex index(dir() / "vectors", clock);
  index.refresh(conn(), model);
  ASSERT_EQ(index.size(), 1u);
  const auto first_file = index.snapshot()->matrix->file();
  ASSERT_TRUE(first_file);
  shot(a, 1, 2, at_cos(D, 0.9));
  conn().commit();  // the rebuild reads on a connection of its own
  now += 61;
  {
    FreeBytesOverride low([](const std::filesystem::path&) { return int64_t(512) << 20; });
    index.refresh(conn(), model);
    EXPECT_NO_THROW(index.settle());
    EXPECT_EQ(visual_search(conn(), index, model, "cat").size(), 2u);
  }
  EXPECT_EQ(index.size(), 2u);
  EXPECT_FALSE(index.snapshot()->matrix->file());
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir() / "vectors")) {
    EXPECT_EQ(e.path().extension(), ".f32");  // no partial file left
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// Just after a start the agent's picture index is built beside the searches: a search goes on
// without it, and the searches after the build have it. A model that cannot load builds none.
TEST_F(VisualTest, WhileLoadingTheFirstBuildRunsBesideTheSearchWhichGoesOnWithoutIt) {
  const auto a = asset(lib, "/m/a.mkv");
  shot(a, 0, 1, at_cos(D, 0.9));
  conn().commit();
  VisualIndex index(dir() / "vectors", clock);
  index.answer_while_loading(true);
  model.fail_text = 1;
  EXPECT_THROW(visual_search(conn(), index, model, "cat"), std::runtime_error);
  index.settle();
  EXPECT_EQ(index.builds(), 0);
  {
    BuildGate gate;
    EXPECT_THROW(visual_search(conn(), index, model, "cat"), IndexLoading);
    EXPECT_FALSE(index.refresh(conn(), model));  // one build, still running
    EXPECT_FALSE(gate.ran_here());
    EXPECT_EQ(index.size(), 0u);
    gate.open();
    index.settle();
  }
  EXPECT_EQ(index.builds(), 1);
  EXPECT_EQ(index.model_id(), "siglip2-b16-256");
  EXPECT_EQ(visual_search(conn(), index, model, "cat").size(), 1u);
  EXPECT_EQ(index.builds(), 1);
}

// A stop of the agent ends a build at its next chunk of shots; the published set stays.
TEST_F(VisualTest, AStopEndsABuildBetweenChunks) {
  const auto a = asset(lib, "/m/a.mkv");
  for (size_t i = 0; i < VECTOR_CHUNK + 10; ++i) shot(a, double(i), double(i) + 0.5, at_cos(D, 0.5));
  conn().commit();
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first build" : "rebuild");
    VisualIndex index(dir() / "vectors", clock);
    index.answer_while_loading(first);
    if (!first) {
      index.refresh(conn(), model);
      ASSERT_EQ(index.size(), VECTOR_CHUNK + 10);
      shot(a, 1e6, 1e6 + 1, at_cos(D, 0.5));
      conn().commit();
      now += 61;
    }
    const int before = index.builds();
    {
      BuildGate gate;
      index.refresh(conn(), model);
      index.stop();
      gate.open();
      EXPECT_THROW(index.settle(), BuildStopped);
    }
    EXPECT_EQ(index.builds(), before);
    EXPECT_EQ(index.size(), first ? 0u : VECTOR_CHUNK + 10);
  }
}

TEST_F(VisualTest, FilesOfEarlierProcessesWaitForTheSweepWhichLeavesNewerFiles) {
  std::filesystem::create_directories(dir() / "vectors");
  for (const char* f : {"shots-0123456789ab.f32", "frames-0123456789ab.tmp", "lines-0123456789ab.f32"})
    reelkit::testing::write_text(dir() / "vectors" / f, "x");
  VisualIndex index(dir() / "vectors", clock);
  // Making the index (at start-up, before agent.json) removes nothing.
  EXPECT_TRUE(std::filesystem::exists(dir() / "vectors/shots-0123456789ab.f32"));
  EXPECT_TRUE(std::filesystem::exists(dir() / "vectors/frames-0123456789ab.tmp"));
  // A build made before the sweep keeps its own file; the sweep then leaves it.
  const auto a = asset(lib, "/m/a.mkv");
  shot(a, 0, 1, at_cos(D, 0.9));
  index.refresh(conn(), model);
  const auto built = index.snapshot()->matrix->file();
  ASSERT_TRUE(built);
  reelkit::testing::write_text(dir() / "vectors/frames-ba9876543210.f32", "x");  // written since
  EXPECT_LE(index.remove_leftovers(), 2u);  // the build removed the old "shots" file already
  EXPECT_FALSE(std::filesystem::exists(dir() / "vectors/shots-0123456789ab.f32"));
  EXPECT_FALSE(std::filesystem::exists(dir() / "vectors/frames-0123456789ab.tmp"));
  EXPECT_TRUE(std::filesystem::exists(*built));
  EXPECT_TRUE(std::filesystem::exists(dir() / "vectors/frames-ba9876543210.f32"));
  EXPECT_TRUE(std::filesystem::exists(dir() / "vectors/lines-0123456789ab.f32"));
  EXPECT_EQ(index.remove_leftovers(), 0u);
  EXPECT_EQ(index.size(), 1u);
}

// The statements a connection runs, from SQLite's own trace.
struct StatementLog {
  explicit StatementLog(index::Connection& c) : db(c.raw()) {
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* self, void* stmt, void*) {
          static_cast<StatementLog*>(self)->sql.push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
          return 0;
        },
        this);
  }
  ~StatementLog() { sqlite3_trace_v2(db, 0, nullptr, nullptr); }
  bool ran(const std::string& part) const {
    return std::any_of(sql.begin(), sql.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }
  sqlite3* db;
  std::vector<std::string> sql;
};

TEST_F(VisualTest, AModelThatCannotLoadFailsTheBuildBeforeAnyVectorIsRead) {
  const auto a = asset(lib, "/m/a.mkv");
  shot(a, 0, 1, at_cos(D, 0.9));
  VisualIndex index(dir() / "vectors", clock);
  model.fail_text = 2;
  {
    StatementLog log(conn());
    EXPECT_THROW(index.refresh(conn(), model), std::runtime_error);
    EXPECT_FALSE(log.ran("SELECT s.id, s.asset_id"));  // the vector rows were never streamed
    EXPECT_TRUE(log.ran("LIMIT 1"));                   // only asked whether there are any
  }
  EXPECT_EQ(index.builds(), 0);
  EXPECT_EQ(index.model_id(), std::nullopt);
  // Never built: the next call tries again at once, and builds once the model loads.
  EXPECT_THROW(index.refresh(conn(), model), std::runtime_error);
  index.refresh(conn(), model);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.builds(), 1);
}

TEST_F(VisualTest, WithoutVectorsOfTheModelAFailingModelStillGivesTheEmptyIndex) {
  const auto a = asset(lib, "/m/a.mkv");
  shot(a, 0, 1, at_cos(D, 0.9), "clip-vit-b32-q8");
  VisualIndex index(dir() / "vectors", clock);
  model.fail_text = 1;
  index.refresh(conn(), model);
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.model_id(), "siglip2-b16-256");
  EXPECT_EQ(index.builds(), 1);
}

TEST_F(VisualTest, LoadsShotsWithFileFactsAndOnlyFramesOfLoadedShots) {
  const auto a = asset(lib, "/m/a.mkv");
  set_asset(a, "show", std::string("Show"));
  set_asset(a, "show_label", std::string("Label"));
  set_asset(a, "episode", 3.0);
  const auto s1 = shot(a, 0, 2, at_cos(D, 0.5), "siglip2-b16-256", "a/1.jpg", 0.7);
  const auto s2 = shot(a, 2, 4);  // no keyframe vector
  frame(s1, a, 1.0, "a/1b.jpg", at_cos(D, 0.6));
  frame(s2, a, 3.0, "a/2b.jpg", at_cos(D, 0.6));
  frame(s1, a, 1.5, "a/1c.jpg", at_cos(D, 0.6), "clip-vit-b32-q8");
  frame(s1, a, 1.7, "a/1d.jpg", at_cos(D + 2, 0.6));  // damaged: another width, left out
  VisualIndex index;
  index.refresh(conn(), model);
  const auto set = index.snapshot();
  ASSERT_EQ(set->size(), 1u);
  EXPECT_EQ(set->rows[0].id, s1);
  EXPECT_EQ(set->rows[0].show(), "Label");
  EXPECT_EQ(set->rows[0].episode(), 3.0);
  EXPECT_EQ(set->rows[0].motion, 0.7);
  EXPECT_EQ(set->rows[0].path(), "/m/a.mkv");
  EXPECT_EQ(set->frame_thumbs, std::vector<std::string>{"a/1b.jpg"});
  EXPECT_EQ(set->frame_shot, std::vector<int64_t>{0});
}

TEST_F(VisualTest, ExtraFrameThatBeatsTheKeyframeMovesTheShotHalfway) {
  const auto a = asset(lib, "/m/a.mkv");
  // Keyframe: raw 0.5 with baseline share 0.2; frame: raw 0.8, no baseline share.
  std::vector<float> key = {0.5f, 0, 0, 0, 0, 0, 0, 0.2f};
  key[1] = std::sqrt(1.0f - 0.25f - 0.04f);
  const auto s1 = shot(a, 0, 2, key);
  const auto s2 = shot(a, 2, 4, at_cos(D, 0.52));
  frame(s1, a, 1.0, "a/f1.jpg", at_cos(D, 0.8));
  frame(s2, a, 3.0, "a/f2.jpg", at_cos(D, 0.3));  // worse than its keyframe
  VisualIndex index;
  index.refresh(conn(), model);
  const auto set = index.snapshot();
  const auto q = axis_vec(D, 0);
  const auto s = set->shot_scores(q);
  const size_t i1 = set->rows[0].id == s1 ? 0 : 1, i2 = 1 - i1;
  const double key_adj = 0.5 - 0.2, frame_adj = 0.8;
  EXPECT_NEAR(s.adjusted[i1], key_adj + 0.5 * (frame_adj - key_adj), 2e-3);
  EXPECT_NEAR(s.raw[i1], 0.8, 2e-3);
  EXPECT_EQ(s.frame[i1], 0);
  EXPECT_NEAR(s.raw[i2], 0.52, 2e-3);
  EXPECT_EQ(s.frame[i2], -1);
  const auto hits = visual_search(conn(), index, model, "cat");
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].shot_id, s1);
  EXPECT_EQ(hits[0].frame_thumb, "a/f1.jpg");
}

TEST_F(VisualTest, WithAStoreChangesWaitForTheMinuteWithoutOneTheyDoNot) {
  const auto a = asset(lib, "/m/a.mkv");
  shot(a, 0, 1, at_cos(D, 0.9));
  VisualIndex stored(dir() / "vectors", clock);
  VisualIndex plain(std::nullopt, clock);
  stored.refresh(conn(), model);
  plain.refresh(conn(), model);
  ASSERT_EQ(stored.size(), 1u);
  now += 10;
  shot(a, 1, 2, at_cos(D, 0.8));
  conn().commit();  // the stored index rebuilds on a connection of its own
  stored.refresh(conn(), model);
  plain.refresh(conn(), model);
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_EQ(plain.size(), 2u);
  now += 51;
  stored.refresh(conn(), model);
  stored.settle();
  EXPECT_EQ(stored.size(), 2u);
  // An unchanged index never rebuilds.
  const int builds = stored.builds();
  now += 100;
  stored.refresh(conn(), model);
  EXPECT_EQ(stored.builds(), builds);
  // Another model rebuilds at once, whatever the time.
  FakePictureModel clip("clip-vit-b32-q8", D);
  for (const auto& p : GENERIC_PROMPTS) clip.text[p] = axis_vec(D, 7);
  shot(a, 2, 3, at_cos(D, 0.8), "clip-vit-b32-q8");
  stored.refresh(conn(), clip);
  EXPECT_EQ(stored.model_id(), "clip-vit-b32-q8");
  EXPECT_EQ(stored.size(), 1u);
}

// A search that finds the stored index stale starts its rebuild and goes on with the set it
// had; the new set replaces it once built.
TEST_F(VisualTest, AStaleStoredIndexAnswersFromItsSetWhileTheNewOneIsBuiltBeside) {
  const auto a = asset(lib, "/m/a.mkv");
  shot(a, 0, 1, at_cos(D, 0.9));
  VisualIndex index(dir() / "vectors", clock);
  index.refresh(conn(), model);
  ASSERT_EQ(index.size(), 1u);
  shot(a, 1, 2, at_cos(D, 0.9));
  conn().commit();
  now += 61;
  {
    BuildGate gate;
    index.refresh(conn(), model);
    EXPECT_FALSE(gate.ran_here());
    EXPECT_EQ(index.size(), 1u);
    EXPECT_EQ(visual_search(conn(), index, model, "cat").size(), 1u);
    gate.open();
    index.settle();
  }
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.builds(), 2);
  EXPECT_EQ(visual_search(conn(), index, model, "cat").size(), 2u);
}

TEST_F(VisualTest, RescanOfTheNewestShotsIsSeenThoughCountsAndRowidsStayTheSame) {
  const auto a = asset(lib, "/m/a.mkv");
  const auto b = asset(lib, "/m/b.mkv");
  shot(a, 0, 1, at_cos(D, 0.5));
  std::vector<std::string> old_ids;
  for (int i = 0; i < 3; ++i) old_ids.push_back(shot(b, i, i + 1, at_cos(D, 0.9 - 0.01 * i)));
  VisualIndex index;
  auto hits = visual_search(conn(), index, model, "cat");
  ASSERT_EQ(hits.size(), 3u);
  const auto before = conn().query_one("SELECT COUNT(*), MAX(rowid) FROM shots");
  conn().execute("DELETE FROM shots WHERE asset_id = ?", {b});
  std::vector<std::string> new_ids;
  for (int i = 0; i < 3; ++i) new_ids.push_back(shot(b, i, i + 1, at_cos(D, 0.9 - 0.01 * i)));
  const auto after = conn().query_one("SELECT COUNT(*), MAX(rowid) FROM shots");
  ASSERT_EQ(before->integer(size_t(0)), after->integer(size_t(0)));
  ASSERT_EQ(before->integer(size_t(1)), after->integer(size_t(1)));  // the rowids were handed out again
  hits = visual_search(conn(), index, model, "cat");
  ASSERT_EQ(hits.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(hits[i].shot_id, new_ids[i]);
}

TEST_F(VisualTest, WithoutCountersCountsAndRowidsStillSeeNewShots) {
  std::vector<std::string> triggers;
  for (const auto& r : conn().query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'rk_gen_%'"))
    triggers.push_back(r.text(size_t(0)));
  ASSERT_FALSE(triggers.empty());
  for (const auto& t : triggers) conn().execute("DROP TRIGGER " + t);  // names read from the schema itself
  conn().execute("DROP TABLE index_generations");
  EXPECT_FALSE(generation(conn(), GENERATION_PICTURES));
  const auto a = asset(lib, "/m/a.mkv");
  shot(a, 0, 1, at_cos(D, 0.9));
  VisualIndex index;
  index.refresh(conn(), model);
  EXPECT_EQ(index.size(), 1u);
  shot(a, 1, 2, at_cos(D, 0.9));
  index.refresh(conn(), model);
  EXPECT_EQ(index.size(), 2u);
}

TEST_F(VisualTest, CascadedDeletesMoveTheGeneration) {
  const auto a = asset(lib, "/m/a.mkv");
  shot(a, 0, 1, at_cos(D, 0.5));
  const auto g0 = generation(conn(), GENERATION_PICTURES);
  ASSERT_TRUE(g0);
  conn().execute("DELETE FROM media_assets WHERE id = ?", {a});
  EXPECT_GT(*generation(conn(), GENERATION_PICTURES), *g0 + 1);  // the file and its shot
}

TEST_F(VisualTest, ThresholdsCutByFloorMarginAndRaw) {
  const auto a = asset(lib, "/m/a.mkv");
  for (double c : {0.90, 0.87, 0.84, 0.80}) shot(a, c, c + 0.01, at_cos(D, c));
  VisualIndex index;
  auto hits = visual_search(conn(), index, model, "cat");
  ASSERT_EQ(hits.size(), 2u);  // within 0.05 of the best
  EXPECT_EQ(hits[0].kind, KIND_VISUAL);
  EXPECT_EQ(hits[0].snippet, "Visual match");
  EXPECT_NEAR(hits[0].score, 0.90, 2e-3);
  EXPECT_EQ(visual_search(conn(), index, model, "cat", std::nullopt, 1).size(), 1u);

  // clip-vit's floors: adjusted below 0.004 ends the walk; raw below 0.22 is skipped.
  FakePictureModel clip("clip-vit-b32-q8", D);
  for (const auto& p : GENERIC_PROMPTS) clip.text[p] = axis_vec(D, 7);
  set_query(clip, "dog", axis_vec(D, 0));
  const auto b = asset(lib, "/m/b.mkv");
  std::vector<float> low_raw = {0.21f, 0, 0, 0, 0, 0, 0, -0.5f};  // adjusted 0.71, raw 0.21
  low_raw[1] = std::sqrt(1.0f - 0.21f * 0.21f - 0.25f);
  shot(b, 0, 1, low_raw, "clip-vit-b32-q8");
  shot(b, 1, 2, at_cos(D, 0.69), "clip-vit-b32-q8");
  shot(b, 2, 3, at_cos(D, 0.003), "clip-vit-b32-q8");
  VisualIndex clip_index;
  hits = visual_search(conn(), clip_index, clip, "dog", std::nullopt, 1);
  ASSERT_EQ(hits.size(), 1u);  // the skipped shot did not use up the limit
  EXPECT_NEAR(hits[0].score, 0.69, 2e-3);
  set_query(clip, "none", axis_vec(D, 5));
  EXPECT_TRUE(visual_search(conn(), clip_index, clip, "none").empty());
}

TEST_F(VisualTest, BestIsTakenOverTheRowsTheFiltersLetThrough) {
  const auto other = library("/o");
  const auto a = asset(lib, "/m/a.mkv");
  const auto b = asset(other, "/o/b.mkv");
  shot(b, 0, 1, at_cos(D, 0.95));
  const auto mine = shot(a, 0, 1, at_cos(D, 0.80));
  VisualIndex index;
  auto hits = visual_search(conn(), index, model, "cat", lib);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].shot_id, mine);
  {
    LimitedTo scope(a);
    hits = visual_search(conn(), index, model, "cat");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].shot_id, mine);
  }
  EXPECT_EQ(visual_search(conn(), index, model, "cat").size(), 1u);  // unfiltered: only the best
}

TEST_F(VisualTest, BlankQueryTouchesNeitherIndexNorModel) {
  const auto a = asset(lib, "/m/a.mkv");
  shot(a, 0, 1, at_cos(D, 0.9));
  VisualIndex index;
  EXPECT_TRUE(visual_search(conn(), index, model, "   ").empty());
  EXPECT_EQ(index.builds(), 0);
  EXPECT_EQ(model.text_calls, 0);
}

TEST_F(VisualTest, TwoThreadsRefreshingBuildOnce) {
  const auto a = asset(lib, "/m/a.mkv");
  shot(a, 0, 1, at_cos(D, 0.9));
  conn().commit();
  VisualIndex index;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      auto c = open();
      index.refresh(c, model);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(index.builds(), 1);
  EXPECT_EQ(index.size(), 1u);
}

TEST(Thresholds, Table) {
  EXPECT_EQ(thresholds(std::string("siglip2-b16-256")).min_raw, -1.0);
  EXPECT_EQ(thresholds(std::string("siglip2-b16-256")).similar, 0.85);
  for (const auto& id : std::vector<std::optional<std::string>>{
           std::nullopt, std::string(""), std::string("pe-core-l14-336"), std::string("clip-vit-b32-q8")}) {
    const auto& t = thresholds(id);
    EXPECT_EQ(t.min_adjusted, 0.004);
    EXPECT_EQ(t.min_raw, 0.22);
    EXPECT_EQ(t.best_margin, 0.05);
    EXPECT_EQ(t.same_picture, 0.97);
    EXPECT_EQ(t.caption_reuse, 0.95);
  }
}

TEST(QueryVector, MeanOfTemplatesCachedFirstInFirstOut) {
  FakePictureModel m("cache-test", 4);
  m.text["x"] = {1, 0, 0, 0};
  m.text["a photo of x"] = {0, 1, 0, 0};
  m.text["a film still of x"] = {0, 0, 1, 0};
  const auto v = query_vector(m, "x");
  for (size_t j = 0; j < 3; ++j) EXPECT_NEAR((*v)[j], 1.0 / std::sqrt(3.0), 1e-6);
  EXPECT_EQ(m.text_calls, 1);
  query_vector(m, "x");
  EXPECT_EQ(m.text_calls, 1);
  for (int i = 0; i < int(QUERY_CACHE_SIZE); ++i) query_vector(m, "other " + std::to_string(i));
  query_vector(m, "x");  // pushed out by 64 newer texts
  EXPECT_EQ(m.text_calls, 2 + int(QUERY_CACHE_SIZE));
}

// Two searches of one text miss together; the one that finishes last replaces the other's entry.
TEST(QueryVector, ConcurrentMissesOfOneTextLeaveOneEntry) {
  struct Gated : FakePictureModel {
    using FakePictureModel::FakePictureModel;
    std::mutex gate;
    std::condition_variable cv;
    bool first_in = false, open = false;
    models::Matrix embed_text(const std::vector<std::string>& texts) override {
      bool first;
      {
        std::unique_lock l(gate);
        first = !first_in;
        first_in = true;
        cv.notify_all();
        if (first) cv.wait(l, [&] { return open; });
      }
      models::Matrix m{texts.size(), 4, {}};
      for (size_t i = 0; i < texts.size(); ++i)
        for (float x : first ? std::vector<float>{1, 0, 0, 0} : std::vector<float>{0, 1, 0, 0}) m.data.push_back(x);
      return m;
    }
  };
  Gated m("race-test", 4);
  std::shared_ptr<const std::vector<float>> early;
  std::thread slow([&] { early = query_vector(m, "x"); });
  {
    std::unique_lock l(m.gate);
    m.cv.wait(l, [&] { return m.first_in; });
  }
  auto quick = query_vector(m, "x");  // misses too, and is stored first
  EXPECT_EQ((*quick)[1], 1.0f);
  {
    std::lock_guard l(m.gate);
    m.open = true;
    m.cv.notify_all();
  }
  slow.join();
  EXPECT_EQ((*early)[0], 1.0f);
  EXPECT_EQ(*query_vector(m, "x"), *early);
}

TEST(QueryVector, AFailingModelIsFreedAndAskedOnce) {
  UnloadablePictureModel m("retry-test", 4);
  m.fail_text = 1;
  EXPECT_NO_THROW(query_vector(m, "first"));
  EXPECT_EQ(m.unloads, 1);
  m.fail_text = 2;
  EXPECT_THROW(query_vector(m, "second"), std::runtime_error);
  FakePictureModel plain("plain-test", 4);
  plain.fail_text = 1;
  EXPECT_THROW(query_vector(plain, "third"), std::runtime_error);
  EXPECT_EQ(plain.text_calls, 1);
}

}  // namespace
}  // namespace reelkit::search
