/*
 * Checks when a file counts as anime and how shot captions are made, reused and kept, with a real
 * index database behind fake models. The caption fixture runs the visual stage on a clip, after
 * which a test overwrites the shots' picture vectors so that their similarity is under its
 * control. run_captions then asks a counting captioner for text, and the numbered captions read
 * back from the database show which shots got a fresh one and which took over a neighbour's.
 */
#include "reelkit/ingest/stages/descriptions.h"

#include <gtest/gtest.h>

#include <span>

#include "reelkit/index/repo/faces.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/shots.h"
#include "reelkit/util/float16.h"
#include "tests/stages/picture_fixture.h"

namespace reelkit::ingest::stages {
namespace {

namespace clips = reelkit::ingest::testclips;
using O = std::optional<std::string>;

using AnimeTest = testing::PictureStageTest;

TEST_F(AnimeTest, IsAnimeByTagsAndFaces) {
  std::string id = add_asset(scratch_.root() / "ep.mkv", "fp-ep");
  db_->session([&](index::Connection& c) {
    std::vector<index::ShotRow> rows;
    // With ten shots, each photorealistic one counts for a tenth of the file.
    for (int i = 0; i < 10; ++i) rows.push_back(index::ShotRow{double(i), i + 1.0, i + 0.5, id + "/k.jpg"});
    index::replace_shots(c, id, rows, "pic");
  });
  auto set_tags = [&](int photo, bool face) {
    db_->session([&](index::Connection& c) {
      auto shots = index::shots_for_asset(c, id);
      // Faces stay in the database between calls, so the old ones go first and the face flag alone
      // decides whether the file has one.
      c.execute("DELETE FROM faces WHERE asset_id = ?", {id});
      for (size_t i = 0; i < shots.size(); ++i)
        index::set_shot_tags(c, shots[i].id, int(i) < photo ? "1girl, Photorealistic" : "1girl, smile");
      if (face) index::add_faces(c, shots[0].id, id, {index::FaceRow{1, 1, 5, 5, 0.9, "x.jpg"}});
    });
  };
  auto anime = [&] { return db_->session([&](index::Connection& c) { return is_anime(c, id); }); };
  EXPECT_FALSE(anime());  // no tags yet
  set_tags(3, false);
  EXPECT_FALSE(anime());  // no faces
  set_tags(3, true);
  EXPECT_TRUE(anime());   // 3 of 10: exactly the ratio
  // One more photorealistic shot gives 0.4, above the 0.3 that still passed. The face stays, so
  // the ratio alone turns the answer.
  set_tags(4, true);
  EXPECT_FALSE(anime());
}

// The running number tells which call a caption came from, so a reused text shows up as a repeated
// number. The trailing 1 says that the picture bytes were not empty.
class FakeCaptioner : public ShotCaptioner {
 public:
  std::string model_id() const override { return "florence2-base-ft-q8"; }
  std::string caption(std::string_view jpeg) override {
    ++calls;
    return "caption " + std::to_string(calls) + " of " + std::to_string(jpeg.size() > 0);
  }
  int calls = 0;
};

class FakePassages : public PassageEmbedder {
 public:
  std::string model_id() const override { return "fake-text"; }
  models::Matrix embed_passages(const std::vector<std::string>& texts) override {
    models::Matrix m{texts.size(), 2, {}};
    for (size_t i = 0; i < texts.size(); ++i) m.data.insert(m.data.end(), {1.0f, 0.0f});
    return m;
  }
};

class CaptionsTest : public testing::PictureStageTest {
 protected:
  // The base SetUp has to come first, as the job needs the database and library. run_visual then
  // stores the shots that set_vector and run_captions work on.
  void SetUp() override {
    PictureStageTest::SetUp();
    caps_.captioner = [this]() -> ShotCaptioner& { return captioner_; };
    caps_.text_embedder = [this](const StageContext&) { return texts_; };
    job_ = db_->session([&](index::Connection& c) { return index::create_job(c, lib_, "index").id; });
    id_ = add_asset(clips::cut_clip(), "fp-cap");
    auto ctx = context(id_);
    run_visual(ctx, services_);
  }
  // Stores the vector as half-precision bytes, or NULL for nullopt. The model name is written in
  // both cases, since the reuse threshold is looked up by it.
  void set_vector(size_t shot, std::optional<std::vector<float>> v, const std::string& model = "siglip2-b16-256") {
    auto s = shots(id_)[shot];
    db_->session([&](index::Connection& c) {
      c.execute("UPDATE shots SET embedding = ?, model = ? WHERE id = ?",
                {v ? index::Value(index::Blob{util::to_float16_bytes(std::span<const float>(*v))})
                   : index::Value(index::Null{}),
                 model, s.id});
    });
  }
  std::string captions(const std::string& describe = "auto") {
    auto ctx = context(id_, "captions");
    // The job id lets the stage write its progress into a job row, which a test can read back.
    ctx.job_id = job_;
    ctx.choices.describe_shots = describe;
    return run_captions(ctx, caps_);
  }
  std::vector<std::optional<std::string>> texts() {
    std::vector<std::optional<std::string>> out;
    for (const auto& s : shots(id_)) out.push_back(s.caption);
    return out;
  }
  FakeCaptioner captioner_;
  std::shared_ptr<PassageEmbedder> texts_ = std::make_shared<FakePassages>();
  CaptionServices caps_;
  std::string job_, id_;
};


TEST_F(CaptionsTest, NearIdenticalShotsShareTheFirstCaptionLinkByLink) {
  // a.b = 0.9375 (exactly the threshold), b.c = 0.933, a.c = 0.75.
  caps_.caption_reuse = [](const std::string&) { return 0.9; };
  set_vector(0, std::vector<float>{1, 0});
  set_vector(1, std::vector<float>{0.9375f, 0.3479f});
  set_vector(2, std::vector<float>{0.75f, 0.6614f});
  EXPECT_EQ(captions(), "1 described, 2 reused; florence2-base-ft-q8");
  // Shot 2 would fail against shot 0 (0.75 < 0.9), so the shared caption proves that it is
  // compared with its neighbour, not with the shot that was described.
  EXPECT_EQ(texts(), (std::vector<O>{"caption 1 of 1", "caption 1 of 1", "caption 1 of 1"}));
  auto job = db_->session([&](index::Connection& c) { return *index::get_job(c, job_); });
  // The counter covers reused shots too: one shot was described, yet it ends at 3 of 3.
  EXPECT_EQ(job.detail, O("Describing shots in " + clips::cut_clip().filename().string() + " (3/3)"));
  // Every description got a vector of the text model.
  for (const auto& s : shots(id_)) EXPECT_EQ(s.vec_model, O("fake-text"));

  // A rerun touches nothing that has a caption.
  EXPECT_EQ(captions(), "0 described, 0 reused; florence2-base-ft-q8");
  EXPECT_EQ(captioner_.calls, 1);
}

TEST_F(CaptionsTest, ThresholdsLengthsAndMissingVectorsBreakTheChain) {
  caps_.caption_reuse = [](const std::string& m) { return m == "siglip2-b16-256" ? 0.9375 : 0.95; };
  set_vector(0, std::vector<float>{1, 0});
  set_vector(1, std::vector<float>{0.9375f, 0.3479f}, "other");  // 0.9375 < 0.95 for another model
  set_vector(2, std::vector<float>{0.9375f, 0.3479f, 0.0f});     // another length
  EXPECT_EQ(captions(), "3 described, 0 reused; florence2-base-ft-q8");
  // Shots that have a caption are passed over, so the captions are cleared before the next round.
  db_->session([&](index::Connection& c) { c.execute("UPDATE shots SET caption = NULL WHERE asset_id = ?", {id_}); });
  captioner_.calls = 0;
  set_vector(1, std::nullopt);
  set_vector(2, std::vector<float>{1, 0});  // same as shot 0, but the shot before it has no vector
  EXPECT_EQ(captions(), "3 described, 0 reused; florence2-base-ft-q8");
  db_->session([&](index::Connection& c) { c.execute("UPDATE shots SET caption = NULL WHERE asset_id = ?", {id_}); });
  set_vector(1, std::vector<float>{0.9375f, 0.3479f});  // exactly the threshold
  // Shot 2 equals shot 1, so it takes over the caption that shot 1 has itself just taken from shot
  // 0.
  set_vector(2, std::vector<float>{0.9375f, 0.3479f});
  EXPECT_EQ(captions(), "1 described, 2 reused; florence2-base-ft-q8");
}

TEST_F(CaptionsTest, AnimeFilesKeepOnlyShotRecordsUnlessForcedOn) {
  auto rows = shots(id_);
  db_->session([&](index::Connection& c) {
    for (const auto& s : rows) index::set_shot_tags(c, s.id, "1girl, smile");
    index::add_faces(c, rows[0].id, id_, {index::FaceRow{1, 1, 5, 5, 0.9, "x.jpg"}});
    // A model's caption and a shot record are told apart by the model id stored with them: the
    // first is removed when the file turns out to be anime, the second stays.
    index::set_caption(c, rows[0].id, "an old caption", "florence2-base-ft-q8");
    index::set_caption(c, rows[1].id, "a shot record", RECORD_MODEL_ID);
  });
  try {
    captions();
    FAIL() << "not skipped";
  } catch (const StageSkipped& e) {
    EXPECT_STREQ(e.reason(), "anime: shot tags are used instead");
  }
  // The stage cleans up before it skips: the old caption is gone although StageSkipped was thrown.
  EXPECT_EQ(texts(), (std::vector<O>{std::nullopt, "a shot record", std::nullopt}));
  // With "on" the anime check does not stop the stage. Shots 0 and 2 are described; shot 1 has its
  // record and is left alone, hence 2 and not 3.
  EXPECT_EQ(captions("on"), "2 described, 0 reused; florence2-base-ft-q8");
  EXPECT_EQ(texts()[1], O("a shot record"));
}

}  // namespace
}  // namespace reelkit::ingest::stages
