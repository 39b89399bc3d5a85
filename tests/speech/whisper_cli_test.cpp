// The real whisper.cpp program (built by scripts/setup) with a tiny random model in its own
// format: the text is meaningless, but the arguments, progress lines, output file, language and
// timestamps are the program's own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "reelkit/speech/transcriber.h"
#include "reelkit/speech/wav.h"
#include "reelkit/speech/whisper_cpp.h"
#include "reelkit/util/process.h"
#include "tests/speech/speech_test_util.h"
#include "tests/support/support.h"

namespace reelkit::speech {
namespace {

namespace fs = std::filesystem;

// Finds the program and makes the models once for the suite, while the noise file and working
// folder are new for each test. program_ decides everything: without it models_ stays null, and
// SetUp ends the test before anything uses either.
class RealWhisperCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    program_ = find_whisper_cpp(fs::path("/nonexistent"));
    // Without the program no models are made, so Python isn't needed where the tests will be
    // skipped.
    if (!program_) return;
    models_ = new reelkit::testing::Scratch("rk-whisper-models");
    auto r = util::run_process({"python3", std::string(RK_SOURCE_DIR) + "/scripts/make_test_whisper_model.py",
                                models_->root().string()},
                               {.timeout_s = 120});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, which covers the suite that found no program.
    delete models_;
    models_ = nullptr;
  }
  void SetUp() override {
    if (!program_) {
      // With CI set a missing program is a failure, so the tests can't drop out there unnoticed;
      // elsewhere they are skipped. Both macros return from SetUp, and GoogleTest then leaves out
      // the test body.
      if (std::getenv("CI")) FAIL() << "whisper-cli is not built: run scripts/setup";
      GTEST_SKIP() << "whisper-cli is not built: run scripts/setup";
    }
    // Five seconds of pink noise: the tiny voice detector calls everything speech.
    auto r = util::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=d=5:c=pink:a=0.3",
                                "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", (dir_ / "noise.wav").string()},
                               {.timeout_s = 60});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  WhisperCppOptions options() {
    WhisperCppOptions o;
    o.program = program_;
    // Gives the engine local files in place of downloads. The engine asks for two files through
    // the same callback, and the name tells the voice detector from the speech model. No capture
    // is needed, since models_ is static and is read when the callback runs.
    o.fetch = [](const PinnedFile& pinned, const std::string&, const std::string&, const std::string&) {
      return models_->root() / (pinned.name == VAD_FILE.name ? "ggml-vad-test.bin" : "ggml-tiny-test.bin");
    };
    return o;
  }
  // Static, because SetUpTestSuite runs before any fixture object exists; inline allows the
  // definition inside the class.
  static inline std::optional<fs::path> program_;
  static inline reelkit::testing::Scratch* models_ = nullptr;
  reelkit::testing::Scratch dir_{"rk-whisper-cli"};
  const EnginePlan plan_{"whisper.cpp", "cpu", "tiny", 2, "q8_0", 1, 8, 1};
};

TEST_F(RealWhisperCli, ReportsItsVersion) {
  // A match at position 0 is a prefix test, so the version number after it may change with the
  // build.
  EXPECT_EQ(whisper_cpp_version(*program_).rfind("whisper.cpp version: ", 0), 0u);
}

TEST_F(RealWhisperCli, TranscribesWithTimesWordsProgressAndLanguage) {
  WhisperCppEngine engine(plan_, dir_.root(), 1.0, options());
  std::vector<double> progress;
  // The last argument keeps context on, and the missing language leaves detection to the program.
  Transcript t = engine.run(dir_ / "noise.wav", std::nullopt, [&](double f) { progress.push_back(f); }, true);
  ASSERT_FALSE(t.segments.empty());
  EXPECT_TRUE(t.language.has_value());  // detected by the program
  // The program's times are in 10 ms steps and its voice-detection mapping may round the last
  // end up by a step or two.
  const double end_of_audio = 5.0 + 0.05;
  for (const auto& s : t.segments) {
    EXPECT_GE(s.start_sec, 0.0);
    EXPECT_LE(s.end_sec, end_of_audio);
    EXPECT_LE(s.start_sec, s.end_sec);
    EXPECT_FALSE(s.text.empty());
    // Must be an ASSERT inside this loop: a line without words would make the word checks below
    // pass without checking anything.
    ASSERT_FALSE(s.words.empty());
    for (const auto& w : s.words) {
      EXPECT_GE(w.start_sec, s.start_sec);
      EXPECT_LE(w.end_sec, s.end_sec);
      EXPECT_LE(w.start_sec, w.end_sec);
    }
    EXPECT_TRUE(s.avg_logprob.has_value());
    EXPECT_TRUE(s.compression_ratio.has_value());
  }
  ASSERT_FALSE(progress.empty());
  // Progress arrives as a fraction; the percentages printed by the program are already divided by
  // 100.
  for (double f : progress) {
    EXPECT_GE(f, 0.0);
    EXPECT_LE(f, 1.0);
  }
  // The given language is passed on and reported back; no temporary folder is left.
  Transcript en = engine.run(dir_ / "noise.wav", std::string("en"), nullptr, false);
  EXPECT_EQ(en.language, std::optional<std::string>("en"));
  // The engine puts its working folder beside the audio file, which is why the folder of noise.wav
  // is searched.
  for (const auto& e : fs::directory_iterator(dir_.root()))
    EXPECT_NE(e.path().filename().string().rfind("whisper-", 0), 0u) << e.path();
}

// Spoken English from espeak-ng, brought to 16 kHz mono as the dialogue stage extracts it.
TEST_F(RealWhisperCli, TranscribesSpeechFromEspeak) {
  if (!util::which("espeak-ng")) {
    if (std::getenv("CI")) FAIL() << "espeak-ng is not installed: run scripts/setup";
    GTEST_SKIP() << "espeak-ng is not installed: run scripts/setup";
  }
  auto said = util::run_process({"espeak-ng", "-w", (dir_ / "said.wav").string(),
                                 "Hello there. This is a short test of the speech layer."},
                                {.timeout_s = 60});
  ASSERT_EQ(said.exit_code, 0) << said.err;
  // The engine's input is 16 kHz mono 16-bit PCM, whatever rate espeak-ng wrote, so the file is
  // converted first.
  auto wav = util::run_process({"ffmpeg", "-v", "error", "-y", "-i", (dir_ / "said.wav").string(), "-ac", "1", "-ar",
                                "16000", "-c:a", "pcm_s16le", (dir_ / "speech.wav").string()},
                               {.timeout_s = 60});
  ASSERT_EQ(wav.exit_code, 0) << wav.err;
  const double duration = read_wav_layout(dir_ / "speech.wav").duration();
  // Guards against an almost empty recording, with which the time limits below would say little.
  ASSERT_GT(duration, 1.0);
  WhisperCppEngine engine(plan_, dir_.root(), 1.0, options());
  // The words can't be compared with the spoken sentence, because the model is random; what is
  // checked is that lines come out and stay within the audio.
  Transcript t = engine.run(dir_ / "speech.wav", std::string("en"), nullptr, true);
  ASSERT_FALSE(t.segments.empty());
  for (const auto& s : t.segments) {
    EXPECT_GE(s.start_sec, 0.0);
    EXPECT_LE(s.end_sec, duration + 0.05);
    for (const auto& w : s.words) EXPECT_LE(w.start_sec, w.end_sec);
  }
}

TEST_F(RealWhisperCli, AMissingModelIsAProgramFailure) {
  WhisperCppOptions o = options();
  // Replaces the fetch callback for both files, so the program starts but is handed a path where
  // nothing exists. The failure comes from the program's exit, and the engine has to turn it into
  // WhisperCppFailed.
  o.fetch = [this](const PinnedFile&, const std::string&, const std::string&, const std::string&) {
    return dir_ / "no-model.bin";
  };
  WhisperCppEngine engine(plan_, dir_.root(), 1.0, o);
  try {
    engine.run(dir_ / "noise.wav", std::nullopt, nullptr);
    FAIL();
  } catch (const WhisperCppFailed& e) {
    // The exit code follows the bracket and is left open, as it is the program's own choice.
    EXPECT_EQ(std::string(e.what()).rfind("whisper.cpp failed (", 0), 0u) << e.what();
  }
}

TEST_F(RealWhisperCli, TranscriberRunsItAndTheReaperUnloadsAfterAShortIdle) {
  Settings settings;
  settings.data_dir = dir_.root();
  // The limit is 1 s and the reaper looks at intervals of 0.1 s, so the unload should come shortly
  // after one idle second. The engine must still be loaded straight after the run.
  settings.model_idle_unload_sec = 1;
  TranscriberOptions o;
  // Calls the fixture's options at build time, so an engine built again after an unload gets the
  // same program and local models.
  o.factory = [this](const EnginePlan& plan, const fs::path& models, double free_gb) {
    return std::make_unique<WhisperCppEngine>(plan, models, free_gb, options());
  };
  o.reaper_interval_s = 0.1;
  WhisperTranscriber t(settings, plan_, std::nullopt, false, o);
  Transcript r = t.transcribe(dir_ / "noise.wav", std::string("en"));
  EXPECT_EQ(r.language, std::optional<std::string>("en"));
  // The same allowance as in the engine test: 5 s of noise and 50 ms for rounding.
  for (const auto& s : r.segments) EXPECT_LE(s.end_sec, 5.05);
  EXPECT_TRUE(t.loaded());
  EXPECT_TRUE(reelkit::testing::wait_until([&] { return !t.loaded(); }));
}

}  // namespace
}  // namespace reelkit::speech

namespace reelkit::speech {
namespace {

// The stand-in program fails; this build has no CPU engine to fall back on, so the program's
// own error reaches the caller, and the next file tries whisper.cpp again.
TEST(WhisperCppFallback, WithoutACpuEngineTheProgramsErrorIsReported) {
  reelkit::testing::Scratch dir("rk-fallback");
  testing::write_wav(dir / "a.wav", std::vector<int16_t>(1600, 0));
  reelkit::testing::write_text(dir / "script.json", R"({"stderr": ["error: the card went away"], "exit": 1})");
  Settings settings;
  settings.data_dir = dir.root();
  // Zero turns idle unloading off; an engine unloaded between the two files would add a build and
  // upset the count.
  settings.model_idle_unload_sec = 0;
  int built = 0;
  TranscriberOptions o;
  o.factory = [&](const EnginePlan& plan, const std::filesystem::path& models, double free_gb)
      -> std::unique_ptr<SpeechEngine> {
    // Counted before the engine is made, so the attempts in which make_engine throws are included.
    ++built;
    if (plan.engine != "whisper.cpp") return make_engine(plan, models, free_gb);
    WhisperCppOptions w;
    w.program = testing::fake_whisper_cli();
    w.fetch = [&](const PinnedFile&, const std::string&, const std::string&, const std::string&) {
      return dir / "script.json";
    };
    return std::make_unique<WhisperCppEngine>(plan, models, free_gb, w);
  };
  WhisperTranscriber t(settings, EnginePlan{"whisper.cpp", "vulkan", "small", 4, "q8_0", 1, 8, 1}, std::nullopt,
                       false, o);
  for (int i = 0; i < 2; ++i) {
    try {
      t.transcribe(dir / "a.wav");
      FAIL();
    } catch (const WhisperCppFailed& e) {
      // The exception keeps the type and text of the program's failure, and the reason why no CPU
      // engine could step in is added in brackets.
      EXPECT_STREQ(e.what(),
                   "whisper.cpp failed (1): error: the card went away (no CPU fall-back: CTranslate2 is not in this "
                   "build)");
    }
  }
  EXPECT_EQ(built, 3);  // whisper.cpp once, the missing fall-back tried for each failure
  // A failed run doesn't unload the whisper.cpp engine. That is why its build is counted once
  // although both files failed.
  EXPECT_TRUE(t.loaded());
}

}  // namespace
}  // namespace reelkit::speech

namespace reelkit::speech {
namespace {

class CpuStandIn : public SpeechEngine {
 public:
  // The counter belongs to the test and must outlive the engine; it is declared before the
  // transcriber there, so it is destroyed after it.
  explicit CpuStandIn(int* runs) : runs_(runs) {}
  Transcript run(const std::filesystem::path&, const std::optional<std::string>&, const ProgressFn&, bool) override {
    ++*runs_;
    TranscriptSegment s;
    // The line ends at 0.1 s, the length of the 1600 samples at 16 kHz in the test's audio.
    s.start_sec = 0.0;
    s.end_sec = 0.1;
    s.text = "From the CPU engine.";
    return Transcript(std::string("en"), {s});
  }

 private:
  int* runs_;
};

// The stand-in program exits 1 on every file: each file goes to the CPU engine, built once and
// reused, and each next file tries the program first again.
TEST(WhisperCppFallback, TheCpuEngineIsUsedAndReusedAfterProgramFailures) {
  reelkit::testing::Scratch dir("rk-fallback");
  testing::write_wav(dir / "a.wav", std::vector<int16_t>(1600, 0));
  reelkit::testing::write_text(dir / "script.json", R"({"stderr": ["error: no device"], "exit": 1})");
  Settings settings;
  settings.data_dir = dir.root();
  settings.model_idle_unload_sec = 0;
  std::vector<std::string> built;
  int cpu_runs = 0;
  TranscriberOptions o;
  // Fixes the machine, so that the fall-back model doesn't depend on where the test runs: 4 cores
  // and 8 GB lead to the small model.
  o.hardware = [] { return Hardware{4, 8.0, false, false}; };
  o.factory = [&](const EnginePlan& plan, const std::filesystem::path& models, double free_gb)
      -> std::unique_ptr<SpeechEngine> {
    built.push_back(plan.model_id() + " on " + plan.device);
    if (plan.engine != "whisper.cpp") return std::make_unique<CpuStandIn>(&cpu_runs);
    WhisperCppOptions w;
    w.program = testing::fake_whisper_cli();
    w.fetch = [&](const PinnedFile&, const std::string&, const std::string&, const std::string&) {
      return dir / "script.json";
    };
    return std::make_unique<WhisperCppEngine>(plan, models, free_gb, w);
  };
  WhisperTranscriber t(settings, EnginePlan{"whisper.cpp", "vulkan", "small", 4, "q8_0", 1, 8, 1}, std::nullopt,
                       false, o);
  // Three runs of the same file give three program failures and three CPU runs, yet two builds in
  // all: whisper.cpp at the first run and the CPU engine at the first failure.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.transcribe(dir / "a.wav").segments.at(0).text, "From the CPU engine.");
  EXPECT_EQ(cpu_runs, 3);
  EXPECT_EQ(built, (std::vector<std::string>{"whisper.cpp:small on vulkan", "faster-whisper:small on cpu"}));
  // The transcriber keeps naming its plan, even when no line came from whisper.cpp.
  EXPECT_EQ(t.model_id(), "whisper.cpp:small");
}

}  // namespace
}  // namespace reelkit::speech
