// Vocal separation: the transform pair against numpy and against itself, the segment walk
// (counts, fades, padding, progress) with stand-in networks, the ffmpeg reads and writes on real
// files, and the isolator's open/idle/unload cycle on the stand-in graph.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "reelkit/models/vocals.h"
#include "reelkit/util/process.h"
#include "reelkit/util/pyjson.h"
#include "reelkit/util/text.h"
#include "tests/models/vision_support.h"
#include "tests/support/support.h"
#include "tests/support/threads.h"

namespace reelkit::models {
namespace {

namespace v = vocals;
namespace fs = std::filesystem;
using namespace test;

v::Audio noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.8f, 0.8f);
  v::Audio x(2, n);
  for (auto& s : x.data) s = d(rng);
  return x;
}

// Returns the largest absolute difference between two samples, in double so that the subtraction
// adds no float rounding. A length mismatch is recorded but doesn't stop the helper, which is why
// the loop is bounded by the shorter of the two.
double worst_diff(const v::Audio& a, const v::Audio& b) {
  EXPECT_EQ(a.n, b.n);
  double w = 0;
  for (size_t i = 0; i < std::min(a.data.size(), b.data.size()); ++i)
    w = std::max(w, std::fabs(double(a.data[i]) - double(b.data[i])));
  return w;
}

TEST(VocalsTransform, MatchesNumpysRealFft) {
  std::ifstream in(fixture("models/vocals/stft_reference.txt"));
  ASSERT_TRUE(in) << "run scripts/make_test_models.py";
  size_t n, frames;
  in >> n >> frames;
  // The file is read strictly in sequence: the sample count, the frame count, then the samples of
  // both channels in the order of x.data. The spectrum values follow, so none of these reads can
  // be moved.
  v::Audio x(2, n);
  for (auto& s : x.data) in >> s;
  auto spec = v::stft(x);
  // This must be fatal, because the loop below indexes frames up to 6 in the result.
  ASSERT_EQ(spec.frames, frames);
  double worst = 0, largest = 0;
  // The reference holds just frames 0, 3 and 6, nested as channel, frame, bin. The loops must keep
  // that nesting, or each number read would be compared with the wrong bin.
  for (size_t c = 0; c < 2; ++c)
    for (size_t t : {0, 3, 6})
      for (int f = 0; f < v::BINS; ++f) {
        double re, im;
        in >> re >> im;
        auto got = spec.at(c, f, t);
        largest = std::max(largest, std::abs(std::complex<double>(re, im)));
        worst = std::max(worst, std::abs(std::complex<double>(got.real(), got.imag()) - std::complex<double>(re, im)));
      }
  // Checked after the last read: a file that ended early leaves the stream failed, and the values
  // compared above would mean nothing.
  ASSERT_TRUE(in);
  // The error is taken relative to the largest reference magnitude, since the size of a spectrum
  // value grows with the transform's length and a fixed bound would not fit both loud and
  // near-empty bins.
  EXPECT_LT(worst / largest, 1e-6) << worst << " of " << largest;
}

TEST(VocalsTransform, InverseOfForwardIsTheInput) {
  struct Case {
    size_t n;
    size_t frames;
  };
  // The expected counts fit one frame plus one for each full 441 samples: 5000 gives 11 + 1 = 12
  // and 2049 gives 4 + 1 = 5. Neither length is a multiple of 441, so the inverse must also
  // restore a tail that fills no whole step.
  for (Case c : {Case{v::CHUNK, 801}, Case{5000, 12}, Case{2049, 5}}) {
    auto x = noise(c.n, unsigned(c.n));
    auto spec = v::stft(x);
    EXPECT_EQ(spec.frames, c.frames);
    auto back = v::istft(spec, c.n);
    EXPECT_LT(worst_diff(back, x), 1e-5) << c.n;
  }
  // A longer length than the frames hold is zero-extended.
  auto x = noise(3000, 7);
  auto back = v::istft(v::stft(x), 6000);
  EXPECT_EQ(back.n, 6000u);
  EXPECT_EQ(back.row(0)[5999], 0.0f);
}

// A network that records its calls and scales its input.
struct Recorder {
  float gain = 1.0f;
  std::vector<std::string>* events = nullptr;
  std::vector<float> operator()(const std::vector<float>& in) const {
    if (events) events->push_back("run");
    std::vector<float> out(in);
    for (auto& s : out) s *= gain;
    return out;
  }
};

TEST(VocalsSeparate, IdentityNetworkGivesTheInputBackOverEverySegmentLayout) {
  struct Case {
    size_t n;
    size_t runs;
  };
  // Exactly one segment; one sample more (five segments, the last holding one sample, zero
  // padded); a fifth segment of 176,401 (zero padded) and of 176,402 (mirrored) samples, each
  // followed by a sixth short one.
  const size_t base = 4 * v::STEP - 2 * (v::CHUNK - v::STEP);  // total becomes 4 * STEP
  // The cases sit on both sides of each boundary. CHUNK samples fit one segment, while one more
  // switches to the padded walk: the total is then 4 * STEP + 1, so segments start at 0 to 4 *
  // STEP and the fifth holds one sample. The last two lengths differ by one sample, which decides
  // between zero padding and mirroring.
  for (Case c : {Case{v::CHUNK, 1}, Case{v::CHUNK + 1, 5}, Case{base + 176401, 6}, Case{base + 176402, 6},
                 Case{1000, 1}}) {
    // Runs and progress reports go into one list, so that their relative order can be checked as
    // well as their number.
    std::vector<std::string> events;
    std::vector<double> fractions;
    auto x = noise(c.n, unsigned(c.n % 1000 + 3));
    auto y = v::separate(Recorder{1.0f, &events}, x, [&](double f) {
      events.push_back("progress");
      fractions.push_back(f);
    });
    // An identity network leaves only the transforms, the fades and the padding at work. The input
    // comes back only if overlapping segments are weighted to a sum of one and the added borders
    // are cut off again.
    EXPECT_LT(worst_diff(y, x), 2e-5) << c.n;
    EXPECT_EQ(size_t(std::count(events.begin(), events.end(), "run")), c.runs) << c.n;
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(fractions.empty());
    // Exact equality on purpose: the last report has to be 1.0 itself, not a sum of steps that
    // rounds to just under it.
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_EQ(fractions.size(), c.runs);
    if (c.runs == 1) {
      EXPECT_EQ(events.front(), "progress") << "a short clip reports before its run";
    }
    // Strictly rising, so a repeated fraction fails too. With a single run there is nothing to
    // compare.
    for (size_t k = 1; k < fractions.size(); ++k) EXPECT_GT(fractions[k], fractions[k - 1]);
  }
}

TEST(VocalsSeparate, ScalingNetworkScalesAndErrorsPassThrough) {
  auto x = noise(v::CHUNK * 2 + 12345, 11);
  // Called without a progress callback, which is therefore optional. The transforms are linear, so
  // halving each spectrum must halve the sound, also where segments overlap.
  auto y = v::separate(Recorder{0.5f, nullptr}, x);
  double worst = 0;
  for (size_t i = 0; i < x.data.size(); ++i) worst = std::max(worst, std::fabs(y.data[i] - 0.5 * x.data[i]));
  EXPECT_LT(worst, 2e-5);
  int calls = 0;
  // The first call returns a spectrum of zeros in the size the walk expects (two channels, real
  // and imaginary parts, bins, frames), so the failure comes in the middle of the walk with one
  // segment already done.
  auto failing = [&](const std::vector<float>&) -> std::vector<float> {
    if (++calls == 2) throw std::runtime_error("model broke");
    return std::vector<float>(4 * size_t(v::BINS) * v::SEGMENT_FRAMES);
  };
  EXPECT_THROW(v::separate(failing, x), std::runtime_error);
  EXPECT_EQ(calls, 2) << "nothing is retried after a failed run";
}

TEST(VocalsAudio, ReadArguments) {
  auto args = v::read_audio_args("ff", "/m/a.mkv", 12.5, std::nullopt);
  // The order matters to ffmpeg: options before -i apply to the input, so -ss seeks in the source
  // and the whitelist limits what the input may open to local files. With no end given, the length
  // is the 900 second maximum.
  const std::vector<std::string> expect = {"ff",   "-v",  "error", "-nostdin", "-ss",   "12.500", "-t",  "900.000",
                                           "-protocol_whitelist", "file", "-i",  "/m/a.mkv", "-map", "0:a:0",
                                           "-vn",  "-f",  "f32le", "-ac",      "2",     "-ar",    "44100", "-"};
  EXPECT_EQ(args, expect);
  // Element 7 is the value of -t. A span of 1000 seconds is cut to 900, while 10 to 20.25 gives
  // 10.250.
  EXPECT_EQ(v::read_audio_args("ff", "a", 10, 1010)[7], "900.000");
  EXPECT_EQ(v::read_audio_args("ff", "a", 10, 20.25)[7], "10.250");
  // A negative start seeks from 0 while the length still counts from the start given.
  auto neg = v::read_audio_args("ff", "a", -2, 3);
  EXPECT_EQ(neg[5], "0.000");
  EXPECT_EQ(neg[7], "5.000");
  try {
    // An end equal to the start is refused while the arguments are built, before ffmpeg is
    // started.
    v::read_audio_args("ff", "a", 5, 5);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "the clip has no length");
    EXPECT_EQ(e.kind(), ErrorKind::invalid);
  }
}

// Runs ffmpeg with a 60 second limit. ASSERT_EQ needs a function that returns void, and a failure
// here leaves only this helper: the calling test is marked failed but goes on.
void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(util::run_process(argv, {.timeout_s = 60}).exit_code, 0);
}

TEST(VocalsAudio, ReadsARangeAndWritesA24BitWavThatClipsAtFullScale) {
  reelkit::testing::Scratch scratch;
  auto src = scratch / "tone.mkv";
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-ac", "1", "-c:a", "flac",
          src.string()});
  auto x = v::read_audio("ffmpeg", src.string(), 1.0, 2.5);
  // 1.5 seconds at 44100 Hz is 66150 samples. The tolerance of 64 leaves room for the resampling
  // from 48000 Hz and for the seek.
  EXPECT_NEAR(double(x.n), 1.5 * v::SR, 64);
  EXPECT_EQ(x.channels, 2u);
  EXPECT_NEAR(x.row(0)[1000], x.row(1)[1000], 1e-6) << "mono reaches both channels";

  // Both channels go beyond full scale, by different amounts and with opposite signs, so wrapping
  // instead of clipping or swapped channels would show in the values read back.
  v::Audio loud(2, 4410);
  for (size_t i = 0; i < loud.n; ++i) {
    loud.row(0)[i] = 1.5f;
    loud.row(1)[i] = -3.0f;
  }
  auto out = scratch / "out.wav";
  v::write_wav("ffmpeg", out, loud);
  auto probe = util::run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels",
                                  "-of", "json", out.string()});
  auto info = util::json::parse(probe.out)["streams"][0];
  // In ffprobe's JSON the sample rate is a string and the channel count a number, hence the
  // different types compared here.
  EXPECT_EQ(info["codec_name"], "pcm_s24le");
  EXPECT_EQ(info["sample_rate"], "44100");
  EXPECT_EQ(info["channels"], 2);
  auto back = v::read_audio("ffmpeg", out.string(), 0, std::nullopt);
  ASSERT_EQ(back.n, loud.n);
  // The largest 24-bit sample is 1 - 2^-23, about 0.99999988, which is within 1e-6 of 1.0. A
  // 16-bit file would reach only 0.99997 and fail.
  EXPECT_NEAR(back.row(0)[100], 1.0, 1e-6);
  EXPECT_NEAR(back.row(1)[100], -1.0, 1e-6);
}

TEST(VocalsAudio, FailuresSayWhat) {
  reelkit::testing::Scratch scratch;
  // A file with a video stream and no audio stream.
  auto silent = scratch / "picture.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=1", "-c:v", "mpeg4", silent.string()});
  try {
    v::read_audio("ffmpeg", silent.string(), 0, 1);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "couldn't read the audio: there is no sound at that point in the file");
  }
  // Ranges that hold no sound: ffmpeg exits quietly, and the reason must still be told.
  auto second = scratch / "second.wav";
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", second.string()});
  auto empty = scratch / "empty.wav";
  ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-t", "0", empty.string()});
  struct Quiet {
    fs::path file;
    double start;
    std::optional<double> end;
  };
  // Past the end with a given end, past the end with an open one, and a file that has a header but
  // no samples.
  for (const auto& q : {Quiet{second, 10.0, 12.0}, Quiet{second, 30.0, std::nullopt}, Quiet{empty, 0.0, std::nullopt}}) {
    try {
      v::read_audio("ffmpeg", q.file.string(), q.start, q.end);
      ADD_FAILURE() << q.file << " from " << q.start << " read";
    } catch (const std::exception& e) {
      const std::string said = e.what(), lead = "couldn't read the audio: ";
      // rfind with position 0 tests for the prefix. It is fatal because substr below throws when
      // the text is shorter than the lead.
      ASSERT_EQ(said.rfind(lead, 0), 0u) << said;
      // The wording may differ between cases, so the test only asks for more than ten characters
      // of reason after the lead.
      EXPECT_GT(util::strip(said.substr(lead.size())).size(), 10u) << "no reason in: " << said;
    }
  }
  try {
    v::write_wav("ffmpeg", scratch / "no such folder" / "x.wav", noise(100, 1));
    FAIL();
  } catch (const std::exception& e) {
    // The message names the file alone, without its folder, though it is the folder that doesn't
    // exist.
    EXPECT_EQ(std::string(e.what()),
              "couldn't write x.wav: it isn't there (moved, deleted, or on a drive that isn't connected)");
  }
  // A missing program has its own exception type, so a caller can tell it from a file that can't
  // be read.
  EXPECT_THROW(v::read_audio((scratch / "no-ffmpeg").string(), silent.string(), 0, 1), util::ProgramNotFound);
}

// Seeds the model file into a cache folder under the same repository and revision that the hooks
// name, so the isolator finds it on disk. The fixture outlives the isolators, which are locals of
// the tests, and so do the folder and the hooks.
class IsolatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_test_ort();
    seed(scratch / "models", v::REPO, TEST_REV, v::FILE, fixture("models/vocals") / v::FILE);
    hooks.hub = &dead_hub();
    hooks.source = ModelSource{v::REPO, TEST_REV};
  }
  reelkit::testing::Scratch scratch;
  ModelHooks hooks;
};

TEST_F(IsolatorTest, RunsTheGraphThenLetsItGoWhenIdle) {
  VocalIsolator iso(scratch / "models", 1, 0.0, 0.3, hooks);
  EXPECT_TRUE(iso.downloaded());
  EXPECT_FALSE(iso.loaded());
  std::vector<float> spec(4 * size_t(v::BINS) * v::SEGMENT_FRAMES, 2.0f);
  // Nothing called load() before this, so run() has to open the model itself.
  auto out = iso.run(spec);
  ASSERT_EQ(out.size(), spec.size());
  // The fixture's graph turns an input of 2.0 into 1.0. One element away from the edges stands for
  // the whole output.
  EXPECT_EQ(out[12345], 1.0f);
  EXPECT_TRUE(iso.loaded());
  iso.done();
  iso.done();  // one pending unload, counted from the second
  EXPECT_TRUE(iso.pending_unload().has_value());
  // The unload happens on another thread after the 0.3 second idle time, so the test polls every
  // 20 ms instead of sleeping for a fixed time.
  EXPECT_TRUE(reelkit::testing::wait_until([&] { return !iso.loaded(); }, reelkit::testing::kPatienceSeconds,
                                           std::chrono::milliseconds(20)));
  EXPECT_FALSE(iso.pending_unload().has_value());
  // The next clip opens it again from the cache.
  iso.load();
  EXPECT_TRUE(iso.loaded());
  iso.done();
  iso.load();  // cancels the pending unload
  EXPECT_FALSE(iso.pending_unload().has_value());
}

// The end of a run where no thread can be had for the idle timer keeps the model loaded, and
// says no unload is pending: the end threw after a run that worked, and kept a deadline that
// nothing would keep.
TEST_F(IsolatorTest, WithNoThreadForTheIdleTimerTheModelStaysLoaded) {
  VocalIsolator iso(scratch / "models", 1, 0.0, 0.3, hooks);
  iso.load();
  // The model is loaded before the child starts, so only done() meets the lack of threads. The
  // child reports through its exit status, as a failed expectation there would not reach the
  // parent: 1 means done() threw, 2 that a deadline was left or the model was dropped.
  const int status = reelkit::testing::in_child_with_threads(0, [&] {
    try {
      iso.done();
    } catch (const std::exception&) {
      return 1;
    }
    return !iso.pending_unload() && iso.loaded() ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "1: the end of the run threw";
}

TEST_F(IsolatorTest, ZeroIdleKeepsTheModelAndNoRevisionIsRefused) {
  // An idle time of 0.0 means that the model is never unloaded, not that it is unloaded at once.
  VocalIsolator keep(scratch / "models", 1, 0.0, 0.0, hooks);
  keep.load();
  keep.done();
  EXPECT_FALSE(keep.pending_unload().has_value());
  EXPECT_TRUE(keep.loaded());

  // The same cache folder with an empty revision: the seeded file doesn't count as downloaded,
  // load() throws, and the isolator stays unloaded.
  ModelHooks unpinned = hooks;
  unpinned.source = ModelSource{v::REPO, ""};
  VocalIsolator none(scratch / "models", 1, 0.0, std::nullopt, unpinned);
  EXPECT_FALSE(none.downloaded());
  EXPECT_THROW(none.load(), std::runtime_error);
  EXPECT_FALSE(none.loaded());
}

}  // namespace
}  // namespace reelkit::models
