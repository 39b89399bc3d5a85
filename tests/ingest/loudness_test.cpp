/*
 * Follows audio from raw samples to one relative loudness per line. FrameLevels turns 16-bit
 * samples into a level in dB per frame, decode_levels gets such levels from an ffmpeg run, and
 * line_loudness takes each span's 90th percentile less the median over the spans. The arithmetic
 * is tested on hand-made levels, the decoding on a real tone and on shell scripts that fail in
 * chosen ways.
 */
#include "reelkit/ingest/loudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "reelkit/media/ffmpeg.h"
#include "reelkit/util/process.h"
#include "tests/support/support.h"

namespace reelkit::ingest {
namespace {

namespace fs = std::filesystem;

// Low byte first whatever the host's byte order, matching the s16le that decode_args asks ffmpeg
// for.
std::string samples(const std::vector<int16_t>& v) {
  std::string out;
  for (int16_t s : v) {
    out.push_back(static_cast<char>(s & 0xff));
    out.push_back(static_cast<char>((s >> 8) & 0xff));
  }
  return out;
}

TEST(FrameLevels, WholeFramesOnlyAndSilenceFloor) {
  FrameLevels f;
  // Two whole frames and 10 samples more: the rest gives no level. Silence has no finite
  // logarithm, hence the floor of -100.
  std::string silence = samples(std::vector<int16_t>(FRAME * 2 + 10, 0));
  // Pieces that end inside a sample.
  f.feed(silence.data(), 3);
  f.feed(silence.data() + 3, silence.size() - 3);
  ASSERT_EQ(f.levels().size(), 2u);
  EXPECT_EQ(f.levels()[0], -100.0f);

  FrameLevels g;
  std::string full = samples(std::vector<int16_t>(FRAME, 16384));  // half scale: -6.02 dB
  g.feed(full.data(), full.size());
  ASSERT_EQ(g.levels().size(), 1u);
  EXPECT_NEAR(g.levels()[0], 20 * std::log10(0.5), 1e-4);

  FrameLevels h;
  std::string short_audio = samples(std::vector<int16_t>(FRAME - 1, 1000));
  h.feed(short_audio.data(), short_audio.size());
  EXPECT_TRUE(h.levels().empty());
}

TEST(LineLoudness, FramesCoveredAndRelativeValues) {
  // Frame k has level -k (so a span's 90th percentile tells which frames it covered).
  std::vector<float> levels;
  for (int k = 0; k < 100; ++k) levels.push_back(static_cast<float>(-k));
  // 1.26-2.0 covers frames 25..39: 90th percentile of -25..-39 = -26.4.
  // 3.0-3.0 covers exactly frame 60. 4.9-9.0 runs past the end: frames 98..99.
  // 5.0 onwards: wholly past the audio.
  auto v = line_loudness(levels, {{1.26, 2.0}, {3.0, 3.0}, {4.9, 9.0}, {5.0, 6.0}});
  ASSERT_EQ(v.size(), 4u);
  // Raw: -26.4, -60, -98.1; median -60.
  EXPECT_EQ(v[0], std::optional<double>(33.6));
  EXPECT_EQ(v[1], std::optional<double>(0.0));
  EXPECT_EQ(v[2], std::optional<double>(-38.1));
  // A span with no frames has no value and stays out of the median.
  EXPECT_EQ(v[3], std::nullopt);
}

TEST(LineLoudness, EvenMedianAndNoFrames) {
  std::vector<float> levels = {-10, -20, -30, -40};
  // The spans cover frames 0 and 1, at -10 and -20. Their median is -15, hence 5 and -5; the two
  // later levels belong to no span and do not count.
  auto v = line_loudness(levels, {{0.0, 0.01}, {0.05, 0.06}});
  EXPECT_EQ(v, (std::vector<std::optional<double>>{5.0, -5.0}));
  auto none = line_loudness({}, {{0.0, 1.0}, {1.0, 2.0}});
  EXPECT_EQ(none, (std::vector<std::optional<double>>{std::nullopt, std::nullopt}));
}

TEST(DecodeLevels, Arguments) {
  auto args = decode_args("/m/a.mkv", "ff", 1, std::nullopt);
  const std::vector<std::string> want = {"ff", "-nostdin", "-hide_banner", "-loglevel", "error",
                                         "-protocol_whitelist", "file", "-i", "/m/a.mkv", "-map", "0:a:1",
                                         "-vn", "-sn", "-dn", "-ac", "1", "-ar", "8000", "-f", "s16le", "-"};
  EXPECT_EQ(args, want);
  // With a channel given, that channel alone is taken through the pan filter.
  args = decode_args("/m/a.mkv", "ff", 0, 2);
  EXPECT_NE(std::find(args.begin(), args.end(), "pan=mono|c0=c2"), args.end());
}

// A tone loud for 2 s and quiet (-20 dB) for 2 s: the loud line lies at least 6 dB above the
// quiet one.
TEST(DecodeLevels, LoudAndQuietTone) {
  reelkit::testing::Scratch dir("rk-loud");
  const fs::path f = dir / "tone.mkv";
  auto r = util::run_process({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                              "aevalsrc=if(lt(t\\,2)\\,0.5\\,0.05)*sin(440*2*PI*t):d=4:s=22050", "-c:a", "flac",
                              f.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto levels = decode_levels(f);
  EXPECT_NEAR(static_cast<double>(levels.size()), 80.0, 1.0);
  // The spans stay 0.2 s clear of the change at 2 s and of both ends. The amplitudes 0.5 and 0.05
  // differ by a factor of 10, which is 20 dB.
  auto v = line_loudness(levels, {{0.2, 1.8}, {2.2, 3.8}});
  ASSERT_TRUE(v[0] && v[1]);
  EXPECT_GE(*v[0] - *v[1], 6.0);
  EXPECT_NEAR(*v[0] - *v[1], 20.0, 1.0);
}

// Stand-in ffmpeg programs for the failure messages.
fs::path script(const reelkit::testing::Scratch& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  // The stream is a temporary, so the script is written out and closed before it is made
  // executable and run.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST(DecodeLevels, FailureMessages) {
  reelkit::testing::Scratch dir("rk-loud-fail");
  // A decode that does not throw comes back as "<no error>" and fails the comparison; an exception
  // of another type passes through.
  auto message = [&](const fs::path& ff, double timeout = 30) {
    try {
      decode_levels(dir / "x.mkv", ff.string(), 0, timeout);
    } catch (const media::FFmpegError& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(message(script(dir, "exit1", "exit 1")), "ffmpeg exited 1");
  // Exit code 0 without any audio is still an error.
  EXPECT_EQ(message(script(dir, "exit0", "exit 0")), "ffmpeg exited 0");
  EXPECT_EQ(message(script(dir, "said", "echo '  broken input  ' >&2; exit 0")), "broken input");
  // 2503 characters go to stderr and the message keeps the last 2000, so the END survives.
  const std::string long_tail = "printf 'a%.0s' $(seq 1 2500) >&2; printf 'END' >&2; exit 3";
  auto tail = message(script(dir, "long", long_tail));
  EXPECT_EQ(tail.size(), 2000u);
  EXPECT_EQ(tail.substr(tail.size() - 3), "END");
  EXPECT_EQ(message(script(dir, "slow", "exec sleep 30"), 0.3), "audio decoding timed out");
  // A missing program is reported by its own exception type, so the message helper would not catch
  // it.
  EXPECT_THROW(decode_levels(dir / "x.mkv", (dir / "no-such-ffmpeg").string()), util::ProgramNotFound);
}

}  // namespace
}  // namespace reelkit::ingest
