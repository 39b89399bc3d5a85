// Speaker voice vectors: one stream of a media file decoded whole to 16 kHz mono through
// ffmpeg, Kaldi-style 80-band log mel filterbank features computed here, and the 3D-Speaker
// CAM++ model (Chinese and English, Apache-2.0) turning each line's features into a 192-value
// vector of unit length, alike for lines said by the same person.
//
// Ownership: a VoiceModel owns its session, made on the first embed and kept for the object's
// life (nothing unloads it). Construction touches no file.
// Thread safety: read_audio, fbank and the tables are pure. VoiceModel::embed may run on
// several threads at once; the first session is made under a lock, so two first calls make
// one session.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/models/base.h"
#include "reelkit/models/halves.h"
#include "reelkit/models/onnx_runtime.h"
#include "reelkit/util/errors.h"

namespace reelkit::models::voices {

inline constexpr int SR = 16000;
inline constexpr double MIN_LINE_SEC = 1.0;
inline constexpr int MIN_FILE_LINES = 3;
// An ONNX export of CAM++ that holds FILE, taken from this repository at this commit: a later
// re-export under the same name gives different vectors.
inline constexpr const char* REPO = "csukuangfj/speaker-embedding-models";
inline constexpr const char* REVISION = "0743f301363dec56491a490f6d6cbc9d67f9a3bf";
inline constexpr const char* FILE = "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx";
inline constexpr const char* MODEL_ID = "campplus-zh-en-common-advanced";
inline constexpr int FRAME = 400;  // 25 ms
inline constexpr int HOP = 160;    // 10 ms
inline constexpr int N_FFT = 512;
inline constexpr int N_MELS = 80;
inline constexpr double READ_TIMEOUT_SEC = 1800;

// ffmpeg failed to decode the stream: a non-zero exit (the status is kept) or a time-out.
class AudioReadError : public Error {
 public:
  AudioReadError(const std::string& message, std::optional<int> status, bool timed_out)
      : Error(ErrorKind::unavailable, message), status(status), timed_out(timed_out) {}
  std::optional<int> status;
  bool timed_out;
};

// The 400-point Povey window: (0.5 - 0.5 cos(2 pi n / 399)) ^ 0.85.
const std::array<double, FRAME>& window();
// The 80 x 257 mel filterbank (row-major float32), computed once.
const std::vector<float>& bank();
// A filterbank of n_mels rows and n_fft / 2 + 1 columns, row-major.
std::vector<float> mel_bank(int n_fft = N_FFT, int n_mels = N_MELS, double lo = 20.0, double hi = 8000.0);

// The arguments read_audio gives ffmpeg: the first audio stream ("0:a:0") without an index,
// else "0:<index>".
std::vector<std::string> read_audio_args(const std::string& path, std::optional<long long> stream_index,
                                         const std::string& ffmpeg = "ffmpeg");
// The whole stream as 16 kHz mono float32 samples (s16 / 32768). ProgramNotFound when ffmpeg
// cannot start; AudioReadError on a non-zero exit or after READ_TIMEOUT_SEC.
std::vector<float> read_audio(const std::string& path, std::optional<long long> stream_index,
                              const std::string& ffmpeg = "ffmpeg", double timeout_sec = READ_TIMEOUT_SEC);

// Features of one line: T x 80 row-major float32 (T = 1 + (N - 400) / 160; 0 rows under 400
// samples), each column's mean removed.
struct Features {
  size_t frames = 0;
  std::vector<float> values;
};
Features fbank(const float* x, size_t n);
inline Features fbank(const std::vector<float>& x) { return fbank(x.data(), x.size()); }

// The sample range [first, last) of a span, cut to the samples there are.
std::pair<size_t, size_t> span_samples(double start, double end, size_t total);

// Voice vectors of spans, in span order. `voiced[i]` is false for a span too short for one
// frame (fewer than 400 samples): its row is zeros and it gets no voice.
struct VoiceVectors {
  Matrix rows;  // spans x 192
  std::vector<bool> voiced;
};

}  // namespace reelkit::models::voices

namespace reelkit::models {

class VoiceModel {
 public:
  explicit VoiceModel(std::filesystem::path models_dir, ModelHooks hooks = {});

  std::string model_id() const { return voices::MODEL_ID; }
  const std::filesystem::path& models_dir() const { return models_dir_; }

  // The session, made on first use: the file is found in (or fetched into) the hub cache and
  // checked; the model runs on the processor with ONNX Runtime's default options. A failed
  // fetch or load leaves none, so the next call tries again.
  std::shared_ptr<Session> session();
  voices::VoiceVectors embed(const std::vector<float>& audio, const std::vector<std::pair<double, double>>& spans);

 private:
  std::filesystem::path models_dir_;
  ModelHooks hooks_;
  ModelSource source_;
  std::mutex lock_;
  std::shared_ptr<Session> session_;
};

}  // namespace reelkit::models
