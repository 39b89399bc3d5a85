// The looks stage with the real PE-Core embedder on its stand-in graph: 1024-wide vectors stored
// as 2048 float16 bytes, and the model given up after the PE-Core half.
#include <gtest/gtest.h>

#include "reelkit/index/repo/repo.h"
#include "reelkit/ingest/looks_cache.h"
#include "reelkit/ingest/stages/looks.h"
#include "reelkit/models/pe_core.h"
#include "tests/models/vision_support.h"
#include "tests/stages/picture_fixture.h"

namespace reelkit::ingest::stages {
namespace {

namespace fs = std::filesystem;

class OneSlot : public VideoEmbedder {
 public:
  std::string model_id() const override { return "qwen3-vl-emb-2b-q8"; }
  int slots() const override { return 2; }
  std::vector<float> embed_frames(const std::vector<std::string>&) override { return std::vector<float>(2048, 0.0f); }
};

class LooksPeCoreTest : public testing::PictureStageTest {};

TEST_F(LooksPeCoreTest, StandInGraph) {
  using namespace models::test;
  use_test_ort();
  const std::string repo = "stand-in/pe-core-l14-336";
  fs::path cache = scratch_ / "models";
  // The embedder is built on this cache folder, so each name in FILES() has to be seeded under the
  // same repo and revision that hooks.source names below. The tokenizer comes from its own fixture
  // folder; the other files come from the PE-Core one.
  for (const auto& [key, names] : models::pe_core::FILES())
    for (const auto& name : names)
      seed(cache, repo, TEST_REV, name,
           name == "tokenizer.json" ? fixture("tokenizers/clip_bpe.json") : fixture("models/pe_core") / name);
  models::ModelHooks hooks;
  hooks.hub = &dead_hub();
  hooks.source = models::ModelSource{repo, TEST_REV};
  models::PECoreEmbedder pe(cache, 1, 1.0, 300, hooks);
  OneSlot vle;
  LooksServices s;
  s.pe_core = [&]() -> models::ImageEmbedder& { return pe; };
  s.video_embedder = [&]() -> VideoEmbedder& { return vle; };

  std::string id = add_asset(scratch_ / "media" / "a.mkv", "fa");
  // No thumbnail files are written for these two paths, so the pictures have to come from the
  // archive written below.
  db_->session([&](index::Connection& c) {
    index::replace_shots(c, id, {{0, 2, 1, id + "/0000.jpg", std::nullopt, std::nullopt},
                                 {2, 4, 3, id + "/0001.jpg", std::nullopt, std::nullopt}},
                         std::string("siglip2-b16-256"));
  });
  std::vector<looks_cache::ShotLooks> kept;
  // Spans follow the shot rows: i = 0 gives 0 to 2 s with a frame at 1 s, i = 1 gives 2 to 4 s
  // with a frame at 3 s. These are real JPEGs because the real embedder has to decode them.
  for (int i = 0; i < 2; ++i) {
    LooksFrames f;
    f.pe = {2.0 * i + 1, make_jpeg(solid_jpeg(16, 16, uint8_t(40 + 100 * i)))};
    f.vle.push_back(f.pe);
    kept.push_back({{2.0 * i, 2.0 * i + 2}, f});
  }
  looks_cache::write(looks_cache::path_for(settings_.cache_dir(), id), kept);
  auto ctx = context(id, "looks");
  EXPECT_EQ(run_looks(ctx, s), "2 of 2 shots, 0 copied from repeats; pe-core-l14-336, qwen3-vl-emb-2b-q8");
  EXPECT_FALSE(pe.loaded("vision"));  // unloaded before the video half
  // 1024 values at two bytes each make 2048 bytes, so the length check would miss vectors stored
  // as four-byte floats.
  EXPECT_EQ(count("SELECT COUNT(*) FROM shot_vectors WHERE asset_id = ? AND model = ? AND length(vec) = 2048",
                  {id, std::string("pe-core-l14-336")}),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shot_vectors WHERE asset_id = ? AND model = ? AND length(vec) = 4096",
                  {id, std::string("qwen3-vl-emb-2b-q8")}),
            2);
}

}  // namespace
}  // namespace reelkit::ingest::stages
