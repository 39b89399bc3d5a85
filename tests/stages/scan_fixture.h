// A real scan for the tests of the stages that run after the picture pass: a library holding the
// cut test clip and a byte copy of it, a stand-in probe, the picture stages with the stand-in
// picture embedder, and the runner over them once a test has added its own stages. Also the
// stand-in face detector and tagger the characters stage runs with.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "reelkit/index/repo/repo.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/stages/characters.h"
#include "reelkit/ingest/stages/visual.h"
#include "tests/ingest/clips.h"
#include "tests/models/vision_support.h"
#include "tests/stages/picture_fixture.h"

namespace reelkit::ingest::stages::testing {

// What the probe stage would store for the generated clips.
inline std::string probe_stand_in(StageContext& ctx) {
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

class ScanStageTest : public PictureStageTest {
 protected:
  void SetUp() override {
    PictureStageTest::SetUp();
    media_ = scratch_ / "media";
    fs::create_directories(media_);
    fs::copy_file(ingest::testclips::cut_clip(), media_ / "a.mkv");
    fs::copy_file(ingest::testclips::cut_clip(), media_ / "b.mkv");  // a byte copy
    lib_ = db_->session([&](index::Connection& c) { return index::create_library(c, media_).id; });
    registry_->add("probe", probe_stand_in);
    add_picture_stages(*registry_, services_);
  }
  void TearDown() override { runner_.reset(); }

  // The runner over `registry_`, once the test's own stages are in it (null: no hooks, no
  // optional features).
  void start_runner(std::shared_ptr<ScanHooks> hooks, std::shared_ptr<ScanFeatures> features = nullptr) {
    RunnerOptions options;
    options.stages = registry_;
    options.hooks = std::move(hooks);
    options.features = std::move(features);
    runner_ = std::make_unique<IngestRunner>(*db_, settings_, options);
  }

  std::string id_of(const std::string& name) {
    return db_->session([&](index::Connection& c) {
      return c.query_one("SELECT id FROM media_assets WHERE path = ?", {(media_ / name).string()})->text(0);
    });
  }

  fs::path media_;
  std::shared_ptr<StageRegistry> registry_ = std::make_shared<StageRegistry>();
  std::unique_ptr<IngestRunner> runner_;
};

// The stand-in face detector and tagger, seeded in `models_dir` where the characters stage's
// models look for them; the tagger's files are pinned to their digests while this lives.
struct StandInCharacterModels {
  explicit StandInCharacterModels(const fs::path& models_dir) {
    namespace mt = reelkit::models::test;
    mt::use_test_ort();
    fs::create_directories(models_dir / models::faces::MODEL_ID);
    fs::copy_file(mt::fixture("models/faces/anime-face-yolov3/anime-face-yolov3.onnx"),
                  models_dir / models::faces::MODEL_ID / models::faces::MODEL_FILE);
    for (const auto& [key, file] : models::tagger::FILES()) {
      auto src = mt::fixture("models/tagger") / file;
      mt::seed(models_dir, models::tagger::REPO, mt::TEST_REV, file, src);
      pins.push_back(std::make_unique<mt::PinnedDigest>(models::tagger::REPO, file, src));
    }
    models::ModelHooks hooks;
    hooks.hub = &mt::dead_hub();
    hooks.source = models::ModelSource{models::tagger::REPO, mt::TEST_REV};
    detector = std::make_unique<models::AnimeFaceDetector>(models_dir, 1);
    tagger = std::make_unique<models::AnimeTagger>(models_dir, 1, 0.0, hooks);
  }
  StandInCharacterModels(const StandInCharacterModels&) = delete;
  StandInCharacterModels& operator=(const StandInCharacterModels&) = delete;

  // The stage's services over these models and `embedder` for the face crops.
  CharacterServices services(models::ImageEmbedder& embedder) {
    CharacterServices s;
    s.detector = [this]() -> models::AnimeFaceDetector& { return *detector; };
    s.tagger = [this]() -> models::AnimeTagger& { return *tagger; };
    s.embedder = [&embedder]() -> models::ImageEmbedder& { return embedder; };
    return s;
  }

  std::vector<std::unique_ptr<reelkit::models::test::PinnedDigest>> pins;
  std::unique_ptr<models::AnimeFaceDetector> detector;
  std::unique_ptr<models::AnimeTagger> tagger;
};

}  // namespace reelkit::ingest::stages::testing
