// The engines whose runtimes this build does not carry: CTranslate2 ("faster-whisper", in the
// agent's process) and MLX (Apple silicon). Each is built against the engine interface and a
// small runtime interface of ours, so a build that links a runtime only supplies it; here no
// runtime is present and construction fails with EngineNotInBuild.
// Thread safety: as every engine (engine.h).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/speech/engine.h"

namespace reelkit::speech {

// A segment as a Whisper runtime hands it over.
struct RuntimeWord {
  std::string text;  // as decoded, with the model's own spacing
  double start = 0.0;
  double end = 0.0;
};
struct RuntimeSegment {
  double start = 0.0;
  double end = 0.0;
  std::string text;
  std::vector<RuntimeWord> words;
  std::optional<double> avg_logprob;
  std::optional<double> no_speech_prob;
  std::optional<double> compression_ratio;
};
struct RuntimeResult {
  std::optional<std::string> language;
  double duration = 0.0;  // seconds of the whole input
  std::vector<RuntimeSegment> segments;
};

// What the CTranslate2 engine needs of its runtime: load a model, transcribe samples in
// batches with the plan's beam and batch size, word timings and the voice filter (700 ms
// minimum silence). `on_segment` sees each segment as it is produced.
class WhisperRuntime {
 public:
  virtual ~WhisperRuntime() = default;
  virtual RuntimeResult transcribe(const std::vector<float>& samples, const std::optional<std::string>& language,
                                   int beam_size, int batch_size,
                                   const std::function<void(const RuntimeSegment&, double duration)>& on_segment) = 0;
};

// The runtime for a plan, or none when the build has none (here: always none).
using CT2Loader = std::function<std::unique_ptr<WhisperRuntime>(const EnginePlan&, const std::filesystem::path&)>;
CT2Loader ct2_loader();

// The 16 kHz mono 16-bit WAV as float samples (value / 32768). Throws std::invalid_argument
// "<file name>: expected 16 kHz mono 16-bit PCM" for any other layout.
std::vector<float> load_wav_16k(const std::filesystem::path& path);

class FasterWhisperEngine : public SpeechEngine {
 public:
  // Throws EngineNotInBuild("CTranslate2") when `load` is none or gives no runtime.
  FasterWhisperEngine(const EnginePlan& plan, const std::filesystem::path& models_dir, CT2Loader load = ct2_loader());
  Transcript run(const std::filesystem::path& audio, const std::optional<std::string>& language,
                 const ProgressFn& progress, bool context = true) override;

 private:
  EnginePlan plan_;
  std::unique_ptr<WhisperRuntime> runtime_;
};

// The MLX transcription library's one call: a WAV path, a repository, the language, word
// timings on and previous-text conditioning off.
class MlxLibrary {
 public:
  virtual ~MlxLibrary() = default;
  virtual RuntimeResult transcribe(const std::filesystem::path& audio, const std::string& repo,
                                   const std::optional<std::string>& language) = 0;
};
using MlxLoader = std::function<std::unique_ptr<MlxLibrary>()>;
MlxLoader mlx_loader();

// The repository the MLX library is asked for: a model holding "/" unchanged, else its row of
// MLX_REPOS, else the model unchanged.
std::string mlx_repo(const std::string& model);

class MlxEngine : public SpeechEngine {
 public:
  // Throws EngineNotInBuild("MLX") when the library cannot be loaded.
  MlxEngine(const EnginePlan& plan, const std::filesystem::path& models_dir, MlxLoader load = mlx_loader());
  // The library's segments become the lines unchanged (trimmed texts); progress is never called.
  Transcript run(const std::filesystem::path& audio, const std::optional<std::string>& language,
                 const ProgressFn& progress, bool context = true) override;
  const std::string& repo() const { return repo_; }

 private:
  std::unique_ptr<MlxLibrary> mlx_;
  std::string repo_;
};

}  // namespace reelkit::speech
