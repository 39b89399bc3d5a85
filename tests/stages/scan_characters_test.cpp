// The characters stage inside a real scan: the runner dispatches it after the file's shots,
// stores its step, calls the after-characters work, and a byte copy takes the faces over.
#include <gtest/gtest.h>

#include "reelkit/index/repo/repo.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/stages/characters.h"
#include "reelkit/ingest/stages/visual.h"
#include "tests/models/vision_support.h"
#include "tests/stages/picture_fixture.h"

namespace reelkit::ingest::stages {
namespace {

namespace fs = std::filesystem;
namespace clips = reelkit::ingest::testclips;
namespace mt = reelkit::models::test;

std::string probe_stand_in(StageContext& ctx) {
  ctx.db->session([&](index::Connection& c) {
    index::ProbeFields p;
    p.duration_sec = 12.0;
    p.width = 640;
    p.height = 360;
    p.has_video = true;
    p.streams_json = "{}";
    index::save_probe(c, ctx.asset.id, p);
  });
  return "probed";
}

struct CharacterFeatures : ScanFeatures {
  bool characters_enabled() override { return true; }
};

struct AfterCharacters : ScanHooks {
  std::vector<std::string> files;
  void after_characters(index::Connection&, const std::string&, const std::string& asset_id) override {
    files.push_back(asset_id);
  }
};

class ScanCharacters : public testing::PictureStageTest {
 protected:
  void SetUp() override {
    PictureStageTest::SetUp();
    mt::use_test_ort();
    const fs::path models = settings_.models_dir();
    fs::create_directories(models / models::faces::MODEL_ID);
    fs::copy_file(mt::fixture("models/faces/anime-face-yolov3/anime-face-yolov3.onnx"),
                  models / models::faces::MODEL_ID / models::faces::MODEL_FILE);
    for (const auto& [key, file] : models::tagger::FILES()) {
      auto src = mt::fixture("models/tagger") / file;
      mt::seed(models, models::tagger::REPO, mt::TEST_REV, file, src);
      pins_.push_back(std::make_unique<mt::PinnedDigest>(models::tagger::REPO, file, src));
    }
    models::ModelHooks hooks;
    hooks.hub = &mt::dead_hub();
    hooks.source = models::ModelSource{models::tagger::REPO, mt::TEST_REV};
    detector_ = std::make_unique<models::AnimeFaceDetector>(models, 1);
    tagger_ = std::make_unique<models::AnimeTagger>(models, 1, 0.0, hooks);

    media_ = scratch_ / "media";
    fs::create_directories(media_);
    fs::copy_file(clips::cut_clip(), media_ / "a.mkv");
    fs::copy_file(clips::cut_clip(), media_ / "b.mkv");  // a byte copy
    lib_ = db_->session([&](index::Connection& c) { return index::create_library(c, media_).id; });

    auto registry = std::make_shared<StageRegistry>();
    registry->add("probe", probe_stand_in);
    add_picture_stages(*registry, services_);
    CharacterServices chars;
    chars.detector = [this]() -> models::AnimeFaceDetector& { return *detector_; };
    chars.tagger = [this]() -> models::AnimeTagger& { return *tagger_; };
    chars.embedder = [this]() -> models::ImageEmbedder& { return embedder_; };
    add_characters_stage(*registry, std::move(chars));
    hooks_ = std::make_shared<AfterCharacters>();
    RunnerOptions options;
    options.stages = registry;
    options.hooks = hooks_;
    options.features = std::make_shared<CharacterFeatures>();
    runner_ = std::make_unique<IngestRunner>(*db_, settings_, options);
  }
  void TearDown() override { runner_.reset(); }

  std::string id_of(const std::string& name) {
    return db_->session([&](index::Connection& c) {
      return c.query_one("SELECT id FROM media_assets WHERE path = ?", {(media_ / name).string()})->text(0);
    });
  }

  std::vector<std::unique_ptr<mt::PinnedDigest>> pins_;
  std::unique_ptr<models::AnimeFaceDetector> detector_;
  std::unique_ptr<models::AnimeTagger> tagger_;
  fs::path media_;
  std::shared_ptr<AfterCharacters> hooks_;
  std::unique_ptr<IngestRunner> runner_;
};

TEST_F(ScanCharacters, AScanStoresFacesAndTheCopyTakesThemOver) {
  index::Job job = runner_->run_index_sync(lib_);
  EXPECT_EQ(job.status, "completed") << job.error.value_or("");
  std::string a = id_of("a.mkv"), b = id_of("b.mkv");
  for (const auto& id : {a, b}) {
    auto s = step(id, "characters");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->status, "done") << s->detail.value_or("");
    EXPECT_EQ(s->version, STAGE_VERSIONS.at("characters"));
    ASSERT_TRUE(s->detail.has_value());
    EXPECT_NE(s->detail->find(" in 3 shots, "), std::string::npos) << *s->detail;
  }
  const int64_t fa = count("SELECT COUNT(*) FROM faces WHERE asset_id = ?", {a});
  EXPECT_GT(fa, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE asset_id = ?", {b}), fa);
  std::sort(hooks_->files.begin(), hooks_->files.end());
  std::vector<std::string> both{a, b};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(hooks_->files, both);

  // A second scan finds the step done at its version and leaves the faces as they are.
  job = runner_->run_index_sync(lib_);
  EXPECT_EQ(job.status, "completed") << job.error.value_or("");
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE asset_id = ?", {a}), fa);
}

}  // namespace
}  // namespace reelkit::ingest::stages
