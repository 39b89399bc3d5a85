/*
 * Checks the frames stage on assets whose shots run_visual has usually stored first, by the text
 * run_frames returns, the rows in shot_frames and the thumbnail files. The fixture removes the
 * extra frames again, so run_frames has to sample the clip itself. Tests then change the shared
 * settings and embedder between runs to steer the next one.
 */
#include "reelkit/ingest/stages/frames.h"

#include <gtest/gtest.h>

#include "reelkit/settings/storage.h"
#include "reelkit/util/float16.h"
#include "tests/stages/picture_fixture.h"

namespace reelkit::ingest::stages {
namespace {

using testing::PictureStageTest;
namespace fs = std::filesystem;
namespace clips = reelkit::ingest::testclips;

// Turns a skip or a failure into prefixed text, so one string comparison covers all three endings.
// Handlers are tried in order, so StageSkipped must stay ahead of the general one.
std::string outcome(const std::function<std::string()>& f) {
  try {
    return f();
  } catch (const StageSkipped& e) {
    return std::string("skipped: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

class FramesStageTest : public PictureStageTest {
 protected:
  // Shots of the cut clip as an older scan left them: no extra frames, no "frames" step.
  std::string indexed_without_frames(const std::string& fp = "fp-f") {
    std::string id = add_asset(clips::cut_clip(), fp);
    auto ctx = context(id);
    run_visual(ctx, services_);
    db_->session([&](index::Connection& c) {
      index::replace_frames(c, id, {});
      // Drops the rows of all stages of this asset, not just one.
      c.execute("DELETE FROM asset_stages WHERE asset_id = ?", {id});
    });
    embedder_.batches.clear();
    return id;
  }
  std::string run(const std::string& id) {
    auto ctx = context(id, "frames");
    return outcome([&] { return run_frames(ctx, services_); });
  }
};

TEST_F(FramesStageTest, SkipsWhatItCannotServe) {
  std::string audio = add_asset(clips::audio_only(), "fp-audio", "audio", std::nullopt);
  EXPECT_EQ(run(audio), "skipped: no video");
  EXPECT_EQ(stops_, 1);
  std::string zero = add_asset(clips::cut_clip(), "fp-0", "video", 0);
  EXPECT_EQ(run(zero), "skipped: no video");
  // Starting this path would fail, so a skip rather than an error shows ffmpeg was not needed.
  settings_.ffmpeg_path = "/nowhere/ffmpeg";  // no sampling happens
  std::string bare = add_asset(clips::cut_clip(), "fp-bare");
  EXPECT_EQ(run(bare), "skipped: no shots");
}

TEST_F(FramesStageTest, SamplesAgainAndStoresExtraFrames) {
  std::string id = indexed_without_frames();
  EXPECT_EQ(run(id), "2 extra frames; fake-pic-1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM shot_frames WHERE asset_id = ?", {id}), 2);
  // The same frames shot detection gave: the moving shot's 0.15 and 0.85 marks.
  EXPECT_EQ(count("SELECT COUNT(*) FROM shot_frames WHERE asset_id = ? AND t IN (3.75, 7.25)", {id}), 2);
  EXPECT_TRUE(fs::exists(thumbs() / id / "0001_1.jpg"));

  // Stored by the current model: counted, not sampled again.
  settings_.ffmpeg_path = "/nowhere/ffmpeg";
  EXPECT_EQ(run(id), "2 extra frames already stored");
}

TEST_F(FramesStageTest, AnotherModelsFramesAreReplaced) {
  std::string id = indexed_without_frames();
  run(id);
  embedder_.id_ = "fake-pic-2";
  embedder_.batches.clear();
  // The keyframe vectors are of the old model now: nothing to compare with, so each flat
  // shot keeps the first of its two identical extra frames (as number 0), the moving one both.
  EXPECT_EQ(run(id), "4 extra frames; fake-pic-2");
  // One frame from each of the two flat shots plus two from the moving one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM shot_frames WHERE asset_id = ? AND model = 'fake-pic-2'", {id}), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM shot_frames WHERE asset_id = ? AND model = 'fake-pic-1'", {id}), 0);
  EXPECT_TRUE(fs::exists(thumbs() / id / "0000_0.jpg"));
}

TEST_F(FramesStageTest, SamplingFailuresAndFreeSpace) {
  std::string id = indexed_without_frames();
  fs::path bin = scratch_ / "bin";
  fs::create_directories(bin);
  settings_.ffmpeg_path = clips::fake_ffmpeg(bin, "broken", "echo 'moov atom not found' >&2; exit 1").string();
  EXPECT_EQ(run(id), "error: frame sampling failed: moov atom not found");
  // Some output arrives before the failure, which changes the message from "failed" to "ended
  // early".
  settings_.ffmpeg_path = clips::fake_ffmpeg(bin, "cut", "head -c 172800 /dev/zero; echo stop >&2; exit 1").string();
  EXPECT_EQ(run(id), "error: frame sampling ended early: stop");
  EXPECT_EQ(count("SELECT COUNT(*) FROM shot_frames WHERE asset_id = ?", {id}), 0);

  // 12 s: 12 / 5 x 30000 + 5 MiB.
  const std::int64_t needed = 72000 + 5242880;
  // needed is 2.4 x 30000 + 5242880 = 5314880 bytes; one byte under that plus GB must already be
  // refused.
  FreeBytesOverride short_by_one([&](const fs::path&) { return needed + GB - 1; });
  auto ctx = context(id, "frames");
  // Called without outcome(), which would turn the exception into text and lose its type.
  EXPECT_THROW(run_frames(ctx, services_), LowDiskSpace);
}

TEST_F(FramesStageTest, CopiedShotsGetTheirFramesLater) {
  std::string a = add_asset(clips::cut_clip(), "same");
  auto ca = context(a);
  run_visual(ca, services_);
  db_->session([&](index::Connection& c) { index::set_stage(c, a, "visual", 2, "done", "x"); });
  fs::path copy = scratch_ / "copy.mkv";
  fs::copy_file(clips::cut_clip(), copy);
  std::string b = add_asset(copy, "same");
  auto cb = context(b);
  ASSERT_EQ(run_visual(cb, services_), "reused 3 shots of an identical file");
  // Had the reuse brought the extra frames along, this would read "already stored" instead.
  EXPECT_EQ(run(b), "2 extra frames; fake-pic-1");
}

}  // namespace
}  // namespace reelkit::ingest::stages
