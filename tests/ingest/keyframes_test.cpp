#include "reelkit/ingest/keyframes.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "reelkit/image/image.h"
#include "reelkit/media/ffmpeg.h"
#include "reelkit/util/work_children.h"
#include "tests/ingest/clips.h"
#include "tests/support/support.h"
#include "tests/support/threads.h"

namespace reelkit::ingest {
namespace {

TEST(KeyframeReader, GridIndex) {
  KeyframeReader r("x.mkv", 640, 360, 100.0, {});
  struct Case {
    double t;
    std::optional<long long> i;
  };
  for (const auto& c : std::vector<Case>{
           {0.75, 1}, {0.7504, 1}, {0.752, std::nullopt}, {0.0, std::nullopt}, {0.25, 0}, {-0.25, std::nullopt}})
    EXPECT_EQ(r.index(c.t), c.i) << c.t;
  KeyframeReader hd("x.mkv", 1920, 1080, 100.0, {});
  EXPECT_EQ(hd.size(), (FrameSize{960, 540}));
  EXPECT_EQ(hd.command()[13], "fps=2.0,scale=960:540");
  EXPECT_EQ(r.size(), (FrameSize{640, 360}));
}

TEST(KeyframeReader, HandsOutWantedKeyframesOnce) {
  std::string clip = testclips::cut_clip().string();
  KeyframeReader r(clip, 640, 360, 12.0, {1.25, 5.25, 9.75, 9.75, 0.3});
  EXPECT_EQ(r.get(1.25), std::nullopt);  // before start: nothing, no wait
  r.start();
  std::optional<std::string> a, b;
  std::thread other([&] { b = r.get(9.75); });
  a = r.get(1.25);
  other.join();
  ASSERT_TRUE(a && b);
  auto info = util::probe_image(*a);
  EXPECT_EQ(info.width, 640);
  EXPECT_EQ(info.height, 360);
  EXPECT_GT(util::decode_rgb(*a).at(320, 180)[0], 200);  // red
  EXPECT_GT(util::decode_rgb(*b).at(320, 180)[2], 200);  // blue
  EXPECT_EQ(r.get(9.75), std::nullopt);                  // handed out once
  EXPECT_EQ(r.get(3.25), std::nullopt);                  // on the grid, not wanted
  r.close();
  // Decoded and not yet handed out: still there after close.
  EXPECT_TRUE(r.get(5.25).has_value());
}

// A decode that finds no thread to be had gives nothing, at once, so the caller seeks to each
// shot: it counted as started and every frame asked for waited out the stall limit.
TEST(KeyframeReader, WithNoThreadToBeHadItGivesNothingAtOnce) {
  std::string clip = testclips::cut_clip().string();
  const int status = reelkit::testing::in_child_with_threads(0, [&] {
    KeyframeReader r(clip, 640, 360, 12.0, {1.25}, "ffmpeg", FRAME_MAX, 600.0);
    r.start();
    try {
      return r.get(1.25) == std::nullopt ? 0 : 1;
    } catch (const std::exception&) {
      return 2;
    }
  });
  EXPECT_EQ(status, 0) << "-1: the frame waited out the stall limit";
}

TEST(KeyframeReader, NothingWantedStartsNothing) {
  KeyframeReader r("/nowhere/x.mkv", 640, 360, 12.0, {0.3, 0.0}, "/nowhere/ffmpeg");
  r.start();
  EXPECT_EQ(r.get(0.25), std::nullopt);
}

TEST(KeyframeReader, EndsQuietlyOnMissingProgramAndShortFiles) {
  KeyframeReader missing("x.mkv", 640, 360, 12.0, {0.25}, "/nowhere/ffmpeg");
  missing.start();
  EXPECT_EQ(missing.get(0.25), std::nullopt);

  // Wanted past the end of the file: waits for the stream's end, then none.
  KeyframeReader r(testclips::cut_clip().string(), 640, 360, 12.0, {0.25, 30.25});
  r.start();
  EXPECT_TRUE(r.get(0.25).has_value());
  EXPECT_EQ(r.get(30.25), std::nullopt);
}

TEST(KeyframeReader, StalledDecodeIsAnErrorNotAHang) {
  testing::Scratch dir("rk-fake-ff");
  auto ff = testclips::fake_ffmpeg(dir.root(), "ffmpeg", "head -c 691200 /dev/zero; exec sleep 600");
  // The first picture must come within the stall limit, and a start of the stand-in program
  // on a machine loaded by a parallel test run has taken more than 3 s: the limit is far above
  // any start, and the stall that follows (which never ends by itself) still ends the wait.
  KeyframeReader r("x.mkv", 640, 360, 12.0, {0.25, 5.25}, ff.string(), FRAME_MAX, 20.0);
  r.start();
  EXPECT_TRUE(r.get(0.25).has_value());
  EXPECT_THROW(r.get(5.25), media::FFmpegError);
}

// A stalled decode falls back to seeking, for that shot and every later one, without waiting on
// the decode again; a file without a reader seeks every shot.
TEST(KeyframeReader, StalledDecodeFallsBackToSeeking) {
  testing::Scratch dir("rk-fake-ff");
  auto ff = testclips::fake_ffmpeg(dir.root(), "ffmpeg", "head -c 691200 /dev/zero; exec sleep 30");
  KeyframeReader r("x.mkv", 640, 360, 12.0, {0.25, 5.25, 6.25}, ff.string(), FRAME_MAX, 3.0);
  r.start();
  std::mutex m;
  std::vector<double> sought;
  const auto seek = [&](double t) -> std::optional<std::string> {
    std::lock_guard l(m);
    sought.push_back(t);
    return "sought " + std::to_string(t);
  };
  KeyframeOrSeek frames(&r, seek, "x.mkv");
  const auto first = frames.get(0.25);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->rfind("sought", 0), std::string::npos) << "the decoded picture, not a seek";
  EXPECT_EQ(frames.get(5.25), std::optional<std::string>("sought " + std::to_string(5.25)));
  EXPECT_EQ(frames.get(6.25), std::optional<std::string>("sought " + std::to_string(6.25)));
  EXPECT_EQ(sought, (std::vector<double>{5.25, 6.25}));

  KeyframeOrSeek no_reader(nullptr, seek, "x.mkv");
  EXPECT_EQ(no_reader.get(1.0), std::optional<std::string>("sought " + std::to_string(1.0)));
}

TEST(KeyframeReader, CloseDuringDecodeEndsIt) {
  testing::Scratch dir("rk-fake-ff");
  auto ff = testclips::fake_ffmpeg(dir.root(), "ffmpeg", "exec sleep 30");
  KeyframeReader r("x.mkv", 640, 360, 12.0, {5.25}, ff.string());
  r.start();
  std::thread closer([&] { r.close(); });
  EXPECT_EQ(r.get(5.25), std::nullopt);
  closer.join();
}

// The decode is the job's program: the job's stop or cancel ends it.
TEST(KeyframeReader, AStoppedJobEndsTheDecode) {
  testing::Scratch dir("rk-fake-ff");
  const auto started = dir / "started";
  auto ff = testclips::fake_ffmpeg(dir.root(), "ffmpeg", "touch '" + started.string() + "'; exec sleep 600");
  const std::string job = "job-keyframes-" + std::to_string(::getpid());
  KeyframeReader r("x.mkv", 640, 360, 12.0, {5.25}, ff.string());
  {
    util::WorkOwner owner(job);
    r.start();
  }
  EXPECT_TRUE(reelkit::testing::wait_until([&] { return std::filesystem::exists(started); }));
  // The stand-in touches its file before the reader's thread may have recorded it: the stop
  // then finds no program yet and the program is killed as it is recorded. Either way the
  // decode ends (a decode that went on would fail the wait at the stall limit), and only then
  // is the kill counted for sure.
  util::end_owner_children(job);
  EXPECT_EQ(r.get(5.25), std::nullopt);
  r.close();
  EXPECT_FALSE(util::release_owner(job)) << "the stop killed none of the job's programs";
}

}  // namespace
}  // namespace reelkit::ingest
