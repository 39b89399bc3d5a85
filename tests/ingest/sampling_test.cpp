/*
 * Checks how frames are sampled at a steady rate and grabbed singly, from the size and command
 * line up to the decoded pictures. Real clips show that sampling and shot detection yield the same
 * pictures at the same times. Shell scripts standing in for ffmpeg then write chosen byte counts,
 * error text and exit codes, which fixes how many raw frames arrive before a run ends. A run that
 * fails after whole frames returns them with the error text, while one that yields no picture
 * throws.
 */
#include "reelkit/ingest/sampling.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "reelkit/image/image.h"
#include "reelkit/media/ffmpeg.h"
#include "tests/ingest/clips.h"

namespace reelkit::ingest {
namespace {

namespace fs = std::filesystem;

TEST(FaceSize, Table) {
  struct Case {
    int w, h, edge;
    FrameSize expected;
  };
  // The longer edge is capped and the shape kept: 3840x1600 at 960 is a quarter, 960x400. Smaller
  // pictures are not enlarged, but sides come out even, so 853 becomes 852, and 1x1 becomes 2x2
  // rather than zero.
  const std::vector<Case> cases = {{1920, 1080, 960, {960, 540}}, {1280, 720, 960, {960, 540}},
                                   {1440, 1080, 960, {960, 720}}, {3840, 1600, 960, {960, 400}},
                                   {640, 480, 960, {640, 480}},   {853, 480, 960, {852, 480}},
                                   {1, 1, 960, {2, 2}},           {1920, 1080, 480, {480, 270}}};
  for (const auto& c : cases) EXPECT_EQ(face_size(c.w, c.h, c.edge), c.expected) << c.w << "x" << c.h;
  EXPECT_THROW(face_size(0, 0), std::invalid_argument);
}

TEST(SampleFrames, CommandAndGrabCommand) {
  auto cmd = sampling_command("/m/a.mkv", 2.0, {320, 180}, "ff");
  std::vector<std::string> expected = {"ff",
                                       "-nostdin",
                                       "-hide_banner",
                                       "-loglevel",
                                       "error",
                                       "-protocol_whitelist",
                                       "file",
                                       "-i",
                                       "/m/a.mkv",
                                       "-an",
                                       "-sn",
                                       "-dn",
                                       "-vf",
                                       "fps=2.0,scale=320:180",
                                       "-pix_fmt",
                                       "rgb24",
                                       "-f",
                                       "rawvideo",
                                       "-"};
  EXPECT_EQ(cmd, expected);
  auto grab = grab_command("/m/a.mkv", 12.3456, {960, 540}, "ff");
  // The time is written with three decimals, so 12.3456 rounds to 12.346, and a negative time is
  // clamped to zero.
  EXPECT_EQ(grab[6], "12.346");
  EXPECT_EQ(grab_command("/m/a.mkv", -2.5, {960, 540}, "ff")[6], "0.000");
  EXPECT_EQ(grab[7], "-protocol_whitelist");
}

TEST(SampleFrames, SameFramesAsShotDetection) {
  std::string clip = testclips::cut_clip().string();
  Sampling s = sample_frames(clip, 640, 360, std::nullopt);
  EXPECT_FALSE(s.ended_early);
  ASSERT_EQ(s.frames.size(), 24u);  // 12 s at 2 per second, no duration given
  // Times are the middles of half-second slots, (i + 0.5) / 2: frame 0 is at 0.25 and frame 23 at
  // 11.75.
  EXPECT_EQ(s.frames[0].t, 0.25);
  EXPECT_EQ(s.frames[23].t, 11.75);
  Detection d = detect_and_sample(clip, 640, 360, 12.0);
  ASSERT_EQ(d.shots.size(), 3u);
  for (const auto& shot : d.shots) {
    // Inverts the slot formula: a keyframe at 11.75 gives 11.75 * 2 - 0.5 = 23. Quarter seconds
    // are exact in binary, so the cast cuts nothing off and the times can be compared with ==.
    size_t i = size_t(shot.keyframe_sec * 2.0 - 0.5);
    EXPECT_EQ(s.frames[i].t, shot.keyframe_sec);
    // Same picture at the same time: byte-identical encodes of identical pixels.
    EXPECT_EQ(*s.frames[i].jpeg, *shot.keyframe) << shot.keyframe_sec;
  }
}

TEST(SampleFrames, FailuresAndPartialRuns) {
  try {
    sample_frames(testclips::audio_only().string(), 640, 360, 2.0);
    ADD_FAILURE() << "no error for a file without video";
  } catch (const media::FFmpegError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  EXPECT_THROW(sample_frames("x.mkv", 640, 360, 2.0, "/nowhere/ffmpeg"), util::ProgramNotFound);

  testing::Scratch dir("rk-fake-ff");
  // Three whole frames and a partial one, then a failure: the whole frames are kept.
  auto ff = testclips::fake_ffmpeg(dir.root(), "ffmpeg", "head -c 600000 /dev/zero; echo bad >&2; exit 1");
  // A 640x360 source is sampled at 320x180, so a raw frame is 320 * 180 * 3 = 172800 bytes. 600000
  // bytes hold three frames, 518400 bytes, and 81600 bytes of a fourth that is dropped.
  Sampling s = sample_frames("x.mkv", 640, 360, 2.0, ff.string());
  EXPECT_EQ(s.frames.size(), 3u);
  ASSERT_TRUE(s.ended_early.has_value());
  EXPECT_EQ(*s.ended_early, "bad");
  // A damaged file's error flood must not stall the decode through a full pipe.
  auto noisy = testclips::fake_ffmpeg(dir.root(), "noisy",
                                      "i=0; while [ $i -lt 3000 ]; do echo 'error error error error error' >&2; "
                                      "i=$((i+1)); done; head -c 172800 /dev/zero");
  // The script writes 3000 lines of 30 bytes, 90000 in all, before its one frame. That is more
  // than the usual 64 KiB pipe holds, so the frame arrives only if the errors are drained while
  // frames are awaited.
  EXPECT_EQ(sample_frames("x.mkv", 640, 360, 2.0, noisy.string()).frames.size(), 1u);
}

// A program ffmpeg left behind holding its standard error open does not keep the reader of it
// alive past the call, and what ffmpeg wrote before it ended is still the error.
TEST(SampleFrames, ReaderEndsWhileALeftProgramHoldsTheErrors) {
  testing::Scratch dir("rk-fake-ff");
  const fs::path pid = dir / "stray.pid";
  auto ff = testclips::fake_ffmpeg(dir.root(), "ffmpeg",
                                   "echo bad >&2; " + testclips::leave_stray(pid) + "; head -c 172800 /dev/zero; exit 1");
  Sampling s = sample_frames("x.mkv", 640, 360, 2.0, ff.string());
  // The checks below are EXPECTs, which carry on after a failure, so the stray process is still
  // killed at the end.
  const int stray = std::stoi(testclips::read_file(pid));
  EXPECT_EQ(testclips::threads_named("ffmpeg-stderr"), 0u);
  EXPECT_EQ(s.frames.size(), 1u);
  EXPECT_EQ(s.ended_early, std::optional<std::string>("bad"));
  ::kill(stray, SIGKILL);
}

TEST(GrabFrame, PicturesAndErrors) {
  std::string clip = testclips::cut_clip().string();
  std::string jpeg = grab_frame(clip, 5.0, 640, 360);
  auto info = util::probe_image(jpeg);
  EXPECT_EQ(info.format, util::ImageFormat::Jpeg);
  EXPECT_EQ(info.width, 640);  // never enlarged
  EXPECT_EQ(info.height, 360);
  // With a cap of 480 the 640x360 picture shrinks by three quarters to 480x270.
  auto small = util::probe_image(grab_frame(clip, 5.0, 640, 360, "ffmpeg", 480));
  EXPECT_EQ(small.width, 480);
  EXPECT_EQ(small.height, 270);
  // A negative time seeks to the start: the red opening.
  util::RgbImage first = util::decode_rgb(grab_frame(clip, -2.5, 640, 360));
  // Reads the red channel at the centre; JPEG is lossy, so a bound is tested and not an exact 255.
  EXPECT_GT(first.at(320, 180)[0], 200);
  try {
    grab_frame(clip, 40.0, 640, 360);
    ADD_FAILURE() << "a frame past the end";
  } catch (const media::FFmpegError& e) {
    EXPECT_STREQ(e.what(), "no frame at 40.00s");
  }
}

}  // namespace
}  // namespace reelkit::ingest
