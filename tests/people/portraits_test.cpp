// Cast portraits with a stand-in detector and identity model: which members are still to do,
// downloads saved once and reused, faces found only on the padded square, members without a
// face marked done, and a failing download leaving the others alone.
#include <gmock/gmock.h>

#include "reelkit/image/image.h"
#include "reelkit/people/casts.h"
#include "tests/people/people_fixture.h"

namespace reelkit::people::testing {
namespace {

std::string picture(int w, int h) {
  util::RgbImage img(w, h);
  for (auto& p : img.pixels) p = 90;
  return util::encode_jpeg(img, {.quality = 92});
}

class Portraits : public PeopleTest {
 protected:
  void SetUp() override {
    PeopleTest::SetUp();
    lib = library("anime");
    Show s;
    s.id = 1;
    s.title = "One";
    std::vector<CastMember> members;
    for (int i = 1; i <= 6; ++i) {
      CastMember m;
      m.id = i;
      m.name = "M" + std::to_string(i);
      if (i != 6) m.image = "https://s4.anilist.co/" + std::to_string(i) + ".png";
      members.push_back(m);
    }
    pick_show(conn(), lib, s, {1}, members);
  }
  std::string lib;
};

TEST_F(Portraits, StillToDoFollowsTheModelMarks) {
  const struct {
    int member;
    const char* model;
    bool vec;
  } marks[] = {{1, "m", true}, {2, "m|noface2", false}, {3, "old", true}, {4, "m|noface1", false}, {5, "m", false}};
  for (const auto& m : marks)
    conn().execute("UPDATE cast_members SET portrait_model = ?, portrait_vec = ? WHERE id = ?",
                   {std::string(m.model), m.vec ? Value(index::Blob{"xx"}) : Value(index::Null{}),
                    "anilist:" + std::to_string(m.member)});
  // 3 (other model), 4 (older no-face mark), 5 (no vector); 6 has no address.
  EXPECT_EQ(missing_portraits(conn(), "m"), 3);
  EXPECT_EQ(missing_portraits(conn(), "new"), 5);
}

TEST_F(Portraits, DownloadsOnceEmbedsTheLargestFaceAndSkipsFailures) {
  std::vector<std::string> fetched;
  const PortraitFetch fetch = [&](const std::string& url) {
    fetched.push_back(url);
    if (url.find("/2.png") != std::string::npos) throw std::runtime_error("portrait larger than 2097152 bytes");
    return picture(40, 20);
  };
  int detections = 0;
  std::vector<std::pair<int, int>> crops;
  const PortraitDetector detect = [&](const std::string& bytes) {
    ++detections;
    const auto img = util::decode_rgb(bytes);
    if (img.width == 40) return std::vector<PortraitFace>{};  // faces show only on the padded square
    // The canvas is 80 x 80 with the picture at (20, 30): a big face partly outside it, a small one.
    return std::vector<PortraitFace>{{30, 35, 40, 45}, {10, 25, 50, 55}};
  };
  const PortraitIdentity identity{"m", [&](const std::vector<std::string>& jpegs) {
                                    const auto crop = util::decode_rgb(jpegs.at(0));
                                    crops.emplace_back(crop.width, crop.height);
                                    return std::vector<std::vector<float>>{{3, 4}};
                                  }};
  conn().execute("UPDATE cast_members SET image_url = NULL WHERE id IN ('anilist:4', 'anilist:5')");
  EXPECT_EQ(add_portraits(conn(), dir() / "cast", fetch, detect, identity, 0.3), 2);
  EXPECT_EQ(fetched.size(), 3u);
  EXPECT_TRUE(std::filesystem::exists(dir() / "cast" / "anilist_1.jpg"));
  EXPECT_FALSE(std::filesystem::exists(dir() / "cast" / "anilist_2.jpg"));
  // Largest box (10,25)-(50,55) moved back by (20, 30): (-10,-5)-(30,25), widened by 12 x 9 and
  // clamped to the 40 x 20 picture: the whole picture.
  EXPECT_THAT(crops, ::testing::Each(std::pair{40, 20}));
  const auto row = conn().query_one("SELECT portrait, portrait_vec, portrait_model FROM cast_members WHERE id = 'anilist:1'");
  EXPECT_EQ(row->text(0), "anilist_1.jpg");
  EXPECT_THAT(util::from_float16_bytes(row->blob("portrait_vec")),
              ::testing::ElementsAre(::testing::FloatNear(0.6f, 1e-3f), ::testing::FloatNear(0.8f, 1e-3f)));
  EXPECT_EQ(row->text(2), "m");
  EXPECT_EQ(missing_portraits(conn(), "m"), 1);  // the failed one stays to do

  // A new model: saved files are reused; a portrait without any face is done without a vector.
  fetched.clear();
  const PortraitDetector none = [](const std::string&) { return std::vector<PortraitFace>{}; };
  EXPECT_EQ(add_portraits(conn(), dir() / "cast", fetch, none, PortraitIdentity{"m2", identity.embed_images}, 0.3), 2);
  EXPECT_THAT(fetched, ::testing::ElementsAre(::testing::HasSubstr("/2.png")));
  EXPECT_EQ(text("SELECT portrait_model FROM cast_members WHERE id = 'anilist:1'"), "m2|noface2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM cast_members WHERE portrait_vec IS NULL AND id = 'anilist:1'"), 1);
}

}  // namespace
}  // namespace reelkit::people::testing
