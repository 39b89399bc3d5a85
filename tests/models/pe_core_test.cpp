/*
 * Exercises the picture and text embedder with small fixture models, a fake clock and a faked
 * free-space reading, so downloads, retries and idle unloading run without real waiting or real
 * weights. Most tests fill a scratch cache first and then build an embedder, whose first embed
 * call loads the session it needs. The hub is a dead one unless a test installs a loopback hub, so
 * an unexpected download cannot quietly succeed. The remaining tests call the id cutting and file
 * gathering functions directly. Changes to the hooks have to come before make(), which hands them
 * to the embedder.
 */
#include "reelkit/models/pe_core.h"

#include <gtest/gtest.h>

#include "tests/models/vision_support.h"

namespace reelkit::models {
namespace {

using namespace test;
const std::string REPO = "stand-in/pe-core-l14-336";

// The tokenizer comes from the shared CLIP fixture, while every other name is looked up in the
// model's own fixture folder.
fs::path pe_fixture(const std::string& name) {
  return name == "tokenizer.json" ? fixture("tokenizers/clip_bpe.json") : fixture("models/pe_core") / name;
}

class PECoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_test_ort();
    cache = scratch / "models";
    hooks.hub = &dead_hub();
    hooks.monotonic = clock.fn();
    hooks.source = ModelSource{REPO, TEST_REV};
  }
  // Walks the embedder's own file table, so a file added there needs a fixture too, or the seeding
  // tests will lack it.
  void seed_all() {
    for (const auto& [key, names] : pe_core::FILES())
      for (const auto& name : names) seed(cache, REPO, TEST_REV, name, pe_fixture(name));
  }
  // The 300 is the idle limit on the fake clock: the idle test moves on 301 seconds to pass it.
  PECoreEmbedder make(pe_core::CopySteps steps = {}) { return PECoreEmbedder(cache, 1, 1.0, 300, hooks, steps); }

  reelkit::testing::Scratch scratch;
  fs::path cache;
  FakeClock clock;
  ModelHooks hooks;
};

TEST(PECoreText, IdsAreCutWithTheEndOfTextForcedWhenFull) {
  auto tok = tokenizer::Tokenizer::from_file(fixture("tokenizers/clip_bpe.json"));
  auto short_ids = tok.encode("a dog").ids;
  ASSERT_LT(short_ids.size(), 32u);
  // Upper case goes in and the ids of the lower-case text are expected, so case must be folded on
  // the way. Short input is padded with zeros up to 32 ids.
  auto fed = pe_core::text_ids(tok, "A DOG");
  ASSERT_EQ(fed.size(), 32u);
  for (size_t i = 0; i < short_ids.size(); ++i) EXPECT_EQ(fed[i], short_ids[i]);
  for (size_t i = short_ids.size(); i < 32; ++i) EXPECT_EQ(fed[i], 0);

  std::string text;
  for (int i = 0; i < 39; ++i) text += "a ";
  auto full = tok.encode(text).ids;  // start + 39 + end = 41 ids
  ASSERT_GT(full.size(), 32u);
  auto cut = pe_core::text_ids(tok, text);
  ASSERT_EQ(cut.size(), 32u);
  // Of the 41 ids, the first 31 stay as they are and slot 32 becomes the end marker. Plain cutting
  // would leave an ordinary word id there and lose the end of the text.
  EXPECT_EQ(std::vector<int64_t>(cut.begin(), cut.end() - 1), std::vector<int64_t>(full.begin(), full.begin() + 31));
  EXPECT_EQ(cut.back(), pe_core::EOT);
  // Exactly 32 ids: the last one is replaced too, whatever it was.
  std::string exact;
  // Start + 30 + end = 32 ids, the boundary where nothing needs cutting or padding.
  for (int i = 0; i < 30; ++i) exact += "a ";
  ASSERT_EQ(tok.encode(exact).ids.size(), 32u);
  EXPECT_EQ(pe_core::text_ids(tok, exact).back(), pe_core::EOT);
}

TEST_F(PECoreTest, EmptyBatchTouchesNothing) {
  FreeSpace space;
  auto e = make();
  // An empty batch still reports the full width of 1024, and it must return before any space check
  // or cache folder creation.
  auto m = e.embed_images({});
  EXPECT_EQ(m.rows, 0u);
  EXPECT_EQ(m.cols, 1024u);
  EXPECT_EQ(space.calls(), 0);
  EXPECT_FALSE(fs::exists(cache));
}

TEST_F(PECoreTest, PicturesAndTextsGiveUnitRows) {
  seed_all();
  FreeSpace space;
  LogCapture log("reelkit.providers.pe_core");
  auto e = make();
  std::vector<std::string> pics;
  for (int i = 0; i < 9; ++i) pics.push_back(png_of(pattern(50, 30 + i, i)));
  auto m = e.embed_images(pics);  // groups of 8 and 1
  ASSERT_EQ(m.rows, 9u);
  ASSERT_EQ(m.cols, 1024u);
  // Picture 8 sits alone in the second group, so matching its single run shows that rows keep
  // their order across groups and do not depend on their neighbours.
  auto single = e.embed_images({pics[8]});
  EXPECT_LT(max_diff(m.row(8), single.row(0), 1024), 1e-5);
  for (size_t r = 0; r < 9; ++r) EXPECT_NEAR(row_norm(m, r), 1.0, 1e-5);
  auto t = e.embed_text({"Rain At Night", "rain at night", "dog"});
  ASSERT_EQ(t.rows, 3u);
  EXPECT_LT(max_diff(t.row(0), t.row(1), 1024), 1e-6);
  // Guards against a model that gives the same row for every text, which would pass the
  // case-folding check above.
  EXPECT_GT(max_diff(t.row(0), t.row(2), 1024), 1e-3);
  EXPECT_EQ(space.calls(), 0);
  EXPECT_TRUE(log.texts().empty());
  // Both halves load from the cache's own folder: nothing was gathered elsewhere.
  EXPECT_FALSE(fs::exists(cache / "pe-core"));
}

// The hub cache keeps its files as links into a shared store; when a graph and its weights
// resolve to different folders they are linked together under pe-core/<revision>.
TEST_F(PECoreTest, AGraphAndItsWeightsInDifferentFoldersAreGathered) {
  seed_all();
  for (const std::string name : {"image.onnx", "image.onnx_data"}) {
    auto cached = HubClient::cache_path(cache, REPO, name, TEST_REV);
    // Each file gets its own folder, yet both are called "blob", so the gathered names must come
    // from the cache links and not from their targets.
    auto blob = scratch / ("blobs-" + name) / "blob";
    fs::create_directories(blob.parent_path());
    fs::rename(cached, blob);
    fs::create_symlink(blob, cached);
  }
  auto e = make();
  EXPECT_EQ(e.embed_images({solid_jpeg(20, 20, 40)}).rows, 1u);
  auto gathered = cache / "pe-core" / TEST_REV;
  EXPECT_TRUE(fs::is_regular_file(gathered / "image.onnx"));
  EXPECT_TRUE(fs::is_regular_file(gathered / "image.onnx_data"));
  EXPECT_EQ(*e.loaded_path("vision"), (gathered / "image.onnx").string());
}

TEST(PECoreGather, ACopyAcrossDrivesChecksFreeSpaceFirst) {
  reelkit::testing::Scratch scratch;
  fs::path shm = "/dev/shm";
  if (!fs::is_directory(shm)) GTEST_SKIP() << "no second file system";
  // The process id keeps parallel runs apart. This folder lies outside the scratch area, so it is
  // removed by hand.
  auto other = shm / ("rk-pe-" + std::to_string(::getpid()));
  fs::create_directories(other);
  reelkit::testing::write_text(other / "w.onnx_data", std::string(4096, 'x'));
  reelkit::testing::write_text(scratch / "g.onnx", "graph");
  std::error_code ec;
  // A hard link cannot cross file systems, so success here means gathering would link and never
  // reach the copy being tested.
  fs::create_hard_link(other / "w.onnx_data", scratch / "probe", ec);
  if (!ec) {
    fs::remove_all(other);
    GTEST_SKIP() << "both folders are on one file system";
  }
  {
    // A reading of 100 is too little for the 4096-byte weights, so the copy has to be refused.
    FreeSpace space(100);
    EXPECT_THROW(
        pe_core::gather({(scratch / "g.onnx").string(), (other / "w.onnx_data").string()}, scratch / "together", 1.0),
        LowDiskSpace);
  }
  FreeSpace plenty;
  // Results come back in input order, which is why index 1 is the weights file.
  auto out =
      pe_core::gather({(scratch / "g.onnx").string(), (other / "w.onnx_data").string()}, scratch / "together", 1.0);
  EXPECT_EQ(out[1], (scratch / "together" / "w.onnx_data").string());
  EXPECT_EQ(fs::file_size(out[1]), 4096u);
  fs::remove_all(other);
}

TEST_F(PECoreTest, SmallTextCopy) {
  auto e = make();
  EXPECT_EQ(e.make_small_text(), std::nullopt);  // never downloaded: nothing done

  seed_all();
  int conversions = 0;
  pe_core::CopySteps steps;
  // Stands in for the converter by placing a ready-made copy beside the graph. copy_file refuses
  // to overwrite, so a second conversion would throw as well as raise the count.
  steps.int8_copy = [&](const std::string& graph) -> std::optional<std::string> {
    ++conversions;
    auto dir = fs::path(graph).parent_path();
    fs::copy_file(pe_fixture("text-int8.onnx"), dir / "text-int8.onnx");
    fs::copy_file(pe_fixture("text-int8.onnx.data"), dir / "text-int8.onnx.data");
    return (dir / "text-int8.onnx").string();
  };
  auto f = make(steps);
  auto before = f.embed_text({"dog"});
  EXPECT_EQ(fs::path(*f.loaded_path("text")).filename(), "text.onnx");
  EXPECT_EQ(f.make_small_text(), std::optional<bool>(true));
  EXPECT_EQ(conversions, 1);
  EXPECT_FALSE(f.loaded("text"));  // dropped so the copy loads next
  auto after = f.embed_text({"dog"});
  EXPECT_EQ(fs::path(*f.loaded_path("text")).filename(), "text-int8.onnx");
  EXPECT_LT(max_diff(before.row(0), after.row(0), 1024), 1e-5);
  // Already made: true again without converting or dropping the loaded session.
  EXPECT_EQ(f.make_small_text(), std::optional<bool>(true));
  EXPECT_EQ(conversions, 1);
  EXPECT_TRUE(f.loaded("text"));

  // Without the copy on disk, the build's own converter is asked, and it has none.
  auto snap = HubClient::cache_path(cache, REPO, "text.onnx", TEST_REV).parent_path();
  fs::remove(snap / "text-int8.onnx");
  fs::remove(snap / "text-int8.onnx.data");
  // Built without steps, so the default converter runs. The three results differ: nullopt when the
  // model was never downloaded, false when no copy could be made, true when one is there.
  auto g = make();
  EXPECT_EQ(g.make_small_text(), std::optional<bool>(false));
}

TEST_F(PECoreTest, DownloadsAreCheckedAndLowSpaceStopsThem) {
  LoopbackHub hub;
  hooks.hub = &hub.client();
  const std::string rev = "3333333333333333333333333333333333333333";
  hooks.source = ModelSource{REPO, rev};
  hub.put(REPO, rev, "image.onnx", file_bytes(pe_fixture("image.onnx")));
  hub.put(REPO, rev, "image.onnx_data", "damaged weights");
  // The digests are those of the real fixtures, so the graph passes and the served "damaged
  // weights" text cannot match.
  pe_core::testing::register_sha256("image.onnx", pe_core::sha256_file(pe_fixture("image.onnx")));
  pe_core::testing::register_sha256("image.onnx_data", pe_core::sha256_file(pe_fixture("image.onnx_data")));
  {
    FreeSpace tight(1024);
    auto e = make();
    try {
      e.embed_images({solid_jpeg(8, 8, 1)});
      FAIL();
    } catch (const LowDiskSpace& err) {
      EXPECT_NE(std::string(err.what()).find("downloading the enhanced picture search model: needs 2.6 GB"),
                std::string::npos)
          << err.what();
    }
    // The space check comes before any network traffic.
    EXPECT_EQ(hub.requests(), 0);
  }
  FreeSpace space;
  LogCapture log("reelkit.providers.pe_core");
  // A new embedder, so the failure of the first one has no part in what follows.
  auto e = make();
  try {
    e.embed_images({solid_jpeg(8, 8, 1)});
    FAIL();
  } catch (const std::runtime_error& err) {
    EXPECT_EQ(std::string(err.what()), "image.onnx_data failed its checksum; download it again");
  }
  EXPECT_EQ(log.count("downloading image.onnx (stand-in/pe-core-l14-336)"), 1u);
  EXPECT_TRUE(fs::exists(HubClient::cache_path(cache, REPO, "image.onnx", rev)));  // earlier file stays
  // A file that fails its checksum must not appear under its cache name, or a later load would
  // take it as already downloaded.
  EXPECT_FALSE(fs::exists(HubClient::cache_path(cache, REPO, "image.onnx_data", rev)));
  EXPECT_FALSE(e.loaded("vision"));
  // The right weights: until the retry time the failure stands without a request; then the
  // next call downloads only the missing file and loads.
  hub.put(REPO, rev, "image.onnx_data", file_bytes(pe_fixture("image.onnx_data")));
  // Baseline for showing that the next call fails from the remembered error, although the hub now
  // has good weights.
  const int asked = hub.requests();
  EXPECT_THROW(e.embed_images({solid_jpeg(8, 8, 1)}), std::runtime_error);
  EXPECT_EQ(hub.requests(), asked);
  *clock.now += LOAD_RETRY_SEC;
  EXPECT_EQ(e.embed_images({solid_jpeg(8, 8, 1)}).rows, 1u);
  // The digests were registered through free functions and not on the embedder, so they are
  // withdrawn here to keep them from later tests.
  pe_core::testing::forget_sha256("image.onnx");
  pe_core::testing::forget_sha256("image.onnx_data");
}

TEST_F(PECoreTest, IdleUnloadKeepsTheTokenizerAndReloads) {
  seed_all();
  auto e = make();
  e.embed_text({"dog"});
  *clock.now += 301;
  e.unload_idle();
  EXPECT_FALSE(e.loaded("text"));
  // The tokenizer file may go: it is not read again.
  fs::remove(HubClient::cache_path(cache, REPO, "tokenizer.json", TEST_REV));
  EXPECT_EQ(e.embed_text({"dog"}).rows, 1u);
  // An explicit unload drops the session at once, with no clock movement.
  e.unload();
  EXPECT_FALSE(e.loaded("text"));
}

// With no source set, embedding throws, while asking for the small copy reports nullopt, as for a
// model never downloaded.
TEST(PECoreSource, NothingPinnedIsRefused) {
  reelkit::testing::Scratch scratch;
  ModelHooks hooks;
  hooks.hub = &dead_hub();
  PECoreEmbedder e(scratch.root(), 1, 1.0, 300, hooks);
  EXPECT_THROW(e.embed_text({"dog"}), std::runtime_error);
  EXPECT_EQ(e.make_small_text(), std::nullopt);
}

}  // namespace
}  // namespace reelkit::models
