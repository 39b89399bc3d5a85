#include "reelkit/models/florence.h"

#include <gtest/gtest.h>

#include "tests/models/vision_support.h"

namespace reelkit::models {
namespace {

using namespace test;
namespace fl = florence;

TEST(FlorenceSteps, BannedByNgram) {
  using V = std::vector<int64_t>;
  using S = std::set<int64_t>;
  EXPECT_EQ(fl::banned_by_ngram(V{}, 3), S{});
  EXPECT_EQ(fl::banned_by_ngram(V{4}, 3), S{});
  EXPECT_EQ(fl::banned_by_ngram(V{4, 5}, 3), S{});
  EXPECT_EQ(fl::banned_by_ngram(V{0, 5, 6, 5, 6}, 3), S{5});
  EXPECT_EQ(fl::banned_by_ngram(V{0, 5, 6, 5}, 3), S{});
  EXPECT_EQ(fl::banned_by_ngram(V{1, 2, 3, 1, 2, 4, 1, 2}, 3), (S{3, 4}));
}

TEST(FlorenceSteps, TidyAndCacheNames) {
  EXPECT_EQ(fl::tidy("  a  dog\nsitting \t"), "a dog sitting");
  EXPECT_EQ(fl::tidy(" \n "), "");
  auto names = fl::cache_names();
  ASSERT_EQ(names.size(), 24u);
  EXPECT_EQ(names[0], "past_key_values.0.decoder.key");
  EXPECT_EQ(names[1], "past_key_values.0.decoder.value");
  EXPECT_EQ(names[2], "past_key_values.0.encoder.key");
  EXPECT_EQ(names[23], "past_key_values.5.encoder.value");
}

TEST(FlorenceSteps, PreprocessStretches) {
  auto t = fl::preprocess(solid_jpeg(1920, 1080, 255));
  ASSERT_EQ(t.size(), size_t(3 * 768 * 768));
  EXPECT_NEAR(t[0], (1.0f - 0.485f) / 0.229f, 1e-3);
  EXPECT_EQ(fl::preprocess(file_bytes(fixture("images/in_grey.png"))).size(), t.size());
}

// The stand-in decoder's logits follow a script by step (see scripts/make_test_models.py):
// </s> at step 0 (overridden by the forced <s>), then dog, sitting, dog, sitting, dog (banned:
// it would repeat "dog sitting dog", so night), then </s>. A bright picture adds a large score
// to </s> at every step.
class FlorenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_test_ort();
    cache = scratch / "models";
    for (const auto& [key, file] : fl::FILES()) {
      fs::path src = key == "tokenizer" ? fixture("tokenizers/bart_bpe.json")
                                        : fixture("models/florence") / fs::path(file).filename();
      sources[file] = src;
      seed(cache, fl::REPO, TEST_REV, file, src);
      pins.push_back(std::make_unique<PinnedDigest>(fl::REPO, file, src));
    }
    hooks.hub = &dead_hub();
    hooks.source = ModelSource{fl::REPO, TEST_REV};
  }
  FlorenceCaptioner make(int max_tokens = 60, std::string task = "caption") {
    return FlorenceCaptioner(cache, 1, 1.0, std::move(task), max_tokens, hooks);
  }
  reelkit::testing::Scratch scratch;
  fs::path cache;
  std::map<std::string, fs::path> sources;
  std::vector<std::unique_ptr<PinnedDigest>> pins;
  ModelHooks hooks;
};

TEST_F(FlorenceTest, ScriptedCaptionWithTheRepeatBan) {
  FreeSpace space;
  auto c = make();
  EXPECT_FALSE(c.loaded());
  EXPECT_EQ(c.caption(solid_jpeg(64, 48, 0)), "dog sitting dog sitting night");
  EXPECT_TRUE(c.loaded());
  EXPECT_EQ(space.calls(), 0);
  // The end token wins at step 1 for a bright picture.
  EXPECT_EQ(c.caption(solid_jpeg(64, 48, 255)), "");
  c.unload();
  EXPECT_FALSE(c.loaded());
  EXPECT_EQ(c.caption(solid_jpeg(64, 48, 0)), "dog sitting dog sitting night");
}

TEST_F(FlorenceTest, MaxTokens) {
  EXPECT_EQ(make(0).caption(solid_jpeg(16, 16, 0)), "");
  EXPECT_EQ(make(1).caption(solid_jpeg(16, 16, 0)), "");  // only the forced <s>
  EXPECT_EQ(make(3).caption(solid_jpeg(16, 16, 0)), "dog sitting");
}

TEST_F(FlorenceTest, AFailedLoadLeavesNothingAndTheNextCallLoads) {
  // Only the tokenizer is missing: the free-space check asks for the whole model first.
  auto tok = HubClient::cache_path(cache, fl::REPO, "tokenizer.json", TEST_REV);
  fs::remove(tok);
  {
    FreeSpace tight(1000);
    auto c = make();
    try {
      c.caption(solid_jpeg(16, 16, 0));
      FAIL();
    } catch (const LowDiskSpace& e) {
      EXPECT_NE(std::string(e.what()).find("downloading the shot description model: needs 277.0 MB"),
                std::string::npos);
    }
    EXPECT_FALSE(c.loaded());
    fs::copy_file(sources["tokenizer.json"], tok);
    EXPECT_EQ(c.caption(solid_jpeg(16, 16, 0)), "dog sitting dog sitting night");
  }
  auto bad = make(60, "poem");
  EXPECT_THROW(bad.caption(solid_jpeg(16, 16, 0)), std::invalid_argument);
  EXPECT_FALSE(bad.loaded());
  EXPECT_THROW(make().caption("not a picture"), util::BadImage);
}

}  // namespace
}  // namespace reelkit::models
