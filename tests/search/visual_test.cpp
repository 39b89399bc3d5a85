// The picture vector index (builds, signatures, the rebuild clock, extra frames) and picture
// retrieval (thresholds, filters, the query-vector cache).
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "reelkit/search/changes.h"
#include "reelkit/search/scope.h"
#include "reelkit/search/visual.h"
#include "reelkit/settings/storage.h"
#include "tests/search/search_fixture.h"
#include "tests/support/threads.h"

namespace reelkit::search {
namespace {

using testing::at_cos;
using testing::axis_vec;
using testing::BuildGate;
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
  index.compact_past(0, 0);  // a whole build (an update writes no file)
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
    index.compact_past(0, 0);  // a whole build, which the gate holds (an update writes no file)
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

// An index that holds vectors of a model whose files are missing fails each search's pictures,
// and writes nothing for it: the store is looked at only for a build that can start. Every
// search wrote a probe file there and removed it.
TEST_F(VisualTest, AModelThatCannotLoadHasTheSearchesWriteNothingInTheStore) {
  const auto a = asset(lib, "/m/a.mkv");
  shot(a, 0, 1, at_cos(D, 0.9));
  conn().commit();
  const auto store = dir() / "vectors";
  std::filesystem::create_directories(store);
  VisualIndex index(store, clock);
  index.answer_while_loading(true);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(watch, store.c_str(), IN_CREATE), 0);
  model.fail_text = 20;
  for (int i = 0; i < 20; ++i) {
    EXPECT_THROW(index.refresh(conn(), model), std::runtime_error);
    now += 1;
  }
  char events[4096];
  const ssize_t made = ::read(watch, events, sizeof events);
  ::close(watch);
  EXPECT_LE(made, 0) << "files were made in the store";
  EXPECT_EQ(index.builds(), 0);
  // The model loads again: the next search's build starts beside it as ever.
  EXPECT_FALSE(index.refresh(conn(), model));
  index.settle();
  EXPECT_EQ(index.size(), 1u);
}

// Where no thread can be had, the first build is made by the search that asks, which then finds
// its shots, and a stop waits for nothing. It threw, having counted as running a build whose
// thread never came, and the agent's stop waited for it for ever.
TEST_F(VisualTest, WithNoThreadToBeHadTheSearchBuildsTheIndexItself) {
  const auto a = asset(lib, "/m/a.mkv");
  shot(a, 0, 1, at_cos(D, 0.9));
  conn().commit();
  const int status = reelkit::testing::in_child_with_threads(0, [&] {
    auto own = open();
    VisualIndex index(dir() / "vectors", clock);
    index.answer_while_loading(true);
    size_t found = 0;
    try {
      if (index.refresh(own, model)) found = visual_search(own, index, model, "cat").size();
    } catch (const std::exception&) {
    }
    index.stop();
    index.close_builds();
    return found == 1 ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "-1: the stop waited for a build that never began";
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
  index.compact_past(0, 0);  // a whole build, which the gate holds (an update writes no file)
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
  for (const auto& r : conn().query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND (name LIKE 'rk_gen_%' "
                                    "OR name LIKE 'rk_files_%')"))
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

namespace updates {

// A unit vector near `toward` (noise of `spread` on every axis), from a seeded generator.
std::vector<float> near(std::mt19937& rng, const std::vector<float>& toward, float spread) {
  std::normal_distribution<float> n(0.0f, spread);
  std::vector<float> v = toward;
  for (float& x : v) x += n(rng);
  return testing::unit(v);
}

// Every answer the set can give, in order: hit lists for several queries and libraries, and
// each row with its scores, winning frame and file facts.
std::vector<std::string> answers(index::Connection& conn, VisualIndex& index, FakePictureModel& model,
                                 const std::vector<std::string>& queries, const std::vector<std::string>& libs) {
  std::vector<std::string> out;
  auto num = [](double x) {
    char b[64];
    std::snprintf(b, sizeof b, "%a", x);
    return std::string(b);
  };
  for (const auto& q : queries)
    for (const auto& lib : libs) {
      auto hits = visual_search(conn, index, model, q, lib.empty() ? std::nullopt : std::optional(lib), 1000);
      // Hits come best first; those of equal scores in no fixed order (two whole builds may
      // differ there too), so they are compared by shot.
      std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& x, const SearchHit& y) {
        return x.score != y.score ? x.score > y.score : x.shot_id < y.shot_id;
      });
      for (const auto& h : hits)
        out.push_back(q + "|" + lib + "|" + h.asset_id + "|" + h.path + "|" + num(h.start_sec) + "|" + num(*h.end_sec) +
                      "|" + num(h.score) + "|" + h.shot_id.value_or("") + "|" + h.frame_thumb.value_or(""));
      out.push_back("--");
    }
  const auto set = index.snapshot();
  if (set->size() == 0) return out;
  for (const auto& q : queries) {
    const ShotScores s = set->shot_scores(*query_vector(model, q));
    std::vector<std::string> rows;
    for (size_t i = 0; i < set->size(); ++i) {
      const ShotEntry& r = set->rows[i];
      rows.push_back(r.id + "|" + r.asset_id() + "|" + r.library_id() + "|" + r.path() + "|" + r.show().value_or("") +
                     "|" + num(r.start_sec) + "|" + num(r.motion.value_or(-1)) + "|" + num(s.adjusted[i]) + "|" +
                     num(s.raw[i]) + "|" + (s.frame[i] >= 0 ? set->frame_thumbs[size_t(s.frame[i])] : "-") + "|" +
                     num(set->baseline[i]));
    }
    std::sort(rows.begin(), rows.end());  // rows of equal scores come in no fixed order
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

}  // namespace updates

// An index updated from the files that changed answers exactly as one built whole at every
// state: files added, a file rescanned, removed, moved to another library and relabelled,
// extra frames changed, the model switched, and an update that grows past its share.
TEST_F(VisualTest, UpdatesFromChangedFilesAnswerAsAWholeBuildAtEveryState) {
  std::mt19937 rng(7);
  const auto q = axis_vec(D, 0);
  set_query(model, "cat", q);
  set_query(model, "dog", axis_vec(D, 1, 0.8f, 0));
  FakePictureModel clip{"clip-vit-b32-q8", D};
  for (const auto& p : GENERIC_PROMPTS) clip.text[p] = axis_vec(D, 7);
  set_query(clip, "cat", q);
  set_query(clip, "dog", axis_vec(D, 1, 0.8f, 0));
  const auto lib2 = library("/n");
  int thumb = 0;
  auto fill = [&](const std::string& a, int shots, const std::string& m = "siglip2-b16-256") {
    for (int i = 0; i < shots; ++i) {
      const auto s = shot(a, i, i + 0.5, updates::near(rng, q, 0.15f), m, "t.jpg", double(i % 3));
      for (int f = 0; f < i % 3; ++f)
        frame(s, a, i + 0.1 * (f + 1), "f" + std::to_string(thumb++) + ".jpg", updates::near(rng, q, 0.15f), m);
    }
  };
  std::map<std::string, std::string> file;
  for (const char* name : {"A", "B", "C"}) {
    file[name] = asset(lib, std::string("/m/") + name + ".mkv");
    fill(file[name], 6);
  }
  file["D"] = asset(lib2, "/n/D.mkv");
  fill(file["D"], 5);

  VisualIndex kept;
  FakePictureModel* now_model = &model;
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
         conn().execute("DELETE FROM shots WHERE asset_id = ?", {file["B"]});
         fill(file["B"], 7);
       },
       true},
      {"a file rescanned again",
       [&] {
         conn().execute("DELETE FROM shots WHERE asset_id = ?", {file["E"]});
         fill(file["E"], 3);
       },
       true},
      {"a file removed", [&] { conn().execute("DELETE FROM media_assets WHERE id = ?", {file["C"]}); }, true},
      {"a file moved to another library and relabelled",
       [&] {
         conn().execute("UPDATE media_assets SET library_id = ?, path = '/n/A2.mkv', show_label = 'Other' WHERE id = ?",
                        {lib2, file["A"]});
       },
       true},
      {"frames of a shot changed",
       [&] {
         const auto s = conn().query("SELECT id FROM shots WHERE asset_id = ? ORDER BY start_sec", {file["D"]});
         conn().execute("UPDATE shot_frames SET embedding = ? WHERE shot_id = ?",
                        {index::Blob{testing::f16(axis_vec(D, 0))}, s[1].text(size_t(0))});
         conn().execute("DELETE FROM shot_frames WHERE shot_id = ?", {s[2].text(size_t(0))});
         frame(s[0].text(size_t(0)), file["D"], 0.3, "new.jpg", axis_vec(D, 1, 0.8f, 0));
       },
       true},
      {"the model switched",
       [&] {
         conn().execute("UPDATE shots SET model = 'clip-vit-b32-q8' WHERE asset_id IN (?, ?)", {file["A"], file["D"]});
         conn().execute("UPDATE shot_frames SET model = 'clip-vit-b32-q8' WHERE asset_id IN (?, ?)",
                        {file["A"], file["D"]});
         now_model = &clip;
       },
       false},
      {"a change under the new model", [&] { fill(file["F"], 2, "clip-vit-b32-q8"); }, true},
      {"an update past its share builds whole",
       [&] {
         kept.compact_past(0.2, 0);
         file["G"] = asset(lib, "/m/G.mkv");
         fill(file["G"], 30, "clip-vit-b32-q8");
       },
       false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const int updates = kept.updates();
    ASSERT_TRUE(kept.refresh(conn(), *now_model));
    EXPECT_EQ(kept.updates(), updates + (step.update ? 1 : 0));
    VisualIndex whole;
    whole.compact_past(0, 0);
    const auto want = updates::answers(conn(), whole, *now_model, {"cat", "dog"}, {"", lib, lib2});
    ASSERT_GT(whole.size(), 0u);
    EXPECT_GT(want.size(), 20u);
    EXPECT_EQ(updates::answers(conn(), kept, *now_model, {"cat", "dog"}, {"", lib, lib2}), want);
    EXPECT_EQ(kept.size(), whole.size());
  }
  // The changes table holds a row per file there is, not per file there was.
  EXPECT_EQ(conn().query_one("SELECT COUNT(*) FROM index_file_changes")->integer(size_t(0)),
            conn().query_one("SELECT COUNT(*) FROM media_assets")->integer(size_t(0)));
  EXPECT_FALSE(conn().query_one("SELECT 1 FROM index_file_changes WHERE asset_id = ?", {file["C"]}));
}

// An index without the file changes (made by an earlier version, or whose table is younger than
// the set) builds whole, and answers right.
TEST_F(VisualTest, WithoutFileChangesToVouchForThemARebuildIsWhole) {
  struct Case {
    const char* what;
    bool reinstall;  // the table made again after the set was built, with a change before it
  };
  for (const Case c : {Case{"no table", false}, Case{"a table younger than the set", true}}) {
    SCOPED_TRACE(c.what);
    std::mt19937 rng(3);
    const auto a = asset(lib, "/m/a.mkv");
    for (int i = 0; i < 4; ++i) shot(a, i, i + 0.5, updates::near(rng, axis_vec(D, 0), 0.1f));
    VisualIndex index;
    index.refresh(conn(), model);
    for (const auto& r :
         conn().query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'rk_files_%'"))
      conn().execute("DROP TRIGGER " + r.text(size_t(0)));  // names from the index's own catalogue
    conn().execute("DROP TABLE index_file_changes");
    conn().execute("DELETE FROM index_generations WHERE name LIKE '%_files'");
    const auto b = asset(lib, "/m/b.mkv");
    for (int i = 0; i < 3; ++i) shot(b, i, i + 0.5, updates::near(rng, axis_vec(D, 0), 0.1f));
    if (c.reinstall) {
      conn().commit();
      install_change_counters(conn());
      shot(a, 9, 9.5, updates::near(rng, axis_vec(D, 0), 0.1f));
    }
    index.refresh(conn(), model);
    EXPECT_EQ(index.updates(), 0);
    EXPECT_EQ(index.builds(), 2);
    VisualIndex whole;
    EXPECT_EQ(updates::answers(conn(), index, model, {"cat"}, {""}),
              updates::answers(conn(), whole, model, {"cat"}, {""}));
    EXPECT_EQ(index.size(), c.reinstall ? 8u : 7u);
    conn().execute("DELETE FROM media_assets");
    conn().commit();
    install_change_counters(conn());
  }
}

}  // namespace
}  // namespace reelkit::search
