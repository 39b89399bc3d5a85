// The speech engine interface: what the transcriber builds from an EnginePlan and calls to
// turn one 16 kHz mono WAV into a Transcript. Three engines implement it: CTranslate2
// ("faster-whisper"), whisper.cpp's command-line program ("whisper.cpp") and MLX ("mlx").
// Only the transcriber (transcriber.h) builds and calls engines; the dialogue stages call the
// transcriber, never an engine.
//
// Ownership: an engine is owned by one transcriber through a unique_ptr; destroying it frees
// its model (and any graphics memory) at once. It has no close or stop of its own.
// Thread safety: an engine is never used by two threads at once (the transcriber's lock sees
// to it); run and its progress callback run on the caller's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "reelkit/models/base.h"
#include "reelkit/speech/whisper_plan.h"
#include "reelkit/util/errors.h"

namespace reelkit::speech {

using models::ProgressFn;
using models::Transcript;
using models::TranscriptSegment;
using models::Word;

// whisper.cpp's program itself failed: it would not start, stopped responding, or ended
// without a usable result. Never raised because a scan was stopped. The transcriber answers
// it by transcribing the same file on the CPU fall-back engine.
class WhisperCppFailed : public Error {
 public:
  explicit WhisperCppFailed(const std::string& message) : Error(ErrorKind::unavailable, message) {}
};

// The engine's runtime is not part of this build (CTranslate2 and MLX here). The message is
// "<engine> is not in this build", a sentence `info`, `self-test` and a failed transcription
// all show unchanged.
class EngineNotInBuild : public Error {
 public:
  explicit EngineNotInBuild(const std::string& engine)
      : Error(ErrorKind::unavailable, engine + " is not in this build"), engine_(engine) {}
  const std::string& engine() const { return engine_; }

 private:
  std::string engine_;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  // Transcribes one whole 16 kHz mono 16-bit PCM WAV.
  //  - language: a code, or none/empty to let the model detect it;
  //  - progress: called on this thread with the fraction done (0.0..1.0, never above 1.0), as
  //    often as the engine likes or never; an exception it throws (a cancelled scan) ends run
  //    with that same exception;
  //  - context: false decodes without feeding the previous text back to the model (loop
  //    repair of stretches that looped); only whisper.cpp acts on it.
  // Result: segments in time order with times in seconds from the start of the WAV, words
  // possibly empty, scores where the engine has them, speaker none; lines are sentence-sized.
  // Throws WhisperCppFailed (whisper.cpp only, when the program failed); every other error
  // passes to the caller unchanged.
  virtual Transcript run(const std::filesystem::path& audio, const std::optional<std::string>& language,
                         const ProgressFn& progress, bool context = true) = 0;
};

// Builds the engine the plan's `engine` names: "whisper.cpp" the whisper.cpp engine, "mlx" the
// MLX engine, anything else the CTranslate2 engine. Blocks while model files are found,
// downloaded (into models_dir, leaving min_free_gb free) and loaded. Any error passes out:
// EngineNotInBuild, "whisper.cpp isn't installed", LowDiskSpace, a failed download or checksum.
using EngineFactory = std::function<std::unique_ptr<SpeechEngine>(
    const EnginePlan& plan, const std::filesystem::path& models_dir, double min_free_gb)>;

std::unique_ptr<SpeechEngine> make_engine(const EnginePlan& plan, const std::filesystem::path& models_dir,
                                          double min_free_gb);

// Whether this build can construct the named engine at all ("whisper.cpp" always can; whether
// its program is installed is another question), and the sentence shown when it cannot.
bool engine_in_build(const std::string& engine);
std::optional<std::string> engine_unavailable_reason(const std::string& engine);

}  // namespace reelkit::speech
