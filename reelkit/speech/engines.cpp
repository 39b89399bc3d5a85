/*
 * Builds the speech engine a plan names and turns what a Whisper runtime returns into transcript
 * lines. The CTranslate2 and MLX constructors ask a loader for their runtime and throw
 * EngineNotInBuild when none comes; both loaders are empty here, so their default arguments lead
 * there. Given a runtime, the CTranslate2 path decodes the WAV to floats and cuts each segment
 * into sentences as it arrives, while the MLX path hands over the file's path and converts the
 * finished result.
 */
#include "reelkit/speech/engines.h"

#include <algorithm>
#include <fstream>

#include "reelkit/speech/segments.h"
#include "reelkit/speech/wav.h"
#include "reelkit/speech/whisper_cpp.h"
#include "reelkit/util/text.h"

namespace reelkit::speech {

namespace fs = std::filesystem;

CT2Loader ct2_loader() { return nullptr; }
MlxLoader mlx_loader() { return nullptr; }

bool engine_in_build(const std::string& engine) {
  if (engine == "whisper.cpp") return true;
  if (engine == "mlx") return static_cast<bool>(mlx_loader());
  // Any name other than the two above is answered as CTranslate2, the same fall-through as in
  // make_engine; the two have to agree.
  return CTRANSLATE2_IN_BUILD && static_cast<bool>(ct2_loader());
}

std::optional<std::string> engine_unavailable_reason(const std::string& engine) {
  if (engine_in_build(engine)) return std::nullopt;
  return EngineNotInBuild(engine == "mlx" ? "MLX" : "CTranslate2").what();
}

std::vector<float> load_wav_16k(const fs::path& path) {
  const WavLayout w = read_wav_layout(path);
  if (w.channels != 1 || w.sample_rate != 16000 || w.bytes_per_sample != 2)
    throw std::invalid_argument(path.filename().string() + ": expected 16 kHz mono 16-bit PCM");
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(w.data_offset));
  std::vector<char> raw(w.frames * 2);
  // Zero frames skip the read and give an empty vector; a read that comes up short throws instead
  // of passing zeros on as silence.
  if (!raw.empty() && !in.read(raw.data(), static_cast<std::streamsize>(raw.size())))
    throw std::runtime_error(path.filename().string() + ": cannot be read");
  std::vector<float> out(w.frames);
  for (size_t i = 0; i < w.frames; ++i) {
    const auto lo = static_cast<unsigned char>(raw[2 * i]);
    const auto hi = static_cast<unsigned char>(raw[2 * i + 1]);
    // Joined byte by byte, so the host's byte order doesn't matter: 0x00 0x80 becomes 0x8000, read
    // as -32768, and ends as -1.0.
    const auto v = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    out[i] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

// ---- CTranslate2 ---------------------------------------------------------------------------

FasterWhisperEngine::FasterWhisperEngine(const EnginePlan& plan, const fs::path& models_dir, CT2Loader load)
    : plan_(plan) {
  // Calling an empty std::function would throw std::bad_function_call, so a missing loader is
  // skipped and ends in the same error as one that returns nothing.
  if (load) runtime_ = load(plan, models_dir);
  if (!runtime_) throw EngineNotInBuild("CTranslate2");
}

Transcript FasterWhisperEngine::run(const fs::path& audio, const std::optional<std::string>& language,
                                    const ProgressFn& progress, bool /*context*/) {
  const std::vector<float> samples = load_wav_16k(audio);
  std::vector<TranscriptSegment> lines;
  RuntimeResult result = runtime_->transcribe(
      samples, language, plan_.beam_size, plan_.batch_size, [&](const RuntimeSegment& s, double duration) {
        TranscriptSegment line;
        line.start_sec = s.start;
        line.end_sec = s.end;
        line.text = util::strip(s.text);
        std::vector<std::string> raw;
        for (const RuntimeWord& w : s.words) {
          line.words.push_back({util::strip(w.text), w.start, w.end});
          // Kept untrimmed beside the trimmed word: split_sentences joins these into the line's
          // text, and the blanks between words come from them.
          raw.push_back(w.text);
        }
        line.avg_logprob = s.avg_logprob;
        line.no_speech_prob = s.no_speech_prob;
        line.compression_ratio = s.compression_ratio;
        for (TranscriptSegment& piece : split_sentences(line, raw)) lines.push_back(std::move(piece));
        // Guards the division, and caps a segment that ends past the input: 30.6 of 30.0 seconds
        // is reported as 1.0, not 1.02.
        if (progress && duration != 0.0) progress(std::min(1.0, s.end / duration));
      });
  return Transcript(result.language, std::move(lines));
}

// ---- MLX -----------------------------------------------------------------------------------

std::string mlx_repo(const std::string& model) {
  if (model.find('/') != std::string::npos) return model;
  auto it = MLX_REPOS.find(model);
  return it == MLX_REPOS.end() ? model : it->second;
}

MlxEngine::MlxEngine(const EnginePlan& plan, const fs::path& /*models_dir*/, MlxLoader load) {
  if (load) mlx_ = load();
  if (!mlx_) throw EngineNotInBuild("MLX");
  repo_ = mlx_repo(plan.model);
}

Transcript MlxEngine::run(const fs::path& audio, const std::optional<std::string>& language,
                          const ProgressFn& /*progress*/, bool /*context*/) {
  RuntimeResult result = mlx_->transcribe(audio, repo_, language);
  std::vector<TranscriptSegment> lines;
  for (const RuntimeSegment& s : result.segments) {
    TranscriptSegment line;
    line.start_sec = s.start;
    line.end_sec = s.end;
    line.text = util::strip(s.text);
    for (const RuntimeWord& w : s.words) line.words.push_back({util::strip(w.text), w.start, w.end});
    line.avg_logprob = s.avg_logprob;
    line.no_speech_prob = s.no_speech_prob;
    line.compression_ratio = s.compression_ratio;
    lines.push_back(std::move(line));
  }
  return Transcript(result.language, std::move(lines));
}

// ---- factory -------------------------------------------------------------------------------

std::unique_ptr<SpeechEngine> make_engine(const EnginePlan& plan, const fs::path& models_dir, double min_free_gb) {
  // Only this engine is given min_free_gb; the other two get their runtime from the default
  // loaders.
  if (plan.engine == "whisper.cpp") return std::make_unique<WhisperCppEngine>(plan, models_dir, min_free_gb);
  if (plan.engine == "mlx") return std::make_unique<MlxEngine>(plan, models_dir);
  return std::make_unique<FasterWhisperEngine>(plan, models_dir);
}

}  // namespace reelkit::speech
