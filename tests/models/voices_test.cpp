/*
 * Follows a voice from sound file to model row: ffmpeg decodes one audio stream to 16 kHz mono
 * floats, spans in seconds become sample ranges, frames of 80 band values are computed from them,
 * and the model turns each span into a row of 192 numbers. The feature tests work on generated
 * samples and on a file of reference numbers, while the audio tests make their own files with
 * ffmpeg. The model tests share a fixture that seeds a model cache on disk. The file's digest is
 * registered per repository and file, outside the model object, so it has to be in place before
 * the first embed and removed afterwards.
 */
#include "reelkit/models/voices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "reelkit/util/process.h"
#include "tests/models/vision_support.h"

namespace reelkit::models {
namespace {

using namespace test;
namespace v = voices;

TEST(VoiceFeatures, FrameCounts) {
  // Frames are 400 samples long and start every 160, and a partial frame is dropped: 1 + (n - 400)
  // / 160 rounded down. So 559 gives 1, 560 gives 2, and 16000 gives 1 + 97 = 98. Below 400
  // samples there is no frame, and the result is empty rather than an error.
  const std::vector<std::pair<size_t, size_t>> cases = {{0, 0},   {399, 0},    {400, 1},    {559, 1},
                                                        {560, 2}, {16000, 98}, {24000, 148}};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  for (auto [n, frames] : cases) {
    std::vector<float> x(n);
    for (auto& s : x) s = d(rng);
    auto f = v::fbank(x);
    EXPECT_EQ(f.frames, frames) << n;
    EXPECT_EQ(f.values.size(), frames * 80) << n;
  }
}

TEST(VoiceFeatures, WindowAndBankProperties) {
  const auto& w = v::window();
  EXPECT_EQ(w[0], 0.0);
  EXPECT_NEAR(w[399], 0.0, 1e-15);
  // The window is symmetric over 400 points, so its peak lies between 199 and 200. That is why
  // w[199] must come close to 1 without reaching it.
  for (int n = 0; n < 400; ++n) EXPECT_NEAR(w[n], w[399 - n], 1e-12);
  EXPECT_LT(w[199], 1.0);
  EXPECT_GT(w[199], 0.9999);
  const auto& b = v::bank();
  ASSERT_EQ(b.size(), size_t(80 * 257));
  // The bank is stored row by row, 80 bands of 257 bins. The first and last bins carry no weight
  // in any band, and each band needs some positive weight, or it would take nothing from the
  // signal.
  for (int r = 0; r < 80; ++r) {
    EXPECT_EQ(b[r * 257], 0.0f);
    EXPECT_EQ(b[r * 257 + 256], 0.0f);
    float mx = 0;
    for (int k = 0; k < 257; ++k) mx = std::max(mx, b[r * 257 + k]);
    EXPECT_GT(mx, 0.0f) << r;
  }
}

TEST(VoiceFeatures, ConstantSignalGivesZerosAndColumnsHaveZeroMean) {
  std::vector<float> flat(16000, 0.25f);
  auto f = v::fbank(flat);
  // In a constant signal all frames are alike, so each band equals its own mean over time and the
  // subtraction leaves zero.
  for (float x : f.values) ASSERT_NEAR(x, 0.0f, 1e-9);
  std::vector<float> x(24000);
  // Two tones of different strength, so that the band values are not all zero and the mean test
  // below says something.
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.3f * std::sin(0.05f * float(i)) + 0.01f * std::sin(1.3f * float(i));
  auto g = v::fbank(x);
  for (int m = 0; m < 80; ++m) {
    double s = 0;
    // Values are stored frame by frame, so one band is read with a stride of 80.
    for (size_t t = 0; t < g.frames; ++t) s += g.values[t * 80 + m];
    EXPECT_NEAR(s / double(g.frames), 0.0, 1e-5);
  }
}

// Reference values from numpy (float64 throughout, the module's own recipe) for a chirp of 600
// samples: both frames, bands 0, 10, 40 and 79, and the bank's row 5.
TEST(VoiceFeatures, MatchesTheNumpyReference) {
  std::ifstream in(fixture("models/voices/fbank_reference.txt"));
  ASSERT_TRUE(in) << "run scripts/make_test_models.py";
  size_t n;
  in >> n;
  // The file holds, in this order, the sample count, the samples, the frame count, 80 bands for
  // each frame, and the whole bank of 80 by 257. For 600 samples the frame count is 1 + 200 / 160
  // = 2.
  std::vector<float> x(n);
  for (auto& s : x) in >> s;
  size_t frames;
  in >> frames;
  std::vector<double> expect(frames * 80);
  for (auto& e : expect) in >> e;
  std::vector<double> bank_expect(80 * 257);
  for (auto& e : bank_expect) in >> e;
  auto f = v::fbank(x);
  // Fatal, since the comparison indexes f.values by the size of the reference.
  ASSERT_EQ(f.frames, frames);
  double worst = 0;
  for (size_t i = 0; i < expect.size(); ++i) worst = std::max(worst, std::fabs(double(f.values[i]) - expect[i]));
  EXPECT_LT(worst, 1e-5);
  double bank_worst = 0;
  for (size_t i = 0; i < bank_expect.size(); ++i)
    bank_worst = std::max(bank_worst, std::fabs(double(v::bank()[i]) - bank_expect[i]));
  EXPECT_LT(bank_worst, 1e-6);
}

TEST(VoiceAudio, ArgumentsAndStreamSelector) {
  // Without a stream number the selector is 0:a:0, the first audio stream. With one it is 0:N,
  // which counts streams of all kinds, so 2 can be the second audio stream when a video comes
  // first.
  auto first = v::read_audio_args("/m/a.mkv", std::nullopt, "ff");
  const std::vector<std::string> expect = {"ff",    "-nostdin", "-v",       "error", "-protocol_whitelist",
                                           "file",  "-i",       "/m/a.mkv", "-map",  "0:a:0",
                                           "-ac",   "1",        "-ar",      "16000", "-f",
                                           "s16le", "-"};
  EXPECT_EQ(first, expect);
  auto second = v::read_audio_args("/m/a.mkv", 2, "ff");
  EXPECT_EQ(second[9], "0:2");
}

TEST(VoiceAudio, SpanSamples) {
  // Seconds are multiplied by 16000, rounded down and limited to the sample count. So 0.99999
  // gives 15999.84 and then 15999, and 9.0 gives 144000, which is cut to 100000. A span wholly
  // past the end becomes an empty range at the end, not an error.
  EXPECT_EQ(v::span_samples(10.0, 11.5, 1000000), std::make_pair(size_t(160000), size_t(184000)));
  EXPECT_EQ(v::span_samples(0.99999, 2.0, 1000000).first, 15999u);
  EXPECT_EQ(v::span_samples(5.0, 9.0, 100000), std::make_pair(size_t(80000), size_t(100000)));
  EXPECT_EQ(v::span_samples(9.0, 10.0, 100000), std::make_pair(size_t(100000), size_t(100000)));
}

// Two audio streams: a 440 Hz tone (stream 1) and silence-free noise at 1 kHz (stream 2).
TEST(VoiceAudio, ReadsTheChosenStreamOfATwoAudioFile) {
  reelkit::testing::Scratch scratch;
  auto path = (scratch / "two.mkv").string();
  // The video is mapped first and takes index 0, which puts the two tones at 1 and 2.
  auto made = util::run_process({"ffmpeg", "-nostdin",  "-v",   "error",
                                 "-f",     "lavfi",     "-i",   "color=c=black:s=32x32:d=1",
                                 "-f",     "lavfi",     "-i",   "sine=frequency=440:duration=1",
                                 "-f",     "lavfi",     "-i",   "sine=frequency=1000:duration=1:sample_rate=48000",
                                 "-map",   "0",         "-map", "1",
                                 "-map",   "2",         "-c:v", "mpeg4",
                                 "-c:a",   "pcm_s16le", path});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // A sine crosses zero twice per cycle, so one second at 440 Hz gives about 880 sign changes and
  // 1000 Hz about 2000. This tells the streams apart without a spectrum. A sample of exactly zero
  // counts as positive.
  auto zero_crossings = [](const std::vector<float>& s) {
    int n = 0;
    for (size_t i = 1; i < s.size(); ++i) n += (s[i - 1] < 0) != (s[i] < 0);
    return n;
  };
  auto first = v::read_audio(path, std::nullopt);
  auto tone = v::read_audio(path, 1);
  auto high = v::read_audio(path, 2);
  EXPECT_NEAR(double(first.size()), 16000.0, 200.0);
  EXPECT_NEAR(zero_crossings(first), 880, 20);
  EXPECT_NEAR(zero_crossings(tone), 880, 20);
  EXPECT_NEAR(zero_crossings(high), 2000, 40);
  for (float s : high) ASSERT_LT(std::fabs(s), 1.0f);
  // A stream the file doesn't have is a read error, while a missing ffmpeg is reported as a
  // missing program.
  EXPECT_THROW(v::read_audio(path, 7), v::AudioReadError);
  EXPECT_THROW(v::read_audio(path, 1, (scratch / "no-ffmpeg").string()), util::ProgramNotFound);
}

// The peak memory of this process so far (kB).
long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A long sound is held once, as floats: never also as the raw bytes ffmpeg wrote.
TEST(VoiceAudio, ALongSoundIsHeldOnlyAsFloats) {
  reelkit::testing::Scratch scratch;
  auto path = (scratch / "long.wav").string();
  const double seconds = 600;
  auto made = util::run_process({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                 "sine=frequency=300:sample_rate=16000:duration=600", "-ac", "1", path});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const long before = peak_kb();
  auto samples = v::read_audio(path, std::nullopt, "ffmpeg", v::READ_TIMEOUT_SEC, seconds);
  const long grown = peak_kb() - before;
  EXPECT_NEAR(double(samples.size()), seconds * 16000, 16000);
  const long floats_kb = long(samples.size() * sizeof(float) / 1024);
  // 600 seconds are 9,600,000 samples, or 37,500 kB as floats, and the limit is a quarter more,
  // 46,875 kB. Keeping the 16-bit bytes as well would add 18,750 kB and exceed it.
  EXPECT_LT(grown, floats_kb + floats_kb / 4) << "peak grew by " << grown << " kB for " << floats_kb << " kB of samples";
  // Without the duration the samples are still read whole.
  EXPECT_EQ(v::read_audio(path, std::nullopt).size(), samples.size());
}

// Seeds the cache with the model file and points the hooks at the same revision. The path of the
// source file is kept because the tests compute its digest and one of them seeds it a second time.
class VoiceModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_test_ort();
    src = fixture("models/voices") / v::FILE;
    seed(scratch / "models", v::REPO, TEST_REV, v::FILE, src);
    hooks.hub = &dead_hub();
    hooks.source = ModelSource{v::REPO, TEST_REV};
  }
  reelkit::testing::Scratch scratch;
  fs::path src;
  ModelHooks hooks;
};

TEST_F(VoiceModelTest, UnitRowsInSpanOrderAndShortSpansGetNoVoice) {
  PinnedDigest pin(v::REPO, v::FILE, src);
  VoiceModel model(scratch / "models", hooks);
  std::vector<float> audio(16000 * 4);
  // The integer division i / 16000 is the number of the second, 0 to 3, so the pitch changes each
  // second and spans from different places hold different sounds.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.2f * std::sin(0.01f * float(i) * (1.0f + float(i / 16000)));
  // The audio ends at 4.0 seconds, so the third span is cut to about 160 samples, fewer than the
  // 400 one frame needs. It keeps its place in the result as a row of zeros marked unvoiced, so
  // rows still line up with spans.
  std::vector<std::pair<double, double>> spans = {{2.0, 3.5}, {0.0, 1.0}, {3.99, 4.5}, {1.0, 2.0}};
  auto out = model.embed(audio, spans);
  ASSERT_EQ(out.rows.rows, 4u);
  ASSERT_EQ(out.rows.cols, 192u);
  EXPECT_EQ(out.voiced, (std::vector<bool>{true, true, false, true}));
  for (size_t r : {0, 1, 3}) EXPECT_NEAR(row_norm(out.rows, r), 1.0, 1e-5);
  EXPECT_EQ(row_norm(out.rows, 2), 0.0);
  // Out of order spans give rows in the order given.
  auto again = model.embed(audio, {{0.0, 1.0}});
  // The span gives the same row alone as it did among others, so a row doesn't depend on what else
  // is in the call.
  EXPECT_LT(max_diff(again.rows.row(0), out.rows.row(1), 192), 1e-6);
}

TEST_F(VoiceModelTest, WrongDigestFailsAndTheNextCallTriesAgain) {
  // Registers a digest that the seeded file doesn't match, before the model is first used.
  testing::register_sha256(v::REPO, v::FILE, std::string(64, '0'));
  VoiceModel model(scratch / "models", hooks);
  std::vector<float> audio(32000, 0.1f);
  try {
    model.embed(audio, {{0.0, 1.0}});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), std::string(v::FILE) + " failed its checksum; download it again");
  }
  // This registration isn't tied to a scope and would outlast the test, so it is removed by hand.
  // PinnedDigest then sets the right digest.
  testing::forget_sha256(v::REPO, v::FILE);
  // The bad copy is gone; with the right digest and the file back, the next call works.
  seed(scratch / "models", v::REPO, TEST_REV, v::FILE, src);
  PinnedDigest pin(v::REPO, v::FILE, src);
  // The same model object is used again: a failed open must not be remembered as final.
  EXPECT_EQ(model.embed(audio, {{0.0, 1.0}}).rows.rows, 1u);
}

TEST(VoiceModelSource, NoPinnedRevisionIsRefused) {
  reelkit::testing::Scratch scratch;
  ModelHooks hooks;
  hooks.hub = &dead_hub();
  // The hooks name no source here, so no revision is pinned, and asking for the session throws.
  VoiceModel model(scratch.root(), hooks);
  EXPECT_THROW(model.session(), std::runtime_error);
}

}  // namespace
}  // namespace reelkit::models
