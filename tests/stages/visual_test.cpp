#include "reelkit/ingest/stages/visual.h"

#include <gtest/gtest.h>

#include "reelkit/image/image.h"
#include "reelkit/ingest/looks_cache.h"
#include "reelkit/ingest/recipes.h"
#include "reelkit/models/loads_ahead.h"
#include "reelkit/settings/storage.h"
#include "tests/stages/picture_fixture.h"

namespace reelkit::ingest::stages {
namespace {

using testing::PictureStageTest;
namespace fs = std::filesystem;
namespace clips = reelkit::ingest::testclips;

std::string skip_reason(const std::function<void()>& f) {
  try {
    f();
  } catch (const StageSkipped& e) {
    return e.reason();
  }
  return "(not skipped)";
}

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const StageSkipped& e) {
    return std::string("skipped: ") + e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(PictureStageTest, FullRunStoresShotsThumbnailsVectorsAndFrames) {
  std::string id = add_asset(clips::cut_clip(), "fp-a");
  auto ctx = context(id);
  std::string detail = run_visual(ctx, services_);
  EXPECT_EQ(stops_, 1);

  auto rows = shots(id);
  ASSERT_EQ(rows.size(), 3u);
  int64_t frames = count("SELECT COUNT(*) FROM shot_frames WHERE asset_id = ?", {id});
  EXPECT_EQ(detail, "3 shots, " + std::to_string(frames) + " extra frames; fake-pic-1");
  // The flat red and blue shots' extra frames are the keyframe's very picture: dropped. The
  // moving pattern keeps both of its.
  EXPECT_EQ(frames, 2);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].thumb_path, id + "/" + detail::keyframe_name(i));
    EXPECT_EQ(rows[i].model, std::optional<std::string>("fake-pic-1"));
    ASSERT_TRUE(rows[i].embedding.has_value());
    EXPECT_EQ(rows[i].embedding->size(), 2 * testing::FakeEmbedder::kDim);
    EXPECT_EQ(util::probe_image(testclips::read_file(thumbs() / rows[i].thumb_path)).width, 320);
  }
  EXPECT_EQ(rows[1].start_sec, 3.0);
  EXPECT_EQ(listing(thumbs() / id),
            (std::vector<std::string>{"0000.jpg", "0001.jpg", "0001_1.jpg", "0001_2.jpg", "0002.jpg"}));
  EXPECT_EQ(listing(thumbs()), (std::vector<std::string>{id}));  // no staging folder left
  auto frames_step = step(id, "frames");
  ASSERT_TRUE(frames_step.has_value());
  EXPECT_EQ(frames_step->status, "done");
  EXPECT_EQ(frames_step->detail, std::optional<std::string>("2 extra frames, from shot detection"));
  // The recipe the frames step's own run records: a stop before that step leaves this row.
  EXPECT_EQ(frames_step->recipe,
            std::optional<std::string>(fingerprint("frames", RecipeSource{ctx.choices, settings_, features_, &ctx.asset.path})));
  EXPECT_EQ(count("SELECT COUNT(*) FROM shot_frames WHERE asset_id = ? AND thumb_path = ? AND t = 3.75 "
                  "AND shot_id = ?",
                  {id, id + "/0001_1.jpg", rows[1].id}),
            1);
  // Keyframes in one call, extra frames in one batch of 6.
  EXPECT_EQ(embedder_.batches, (std::vector<size_t>{3, 6}));
  EXPECT_FALSE(fs::exists(looks_cache::path_for(settings_.cache_dir(), id)));
}

TEST_F(PictureStageTest, IdenticalFileIsCopiedWithoutDecoding) {
  std::string a = add_asset(clips::cut_clip(), "same");
  auto ca = context(a);
  run_visual(ca, services_);
  db_->session([&](index::Connection& c) { index::set_stage(c, a, "visual", 2, "done", "x"); });

  fs::path copy = scratch_ / "copy.mkv";
  fs::copy_file(clips::cut_clip(), copy);
  std::string b = add_asset(copy, "same");
  settings_.ffmpeg_path = "/nowhere/ffmpeg";  // proves nothing is decoded
  auto cb = context(b);
  EXPECT_EQ(run_visual(cb, services_), "reused 3 shots of an identical file");
  auto ra = shots(a), rb = shots(b);
  ASSERT_EQ(rb.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rb[i].thumb_path, b + "/" + detail::keyframe_name(i));
    EXPECT_EQ(rb[i].embedding, ra[i].embedding);
    EXPECT_EQ(rb[i].model, ra[i].model);
    EXPECT_EQ(rb[i].keyframe_sec, ra[i].keyframe_sec);
  }
  EXPECT_EQ(listing(thumbs() / b), listing(thumbs() / a));
  EXPECT_FALSE(step(b, "frames").has_value());  // the frames stage gives them extra frames later
}

TEST_F(PictureStageTest, IdenticalFileNotReusedWhenOldVersionOrFolderMissing) {
  std::string a = add_asset(clips::cut_clip(), "same");
  auto ca = context(a);
  run_visual(ca, services_);
  db_->session([&](index::Connection& c) { index::set_stage(c, a, "visual", 1, "done", "x"); });
  std::string b = add_asset(scratch_ / "b.mkv", "same");
  fs::copy_file(clips::cut_clip(), scratch_ / "b.mkv");
  auto cb = context(b);
  EXPECT_EQ(run_visual(cb, services_).rfind("3 shots, ", 0), 0u);

  db_->session([&](index::Connection& c) { index::set_stage(c, a, "visual", 2, "done", "x"); });
  fs::remove_all(thumbs() / a);
  auto cb2 = context(b);
  EXPECT_EQ(run_visual(cb2, services_).rfind("3 shots, ", 0), 0u);
}

TEST_F(PictureStageTest, SkipsFilesWithoutPictures) {
  std::string audio = add_asset(clips::audio_only(), "fp-audio", "audio", std::nullopt);
  auto c1 = context(audio);
  EXPECT_EQ(skip_reason([&] { run_visual(c1, services_); }), "no video");
  EXPECT_EQ(stops_, 1);
  std::string zero = add_asset(clips::cut_clip(), "fp-0", "video", 0);
  auto c2 = context(zero);
  EXPECT_EQ(skip_reason([&] { run_visual(c2, services_); }), "no video");
  std::string no_height = add_asset(clips::cut_clip(), "fp-h");
  db_->session(
      [&](index::Connection& c) { c.execute("UPDATE media_assets SET height = NULL WHERE id = ?", {no_height}); });
  auto c3 = context(no_height);
  EXPECT_EQ(skip_reason([&] { run_visual(c3, services_); }), "no video");
}

TEST_F(PictureStageTest, FailuresKeepTheEarlierShotsAndThumbnails) {
  std::string id = add_asset(clips::cut_clip(), "fp-a");
  auto ctx = context(id);
  run_visual(ctx, services_);
  auto before = shots(id);
  auto files = listing(thumbs() / id);

  auto unchanged = [&](const char* name) {
    auto now = shots(id);
    ASSERT_EQ(now.size(), before.size()) << name;
    for (size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i].id, before[i].id) << name;
    EXPECT_EQ(listing(thumbs() / id), files) << name;
    EXPECT_EQ(listing(thumbs()), (std::vector<std::string>{id})) << name;
  };

  // The file no longer decodes.
  fs::path fake_dir = scratch_ / "bin";
  fs::create_directories(fake_dir);
  settings_.ffmpeg_path = clips::fake_ffmpeg(fake_dir, "broken", "echo 'Invalid data found' >&2; exit 1").string();
  auto c1 = context(id);
  EXPECT_EQ(error_text([&] { run_visual(c1, services_); }), "shot detection failed: Invalid data found");
  unchanged("ffmpeg error");

  // The decode stopped after some pictures.
  settings_.ffmpeg_path =
      clips::fake_ffmpeg(fake_dir, "cut-off", "head -c 345600 /dev/zero; echo 'killed' >&2; exit 1").string();
  auto c2 = context(id);
  EXPECT_EQ(error_text([&] { run_visual(c2, services_); }), "shot detection ended early: killed");
  unchanged("ended early");

  // No picture at all, cleanly.
  settings_.ffmpeg_path = clips::fake_ffmpeg(fake_dir, "empty", "exit 0").string();
  auto c3 = context(id);
  EXPECT_EQ(skip_reason([&] { run_visual(c3, services_); }), "no decodable video frames");
  unchanged("no pictures");

  // The picture model breaks its promise of one vector per picture.
  settings_.ffmpeg_path = "ffmpeg";
  embedder_.extra_row = true;
  auto c4 = context(id);
  EXPECT_EQ(error_text([&] { run_visual(c4, services_); }), "the picture model returned 4 vectors for 3 keyframes");
  unchanged("vector count");
  embedder_.extra_row = false;

  // Too little room for the thumbnails.
  FreeBytesOverride tiny([](const fs::path&) -> std::int64_t { return 1000; });
  auto c5 = context(id);
  EXPECT_THROW(run_visual(c5, services_), LowDiskSpace);
  unchanged("low disk");
}

// A picture model whose files cannot be had: loading it, ahead or on its first use, fails with
// the one sentence the model gives.
class MissingPictureModel : public testing::FakeEmbedder, public models::LoadsAhead {
 public:
  static constexpr const char* kSentence = "couldn't download the picture search model (vision.onnx): no network";
  void load_ahead() override {
    ++loads;
    throw Error(ErrorKind::unavailable, kSentence);
  }
  models::Matrix embed_images(const std::vector<std::string>& jpegs) override {
    batches.push_back(jpegs.size());
    throw Error(ErrorKind::unavailable, kSentence);
  }
  int loads = 0;
};

// With the model missing, no shot is detected for nothing: the step fails with the model's own
// sentence before the video is decoded (the decoder that cannot start proves it), and leaves the
// file's earlier shots and thumbnails as they were, so it is due again at the next scan.
TEST_F(PictureStageTest, AMissingPictureModelFailsTheStepBeforeAnyShotWork) {
  struct Case {
    std::string name;
    std::string ffmpeg;
  };
  const std::vector<Case> cases = {
      {"a decoder that works", "ffmpeg"},
      {"a decoder that cannot start", "/nowhere/ffmpeg"},
  };
  std::string id = add_asset(clips::cut_clip(), "fp-a");
  auto first = context(id);
  run_visual(first, services_);
  const auto before = shots(id);
  const auto files = listing(thumbs() / id);
  for (const auto& c : cases) {
    MissingPictureModel missing;
    services_.embedder = [&]() -> models::ImageEmbedder& { return missing; };
    settings_.ffmpeg_path = c.ffmpeg;
    auto ctx = context(id);
    EXPECT_EQ(error_text([&] { run_visual(ctx, services_); }), MissingPictureModel::kSentence) << c.name;
    EXPECT_EQ(missing.loads, 1) << c.name;
    EXPECT_TRUE(missing.batches.empty()) << c.name;  // no keyframe was ever made to embed
    auto now = shots(id);
    ASSERT_EQ(now.size(), before.size()) << c.name;
    for (size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i].id, before[i].id) << c.name;
    EXPECT_EQ(listing(thumbs() / id), files) << c.name;
    EXPECT_EQ(listing(thumbs()), (std::vector<std::string>{id})) << c.name;
  }
}

TEST_F(PictureStageTest, FreeSpaceEstimate) {
  struct Case {
    std::optional<double> duration;
    std::int64_t needed;
  };
  for (const auto& c : std::vector<Case>{{600.0, 600 / 5 * 12000 + 5242880}, {std::nullopt, 5242880}}) {
    std::string id = add_asset(clips::cut_clip(), "fp-" + std::to_string(c.needed), "video", 640, c.duration);
    settings_.ffmpeg_path = "/nowhere/ffmpeg";
    {
      // One byte short: refused before anything starts.
      FreeBytesOverride short_by_one([&](const fs::path&) { return c.needed + GB - 1; });
      auto ctx = context(id);
      EXPECT_THROW(run_visual(ctx, services_), LowDiskSpace);
    }
    // Exactly enough: on to detection, which then cannot start the program.
    FreeBytesOverride enough([&](const fs::path&) { return c.needed + GB; });
    auto ctx = context(id);
    EXPECT_THROW(run_visual(ctx, services_), util::ProgramNotFound);
  }
}

TEST_F(PictureStageTest, LooksFramesCachedWhenOnAndRemovedWhenOff) {
  std::string id = add_asset(clips::cut_clip(), "fp-a");
  features_.on = true;
  auto c1 = context(id);
  run_visual(c1, services_);
  fs::path archive = looks_cache::path_for(settings_.cache_dir(), id);
  std::vector<looks_cache::ShotSpan> spans;
  for (const auto& s : shots(id)) spans.push_back({s.start_sec, s.end_sec});
  auto looks = looks_cache::read(archive, spans);
  ASSERT_TRUE(looks.has_value());
  ASSERT_EQ(looks->size(), 3u);
  for (const auto& f : *looks) {
    EXPECT_NE(f.pe.jpeg, nullptr);
    EXPECT_EQ(f.vle.size(), 1u);  // one frame per shot for the video model
  }
  features_.on = false;
  auto c2 = context(id);
  run_visual(c2, services_);
  EXPECT_FALSE(fs::exists(archive));
}

// save_frames on stored shots, with chosen vectors: picture bytes name their vector.
class SaveFramesTest : public PictureStageTest {
 protected:
  void SetUp() override {
    PictureStageTest::SetUp();
    id_ = add_asset(clips::cut_clip(), "fp-sf");
    db_->session([&](index::Connection& c) {
      std::vector<index::ShotRow> rows;
      for (int i = 0; i < 8; ++i) rows.push_back({i * 2.0, i * 2.0 + 2.0, i * 2.0 + 1.0, id_ + "/k.jpg", {}, 0.0});
      index::replace_shots(c, id_, rows, "fake-pic-1");
    });
    embedder_.vector_for = [this](const std::string& bytes) { return vectors_.at(bytes); };
  }
  // A unit vector at cosine `c` from the first axis.
  static std::vector<float> at_cos(double c, int axis = 1) {
    std::vector<float> v(testing::FakeEmbedder::kDim, 0.0f);
    v[0] = float(c);
    v[size_t(axis)] = float(std::sqrt(1 - c * c));
    return v;
  }
  SampledFrame pic(double t, const std::string& name, std::vector<float> v) {
    vectors_[name] = std::move(v);
    return {t, make_jpeg(name)};
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    db_->session([&](index::Connection& c) {
      for (const auto& r : c.query("SELECT thumb_path FROM shot_frames WHERE asset_id = ? ORDER BY thumb_path", {id_}))
        out.push_back(r.text(0).substr(id_.size() + 1));
    });
    return out;
  }
  std::string id_;
  std::map<std::string, std::vector<float>> vectors_;
};

TEST_F(SaveFramesTest, NearCopiesOfTheKeyframeOrEachOtherAreDropped) {
  std::vector<std::optional<std::vector<float>>> keyvecs(8, std::nullopt);
  keyvecs[7] = at_cos(1.0);
  keyvecs[6] = at_cos(1.0);
  std::vector<std::vector<SampledFrame>> extras(8);
  services_.same_picture = [](const std::string&) { return 0.5; };
  // Exactly the threshold goes; just below stays.
  extras[7] = {pic(14.5, "equal", at_cos(0.5)), pic(15.5, "below", at_cos(0.4999))};
  // Two near-copies of each other, far from the keyframe: the first stays.
  extras[6] = {pic(12.2, "twin1", at_cos(0.0, 2)), pic(12.8, "twin2", at_cos(0.0, 2))};
  // No keyframe vector: the first kept frame is number 0.
  extras[2] = {pic(4.5, "free", at_cos(0.1, 3))};
  auto ctx = context(id_);
  EXPECT_EQ(save_frames(ctx, services_, extras, keyvecs), 3);
  EXPECT_EQ(names(), (std::vector<std::string>{"0002_0.jpg", "0006_1.jpg", "0007_1.jpg"}));
  EXPECT_EQ(testclips::read_file(thumbs() / id_ / "0007_1.jpg"), "below");
  EXPECT_EQ(count("SELECT COUNT(*) FROM shot_frames WHERE asset_id = ? AND model = 'fake-pic-1' AND t = 15.5", {id_}),
            1);
}

TEST_F(SaveFramesTest, UnknownModelsUseTheStricterThreshold) {
  EXPECT_EQ(same_picture_default("siglip2-b16-256"), 0.95);
  EXPECT_EQ(same_picture_default("clip-vit-b32-q8"), 0.97);
  EXPECT_EQ(same_picture_default("something-new"), 0.97);
  std::vector<std::optional<std::vector<float>>> keyvecs(8, std::nullopt);
  keyvecs[0] = at_cos(1.0);
  std::vector<std::vector<SampledFrame>> extras(8);
  extras[0] = {pic(0.5, "a", at_cos(0.96))};  // kept at 0.97, would go at 0.95
  auto ctx = context(id_);
  EXPECT_EQ(save_frames(ctx, services_, extras, keyvecs), 1);
  services_.same_picture = [](const std::string&) { return 0.95; };
  EXPECT_EQ(save_frames(ctx, services_, extras, keyvecs), 0);
  EXPECT_TRUE(names().empty());  // earlier frames replaced by none
}

TEST_F(SaveFramesTest, BatchesOf64WithACheckpointEach) {
  std::vector<std::optional<std::vector<float>>> keyvecs(8, std::nullopt);
  std::vector<std::vector<SampledFrame>> extras(8);
  for (int i = 0; i < 130; ++i) {
    std::vector<float> v(testing::FakeEmbedder::kDim, 0.0f);
    v[size_t(i % 8)] = 1.0f;  // eight different pictures; the rest of each shot repeats them
    extras[size_t(i / 17)].push_back(pic(i * 0.1, "p" + std::to_string(i), v));
  }
  auto ctx = context(id_);
  int64_t n = save_frames(ctx, services_, extras, keyvecs);
  EXPECT_EQ(embedder_.batches, (std::vector<size_t>{64, 64, 2}));
  EXPECT_EQ(checkpoints_, 3);
  EXPECT_EQ(n, 8 * 8);  // each of the eight shots keeps its first of each of the eight pictures
  std::vector<std::vector<SampledFrame>> too_many(9);
  too_many[8] = {pic(1.0, "x", at_cos(0.0))};
  EXPECT_ANY_THROW(save_frames(ctx, services_, too_many, keyvecs));
}

}  // namespace
}  // namespace reelkit::ingest::stages
