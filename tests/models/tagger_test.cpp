#include "reelkit/models/tagger.h"

#include <gtest/gtest.h>

#include "tests/models/vision_support.h"

namespace reelkit::models {
namespace {

using namespace test;
namespace t = tagger;

// Blocking goes by whole words between underscores: "black_bra" is blocked, while "brass" and
// "class" pass although they contain blocked words. The appearance check is looser and accepts
// "chair".
TEST(TaggerWords, BlockedAndAppearance) {
  for (const char* name : {"bra", "black_bra", "buttocks", "nipples", "nipple", "ass", "large_breasts"})
    EXPECT_TRUE(t::blocked(name)) << name;
  for (const char* name : {"glasses", "buttons", "brass", "class", "rain"}) EXPECT_FALSE(t::blocked(name)) << name;
  for (const char* name : {"glasses", "long_hair", "chair", "horn"}) EXPECT_TRUE(t::appearance(name)) << name;
  EXPECT_FALSE(t::appearance("rain"));
}

TEST(TaggerWords, CleanTags) {
  // Drops "solo", the name with brackets and the blank entry, and trims spaces; the order of the
  // rest is kept.
  EXPECT_EQ(t::clean_tags("solo, rain, name (show), , night"), (std::vector<std::string>{"rain", "night"}));
  EXPECT_TRUE(t::clean_tags(std::nullopt).empty());
  EXPECT_TRUE(t::clean_tags("").empty());
  // Ten tags go in and eight come out, the limit when the caller gives none.
  EXPECT_EQ(t::clean_tags("a,b,c,d,e,f,g,h,i,j").size(), 8u);
  EXPECT_EQ(t::clean_tags("a,b,c", 2), (std::vector<std::string>{"a", "b"}));
}

TEST(TaggerWords, PrettyName) {
  // Every closed bracket group goes, so "x_(y)_(z)" becomes "X", but a bracket left open stays as
  // text. Each underscore becomes one space, so two in a row leave two spaces.
  const std::vector<std::pair<std::string, std::string>> cases = {{"first_last", "First Last"},
                                                                  {"name_(show_title)", "Name"},
                                                                  {"x_(y)_(z)", "X"},
                                                                  {"ALL_CAPS", "All Caps"},
                                                                  {"a__b", "A  B"},
                                                                  {"name_(show", "Name (show"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(t::pretty_name(in), out) << in;
}

// Goes through a real CSV file so that read_labels is tested as well. The order of rows decides
// each label's index; the id and count columns are the same for all rows, so no result here can
// depend on them.
t::Labels labels_of(const std::vector<std::pair<std::string, int>>& rows) {
  reelkit::testing::Scratch s;
  std::string csv = "tag_id,name,category,count\n";
  for (const auto& [n, c] : rows) csv += "1,\"" + n + "\"," + std::to_string(c) + ",5\n";
  reelkit::testing::write_text(s / "tags.csv", csv);
  return t::read_labels(s / "tags.csv");
}

TEST(TaggerResults, ThresholdsRatingAndUnsafe) {
  auto labels = labels_of({{"general", 9},
                           {"questionable", 9},
                           {"explicit", 9},
                           {"rain", 0},
                           {"night", 0},
                           {"black_bra", 0},
                           {"glasses", 0},
                           {"alice_(x)", 4},
                           {"bob", 4},
                           {"other", 1}});
  // Index 5, "black_bra", is missing from the tags that may be shown, while "glasses" at 6 is in
  // both lists.
  EXPECT_EQ(labels.safe_general, (std::vector<size_t>{3, 4, 6}));
  EXPECT_EQ(labels.appearance, (std::vector<size_t>{6}));

  struct Case {
    float best;
    bool guess, character;
  };
  // 0.2 gives nothing, 0.3 a guess only, and 0.9 and above also a character. float(0.9) is about
  // 0.89999998, just under the double 0.9, so a limit of 0.9 compared in double would turn that
  // case down.
  for (auto c :
       std::vector<Case>{{0.3f, true, false}, {0.95f, true, true}, {0.2f, false, false}, {float(0.9), true, true}}) {
    // Values follow the label rows, so c.best belongs to "bob". "other" has 0.99 but is not of
    // category 4, so it must not win the guess.
    std::vector<float> p = {0.9f, 0.0f, 0.0f, 0.5f, 0.6f, 0.9f, 0.4f, 0.1f, c.best, 0.99f};
    auto r = tag_result(labels, p.data(), std::nullopt);
    EXPECT_EQ(r.guess.has_value(), c.guess) << c.best;
    EXPECT_EQ(r.character.has_value(), c.character) << c.best;
    if (c.character) {
      EXPECT_EQ(r.character, r.guess);
    }
    if (c.guess) {
      EXPECT_EQ(r.guess->first, "bob");
    }
  }
  // Questionable 0.3 with explicit 0.15 makes the picture unsafe; lowering questionable to 0.1
  // further down makes it safe.
  std::vector<float> p = {0.5f, 0.3f, 0.15f, 0.5f, 0.6f, 0.9f, 0.4f, 0.1f, 0.3f, 0.0f};
  auto unsafe = tag_result(labels, p.data(), std::vector<float>{1, 2});
  EXPECT_TRUE(unsafe.unsafe());
  // An unsafe picture loses its tags but keeps the guess, fingerprint and embedding.
  EXPECT_TRUE(unsafe.tags.empty());
  EXPECT_TRUE(unsafe.guess.has_value());
  // The fingerprint holds the raw probabilities of the appearance labels, here only index 6,
  // "glasses", with 0.4.
  EXPECT_EQ(unsafe.fingerprint, std::vector<float>{0.4f});
  EXPECT_TRUE(unsafe.embedding.has_value());
  p[1] = 0.1f;
  auto safe = tag_result(labels, p.data(), std::nullopt);
  EXPECT_FALSE(safe.unsafe());
  // Best first; the blocked label never becomes a tag.
  ASSERT_EQ(safe.tags.size(), 3u);
  EXPECT_EQ(safe.tags[0].first, "night");
  EXPECT_EQ(safe.tags[1].first, "rain");
  EXPECT_EQ(safe.tags[2].first, "glasses");
  EXPECT_EQ(safe.rating.size(), 3u);

  // A label list without "questionable" must still be judged; explicit at 0.39 alone stays safe.
  auto no_q = labels_of({{"explicit", 9}, {"rain", 0}});
  std::vector<float> q = {0.39f, 0.9f};
  EXPECT_FALSE(tag_result(no_q, q.data(), std::nullopt).unsafe());
}

// A 300 x 200 picture on a white 300 square leaves (300 - 200) / 2 = 50 white rows above and
// below, so the picture fills rows 50 to 249. Values stay on the 0 to 255 scale.
TEST(TaggerPrep, WhiteSquareBgr) {
  auto black = util::encode_jpeg(util::canvas(300, 200, {0, 0, 0}), {100, false});
  auto x = t::prep(black, 300);
  ASSERT_EQ(x.size(), size_t(300 * 300 * 3));
  // Pixels are interleaved, so a pixel's offset is (row * width + column) * 3. This reads the
  // first channel in the middle column.
  auto at = [&](int row) { return x[(size_t(row) * 300 + 150) * 3]; };
  EXPECT_GT(at(49), 240.0f);
  EXPECT_LT(at(50 + 5), 15.0f);
  EXPECT_LT(at(244), 15.0f);
  EXPECT_GT(at(251), 240.0f);
  auto red = t::prep(util::encode_jpeg(util::canvas(8, 8, {250, 0, 0}), {100, false}), 8);
  EXPECT_LT(red[0], 30.0f);   // blue first
  EXPECT_GT(red[2], 200.0f);  // red last
}

class TaggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_test_ort();
    cache = scratch / "models";
    for (const auto& [key, file] : t::FILES()) {
      auto src = fixture("models/tagger") / file;
      seed(cache, t::REPO, TEST_REV, file, src);
      pins.push_back(std::make_unique<PinnedDigest>(t::REPO, file, src));
    }
    hooks.hub = &dead_hub();
    hooks.source = ModelSource{t::REPO, TEST_REV};
  }
  reelkit::testing::Scratch scratch;
  fs::path cache;
  std::vector<std::unique_ptr<PinnedDigest>> pins;
  ModelHooks hooks;
};

TEST_F(TaggerTest, TagsWithTheEmbeddingOutputMadeOnce) {
  AnimeTagger tg(cache, 1, 1.0, hooks);
  // Even an empty list loads the model, so the edited file and its path can be checked before any
  // picture is tagged.
  EXPECT_TRUE(tg.tag({}).empty());  // loads anyway
  EXPECT_TRUE(tg.loaded());
  // The name carries the first eight characters of the revision, which keeps edits of different
  // revisions apart.
  auto edited = cache / "wd-vit-tagger-v3" / ("model-embedding-" + TEST_REV.substr(0, 8) + ".onnx");
  EXPECT_TRUE(fs::is_regular_file(edited));
  EXPECT_EQ(*tg.model_path(), edited.string());
  std::vector<std::string> pics;
  for (int i = 0; i < 9; ++i) pics.push_back(png_of(pattern(60 + i * 7, 40, i)));
  auto results = tg.tag(pics);  // runs of 8 and 1
  ASSERT_EQ(results.size(), 9u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.embedding.has_value());
    EXPECT_EQ(r.embedding->size(), 8u);
    EXPECT_EQ(r.rating.size(), 4u);
    EXPECT_EQ(r.fingerprint.size(), 3u);  // glasses, long_hair, chair
  }
  // Picture 8 was alone in the second run, so a match shows that results of later runs land at the
  // right offset.
  auto alone = tg.tag({pics[8]});
  EXPECT_EQ(alone[0].embedding, results[8].embedding);
  EXPECT_EQ(alone[0].rating, results[8].rating);

  // The edit is reused: a later tagger never reads the downloaded graph again.
  auto cached = HubClient::cache_path(cache, t::REPO, "model.onnx", TEST_REV);
  reelkit::testing::write_text(cached, "no longer a graph");
  AnimeTagger again(cache, 1, 1.0, hooks);
  EXPECT_EQ(again.tag({pics[0]})[0].embedding, results[0].embedding);
  again.unload();
  EXPECT_FALSE(again.loaded());
}

// The face detector's graph does not lead to a usable embedding point, so the edit throws. It must
// leave neither the output nor its temporary file, since a leftover could be taken for a finished
// edit.
TEST_F(TaggerTest, AGraphWalkThatMeetsAnInputFails) {
  reelkit::testing::Scratch s;
  EXPECT_THROW(t::add_embedding_output(fixture("models/faces/anime-face-yolov3/anime-face-yolov3.onnx"), s / "x.onnx"),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(s / "x.onnx"));
  EXPECT_FALSE(fs::exists(s / "x.tmp"));
}

TEST_F(TaggerTest, MissingFilesWithoutRoomAreRefused) {
  LoopbackHub hub;
  hooks.hub = &hub.client();
  hooks.source = ModelSource{t::REPO, "5555555555555555555555555555555555555555"};
  FreeSpace space(10);
  AnimeTagger tg(cache, 1, 1.0, hooks);
  try {
    // No picture is needed, because an empty list already triggers the load and with it the space
    // check.
    tg.tag({});
    FAIL();
  } catch (const LowDiskSpace& e) {
    EXPECT_NE(std::string(e.what()).find("downloading the anime tagger: needs 380.0 MB"), std::string::npos);
  }
  EXPECT_FALSE(tg.loaded());
  EXPECT_EQ(hub.requests(), 0);
}

}  // namespace
}  // namespace reelkit::models
