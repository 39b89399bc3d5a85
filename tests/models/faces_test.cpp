/*
 * Checks the face detector from raw candidates to final boxes. The first tests call the filtering
 * directly with handmade candidates, to pin the thresholds, the overlap rule and the cap. The
 * later ones run the detector on encoded pictures with a small model file, covering a model that
 * is missing and then installed, the mapping back to picture coordinates, reloading after an
 * unload, and input it refuses.
 */
#include "reelkit/models/faces.h"

#include <gtest/gtest.h>

#include "tests/models/vision_support.h"

namespace reelkit::models {
namespace {

using namespace test;

struct Cand {
  float x0, y0, x1, y1, obj, score;
};

// Splits the candidates into the parallel arrays that the filtering takes: four box values for
// each single objectness and score, in the same order. With all set, the default size and score
// filter is left out.
std::vector<Face> run(const std::vector<Cand>& cands, int w, int h, double scale, bool all) {
  std::vector<float> boxes, obj, score;
  for (const auto& c : cands) {
    boxes.insert(boxes.end(), {c.x0, c.y0, c.x1, c.y1});
    obj.push_back(c.obj);
    score.push_back(c.score);
  }
  return faces_from_candidates(boxes, obj, score, w, h, scale, all);
}

TEST(FacePostprocess, ThresholdsAreInclusive) {
  // Objectness and score exactly at their floors make a candidate; 0.5 and 24 px pass by default.
  auto got =
      run({{0, 0, 24, 24, faces::CONF_THR, 0.5f}, {100, 0, 200, 100, 0.9f, faces::SCORE_THR}}, 608, 608, 1.0, true);
  ASSERT_EQ(got.size(), 2u);
  // The second box is 100 high but only 23.9 wide, so it fails the 24-pixel floor despite its
  // score of 0.9.
  auto def = run({{0, 0, 24, 24, faces::CONF_THR, 0.5f}, {100, 0, 123.9f, 100, 0.9f, 0.9f}}, 608, 608, 1.0, false);
  ASSERT_EQ(def.size(), 1u);
  EXPECT_EQ(def[0].x1, 24.0);
}

TEST(FacePostprocess, SuppressionKeepsAnOverlapOfExactly045) {
  // Box B (area 9) inside box A (area 20): overlap 9 / 20 = 0.45 exactly, which stays.
  auto idx = faces::nms({0, 0, 20, 1, 0, 0, 9, 1}, {0.9f, 0.8f}, 0.45f);
  EXPECT_EQ(idx, (std::vector<size_t>{0, 1}));
  // Widening B to 9.5 makes the overlap 9.5 / 20 = 0.475, above the limit, so the lower-scored box
  // goes.
  auto idx2 = faces::nms({0, 0, 20, 1, 0, 0, 9.5f, 1}, {0.9f, 0.8f}, 0.45f);
  EXPECT_EQ(idx2, (std::vector<size_t>{0}));
  EXPECT_EQ(faces::nms({}, {}, 0.45f), std::vector<size_t>{});
}

TEST(FacePostprocess, CapOf30ComesBeforeTheDefaultFilter) {
  std::vector<Cand> many;
  for (int i = 0; i < 40; ++i) {
    float x = float(i * 15);
    // The 30 best are small; the 10 worse ones are large and confident.
    bool small = i < 30;
    // Boxes start 15 apart and are at most 14 wide, so none overlap and suppression removes
    // nothing: all 40 reach the cap. Scores fall from 0.99 to 0.60 in list order.
    many.push_back({x, 0, x + (small ? 10.0f : 14.0f), small ? 10.0f : 300.0f, 0.9f, 0.99f - 0.01f * float(i)});
  }
  auto all = run(many, 608, 608, 1.0, true);
  EXPECT_EQ(all.size(), 30u);
  EXPECT_FLOAT_EQ(float(all[0].score), 0.99f);
  EXPECT_TRUE(run(many, 608, 608, 1.0, false).empty());
}

class FaceDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_test_ort();
    models = scratch / "models";
  }
  // Kept out of SetUp so that a test can first see the detector without its model. Call it once
  // per test, since copy_file fails when the target exists.
  void install() {
    fs::create_directories(models / faces::MODEL_ID);
    fs::copy_file(fixture("models/faces/anime-face-yolov3/anime-face-yolov3.onnx"),
                  models / faces::MODEL_ID / faces::MODEL_FILE);
  }
  reelkit::testing::Scratch scratch;
  fs::path models;
};

// The stand-in returns fixed candidates (see scripts/make_test_models.py FACE_CANDIDATES).
TEST_F(FaceDetectorTest, WorkedExampleOnA1280x720Frame) {
  AnimeFaceDetector d(models, 1);
  EXPECT_FALSE(d.available());
  try {
    d.detect(solid_jpeg(1280, 720, 10));
    FAIL();
  } catch (const faces::FaceModelMissing& e) {
    EXPECT_EQ(std::string(e.what()),
              "Face detector model missing: " + (models / "anime-face-yolov3" / "anime-face-yolov3.onnx").string() +
                  ". Generate it with scripts/convert_face_detector (see docs/DEVELOPMENT.md).");
  }
  install();  // picked up by the same detector
  EXPECT_TRUE(d.available());
  auto got = d.detect(solid_jpeg(1280, 720, 10));
  ASSERT_EQ(got.size(), 3u);
  // The 1280-pixel side is scaled to 608, a factor of 0.475, and boxes are divided by it: 100 /
  // 0.475 = 210.526 and 50 / 0.475 = 105.263.
  EXPECT_NEAR(got[0].x0, 210.526, 1e-2);
  EXPECT_NEAR(got[0].y0, 105.263, 1e-2);
  EXPECT_NEAR(got[0].x1, 421.053, 1e-2);
  EXPECT_NEAR(got[0].y1, 315.789, 1e-2);
  EXPECT_NEAR(got[0].score, 0.95, 1e-6);
  EXPECT_NEAR(got[1].score, 0.60, 1e-6);
  EXPECT_NEAR(got[2].score, 0.55, 1e-6);
  EXPECT_EQ(got[2].x1, 1280.0);  // clipped to the picture

  auto all = d.detect(solid_jpeg(1280, 720, 10), true);
  std::vector<double> scores;
  // Rounding to two decimals lets the scores be compared exactly with the literals below.
  for (const auto& f : all) scores.push_back(std::round(f.score * 100) / 100);
  EXPECT_EQ(scores, (std::vector<double>{0.95, 0.7, 0.65, 0.6, 0.55, 0.3}));
  // The box wholly in the padding: clipped to a negative size, returned only with all faces.
  EXPECT_EQ(all[2].y1, 720.0);
  // The picture fills only 720 * 0.475 = 342 rows of the model's input. A box starting below that
  // maps to a top beyond 720, and clipping its bottom to 720 makes the height negative.
  EXPECT_LT(all[2].size(), 0.0);

  d.unload();
  EXPECT_FALSE(d.loaded());
  // Detecting after an unload loads the model again by itself.
  EXPECT_EQ(d.detect(solid_jpeg(1280, 720, 10)).size(), 3u);
  EXPECT_TRUE(d.loaded());
}

TEST_F(FaceDetectorTest, ExtremeShapesAndBadBytes) {
  install();
  AnimeFaceDetector d(models, 1);
  // At 1216 wide the factor is 0.5 and the single row still rounds to one pixel; at 1217 it falls
  // just under a half, leaving no height, and the picture is refused.
  EXPECT_NO_THROW(d.detect(util::encode_jpeg(util::canvas(1216, 1, {9, 9, 9}))));
  EXPECT_THROW(d.detect(util::encode_jpeg(util::canvas(1217, 1, {9, 9, 9}))), std::invalid_argument);
  EXPECT_THROW(d.detect("not a picture"), util::BadImage);
  EXPECT_NO_THROW(d.detect(solid_jpeg(20, 20, 1)));  // still usable
}

}  // namespace
}  // namespace reelkit::models
