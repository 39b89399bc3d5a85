// Search by picture (decoding, scores, the source label, filters) and thumbnails as data URLs.
#include <gtest/gtest.h>

#include "reelkit/image/image.h"
#include "reelkit/search/image.h"
#include "reelkit/search/thumbnails.h"
#include "tests/search/search_fixture.h"

namespace reelkit::search {
namespace {

using testing::at_cos;
using testing::axis_vec;
using testing::FakePictureModel;
using testing::SearchTest;

constexpr size_t D = 8;

std::string jpeg_of(int w, int h) { return util::encode_jpeg(util::canvas(w, h, {200, 30, 30})); }

TEST(DecodeImage, ShrinksToFitAndNeverEnlarges) {
  struct Case {
    int w, h, want_w, want_h;
  };
  for (const auto& c : std::vector<Case>{{4000, 3000, 1024, 768}, {2000, 500, 1024, 256}, {800, 600, 800, 600}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string out = decode_image("data:image/jpeg;base64," + util::base64_encode(jpeg_of(c.w, c.h)));
    const auto info = util::probe_image(out);
    EXPECT_EQ(info.format, util::ImageFormat::Jpeg);
    EXPECT_EQ(info.width, c.want_w);
    EXPECT_EQ(info.height, c.want_h);
  }
}

TEST(DecodeImage, ContentDecidesAndBadInputIsRefused) {
  const std::string png_b64 = util::base64_encode(jpeg_of(4, 4));     // JPEG bytes under a PNG header
  EXPECT_NO_THROW(decode_image("data:image/png;base64," + png_b64));  // header names another type
  std::string wrapped;
  for (size_t i = 0; i < png_b64.size(); i += 10) wrapped += png_b64.substr(i, 10) + "\r\n ";
  EXPECT_NO_THROW(decode_image(wrapped));
  std::string cut = png_b64;
  while (!cut.empty() && cut.back() == '=') cut.pop_back();
  if (cut.size() % 4 == 0) cut.pop_back();  // make the last group incomplete either way
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> bad = {
      {"cut padding", cut},
      {"plain text", util::base64_encode("just some words, not a picture")},
      {"outside ascii", "data:,\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"no comma", "data:image/png;base64"},
      {"empty", ""},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    try {
      decode_image(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const BadImage& e) {
      EXPECT_EQ(std::string(e.what()), "that isn't an image this can read");
      EXPECT_EQ(e.kind(), ErrorKind::invalid);
    }
  }
}

TEST(DecodeImage, PicturesAboveThePixelCapAreRefusedFromTheirHeader) {
  // A BMP header claiming 20000 x 20000 pixels, and no pixels.
  auto le32 = [](uint32_t v) {
    return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
  };
  std::string bmp = "BM" + le32(54) + le32(0) + le32(54) + le32(40) + le32(20000) + le32(20000);
  bmp += std::string("\x01\x00\x18\x00", 4) + std::string(24, '\0');
  try {
    decode_image(util::base64_encode(bmp));
    ADD_FAILURE() << "accepted";
  } catch (const BadImage& e) {
    EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
  }
}

SearchHit at(const std::string& asset, double start, double score) {
  return SearchHit(asset, "p", start, start + 1, KIND_VISUAL, "", score);
}

TEST(LabelSource, Table) {
  struct Case {
    const char* name;
    std::vector<SearchHit> hits;
    std::vector<detail::Rival> beyond;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"lead over another file", {at("a", 100, 0.93), at("a", 106, 0.92), at("b", 0, 0.88)}, {}, true},
      {"same file far away is a rival", {at("a", 100, 0.93), at("a", 130, 0.91)}, {}, false},
      {"exactly ten seconds is the same place", {at("a", 100, 0.93), at("a", 110, 0.92)}, {}, true},
      {"single result", {at("a", 100, 0.5)}, {}, true},
      {"a rival past the cut counts", {at("a", 100, 0.93)}, {{"a", 101, 0.92}, {"c", 0, 0.91}}, false},
      {"rival past the cut too far behind", {at("a", 100, 0.93)}, {{"c", 0, 0.85}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hits = c.hits;
    size_t next = 0;
    detail::label_source(hits, [&]() -> std::optional<detail::Rival> {
      if (next == c.beyond.size()) return std::nullopt;
      return c.beyond[next++];
    });
    EXPECT_EQ(hits[0].match == std::optional<std::string>("direct"), c.direct);
    for (size_t i = 1; i < hits.size(); ++i) EXPECT_FALSE(hits[i].match);
  }
  std::vector<SearchHit> none;
  detail::label_source(none);
}

class ImageSearchTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    lib = library("/m");
    a = asset(lib, "/m/a.mkv");
    b = asset(lib, "/m/b.mkv");
    for (const auto& p : GENERIC_PROMPTS) model.text[p] = axis_vec(D, 7);
    model.image["shot"] = axis_vec(D, 0);
    thumbs = dir() / "thumbs";
    std::filesystem::create_directories(thumbs / "x");
    reelkit::testing::write_text(thumbs / "x/key.jpg", "KEY");
    reelkit::testing::write_text(thumbs / "x/frame.jpg", "FRAME");
  }
  std::string lib, a, b;
  std::filesystem::path thumbs;
  FakePictureModel model{"siglip2-b16-256", D};
};

TEST_F(ImageSearchTest, FrameFromTheMiddleOfAShotFindsItWithItsFrame) {
  const auto s1 = shot(a, 0, 5, at_cos(D, 0.70), "siglip2-b16-256", "x/key.jpg");
  frame(s1, a, 2.5, "x/frame.jpg", at_cos(D, 0.97));
  const auto s2 = shot(b, 0, 5, at_cos(D, 0.80), "siglip2-b16-256", "x/key.jpg");
  frame(s2, b, 2.0, "x/frame.jpg", at_cos(D, 0.80));  // ties its keyframe: the keyframe counts
  VisualIndex index;
  ImageSearchOptions opts;
  opts.thumbs_dir = thumbs;
  int annotated = 0;
  opts.steps.annotate = [&](index::Connection&, std::vector<SearchHit>& hits) { annotated = int(hits.size()); };
  const auto hits = image_search(conn(), index, model, "shot", opts);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].shot_id, s1);
  EXPECT_NEAR(hits[0].score, 0.97, 2e-3);
  EXPECT_EQ(hits[0].frame_thumb, "x/frame.jpg");
  EXPECT_EQ(hits[0].thumb, util::jpeg_data_url("FRAME"));
  EXPECT_EQ(hits[0].match, "direct");  // 0.97 leads 0.80 by more than the gap
  EXPECT_EQ(hits[0].snippet, "");
  EXPECT_EQ(hits[1].shot_id, s2);
  EXPECT_FALSE(hits[1].frame_thumb);
  EXPECT_EQ(hits[1].thumb, util::jpeg_data_url("KEY"));
  EXPECT_EQ(hits[1].match, "loose");
  EXPECT_EQ(annotated, 2);
}

TEST_F(ImageSearchTest, LimitOneStillSeesTheRivalBelowTheCut) {
  shot(a, 0, 5, at_cos(D, 0.93));
  shot(b, 0, 5, at_cos(D, 0.92));
  VisualIndex index;
  ImageSearchOptions opts;
  opts.limit = 1;
  const auto hits = image_search(conn(), index, model, "shot", opts);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].match, "loose");
}

TEST_F(ImageSearchTest, FiltersApplyWhileRanking) {
  set_asset(a, "show", std::string("Frieren"));
  shot(b, 0, 5, at_cos(D, 0.99));
  const auto mine = shot(a, 0, 5, at_cos(D, 0.50));
  VisualIndex index;
  ImageSearchOptions opts;
  opts.filters.show = "Frieren";
  auto hits = image_search(conn(), index, model, "shot", opts);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].shot_id, mine);
  opts.filters.show = "frieren";  // exact comparison
  EXPECT_TRUE(image_search(conn(), index, model, "shot", opts).empty());
  opts.filters = {};
  opts.filters.file = a;
  hits = image_search(conn(), index, model, "shot", opts);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].shot_id, mine);
  opts.filters.file = "";
  opts.filters.show = "";
  EXPECT_EQ(image_search(conn(), index, model, "shot", opts).size(), 2u);  // empty texts are no filter
  opts.filters = {};
  opts.library_id = library("/o");
  EXPECT_TRUE(image_search(conn(), index, model, "shot", opts).empty());
}

TEST_F(ImageSearchTest, HighActionFilterRunsAfterLabelling) {
  shot(a, 0, 5, at_cos(D, 0.99));
  const auto calm = shot(b, 0, 5, at_cos(D, 0.50));
  VisualIndex index;
  ImageSearchOptions opts;
  opts.filters.action = true;
  EXPECT_THROW(image_search(conn(), index, model, "shot", opts), std::logic_error);
  opts.steps.keep_high_action = [&](index::Connection&, std::vector<SearchHit> hits, const VisualIndex&) {
    std::vector<SearchHit> out;
    for (auto& h : hits)
      if (h.shot_id == calm) out.push_back(h);
    return out;
  };
  const auto hits = image_search(conn(), index, model, "shot", opts);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].match, "loose");  // the dropped first result was the direct one
}

TEST_F(ImageSearchTest, NoShotsMeansNoModelWork) {
  VisualIndex index;
  EXPECT_TRUE(image_search(conn(), index, model, "shot").empty());
  EXPECT_EQ(model.image_calls, 0);
  shot(a, 0, 5);  // a shot without a vector of this model
  EXPECT_TRUE(image_search(conn(), index, model, "shot").empty());
  EXPECT_EQ(model.image_calls, 0);
}

class ThumbnailTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    lib = library("/m");
    a = asset(lib, "/m/a.mkv");
    thumbs = dir() / "thumbs";
    for (const char* f : {"a/0.jpg", "a/1.jpg", "a/2.jpg", "a/f.jpg"}) {
      std::filesystem::create_directories((thumbs / f).parent_path());
      reelkit::testing::write_text(thumbs / f, f);
    }
    reelkit::testing::write_text(dir() / "secret.jpg", "secret");
  }
  std::string lib, a;
  std::filesystem::path thumbs;
};

TEST_F(ThumbnailTest, ContainmentRule) {
  std::filesystem::create_symlink(dir() / "secret.jpg", thumbs / "a/link.jpg");
  struct Case {
    std::string rel;
    bool served;
  };
  const std::vector<Case> cases = {
      {"a/0.jpg", true}, {"a/../a/1.jpg", true}, {"../secret.jpg", false}, {(dir() / "secret.jpg").string(), false},
      {"", false},       {"a/link.jpg", false},  {"a/missing.jpg", false}, {"a", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const auto url = data_url(thumbs, c.rel);
    EXPECT_EQ(url.has_value(), c.served);
  }
  EXPECT_EQ(data_url(thumbs, "a/0.jpg"), "data:image/jpeg;base64," + util::base64_encode("a/0.jpg"));
}

TEST_F(ThumbnailTest, LinesGetThePictureOfTheShotTheyLieIn) {
  shot(a, 0.4, 10.5, std::nullopt, "m", "a/0.jpg");
  const auto s1 = shot(a, 10.5, 15.0, std::nullopt, "m", "a/1.jpg");
  shot(a, 15.0, 20.0, std::nullopt, "m", "a/2.jpg");
  const auto audio = asset(lib, "/m/rec.wav", "audio");
  std::vector<SearchHit> hits = {
      SearchHit(a, "p", 12.3, 13.0, KIND_DIALOGUE, "", 1), SearchHit(a, "p", 0.2, 0.3, KIND_DIALOGUE, "", 1),
      SearchHit(audio, "p", 1.0, 2.0, KIND_DIALOGUE, "", 1), SearchHit(a, "p", 99.0, 100.0, KIND_DIALOGUE, "", 1)};
  attach_thumbnails(conn(), hits, thumbs);
  EXPECT_EQ(hits[0].shot_id, s1);
  EXPECT_EQ(hits[0].thumb, util::jpeg_data_url("a/1.jpg"));
  EXPECT_FALSE(hits[1].thumb || hits[1].shot_id);            // before the first shot
  EXPECT_FALSE(hits[2].thumb);                               // no shots at all
  EXPECT_EQ(hits[3].thumb, util::jpeg_data_url("a/2.jpg"));  // after the last shot: the last one
}

TEST_F(ThumbnailTest, FramesStaleShotsMissingFilesAndTheCap) {
  const auto s = shot(a, 0, 5, std::nullopt, "m", "a/0.jpg");
  shot(a, 5, 9, std::nullopt, "m", "a/gone.jpg");
  std::vector<SearchHit> hits;
  hits.emplace_back(a, "p", 0.0, 1.0, KIND_VISUAL, "", 1);
  hits.back().shot_id = s;
  hits.back().frame_thumb = "a/f.jpg";
  hits.emplace_back(a, "p", 0.0, 1.0, KIND_VISUAL, "", 1);
  hits.back().shot_id = s;
  hits.back().frame_thumb = "a/missing.jpg";  // the keyframe is not tried instead
  hits.emplace_back(a, "p", 6.0, 7.0, KIND_VISUAL, "", 1);
  hits.back().shot_id = "deleted-shot";                       // a time inside a live shot does not help
  hits.emplace_back(a, "p", 6.0, 7.0, KIND_DIALOGUE, "", 1);  // its keyframe file is gone
  for (int i = 0; i < 56; ++i) hits.emplace_back(a, "p", 1.0, 2.0, KIND_DIALOGUE, "", 1);
  attach_thumbnails(conn(), hits, thumbs);
  EXPECT_EQ(hits[0].thumb, util::jpeg_data_url("a/f.jpg"));
  EXPECT_EQ(hits[0].frame_thumb, "a/f.jpg");
  EXPECT_FALSE(hits[1].thumb);
  EXPECT_FALSE(hits[2].thumb);
  EXPECT_EQ(hits[2].shot_id, "deleted-shot");
  EXPECT_FALSE(hits[3].thumb || hits[3].shot_id);
  for (size_t i = 4; i < MAX_THUMBS; ++i) EXPECT_TRUE(hits[i].thumb) << i;
  for (size_t i = MAX_THUMBS; i < hits.size(); ++i) EXPECT_FALSE(hits[i].thumb || hits[i].shot_id) << i;
  std::vector<SearchHit> empty;
  attach_thumbnails(conn(), empty, thumbs);
}

}  // namespace
}  // namespace reelkit::search
