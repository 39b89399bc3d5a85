#include "reelkit/ingest/stages/characters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <set>

#include "reelkit/image/image.h"
#include "reelkit/index/repo/faces.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/ingest/sampling.h"
#include "reelkit/ingest/stages/visual.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/work_children.h"
#include "tests/models/vision_support.h"
#include "tests/stages/scan_fixture.h"
#include "tests/support/threads.h"

namespace reelkit::ingest::stages {
namespace {

namespace fs = std::filesystem;
namespace clips = reelkit::ingest::testclips;
using testing::FakeEmbedder;
using testing::PictureStageTest;

// The stand-in face detector and tagger, seeded where the stage's models look for them.
class CharactersStageTest : public PictureStageTest {
 protected:
  void SetUp() override {
    PictureStageTest::SetUp();
    models_.emplace(settings_.models_dir());
    chars_ = models_->services(face_embedder_);
    chars_.stop_vision_servers = [this] { ++stops_; };
    job_ = db_->session([&](index::Connection& c) { return index::create_job(c, lib_, "index").id; });
  }

  // A file cut into shots by the visual stage.
  std::string shot_file(const fs::path& clip, const std::string& fingerprint) {
    std::string id = add_asset(clip, fingerprint);
    auto ctx = context(id);
    run_visual(ctx, services_);
    return id;
  }

  std::string characters(const std::string& id) {
    auto ctx = context(id, "characters");
    ctx.job_id = job_;
    return run_characters(ctx, chars_);
  }

  std::vector<index::Face> faces_of(const std::string& id) {
    std::vector<index::Face> out;
    for (const auto& s : shots(id)) {
      auto f = db_->session([&](index::Connection& c) { return index::faces_for_shot(c, s.id); });
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  }

  std::optional<testing::StandInCharacterModels> models_;
  FakeEmbedder face_embedder_{"fake-face-1"};
  CharacterServices chars_;
  std::string job_;
};

TEST_F(CharactersStageTest, StoresTagsFacesThumbnailsAndProgressPerShot) {
  std::string id = shot_file(clips::cut_clip(), "fp-a");
  const auto rows = shots(id);
  ASSERT_EQ(rows.size(), 3u);
  // What the stand-in detector finds in one keyframe of this file.
  const auto frame = grab_frame(clips::cut_clip().string(), rows[0].keyframe_sec, 640, 360);
  const size_t per_shot = models_->detector->detect(frame).size();
  ASSERT_GT(per_shot, 0u);

  stops_ = 0;  // the visual stage stopped them too
  std::string summary = characters(id);
  EXPECT_EQ(stops_, 1);
  const size_t total = per_shot * rows.size();
  auto faces = faces_of(id);
  ASSERT_EQ(faces.size(), total);
  const auto named = std::count_if(faces.begin(), faces.end(), [](const index::Face& f) { return f.tag.has_value(); });
  EXPECT_EQ(summary, std::to_string(total) + " faces (" + std::to_string(named) +
                         " named) in 3 shots, 0 reused, 0 copied from repeats");
  std::set<std::string> crops;
  for (const auto& f : faces) {
    crops.insert(f.crop_path);
    EXPECT_EQ(f.asset_id, id);
    EXPECT_FALSE(f.character_id.has_value());
    ASSERT_TRUE(f.fingerprint.has_value());
    EXPECT_EQ(f.fingerprint->size(), 2 * FakeEmbedder::kDim);  // the picture embedder's vector
    EXPECT_EQ(f.tag.has_value(), f.tag_score.has_value());
    auto info = util::probe_image(clips::read_file(thumbs() / f.crop_path));
    EXPECT_LE(std::max(info.width, info.height), FACE_THUMB);
  }
  EXPECT_TRUE(crops.count(id + "/faces/0000_0.jpg"));
  EXPECT_TRUE(crops.count(id + "/faces/0002_" + std::to_string(per_shot - 1) + ".jpg"));
  EXPECT_EQ(crops.size(), total);
  // One call for the whole frames' keyframes and one per shot for its faces together.
  EXPECT_EQ(face_embedder_.batches, std::vector<size_t>(rows.size(), per_shot));
  for (const auto& s : shots(id)) {
    // None when the tagger gives no tag at all; never an empty text.
    if (s.tags) {
      EXPECT_FALSE(s.tags->empty()) << s.idx;
    }
  }
  auto job = db_->session([&](index::Connection& c) { return *index::get_job(c, job_); });
  EXPECT_EQ(job.detail, std::optional<std::string>("Finding characters in " + clips::cut_clip().filename().string() +
                                                   " (1/3)"));

  // A second run starts the file over: same rows, no thumbnail of the first run left behind.
  fs::path stray = thumbs() / id / "faces" / "stray.jpg";
  reelkit::testing::write_text(stray, "x");
  EXPECT_EQ(characters(id), summary);
  EXPECT_EQ(faces_of(id).size(), total);
  EXPECT_FALSE(fs::exists(stray));
}

TEST_F(CharactersStageTest, ShotsShowingThePictureBeforeTakeItsResult) {
  // Every keyframe gets the same picture vector: the second and third shots reuse the first's look.
  embedder_.vector_for = [](const std::string&) { return std::vector<float>{1, 0, 0, 0, 0, 0, 0, 0}; };
  std::string id = shot_file(clips::cut_clip(), "fp-same");
  ASSERT_EQ(shots(id).size(), 3u);
  std::string summary = characters(id);
  EXPECT_NE(summary.find(" in 3 shots, 2 reused, 0 copied from repeats"), std::string::npos) << summary;
  EXPECT_EQ(face_embedder_.batches.size(), 1u);  // only the first shot went through the models
  auto rows = shots(id);
  auto first = db_->session([&](index::Connection& c) { return index::faces_for_shot(c, rows[0].id); });
  ASSERT_FALSE(first.empty());
  for (const auto& s : rows) {
    auto f = db_->session([&](index::Connection& c) { return index::faces_for_shot(c, s.id); });
    ASSERT_EQ(f.size(), first.size()) << s.idx;
    EXPECT_EQ(s.tags, rows[0].tags);
    std::set<std::string> paths, first_paths;
    for (size_t k = 0; k < f.size(); ++k) {
      paths.insert(f[k].crop_path);
      first_paths.insert(first[k].crop_path);
    }
    EXPECT_EQ(paths, first_paths) << s.idx;  // the same thumbnails, rows of its own
  }
}

TEST_F(CharactersStageTest, AShotWithoutAFrameLeavesTheNextToBeLookedAtItself) {
  embedder_.vector_for = [](const std::string&) { return std::vector<float>{1, 0, 0, 0, 0, 0, 0, 0}; };
  std::string id = shot_file(clips::cut_clip(), "fp-noframe");
  auto rows = shots(id);
  ASSERT_EQ(rows.size(), 3u);
  // No frame can be had past the end of the file.
  db_->session([&](index::Connection& c) { c.execute("UPDATE shots SET keyframe_sec = 999 WHERE id = ?", {rows[0].id}); });
  std::string summary = characters(id);
  EXPECT_NE(summary.find(" in 3 shots, 1 reused, 0 copied from repeats"), std::string::npos) << summary;
  EXPECT_EQ(face_embedder_.batches.size(), 1u);  // the second shot, on the stage's own thread
  rows = shots(id);
  auto none = db_->session([&](index::Connection& c) { return index::faces_for_shot(c, rows[0].id); });
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(rows[0].tags, std::nullopt);
  for (size_t i : {1u, 2u}) {
    auto f = db_->session([&](index::Connection& c) { return index::faces_for_shot(c, rows[i].id); });
    EXPECT_FALSE(f.empty()) << i;
  }
}

TEST_F(CharactersStageTest, NoShotsIsSkippedAndLeavesNothing) {
  std::string id = add_asset(clips::cut_clip(), "fp-b");
  try {
    characters(id);
    FAIL() << "not skipped";
  } catch (const StageSkipped& e) {
    EXPECT_STREQ(e.reason(), "no shots");
  }
  EXPECT_TRUE(faces_of(id).empty());
}

TEST_F(CharactersStageTest, ACancelKeepsEveryFinishedShotWhole) {
  std::string id = shot_file(clips::cut_clip(), "fp-c");
  auto ctx = context(id, "characters");
  ctx.job_id = job_;
  // The stage's own checkpoint before the second shot stops the job; the workers' pass.
  const auto stage_thread = std::this_thread::get_id();
  int calls = 0;
  ctx.on_checkpoint = [&] {
    if (std::this_thread::get_id() == stage_thread && ++calls > 1) throw JobCancelled();
  };
  EXPECT_THROW(run_characters(ctx, chars_), JobCancelled);
  auto rows = shots(id);
  size_t whole = 0;
  for (const auto& s : rows) {
    auto f = db_->session([&](index::Connection& c) { return index::faces_for_shot(c, s.id); });
    // The stand-in finds faces in every frame: a stored shot has them, an untouched one none.
    if (f.empty()) {
      EXPECT_FALSE(s.tags.has_value()) << s.idx;
    }
    whole += f.empty() ? 0 : 1;
  }
  EXPECT_EQ(whole, 1u);
}

index::Shot vec_shot(std::optional<std::vector<float>> v, std::optional<std::string> model = "siglip2-b16-256") {
  index::Shot s;
  if (v) s.embedding = util::to_float16_bytes(*v);
  s.model = std::move(model);
  return s;
}

TEST(CharacterReusePlan, MarksShotsShowingThePictureBefore) {
  const std::vector<float> a{1, 0}, b{0, 1};
  // cos = 0.96: same picture for siglip (0.95), not for an unknown model (0.97).
  const std::vector<float> near{0.96f, 0.28f};
  const auto same = [](const std::string& m) { return m == "siglip2-b16-256" ? 0.95 : 0.97; };
  struct Case {
    std::vector<index::Shot> shots;
    std::vector<bool> plan;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{vec_shot(a)}, {false}},
      {{vec_shot(a), vec_shot(a), vec_shot(a)}, {false, true, true}},
      {{vec_shot(a), vec_shot(b)}, {false, false}},
      {{vec_shot(a), vec_shot(near)}, {false, true}},
      {{vec_shot(a), vec_shot(near, std::nullopt)}, {false, false}},
      {{vec_shot(a), vec_shot(std::nullopt), vec_shot(a)}, {false, false, false}},
      {{vec_shot(a), vec_shot(std::vector<float>{1, 0, 0})}, {false, false}},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(reuse_plan(cases[i].shots, same), cases[i].plan) << i;
  // Without a threshold table: the built-in one.
  EXPECT_EQ(reuse_plan({vec_shot(a), vec_shot(near, "other")}), (std::vector<bool>{false, false}));
}

TEST_F(CharactersStageTest, StageDoneOnlyAtTheCurrentVersion) {
  std::string id = add_asset(clips::cut_clip(), "fp-d");
  const int v = STAGE_VERSIONS.at("characters");
  const std::vector<std::tuple<std::string, int, bool>> cases = {
      {"done", v, true}, {"done", v - 1, false}, {"skipped", v, false}, {"error", v, false}};
  for (const auto& [status, version, done] : cases) {
    db_->session([&](index::Connection& c) {
      c.execute("DELETE FROM asset_stages WHERE asset_id = ?", {id});
      EXPECT_FALSE(stage_done(c, id, "characters"));
      c.execute("INSERT INTO asset_stages (asset_id, stage, status, version, updated_at) VALUES (?, 'characters', ?, ?, datetime('now'))",
                {id, status, version});
      EXPECT_EQ(stage_done(c, id, "characters"), done) << status << " " << version;
    });
  }
}

TEST_F(CharactersStageTest, RepeatedShotsAreCopiedWithTheirThumbnails) {
  std::string src = shot_file(clips::cut_clip(), "fp-e");
  characters(src);
  std::string dst = add_asset(scratch_.root() / "other.mkv", "fp-f");
  db_->session([&](index::Connection& c) {
    c.execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path) "
              "VALUES ('abcdef0123', ?, 0, 0, 1, 0.5, 'x.jpg'), ('bbbbbbbb99', ?, 1, 1, 2, 1.5, 'y.jpg')",
              {dst, dst});
  });
  const auto src_shots = shots(src);
  const auto src_faces = faces_of(src);
  const auto first = db_->session([&](index::Connection& c) { return index::faces_for_shot(c, src_shots[0].id); });
  ASSERT_GE(first.size(), 2u);
  fs::remove(thumbs() / first[1].crop_path);  // a lost thumbnail keeps the other file's path
  const fs::path face_dir = thumbs() / dst / "faces";
  fs::create_directories(face_dir);
  int64_t n = db_->session([&](index::Connection& c) {
    return copy_twin_faces(c, *index::get_asset(c, dst), {{"abcdef0123", src_shots[0].id}, {"bbbbbbbb99", "gone"}},
                           face_dir, thumbs());
  });
  EXPECT_EQ(n, static_cast<int64_t>(first.size()));
  auto copied = db_->session([&](index::Connection& c) { return index::faces_for_shot(c, "abcdef0123"); });
  ASSERT_EQ(copied.size(), first.size());
  std::set<std::string> paths;
  for (const auto& f : copied) paths.insert(f.crop_path);
  EXPECT_TRUE(paths.count(dst + "/faces/rep_abcdef01_0.jpg"));
  EXPECT_TRUE(paths.count(first[1].crop_path));
  EXPECT_TRUE(fs::exists(face_dir / "rep_abcdef01_0.jpg"));
  for (const auto& f : copied) EXPECT_FALSE(f.character_id.has_value());
  auto dst_shots = shots(dst);
  EXPECT_EQ(dst_shots[0].tags, src_shots[0].tags);
  EXPECT_EQ(dst_shots[1].tags, std::nullopt);
}

TEST(CharacterLookAhead, ResultsInOrderWithBoundedDepthAndErrorsAtNext) {
  std::vector<int> items{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::atomic<int> started{0};
  {
    LookAhead<int, int> ahead(
        [&](const int& i) {
          ++started;
          return i * 10;
        },
        items, 2);
    EXPECT_EQ(ahead.fed(), 4u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ahead.next(), i * 10);
  }
  EXPECT_EQ(started.load(), 10);
  started = 0;
  {
    LookAhead<int, int> ahead(
        [&](const int& i) {
          ++started;
          if (i == 1) throw std::runtime_error("bad shot");
          return i;
        },
        items, 1);
    EXPECT_EQ(ahead.next(), 0);
    EXPECT_THROW(ahead.next(), std::runtime_error);
  }
  // Leaving waited for the handed items only (two ahead with one worker).
  EXPECT_LE(started.load(), 4);
}

// With fewer threads to be had than workers asked, the ones there do every item, in order: the
// workers started before the refused one were left unjoined, which ended the process.
TEST(CharacterLookAhead, WithFewerThreadsThanWorkersTheOnesThereDoEveryItem) {
  const int status = reelkit::testing::in_child_with_threads(1, [] {
    const std::vector<int> items{0, 1, 2, 3, 4, 5};
    LookAhead<int, int> ahead([](const int& i) { return i * 10; }, items, 3);
    for (int i = 0; i < 6; ++i)
      if (ahead.next() != i * 10) return 1;
    return 0;
  });
  EXPECT_EQ(status, 0) << "134: the process ended";
}

// The workers run the job's work: the programs they start are the job's, ended by its stop.
TEST(CharacterLookAhead, WorkersCarryTheJobOfTheirMaker) {
  const std::vector<int> items{0, 1, 2, 3, 4, 5};
  util::WorkOwner job("job-looking");
  LookAhead<int, std::string> ahead([](const int&) { return util::WorkOwner::current(); }, items, 3);
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(ahead.next(), "job-looking") << i;
}

}  // namespace
}  // namespace reelkit::ingest::stages
