/*
 * Pins down shot detection in three steps: the rules alone, then real clips decoded by ffmpeg,
 * then shell scripts run in ffmpeg's place. Detection reads two streams of one run: raw RGB
 * pictures from standard output, which become samples, and text from standard error, where
 * showinfo lines give the cuts and the other lines the error message. Cuts and duration make the
 * ranges, and samples inside a range supply its keyframe, extras and motion. The expected times
 * rest on sample n standing at (n + 0.5) / rate, so at 2 per second they run 0.25, 0.75, 1.25.
 */
#include "reelkit/ingest/shots.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <fstream>

#include "reelkit/image/image.h"
#include "reelkit/media/ffmpeg.h"
#include "tests/ingest/clips.h"

namespace reelkit::ingest {
namespace {

namespace fs = std::filesystem;
using Ranges = std::vector<std::pair<double, double>>;

TEST(ShotRules, SampleRate) {
  struct Case {
    std::optional<double> duration;
    double rate;
  };
  // Both limits belong to the faster rate: 3600.0 s still gets 2 per second and 3600.5 s gets 1.
  // An unknown or zero length also gets 2.
  for (const auto& c :
       std::vector<Case>{{std::nullopt, 2.0}, {0.0, 2.0}, {3600.0, 2.0}, {3600.5, 1.0}, {14400.0, 1.0}, {14400.5, 0.5}})
    EXPECT_EQ(sample_rate_for(c.duration), c.rate) << (c.duration ? *c.duration : -1);
}

TEST(ShotRules, ThumbSize) {
  struct Case {
    int w, h;
    FrameSize expected;
  };
  // The longer side becomes 320, even when that enlarges the picture, and the other side follows
  // the ratio to an even number of at least 2. 720x480 gives 213.3, so 214; 1920x1038 gives
  // exactly 173, halfway between two even numbers, and takes 172; 10000x10 gives 0.32 and is held
  // at 2.
  for (const auto& c : std::vector<Case>{{1920, 1080, {320, 180}},
                                         {720, 480, {320, 214}},
                                         {1080, 1920, {180, 320}},
                                         {1920, 1038, {320, 172}},
                                         {10000, 10, {320, 2}},
                                         {100, 100, {320, 320}}})
    EXPECT_EQ(thumb_size(c.w, c.h), c.expected) << c.w << "x" << c.h;
  EXPECT_THROW(thumb_size(0, 360), std::invalid_argument);
  EXPECT_THROW(thumb_size(640, -1), std::invalid_argument);
}

TEST(ShotRules, BuildShots) {
  struct Case {
    const char* name;
    std::vector<double> cuts;
    double duration;
    Ranges expected;
  };
  // A cut that leaves a short segment is dropped and the segment joins the range before it: 3.0,
  // 3.5 and 3.9 leave pieces of 0.5 and 0.4 s, so the first range grows to 3.9. A short first
  // range has nothing before it and stays. Splitting into 10 s pieces applies above 20 s and may
  // leave a short last piece, as 20.0 to 20.5 shows, so that piece is not merged back.
  const std::vector<Case> cases = {
      {"no cuts", {}, 5.0, {{0.0, 5.0}}},
      {"short first range kept", {0.5, 5.0}, 10.0, {{0.0, 0.5}, {0.5, 5.0}, {5.0, 10.0}}},
      {"short segments merge back", {3.0, 3.5, 3.9, 8.0}, 12.0, {{0.0, 3.9}, {3.9, 8.0}, {8.0, 12.0}}},
      {"duplicates", {5.0, 5.0, 9.0}, 12.0, {{0.0, 5.0}, {5.0, 9.0}, {9.0, 12.0}}},
      {"bounds are strict", {0.0, 12.0, 15.0}, 12.0, {{0.0, 12.0}}},
      {"any order", {9.0, 5.0}, 12.0, {{0.0, 5.0}, {5.0, 9.0}, {9.0, 12.0}}},
      {"all short", {2.0, 2.5}, 2.8, {{0.0, 2.8}}},
      {"20 s stays whole", {}, 20.0, {{0.0, 20.0}}},
      {"20.5 s splits", {}, 20.5, {{0.0, 10.0}, {10.0, 20.0}, {20.0, 20.5}}},
      {"a hair over 30 s", {}, 30.0000005, {{0.0, 10.0}, {10.0, 20.0}, {20.0, 30.0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_shots(c.cuts, c.duration), c.expected) << c.name;

  std::vector<double> every;
  // 5066 cuts, 1.5 s apart and so too far apart to merge, make more ranges than MAX_SHOTS allows.
  // The surplus is cut off at the end: the last range kept is still 1.5 s long and is not
  // stretched to 7600.
  for (int i = 1; i * 1.5 < 7600.0; ++i) every.push_back(i * 1.5);
  Ranges many = build_shots(every, 7600.0);
  ASSERT_EQ(many.size(), MAX_SHOTS);
  EXPECT_EQ(many.back(), std::make_pair(4498.5, 4500.0));
}

TEST(ShotRules, CommandAndFilterGraph) {
  // One decode feeds both branches. The first only reports cuts through showinfo and throws its
  // pictures away; the second delivers the samples. The comma inside gt() needs its backslash,
  // because a bare comma would end the filter there.
  EXPECT_EQ(detection_filter(sample_rate_for(2400.0), thumb_size(1920, 1080)),
            "[0:v]split=2[d][s];[d]scale=160:-2:flags=bilinear,select='gt(scene\\,0.35)',showinfo,nullsink;"
            "[s]fps=2.0,scale=320:180,format=rgb24[out]");
  DetectOptions o;
  o.ffmpeg = "/opt/ff";
  o.hwaccel = true;
  // The space in the path checks that the file name stays one argument. The log level must be
  // info, since showinfo writes its lines at that level and the cuts are read from them.
  auto cmd = detection_command("/m/a b.mkv", 0.5, {320, 180}, o);
  std::vector<std::string> expected = {"/opt/ff",
                                       "-nostdin",
                                       "-hide_banner",
                                       "-loglevel",
                                       "info",
                                       "-filter_complex_threads",
                                       "4",
                                       "-hwaccel",
                                       "auto",
                                       "-protocol_whitelist",
                                       "file",
                                       "-i",
                                       "/m/a b.mkv",
                                       "-an",
                                       "-sn",
                                       "-dn",
                                       "-filter_complex",
                                       detection_filter(0.5, {320, 180}),
                                       "-map",
                                       "[out]",
                                       "-f",
                                       "rawvideo",
                                       "-"};
  EXPECT_EQ(cmd, expected);
  o.hwaccel = false;
  // Without hardware decoding both words, the flag and its value, are gone, so the next option
  // moves up to index 7.
  EXPECT_EQ(detection_command("x", 2.0, {2, 2}, o)[7], "-protocol_whitelist");
}

// True when t is the middle of a sampling interval: 1.25 s at 2 per second gives 2.5 - 0.5 = 2, a
// whole number. The tolerance only absorbs floating-point error.
bool on_grid(double t, double rate) {
  double x = t * rate - 0.5;
  return std::fabs(x - std::round(x)) < 1e-9;
}

TEST(ShotDetection, CutsKeyframesExtrasAndMotionOfARealClip) {
  Detection d = detect_and_sample(testclips::cut_clip().string(), 640, 360, 12.0);
  EXPECT_FALSE(d.ended_early);
  ASSERT_EQ(d.shots.size(), 3u);
  EXPECT_EQ(d.shots[0].start_sec, 0.0);
  EXPECT_NEAR(d.shots[1].start_sec, 3.0, 0.5);
  EXPECT_NEAR(d.shots[2].start_sec, 8.0, 0.5);
  EXPECT_EQ(d.shots[0].end_sec, d.shots[1].start_sec);
  EXPECT_EQ(d.shots[2].end_sec, 12.0);
  for (const auto& s : d.shots) {
    EXPECT_TRUE(on_grid(s.keyframe_sec, 2.0)) << s.keyframe_sec;
    // The stored keyframe is an encoded JPEG at the thumbnail size, not at the clip's 640x360.
    auto info = util::probe_image(*s.keyframe);
    EXPECT_EQ(info.format, util::ImageFormat::Jpeg);
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 180);
    EXPECT_FALSE(s.looks.has_value());
  }
  // Cuts land on the picture that starts the new segment: exactly 3.0 and 8.0 here.
  ASSERT_EQ(d.shots[1].start_sec, 3.0);
  ASSERT_EQ(d.shots[2].start_sec, 8.0);
  EXPECT_EQ(d.shots[0].keyframe_sec, 1.25);  // 1.25 and 1.75 tie for 1.5: the earlier
  // The same tie rule again: 3 to 8 has its middle at 5.5, between 5.25 and 5.75, and 8 to 12 has
  // it at 10, between 9.75 and 10.25.
  EXPECT_EQ(d.shots[1].keyframe_sec, 5.25);
  EXPECT_EQ(d.shots[2].keyframe_sec, 9.75);
  auto times = [](const Shot& s) {
    std::vector<double> t;
    for (const auto& f : s.extras) t.push_back(f.t);
    return t;
  };
  // The extras lie on either side of the keyframe and need not be the outermost samples: the shot
  // from 3 to 8 holds samples from 3.25 to 7.75, yet gives 3.75 and 7.25.
  EXPECT_EQ(times(d.shots[0]), (std::vector<double>{0.25, 2.75}));
  EXPECT_EQ(times(d.shots[1]), (std::vector<double>{3.75, 7.25}));
  EXPECT_EQ(times(d.shots[2]), (std::vector<double>{8.75, 11.25}));
  // A flat colour does not move; the test pattern's counter and sweep do.
  EXPECT_EQ(d.shots[0].motion, 0.0);
  EXPECT_GT(d.shots[1].motion, 0.0);
  EXPECT_LE(d.shots[1].motion, 1.0);
  // The red and blue keyframes are what they show.
  util::RgbImage red = util::decode_rgb(*d.shots[0].keyframe);
  // JPEG is lossy, so the centre pixel is held to wide bounds and not to an exact colour.
  EXPECT_GT(red.at(160, 90)[0], 200);
  EXPECT_LT(red.at(160, 90)[2], 60);
}

TEST(ShotDetection, LooksFramesOnlyWhenAsked) {
  DetectOptions o;
  // This is the upper limit of vle frames per shot. The first shot has only the six samples from
  // 0.25 to 2.75, so it gives six.
  o.looks = 8;
  Detection d = detect_and_sample(testclips::cut_clip().string(), 640, 360, std::nullopt, o);
  ASSERT_EQ(d.shots.size(), 3u);
  // Without a duration the last shot ends one sample interval after the last sample (11.75).
  EXPECT_EQ(d.shots.back().end_sec, 12.25);
  // Never more frames than lie inside the shot: 6, 10 and 9 samples.
  const std::vector<size_t> vle = {6, 8, 8};
  for (size_t i = 0; i < d.shots.size(); ++i) {
    ASSERT_TRUE(d.shots[i].looks.has_value());
    EXPECT_NE(d.shots[i].looks->pe.jpeg, nullptr);
    EXPECT_EQ(d.shots[i].looks->vle.size(), vle[i]) << i;
  }
}

TEST(ShotDetection, TruncatedFileStillGivesShots) {
  Detection d = detect_and_sample(testclips::truncated_clip().string(), 640, 360, 12.0);
  ASSERT_FALSE(d.shots.empty());
  EXPECT_EQ(d.shots.front().start_sec, 0.0);
  // The length comes from the probe: the ranges still reach it.
  EXPECT_EQ(d.shots.back().end_sec, 12.0);
}

// Returns the message of the FFmpegError that detection must throw. Another exception type passes
// through and fails the test by itself; no exception at all is recorded as a failure, and the
// empty text lets the caller go on.
std::string detection_error(const fs::path& path, const DetectOptions& o = {}) {
  try {
    detect_and_sample(path.string(), 640, 360, 5.0, o);
  } catch (const media::FFmpegError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no FFmpegError for " << path;
  return "";
}

TEST(ShotDetection, FilesWithoutPicturesGiveTheErrorTail) {
  std::string text = detection_error(testclips::text_file());
  EXPECT_NE(text.find("Invalid data found when processing input"), std::string::npos) << text;
  // With no video stream there is nothing for the filter graph to read. The exact wording is left
  // to ffmpeg; what matters is that its own text arrives and not the bare exit status.
  std::string audio = detection_error(testclips::audio_only());
  EXPECT_FALSE(audio.empty());
  EXPECT_EQ(audio.find("ffmpeg exited"), std::string::npos) << audio;
}

TEST(ShotDetection, MissingProgramIsTheStartError) {
  DetectOptions o;
  o.ffmpeg = "/nowhere/bin/ffmpeg";
  EXPECT_THROW(detect_and_sample(testclips::cut_clip().string(), 640, 360, 12.0, o), util::ProgramNotFound);
}

// Stand-in programs for exits and streams that real files do not give on demand. Pictures
// are 320x180 RGB (172,800 bytes) for a 640x360 file.
class FakeDetection : public ::testing::Test {
 protected:
  // Writes body as the script to run as ffmpeg and gives its path. The file name is fixed, so a
  // test that calls this in a loop must finish with one script before making the next.
  fs::path fake(const std::string& body) { return testclips::fake_ffmpeg(dir_.root(), "ffmpeg", body); }
  testing::Scratch dir_{"rk-fake-ff"};
};

TEST_F(FakeDetection, ErrorStatusWithoutPictures) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // The message is what remains of standard error once lines holding both showinfo and pts_time
  // are taken out, even if no number follows. If nothing remains, the exit status is the message.
  const std::vector<Case> cases = {
      {"only cut lines on stderr", "echo '[Parsed_showinfo_3 @ 0x1] n:0 pts:1 pts_time:1.5 pos' >&2; exit 1",
       "ffmpeg exited 1"},
      {"showinfo without pts_time goes to the tail", "echo 'showinfo broke' >&2; exit 1", "showinfo broke"},
      {"both words without a number is ignored", "echo 'showinfo pts_time: x' >&2; echo tail >&2; exit 2", "tail"},
      {"last 20 lines", "i=0; while [ $i -lt 30 ]; do echo line$i >&2; i=$((i+1)); done; exit 1",
       [] {
         std::string s;
         // Of line0 to line29 the last twenty are line10 to line29, joined by newlines with none
         // at the end.
         for (int i = 10; i < 30; ++i) s += "line" + std::to_string(i) + (i < 29 ? "\n" : "");
         return s;
       }()},
  };
  for (const auto& c : cases) {
    DetectOptions o;
    o.ffmpeg = fake(c.body).string();
    EXPECT_EQ(detection_error("in.mkv", o), c.message) << c.name;
  }
}

TEST_F(FakeDetection, HardwareFailureRetriesInSoftware) {
  fs::path log = dir_ / "calls";
  // The script logs its arguments, fails whenever they mention hwaccel, and otherwise sends two
  // black pictures (2 x 172,800 bytes).
  std::string body = "echo \"$*\" >> '" + log.string() +
                     "'\ncase \"$*\" in *hwaccel*) echo 'no device' >&2; exit 1;; esac\n"
                     "head -c 345600 /dev/zero";
  DetectOptions o;
  o.ffmpeg = fake(body).string();
  o.hwaccel = true;
  Detection d = detect_and_sample("in.mkv", 640, 360, std::nullopt, o);
  ASSERT_EQ(d.shots.size(), 1u);
  EXPECT_EQ(d.shots[0].end_sec, 1.25);  // two samples at 2 per second: 0.75 + 0.5
  std::string calls = testing::read_text(log);
  EXPECT_NE(calls.find("-hwaccel auto"), std::string::npos);
  // One log line per start: the hardware attempt and a single software retry.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2);
}

TEST_F(FakeDetection, PicturesThenFailureEndEarlyButKeepShots) {
  DetectOptions o;
  // Ten pictures and half of an eleventh, cut lines, then an error.
  o.ffmpeg = fake(
                 "echo 'x showinfo n:1 pts_time:2.0' >&2; head -c 1814400 /dev/zero; echo 'decode error' >&2; "
                 "exit 1")
                 .string();
  // One whole picture is enough to turn the failure from an exception into ended_early, with the
  // shots kept.
  Detection d = detect_and_sample("in.mkv", 640, 360, std::nullopt, o);
  ASSERT_TRUE(d.ended_early.has_value());
  EXPECT_EQ(*d.ended_early, "decode error");
  ASSERT_EQ(d.shots.size(), 2u);
  EXPECT_EQ(d.shots[0].end_sec, 2.0);
  EXPECT_EQ(d.shots[1].end_sec, 5.25);  // 4.75 + 0.5: the partial picture is dropped
}

TEST_F(FakeDetection, TimeOutKillsAndKeepsWhatWasRead) {
  DetectOptions o;
  // exec puts sleep in the shell's place, so the process that gets killed is the one holding the
  // pipes open.
  o.ffmpeg = fake("head -c 345600 /dev/zero; exec sleep 30").string();
  o.timeout = 1;
  Detection d = detect_and_sample("in.mkv", 640, 360, 30.0, o);
  ASSERT_TRUE(d.ended_early.has_value());
  EXPECT_EQ(*d.ended_early, "ffmpeg timed out after 1s");
  // The ranges still reach the probed length (30 s splits into three).
  ASSERT_EQ(d.shots.size(), 3u);
  EXPECT_EQ(d.shots.back().end_sec, 30.0);
}

// A program ffmpeg left behind holding its standard error open does not keep the reader of it
// alive past the call, and the cut and error lines written before ffmpeg ended still count.
TEST_F(FakeDetection, ReaderEndsWhileALeftProgramHoldsTheErrors) {
  const fs::path pid = dir_ / "stray.pid";
  DetectOptions o;
  // The order matters: both lines are written before the stray starts, and the pictures and the
  // failing exit come after it.
  o.ffmpeg = fake("echo 'x showinfo n:1 pts_time:1.0' >&2; echo 'decode error' >&2; " + testclips::leave_stray(pid) +
                  "; head -c 691200 /dev/zero; exit 1")
                 .string();
  Detection d = detect_and_sample("in.mkv", 640, 360, std::nullopt, o);
  // The stray outlives the call, so its number is needed to kill it at the end of the test.
  const int stray = std::stoi(testclips::read_file(pid));
  EXPECT_EQ(testclips::threads_named("ffmpeg-stderr"), 0u);
  EXPECT_EQ(d.ended_early, std::optional<std::string>("decode error"));
  ASSERT_EQ(d.shots.size(), 2u);
  EXPECT_EQ(d.shots[0].end_sec, 1.0);
  EXPECT_EQ(d.shots[1].end_sec, 2.25);  // four samples at 2 per second: 1.75 + 0.5
  ::kill(stray, SIGKILL);
}

TEST_F(FakeDetection, CleanExitWithoutPicturesIsNoShots) {
  DetectOptions o;
  o.ffmpeg = fake("exit 0").string();
  // The known length of 5 s must not produce a range without pictures, and a zero exit status is
  // no error.
  Detection d = detect_and_sample("in.mkv", 640, 360, 5.0, o);
  EXPECT_TRUE(d.shots.empty());
  EXPECT_FALSE(d.ended_early);
}

}  // namespace
}  // namespace reelkit::ingest
