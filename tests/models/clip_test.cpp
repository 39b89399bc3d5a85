#include "reelkit/models/clip.h"

#include <gtest/gtest.h>

#include "tests/models/vision_support.h"

namespace reelkit::models {
namespace {

using namespace test;
const std::string REPO = clip::CLIP_REPO;

class ClipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_test_ort();
    cache = scratch / "models";
    // The files are seeded under the same revision that hooks.source names below, or the embedder
    // would not find them. The digest pins are kept in the fixture so that they last through the
    // test body.
    for (const auto& [key, file] : clip::CLIP_FILES()) {
      fs::path src =
          key == "tokenizer" ? fixture("tokenizers/clip_bpe.json") : fixture("models/clip") / fs::path(file).filename();
      seed(cache, REPO, TEST_REV, file, src);
      pins.push_back(std::make_unique<PinnedDigest>(REPO, file, src));
    }
    hooks.hub = &dead_hub();
    hooks.monotonic = clock.fn();
    hooks.source = ModelSource{REPO, TEST_REV};
  }
  // The hooks are passed on here, so a test that changes them must do so before this call.
  ClipEmbedder make() { return ClipEmbedder(cache, 1, 1.0, 300, hooks); }

  reelkit::testing::Scratch scratch;
  fs::path cache;
  std::vector<std::unique_ptr<PinnedDigest>> pins;
  FakeClock clock;
  ModelHooks hooks;
};

TEST(ClipPreprocess, ShortSideThenCentreCrop) {
  struct Case {
    int w, h, rw, rh;
  };
  // The short side becomes 224 and the long side is rounded: 640 * 224 / 360 = 398.2 gives 398.
  // Halves go to the even number, so 449 (224.5) gives 224 and 451 (225.5) gives 226.
  const std::vector<Case> cases = {{640, 360, 398, 224}, {1920, 1080, 398, 224}, {1280, 720, 398, 224},
                                   {449, 448, 224, 224}, {451, 448, 226, 224},   {300, 225, 299, 224},
                                   {225, 300, 224, 299}, {100, 50, 448, 224}};
  for (const auto& c : cases) {
    auto s = util::short_side_size(c.w, c.h, 224);
    EXPECT_EQ(s, (util::Size{c.rw, c.rh})) << c.w << "x" << c.h;
  }
  // A 640 x 360 picture whose left 150 columns (93 once resized) are red is cropped from
  // column 87: only the crop's first few columns are red.
  util::RgbImage img = util::canvas(640, 360, {0, 0, 255});
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 150; ++x) img.at(x, y)[0] = 255, img.at(x, y)[2] = 0;
  auto t = clip::preprocess(util::encode_jpeg(img, {95, false}));
  ASSERT_EQ(t.size(), size_t(3 * 224 * 224));
  const float red_hi = (1.0f - 0.48145466f) / 0.26862954f;
  // The red plane comes first, so this is its row 112, column 3. Full red normalises to (1 -
  // 0.4815) / 0.2686 = 1.93, and the factor 0.9 leaves room for JPEG and resizing losses.
  EXPECT_GT(t[112 * 224 + 3], red_hi * 0.9f);  // resized column 90: red
  EXPECT_LT(t[112 * 224 + 10], 0.0f);          // resized column 97: blue
}

TEST(ClipText, CutTo77WithoutPadding) {
  auto tok = tokenizer::Tokenizer::from_file(fixture("tokenizers/clip_bpe.json"));
  EXPECT_EQ(clip::text_ids(tok, "a dog"), tok.encode("a dog").ids);
  std::string longtext;
  for (int i = 0; i < 100; ++i) longtext += "a ";
  auto ids = clip::text_ids(tok, longtext);
  ASSERT_EQ(ids.size(), 77u);
  EXPECT_NE(ids.back(), 49407);  // the end marker was cut off with the tail
}

TEST_F(ClipTest, EmbedsPicturesAndTexts) {
  FreeSpace space;
  auto e = make();
  // An empty picture list gives zero rows without loading the model, whereas an empty text list
  // throws.
  EXPECT_EQ(e.embed_images({}).rows, 0u);
  EXPECT_FALSE(e.loaded("vision"));
  std::vector<std::string> pics;
  for (int i = 0; i < 17; ++i) pics.push_back(png_of(pattern(300, 200, i)));
  auto m = e.embed_images(pics);
  ASSERT_EQ(m.rows, 17u);
  ASSERT_EQ(m.cols, 512u);
  // A picture's row must not depend on what it was embedded with, so the 17th is compared with
  // itself alone.
  auto last = e.embed_images({pics[16]});
  EXPECT_LT(max_diff(m.row(16), last.row(0), 512), 1e-5);
  for (size_t r = 0; r < 17; ++r) EXPECT_NEAR(row_norm(m, r), 1.0, 1e-5);
  auto t = e.embed_text({"a dog sitting", "night"});
  EXPECT_EQ(t.rows, 2u);
  EXPECT_NEAR(row_norm(t, 1), 1.0, 1e-5);
  EXPECT_THROW(e.embed_text({}), std::invalid_argument);
  EXPECT_TRUE(e.loaded("text"));
  EXPECT_EQ(space.calls(), 0);

  *clock.now += 300;
  // Exactly 300 seconds idle is still within the limit; the model goes only after 301.
  e.unload_idle();
  EXPECT_TRUE(e.loaded("text"));
  *clock.now += 1;
  e.unload_idle();
  EXPECT_FALSE(e.loaded("text"));
  EXPECT_FALSE(e.loaded("vision"));
}

TEST_F(ClipTest, MissingFileWithoutRoomIsRefusedBeforeDownloading) {
  LoopbackHub hub;
  hooks.hub = &hub.client();
  // This revision was not seeded, so the files are missing from the cache and a download would be
  // needed.
  hooks.source = ModelSource{REPO, "4444444444444444444444444444444444444444"};
  FreeSpace space(1000);
  auto e = make();
  try {
    e.embed_text({"dog"});
    FAIL();
  } catch (const LowDiskSpace& err) {
    EXPECT_NE(std::string(err.what()).find("downloading the visual search model: needs 156.0 MB"), std::string::npos);
  }
  EXPECT_EQ(hub.requests(), 0);
}

}  // namespace
}  // namespace reelkit::models
