/*
 * Writes small WAV files, cuts or loads them with the speech layer's WAV functions, and checks
 * frame counts, sample values and errors. Slices are read back through read_wav_layout and
 * load_wav_16k, so the writer and the readers are tested against each other.
 */
#include "reelkit/speech/wav.h"

#include <gtest/gtest.h>

#include "reelkit/speech/engines.h"
#include "tests/speech/speech_test_util.h"
#include "tests/support/support.h"

namespace reelkit::speech {
namespace {

using testing::write_wav;

TEST(WavSliceTest, CutsWholeFramesFromTheRightPlace) {
  reelkit::testing::Scratch dir("rk-wav");
  std::vector<int16_t> samples(16000 * 20);
  // A ramp makes a cut that is off by one frame visible; the modulus keeps values within int16_t.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i % 30000);
  // The extra chunk moves the samples away from the usual offset, so the data chunk has to be
  // searched for.
  write_wav(dir / "a.wav", samples, 16000, 1, 16, /*extra_chunk=*/true);
  wav_slice(dir / "a.wav", 10.0, 12.5, dir / "s.wav");
  WavLayout w = read_wav_layout(dir / "s.wav");
  // 2.5 s at 16000 frames per second, taken from samples 160000 to 199999.
  EXPECT_EQ(w.frames, 40000u);
  EXPECT_EQ(w.sample_rate, 16000);
  EXPECT_EQ(w.channels, 1);
  auto got = load_wav_16k(dir / "s.wav");
  ASSERT_EQ(got.size(), 40000u);
  EXPECT_FLOAT_EQ(got[0], static_cast<float>(160000 % 30000) / 32768.0f);
  EXPECT_FLOAT_EQ(got[39999], static_cast<float>(199999 % 30000) / 32768.0f);
}

TEST(WavSliceTest, PastTheEndGivesWhatIsThereOrNothing) {
  reelkit::testing::Scratch dir("rk-wav");
  write_wav(dir / "a.wav", std::vector<int16_t>(16000 * 3, 7));
  // One second is left after 2.0 s, so 16000 frames come out instead of seven seconds' worth.
  wav_slice(dir / "a.wav", 2.0, 9.0, dir / "tail.wav");
  EXPECT_EQ(read_wav_layout(dir / "tail.wav").frames, 16000u);
  // A start past the end still writes a readable file, with no frames.
  wav_slice(dir / "a.wav", 5.0, 6.0, dir / "none.wav");
  EXPECT_EQ(read_wav_layout(dir / "none.wav").frames, 0u);
  EXPECT_THROW(wav_slice(dir / "missing.wav", 0, 1, dir / "x.wav"), std::runtime_error);
  reelkit::testing::write_text(dir / "text.wav", "not a wav at all");
  EXPECT_THROW(wav_slice(dir / "text.wav", 0, 1, dir / "x.wav"), std::runtime_error);
}

TEST(LoadWav16kTest, ScalesSamplesAndRefusesOtherLayouts) {
  reelkit::testing::Scratch dir("rk-wav");
  write_wav(dir / "ok.wav", {-32768, 0, 32767});
  auto s = load_wav_16k(dir / "ok.wav");
  ASSERT_EQ(s.size(), 3u);
  // Samples are divided by 32768, so the lowest value gives exactly -1 and the highest stays just
  // below 1.
  EXPECT_EQ(s[0], -1.0f);
  EXPECT_EQ(s[1], 0.0f);
  EXPECT_FLOAT_EQ(s[2], 0.999969482421875f);
  struct Bad {
    const char* name;
    int rate, channels, bits;
  };
  // Each entry breaks one property and keeps the other two valid, so no check can hide behind
  // another.
  for (const Bad& b : {Bad{"stereo.wav", 16000, 2, 16}, Bad{"cd.wav", 44100, 1, 16}, Bad{"dvd.wav", 48000, 1, 16},
                       Bad{"deep.wav", 16000, 1, 24}}) {
    write_wav(dir / b.name, std::vector<int16_t>(64, 1), b.rate, b.channels, b.bits);
    try {
      load_wav_16k(dir / b.name);
      ADD_FAILURE() << b.name;
    } catch (const std::invalid_argument& e) {
      // The message has the bare file name, without its folder.
      EXPECT_EQ(std::string(e.what()), std::string(b.name) + ": expected 16 kHz mono 16-bit PCM");
    }
  }
}

}  // namespace
}  // namespace reelkit::speech
