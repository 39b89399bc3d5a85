// The shared vocabulary between the scan and the model providers: the records a speech-to-text
// provider returns, the captioner's records, the progress callback, and the provider
// interfaces. Data and interfaces only: nothing here loads a model or keeps state.
//
// Interfaces are abstract classes; a provider derives from the ones it serves. The optional
// operations (unload, unload_idle, close) are capability interfaces of their own, so a caller
// finds them with dynamic_cast and treats their absence as "cannot do it".
// Thread safety: the records are plain values; providers state their own rules.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/util/errors.h"

namespace reelkit::models {

// A model that cannot be loaded or run now: its files missing and not to be had, the runtime
// absent, the load or the run failing. Callers that can answer without the model (a search
// leaving its picture part out) catch this and nothing wider, so that a failure of their own
// work (a locked or damaged index) still reaches their caller.
class ModelUnavailable : public Error {
 public:
  explicit ModelUnavailable(const std::string& message) : Error(ErrorKind::unavailable, message) {}
};

// One recognised word; times in seconds from the start of the transcribed audio.
struct Word {
  std::string text;
  double start_sec = 0.0;
  double end_sec = 0.0;
};

// One line of a transcript.
struct TranscriptSegment {
  double start_sec = 0.0;
  double end_sec = 0.0;
  std::string text;
  std::vector<Word> words;
  std::optional<std::string> speaker;
  std::optional<double> avg_logprob;
  std::optional<double> no_speech_prob;
  std::optional<double> compression_ratio;
};

// The result of one transcription: built as (language, segments), both required.
struct Transcript {
  Transcript(std::optional<std::string> language_, std::vector<TranscriptSegment> segments_)
      : language(std::move(language_)), segments(std::move(segments_)) {}
  std::optional<std::string> language;
  std::vector<TranscriptSegment> segments;
};

// What a captioner is told about the stretch it describes.
struct CaptionContext {
  std::filesystem::path asset_path;
  double start_sec = 0.0;
  double end_sec = 0.0;
  std::string nearby_dialogue;
};

struct Caption {
  std::string text_template;
  std::vector<std::string> tags;
};

// Fraction of the work done, 0.0 to 1.0.
using ProgressFn = std::function<void(double)>;

// A row-major float32 matrix: one row per input.
struct Matrix {
  size_t rows = 0;
  size_t cols = 0;
  std::vector<float> data;

  const float* row(size_t i) const { return data.data() + i * cols; }
  float* row(size_t i) { return data.data() + i * cols; }
  // Stacks `other`'s rows under these; an empty matrix takes its width.
  void append(const Matrix& other) {
    if (rows == 0) cols = other.cols;
    rows += other.rows;
    data.insert(data.end(), other.data.begin(), other.data.end());
  }
};

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // The engine and the model joined by a colon; read after the transcription it describes.
  virtual std::string model_id() const = 0;
  virtual Transcript transcribe(const std::filesystem::path& audio_path,
                                const std::optional<std::string>& language = std::nullopt,
                                const ProgressFn& progress = nullptr) = 0;
};

class Captioner {
 public:
  virtual ~Captioner() = default;
  virtual std::string model_id() const = 0;
  virtual std::vector<Caption> caption(const std::vector<std::filesystem::path>& frames,
                                       const CaptionContext& context) = 0;
};

// Joint image/text embedding: every row L2-normalised (divided by max(norm, 1e-8)); an empty
// input gives 0 rows of the model's width.
class ImageEmbedder {
 public:
  virtual ~ImageEmbedder() = default;
  virtual std::string model_id() const = 0;
  virtual Matrix embed_images(const std::vector<std::string>& jpegs) = 0;
  virtual Matrix embed_text(const std::vector<std::string>& texts) = 0;
};

class TextEmbedder {
 public:
  virtual ~TextEmbedder() = default;
  virtual std::string model_id() const = 0;
  virtual Matrix embed(const std::vector<std::string>& texts) = 0;
};

// Optional operations a provider object may offer.
class Unloadable {
 public:
  virtual ~Unloadable() = default;
  // Frees the loaded model now; it loads again on next use.
  virtual void unload() = 0;
  // Frees what has not been used for `older_than` seconds (none: the provider's own idle time).
  virtual void unload_idle(std::optional<double> older_than = std::nullopt) = 0;
};

class Closable {
 public:
  virtual ~Closable() = default;
  // Stops the provider's background work and unloads.
  virtual void close() = 0;
};

}  // namespace reelkit::models
