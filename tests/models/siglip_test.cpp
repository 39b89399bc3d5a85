#include "reelkit/models/siglip.h"

#include <gtest/gtest.h>

#include "tests/models/vision_support.h"

namespace reelkit::models {
namespace {

using namespace test;
const std::string REPO = siglip::REPO;

// A models folder whose hub cache holds the three stand-in files at TEST_REV, with their
// digests pinned.
class SiglipTest : public ::testing::Test {
 protected:
  // Files are seeded and pinned from the same source, so the checksum of a cached file matches.
  // With dead_hub() as the default, a test that should live off the cache does not depend on a
  // network; tests that need downloads put a LoopbackHub in its place.
  void SetUp() override {
    use_test_ort();
    cache = scratch / "models";
    for (const auto& [key, file] : siglip::FILES()) {
      // The tokenizer comes from a fixture shared with other tests. The model files are looked up
      // by bare file name, because the names in FILES() carry a folder such as "onnx/" that the
      // fixture folder lacks.
      fs::path src = key == "tokenizer" ? fixture("tokenizers/bart_bpe.json")
                                        : fixture("models/siglip") / fs::path(file).filename();
      seed(cache, REPO, TEST_REV, file, src);
      pins.push_back(std::make_unique<PinnedDigest>(REPO, file, src));
    }
    hooks.hub = &dead_hub();
    hooks.monotonic = clock.fn();
    hooks.source = ModelSource{REPO, TEST_REV};
  }
  // Uses cache and hooks as they stand at the call, so a test has to set its hub, source or clock
  // before it.
  SiglipEmbedder make(int idle = 300) { return SiglipEmbedder(cache, 1, 1.0, idle, hooks); }

  reelkit::testing::Scratch scratch;
  fs::path cache;
  // Held as members so that the pinned digests last for the whole test and not just for SetUp.
  std::vector<std::unique_ptr<PinnedDigest>> pins;
  // Declared before hooks, which holds a function made from it, so the clock is destroyed after
  // them.
  FakeClock clock;
  ModelHooks hooks;
};

// Byte 0 must map to -1 and byte 255 to 1, and any picture size gives three planes of 256 x 256,
// or 196608 floats.
TEST(SiglipPreprocess, ScalesToMinusOneAndOneAndSqueezes) {
  auto black = siglip::preprocess(solid_jpeg(40, 30, 0));
  auto white = siglip::preprocess(solid_jpeg(40, 30, 255));
  ASSERT_EQ(black.size(), size_t(3 * 256 * 256));
  for (float v : black) ASSERT_FLOAT_EQ(v, -1.0f);
  for (float v : white) ASSERT_FLOAT_EQ(v, 1.0f);

  // Squeezed, not cropped: the left edge of a wide picture stays at the left of the input.
  util::RgbImage wide = util::canvas(1920, 1080, {0, 0, 0});
  // Paints the left half red. Squeezing 1920 columns into 256 makes each output column cover 7.5
  // of them, so column 10 falls near x = 75, in the red, and column 245 near x = 1840, in the
  // black.
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 960; ++x) wide.at(x, y)[0] = 255;
  auto t = siglip::preprocess(util::encode_jpeg(wide, {95, false}));
  // The index is plane * 256 * 256 + row * 256 + column: plane 0 is red, and row 128 is halfway
  // down.
  EXPECT_GT(t[0 * 256 * 256 + 128 * 256 + 10], 0.9f);    // red, left quarter
  EXPECT_LT(t[0 * 256 * 256 + 128 * 256 + 245], -0.9f);  // no red, right quarter
}

TEST(SiglipPreprocess, GreyPicturesFillThreeEqualChannels) {
  auto t = siglip::preprocess(file_bytes(fixture("images/in_grey.png")));
  const size_t plane = 256 * 256;
  ASSERT_EQ(t.size(), 3 * plane);
  for (size_t i = 0; i < plane; ++i) {
    // The output is planar, so the three values of one pixel lie a whole plane apart, not side by
    // side.
    ASSERT_EQ(t[i], t[plane + i]);
    ASSERT_EQ(t[i], t[2 * plane + i]);
  }
  // A picture with an alpha channel still gives three planes, not four.
  EXPECT_EQ(siglip::preprocess(file_bytes(fixture("images/in_rgba.png"))).size(), 3 * plane);
}

TEST(SiglipText, IdsAreLowerCasedCutAndPadded) {
  auto tok = tokenizer::Tokenizer::from_file(fixture("tokenizers/bart_bpe.json"));
  auto upper = siglip::text_ids(tok, "A DOG Sitting");
  auto lower = siglip::text_ids(tok, "a dog sitting");
  EXPECT_EQ(upper, lower);
  ASSERT_EQ(lower.size(), 64u);
  auto raw = tok.encode("a dog sitting").ids;
  for (size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(lower[i], raw[i]);
  // Places after the last real id hold 0, so each text fills exactly 64 ids.
  for (size_t i = raw.size(); i < 64; ++i) EXPECT_EQ(lower[i], 0);

  std::string longtext;
  for (int i = 0; i < 50; ++i) longtext += "dog sitting ";
  auto full = tok.encode(longtext).ids;
  // Makes sure the text really is over the limit; otherwise the comparison below would not test
  // the cut.
  ASSERT_GT(full.size(), 64u);
  auto cut = siglip::text_ids(tok, longtext);
  EXPECT_EQ(cut, std::vector<int64_t>(full.begin(), full.begin() + 64));  // nothing re-added
  EXPECT_EQ(siglip::text_ids(tok, "").size(), 64u);
}

// With an uncached revision and a dead hub, any attempt to load would fail, so success shows that
// an empty list returns before loading. The width stays 768 even with no rows.
TEST_F(SiglipTest, EmptyBatchTouchesNothing) {
  hooks.source = ModelSource{REPO, "0000000000000000000000000000000000000000"};  // nothing cached
  FreeSpace space;
  auto e = make();
  auto m = e.embed_images({});
  EXPECT_EQ(m.rows, 0u);
  EXPECT_EQ(m.cols, 768u);
  EXPECT_FALSE(e.loaded("vision"));
  EXPECT_EQ(space.calls(), 0);
}

TEST_F(SiglipTest, PicturesGiveUnitRowsInInputOrderAcrossSlices) {
  FreeSpace space;
  LogCapture log("reelkit.providers.siglip");
  auto e = make();
  std::vector<std::string> pics;
  // Widths run from 64 to 80 and the patterns differ, so a row put in the wrong place shows up.
  for (int i = 0; i < 17; ++i) pics.push_back(png_of(pattern(64 + i, 48, i)));
  auto all = e.embed_images(pics);  // slices of 16 and 1
  ASSERT_EQ(all.rows, 17u);
  ASSERT_EQ(all.cols, 768u);
  for (size_t r = 0; r < all.rows; ++r) EXPECT_NEAR(row_norm(all, r), 1.0, 1e-5);
  // Slices of one serve as the reference for order. The 1e-3 tolerance leaves room for small
  // numeric differences between batch sizes.
  auto one_by_one = e.embed_images(pics, 1);
  for (size_t r = 0; r < 17; ++r) EXPECT_LT(max_diff(all.row(r), one_by_one.row(r), 768), 1e-3) << r;
  // If all rows were alike, the order check above would pass for any order, so two of them must
  // differ.
  EXPECT_GT(max_diff(all.row(0), all.row(1), 768), 1e-3);
  // Everything came from the cache: no free-space check, no download line.
  EXPECT_EQ(space.calls(), 0);
  EXPECT_EQ(log.count("downloading"), 0u);
  EXPECT_TRUE(e.loaded("vision"));
  EXPECT_FALSE(e.loaded("text"));
}

TEST_F(SiglipTest, ABadPictureFailsTheWholeCall) {
  auto e = make();
  // The first picture is valid, yet the caller gets the exception and no rows at all, never a
  // shortened matrix.
  EXPECT_THROW(e.embed_images({solid_jpeg(8, 8, 3), "not a picture"}), util::BadImage);
}

TEST_F(SiglipTest, TextIsLowerCasedAndRowsAreUnit) {
  auto e = make();
  auto m = e.embed_text({"A Cat On The Sky", "a cat on the sky", "night"});
  ASSERT_EQ(m.rows, 3u);
  EXPECT_EQ(m.cols, 768u);
  EXPECT_LT(max_diff(m.row(0), m.row(1), 768), 1e-6);
  EXPECT_GT(max_diff(m.row(0), m.row(2), 768), 1e-3);
  for (size_t r = 0; r < 3; ++r) EXPECT_NEAR(row_norm(m, r), 1.0, 1e-3);  // float16 output
  EXPECT_EQ(e.embed_text({""}).rows, 1u);
  EXPECT_TRUE(e.loaded("text"));
  EXPECT_FALSE(e.loaded("vision"));
}

TEST_F(SiglipTest, IdleUnloadFreesOnlyHalvesOlderThanTheLimit) {
  auto e = make(300);
  e.embed_text({"dog"});
  *clock.now += 300;
  e.unload_idle();
  EXPECT_TRUE(e.loaded("text"));  // exactly the limit: kept
  *clock.now += 0.001;
  e.unload_idle();
  EXPECT_FALSE(e.loaded("text"));
  e.embed_text({"dog"});
  e.embed_images({solid_jpeg(8, 8, 9)});
  *clock.now += 10;
  // Both halves have been idle for 10 seconds, well inside the 300 given to the constructor, so
  // only the limit of 5 passed here can unload them.
  e.unload_idle(5.0);  // a shorter limit of the caller's
  EXPECT_FALSE(e.loaded("text"));
  EXPECT_FALSE(e.loaded("vision"));
}

TEST_F(SiglipTest, UnloadThenReloadFromTheCacheWithoutFreeSpaceCheck) {
  auto e = make();
  auto before = e.embed_text({"dog"});
  e.unload();
  EXPECT_FALSE(e.loaded("text"));
  // Created after the first load, so it counts only what the reload does.
  FreeSpace space;
  auto after = e.embed_text({"dog"});
  EXPECT_EQ(space.calls(), 0);
  EXPECT_LT(max_diff(before.row(0), after.row(0), 768), 1e-6);
}

TEST_F(SiglipTest, MissingFileWithoutRoomFailsBeforeAnyDownload) {
  LoopbackHub hub;
  hooks.hub = &hub.client();
  hooks.source = ModelSource{REPO, "1111111111111111111111111111111111111111"};
  FreeSpace space(1024);
  auto e = make();
  try {
    e.embed_images({solid_jpeg(8, 8, 1)});
    FAIL() << "expected LowDiskSpace";
  } catch (const LowDiskSpace& err) {
    EXPECT_NE(std::string(err.what()).find("downloading the visual search model: needs 750.0 MB"), std::string::npos)
        << err.what();
  }
  // The space check must come before the hub is contacted at all, not merely before the file is
  // written.
  EXPECT_EQ(hub.requests(), 0);
  EXPECT_FALSE(e.loaded("vision"));
}

TEST_F(SiglipTest, AFailedLoadFailsAgainAtOnceUntilTheRetryTime) {
  LoopbackHub hub;  // holds no file: every download is refused
  const std::string rev = "3333333333333333333333333333333333333333";
  hooks.hub = &hub.client();
  hooks.source = ModelSource{REPO, rev};
  FreeSpace space;
  auto e = make();
  std::string first;
  try {
    e.embed_text({"dog"});
    FAIL() << "expected the download to fail";
  } catch (const std::exception& err) {
    first = err.what();
  }
  // The count after the first failure is the baseline: any later rise means the hub was asked
  // again.
  const int asked = hub.requests();
  ASSERT_GT(asked, 0);
  // The files arrive meanwhile; within the retry time the failure stands, the hub unasked.
  for (const auto& [key, file] : siglip::FILES())
    seed(cache, REPO, rev, file,
         key == "tokenizer" ? fixture("tokenizers/bart_bpe.json") : fixture("models/siglip") / fs::path(file).filename());
  // Tries the moment of failure and one second before the retry time. The clock is set from 1000.0
  // in each round, not advanced, so the steps do not add up.
  for (double later : {0.0, LOAD_RETRY_SEC - 1}) {
    *clock.now = 1000.0 + later;
    try {
      e.embed_text({"dog"});
      FAIL() << "expected the remembered failure";
    } catch (const std::exception& err) {
      EXPECT_EQ(std::string(err.what()), first);
    }
    e.unload();  // freeing the model does not forget the failure
  }
  EXPECT_EQ(hub.requests(), asked);
  *clock.now = 1000.0 + LOAD_RETRY_SEC + 1;
  EXPECT_EQ(e.embed_text({"dog"}).rows, 1u);
  EXPECT_EQ(hub.requests(), asked);  // found in the cache this time
}

TEST_F(SiglipTest, AWrongDownloadIsDeletedWithTheChecksumMessage) {
  LoopbackHub hub;
  const std::string rev = "2222222222222222222222222222222222222222";
  // The digests pinned in SetUp name a repository and a file but no revision, so they apply to
  // this revision too and the served text cannot match.
  hub.put(REPO, rev, "onnx/vision_model_fp16.onnx", "not the model");
  hooks.hub = &hub.client();
  hooks.source = ModelSource{REPO, rev};
  FreeSpace space;
  LogCapture log("reelkit.providers.siglip");
  auto e = make();
  try {
    e.embed_images({solid_jpeg(8, 8, 1)});
    FAIL() << "expected a checksum failure";
  } catch (const std::runtime_error& err) {
    EXPECT_EQ(std::string(err.what()), "onnx/vision_model_fp16.onnx failed its checksum; download it again");
  }
  EXPECT_EQ(log.count("downloading onnx/vision_model_fp16.onnx (onnx-community/siglip2-base-patch16-256-ONNX)"), 1u);
  // The rejected file must not stay in the cache, where the next load would find it.
  EXPECT_FALSE(fs::exists(HubClient::cache_path(cache, REPO, "onnx/vision_model_fp16.onnx", rev)));
  EXPECT_EQ(space.calls(), 1);
}

// Uses no fixture, so nothing is seeded or pinned for it: the refusal has to come from the source
// settings alone.
TEST(SiglipSource, AnUnpinnedRevisionIsRefusedBeforeTheNetwork) {
  reelkit::testing::Scratch scratch;
  ModelHooks hooks;
  hooks.hub = &dead_hub();
  hooks.source = ModelSource{REPO, ""};
  SiglipEmbedder e(scratch.root(), 1, 1.0, 300, hooks);
  try {
    e.embed_text({"dog"});
    FAIL();
  } catch (const std::runtime_error& err) {
    EXPECT_NE(std::string(err.what()).find("no pinned revision for onnx-community/siglip2-base-patch16-256-ONNX"),
              std::string::npos)
        << err.what();
  }
}

TEST_F(SiglipTest, TwoThreadsGetTheirOwnRows) {
  auto e = make();
  std::vector<std::string> a, b;
  for (int i = 0; i < 20; ++i) {
    a.push_back(png_of(pattern(40, 40, i)));
    b.push_back(png_of(pattern(40, 40, 100 + i)));
  }
  // References are made one after the other before the threads start. Slices of 4 split each list
  // of 20 into five runs, giving the two calls several points at which to interleave.
  auto ref_a = e.embed_images(a, 4);
  auto ref_b = e.embed_images(b, 4);
  Matrix got_a, got_b;
  std::thread t1([&] { got_a = e.embed_images(a, 4); });
  std::thread t2([&] { got_b = e.embed_images(b, 4); });
  t1.join();
  t2.join();
  // Both threads are joined by now, so the matrices they wrote can be read without a lock.
  EXPECT_LT(max_diff(ref_a.data.data(), got_a.data.data(), ref_a.data.size()), 1e-5);
  EXPECT_LT(max_diff(ref_b.data.data(), got_b.data.data(), ref_b.data.size()), 1e-5);
}

}  // namespace
}  // namespace reelkit::models
