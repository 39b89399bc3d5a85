/*
 * Checks how the speech engines are chosen, set up and mapped onto a common Transcript, without
 * real models or downloads. Stub runtimes and callbacks are injected through the constructors:
 * WhisperCppOptions replaces the program lookup and the fetching, and factories supply a
 * FixedRuntime or FixedMlx. The engine then owns the stub, and the test keeps a raw pointer to
 * read what was passed in. That pointer is good only while the engine lives.
 */
#include "reelkit/speech/engines.h"

#include <gtest/gtest.h>

#include "reelkit/speech/whisper_cpp.h"
#include "tests/speech/speech_test_util.h"
#include "tests/support/support.h"

namespace reelkit::speech {
namespace {

namespace fs = std::filesystem;

// The thrown error, engine_in_build and engine_unavailable_reason have to agree for the same name.
// The unknown name "other" gets the CTranslate2 message, so that is the fallback here and not an
// error of its own.
TEST(EngineInterfaceTest, RuntimesNotInThisBuildReportThemselves) {
  reelkit::testing::Scratch dir("rk-engines");
  struct Case {
    std::string engine;
    std::string message;
  };
  for (const Case& c : {Case{"faster-whisper", "CTranslate2 is not in this build"},
                        Case{"other", "CTranslate2 is not in this build"}, Case{"mlx", "MLX is not in this build"}}) {
    EnginePlan plan{c.engine, "cpu", "tiny", 2, "int8", 1, 4, 1};
    try {
      make_engine(plan, dir.root(), 1.0);
      ADD_FAILURE() << c.engine;
    } catch (const EngineNotInBuild& e) {
      EXPECT_EQ(e.what(), c.message) << c.engine;
      EXPECT_EQ(e.kind(), ErrorKind::unavailable);
    }
    EXPECT_FALSE(engine_in_build(c.engine));
    EXPECT_EQ(engine_unavailable_reason(c.engine), c.message);
  }
  EXPECT_TRUE(engine_in_build("whisper.cpp"));
  // An engine that is in the build has no reason to give, so the result is empty.
  EXPECT_FALSE(engine_unavailable_reason("whisper.cpp"));
}

TEST(EngineInterfaceTest, WhisperCppWithoutAnInstalledProgram) {
  reelkit::testing::Scratch dir("rk-engines");
  WhisperCppOptions o;
  // Returns an empty path so that nothing is downloaded.
  o.fetch = [](const PinnedFile&, const std::string&, const std::string&, const std::string&) { return fs::path(); };
  EXPECT_FALSE(whisper_cpp_exe(dir.root()));
  // Stands in for the program search, so a copy installed on the machine running the test can't
  // change the outcome.
  o.find = [](const fs::path&) { return std::optional<fs::path>(); };
  try {
    WhisperCppEngine e(EnginePlan{"whisper.cpp", "vulkan", "tiny", 4, "q8_0", 1, 8, 1}, dir.root(), 1.0, o);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "whisper.cpp isn't installed");
    // The handler catches the base class, so the cast is what shows that a missing program isn't
    // reported as WhisperCppFailed.
    EXPECT_EQ(dynamic_cast<const WhisperCppFailed*>(&e), nullptr);
  }
}

// Both files are fetched in the constructor, the model first. The file name joins model and
// precision: large-v3 with q5_0 asks for ggml-large-v3-q5_0.bin.
TEST(EngineInterfaceTest, WhisperCppFetchesTheModelThenTheVoiceDetector) {
  reelkit::testing::Scratch dir("rk-engines");
  std::vector<std::string> fetched;
  WhisperCppOptions o;
  o.program = testing::fake_whisper_cli();
  o.fetch = [&](const PinnedFile& pinned, const std::string& repo, const std::string&, const std::string& label) {
    fetched.push_back(repo + "/" + pinned.name + " (" + label + ")");
    // The file is never created: the constructor takes the returned path as it is, and model()
    // hands it back.
    return dir / pinned.name;
  };
  WhisperCppEngine e(EnginePlan{"whisper.cpp", "vulkan", "large-v3", 4, "q5_0", 1, 8, 1}, dir.root(), 1.0, o);
  EXPECT_EQ(fetched, (std::vector<std::string>{
                         WHISPER_CPP_REPO + "/ggml-large-v3-q5_0.bin (the large-v3 speech model)",
                         VAD_REPO + "/ggml-silero-v6.2.0.bin (the voice detector)"}));
  EXPECT_EQ(e.model(), dir / "ggml-large-v3-q5_0.bin");
  // This stub accepts whatever file it is asked for, so the refusal comes from the combination of
  // large-v2 and an empty precision.
  EXPECT_THROW(WhisperCppEngine(EnginePlan{"whisper.cpp", "vulkan", "large-v2", 4, "", 1, 8, 1}, dir.root(), 1.0, o),
               std::out_of_range);
}

// A runtime that hands back fixed segments, for the CTranslate2 engine's own mapping.
class FixedRuntime : public WhisperRuntime {
 public:
  // Ignores the sound and records what the engine passed on. The first segment has two words with
  // a sentence end between them, and the second has no words or scores and ends at 12.0, past the
  // duration of 10.0, to exercise the cap on progress.
  RuntimeResult transcribe(const std::vector<float>& samples, const std::optional<std::string>& language, int beam,
                           int batch,
                           const std::function<void(const RuntimeSegment&, double)>& on_segment) override {
    seen_samples = samples.size();
    seen_beam = beam;
    seen_batch = batch;
    RuntimeResult r;
    r.language = language.value_or("fr");
    r.duration = 10.0;
    r.segments = {RuntimeSegment{1.0, 4.0, " Oui. Non ", {{" Oui.", 1.0, 1.5}, {" Non", 2.0, 2.5}}, -0.2, 0.1, 1.2},
                  RuntimeSegment{5.0, 12.0, "  sans mots ", {}, std::nullopt, std::nullopt, std::nullopt}};
    for (const auto& s : r.segments) on_segment(s, r.duration);
    return r;
  }
  size_t seen_samples = 0;
  int seen_beam = 0, seen_batch = 0;
};

TEST(EngineInterfaceTest, CTranslate2EngineMapsItsRuntime) {
  reelkit::testing::Scratch dir("rk-engines");
  testing::write_wav(dir / "a.wav", std::vector<int16_t>(3200, 0));
  // Set by the factory below and read after run, when the stub is sure to have been made.
  FixedRuntime* runtime = nullptr;
  FasterWhisperEngine e(EnginePlan{"faster-whisper", "cuda", "small", 8, "float16", 5, 16, 1}, dir.root(),
                        [&](const EnginePlan&, const fs::path&) {
                          auto r = std::make_unique<FixedRuntime>();
                          runtime = r.get();
                          return r;
                        });
  std::vector<double> progress;
  Transcript t = e.run(dir / "a.wav", std::nullopt, [&](double f) { progress.push_back(f); });
  EXPECT_EQ(runtime->seen_samples, 3200u);
  // The plan's 5 and 16 must arrive as beam and batch; swapped arguments would show up here.
  EXPECT_EQ(runtime->seen_beam, 5);
  EXPECT_EQ(runtime->seen_batch, 16);
  EXPECT_EQ(t.language, std::optional<std::string>("fr"));
  // Two segments become three lines: the first is split after "Oui.", and both pieces keep its
  // score of -0.2. The second has no words to split by, so its text is just trimmed.
  ASSERT_EQ(t.segments.size(), 3u);
  EXPECT_EQ(t.segments[0].text, "Oui.");
  EXPECT_EQ(t.segments[1].text, "Non");
  EXPECT_EQ(t.segments[1].avg_logprob, std::optional<double>(-0.2));
  EXPECT_EQ(t.segments[2].text, "sans mots");
  EXPECT_TRUE(t.segments[2].words.empty());
  // Progress is the segment's end over the duration: 4 / 10 = 0.4, while 12 / 10 = 1.2 is capped
  // at 1.0.
  EXPECT_EQ(progress, (std::vector<double>{0.4, 1.0}));
  EXPECT_THROW(e.run(dir / "missing.wav", std::nullopt, nullptr), std::runtime_error);
}

// Returns one segment whose word ends at 1.3, after the segment's own end at 1.0, and records the
// repository it was asked for.
class FixedMlx : public MlxLibrary {
 public:
  RuntimeResult transcribe(const fs::path&, const std::string& repo, const std::optional<std::string>&) override {
    asked = repo;
    RuntimeResult r;
    r.language = "ja";
    r.segments = {RuntimeSegment{0.0, 1.0, " こんにちは ", {{" こんにちは", 0.1, 1.3}}, std::nullopt, 0.2, std::nullopt}};
    return r;
  }
  std::string asked;
};

// Short names map to repositories that don't share one pattern: tiny has no suffix, small ends in
// -mlx, and turbo is a second name for large-v3-turbo. Names outside the table, such as large-v2
// or org/own-model, pass through unchanged.
TEST(EngineInterfaceTest, MlxEngineRepositoriesAndResult) {
  EXPECT_EQ(mlx_repo("large-v3-turbo"), "mlx-community/whisper-large-v3-turbo");
  EXPECT_EQ(mlx_repo("turbo"), "mlx-community/whisper-large-v3-turbo");
  EXPECT_EQ(mlx_repo("tiny"), "mlx-community/whisper-tiny");
  EXPECT_EQ(mlx_repo("small"), "mlx-community/whisper-small-mlx");
  EXPECT_EQ(mlx_repo("org/own-model"), "org/own-model");
  EXPECT_EQ(mlx_repo("large-v2"), "large-v2");
  FixedMlx* lib = nullptr;
  MlxEngine e(EnginePlan{"mlx", "metal", "small", 4, "int8", 1, 8, 1}, fs::path(), [&] {
    auto l = std::make_unique<FixedMlx>();
    lib = l.get();
    return l;
  });
  bool called = false;
  Transcript t = e.run("a.wav", std::nullopt, [&](double) { called = true; });
  // The library's transcribe takes no callback, so there is no step at which progress could be
  // reported.
  EXPECT_FALSE(called);
  EXPECT_EQ(lib->asked, "mlx-community/whisper-small-mlx");
  ASSERT_EQ(t.segments.size(), 1u);
  EXPECT_EQ(t.segments[0].text, "こんにちは");
  EXPECT_DOUBLE_EQ(t.segments[0].words[0].end_sec, 1.3);  // not clamped to the segment
  EXPECT_EQ(t.segments[0].no_speech_prob, std::optional<double>(0.2));
  EXPECT_EQ(t.language, std::optional<std::string>("ja"));
}

}  // namespace
}  // namespace reelkit::speech
