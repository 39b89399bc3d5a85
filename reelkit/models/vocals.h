// Vocal isolation: every voice of a clip (speech and singing) kept, everything else removed.
// The separation network (a Mel-Band RoFormer vocals model, float16 weights, MIT terms) works on
// spectrograms; around it sit reading a clip's audio with ffmpeg, a short-time Fourier transform
// and its inverse, overlapping faded 8-second segments, and writing a 24-bit WAV file.
//
// Audio is stereo float32 at SR, channel by channel ([2, n], each channel contiguous).
//
// Ownership: one VocalIsolator serves the whole agent (the vocals routes make it on first use).
// It owns the open model session and one idle-timer thread, joined when it is destroyed.
// Thread safety: the free functions keep no state. VocalIsolator's load, run, unload and done
// may be called from any thread; one run happens at a time.
#pragma once

#include <atomic>
#include <complex>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/models/halves.h"
#include "reelkit/models/onnx_runtime.h"

namespace reelkit::models::vocals {

inline constexpr int SR = 44100;
inline constexpr int N_FFT = 2048;
inline constexpr int BINS = N_FFT / 2 + 1;  // 1025
inline constexpr int HOP = 441;
inline constexpr size_t CHUNK = 352800;  // 8 s
inline constexpr size_t STEP = 176400;   // 4 s
inline constexpr size_t FADE = 35280;    // 0.8 s
inline constexpr int MAX_SECONDS = 900;
inline constexpr int SEGMENT_FRAMES = 801;  // 1 + CHUNK / HOP

inline constexpr const char* REPO = "audiojs/mel-roformer";
inline constexpr const char* REVISION = "c1aba02c00a0bee852d6754fe6ede8164f90a4b3";
inline constexpr const char* FILE = "mel-roformer.fp16.onnx";
inline constexpr long long DOWNLOAD_MB = 465;
inline constexpr const char* INPUT = "mix_spec";

// [channels, n] float32 samples, each channel contiguous.
struct Audio {
  size_t channels = 2;
  size_t n = 0;
  std::vector<float> data;

  Audio() = default;
  Audio(size_t channels_, size_t n_) : channels(channels_), n(n_), data(channels_ * n_, 0.0f) {}
  float* row(size_t c) { return data.data() + c * n; }
  const float* row(size_t c) const { return data.data() + c * n; }
  double seconds() const { return double(n) / SR; }
};

// [channels, BINS, frames] complex float32, bins before frames.
struct Spectrogram {
  size_t channels = 0;
  size_t frames = 0;
  std::vector<std::complex<float>> data;

  std::complex<float>& at(size_t c, size_t bin, size_t t) { return data[(c * BINS + bin) * frames + t]; }
  const std::complex<float>& at(size_t c, size_t bin, size_t t) const {
    return data[(c * BINS + bin) * frames + t];
  }
};

// The periodic Hann window of N_FFT values (denominator N_FFT, not N_FFT - 1).
const std::vector<float>& window();

// Frames centred every HOP samples over the signal extended by N_FFT / 2 mirrored samples at
// each end: 1 + L / HOP frames. Unscaled forward transform.
Spectrogram stft(const Audio& x);
// The exact inverse of stft's transform, windowed and overlap-added, divided by the summed
// squared window; the first N_FFT / 2 samples dropped, cut or zero-extended to `length`.
Audio istft(const Spectrogram& spec, size_t length);

// The network: [1, 4, BINS, SEGMENT_FRAMES] in (left re, left im, right re, right im), the same
// shape out holding the vocals.
using Network = std::function<std::vector<float>(const std::vector<float>&)>;
using Progress = std::function<void(double)>;

// The vocals of x: one padded segment for 8 s or less (progress 1.0 reported once, before the
// run); otherwise 8 s segments every 4 s over the clip mirrored by 4 s at each end, faded over
// 0.8 s where neighbours overlap, progress after each. Segments are accumulated in a sliding
// window, so besides x and the result only a few segments' worth of memory is held.
Audio separate(const Network& run, const Audio& x, const Progress& progress = nullptr);

// The ffmpeg arguments of read_audio; throws Error(invalid) "the clip has no length" when the
// length to read is 0 or less.
std::vector<std::string> read_audio_args(const std::string& ffmpeg, const std::string& path, double start,
                                         std::optional<double> end);
// Stereo float samples at SR of the file's first audio stream, from `start` for end - start
// seconds (at most MAX_SECONDS; MAX_SECONDS when end is absent). Fails with
// "couldn't read the audio: " and the end of ffmpeg's complaint, or why when it said nothing.
// `cancel`, when given, stops the read (ffmpeg killed) with StoppedWork once it reads true.
Audio read_audio(const std::string& ffmpeg, const std::string& path, double start, std::optional<double> end,
                 const std::atomic<bool>* cancel = nullptr);
// A 24-bit stereo WAV at SR, samples clipped to -1..1; replaces a file of that name.
void write_wav(const std::string& ffmpeg, const std::filesystem::path& path, const Audio& x,
               const std::atomic<bool>* cancel = nullptr);

// The work was stopped through its cancel flag (the agent is stopping).
struct StoppedWork : Error {
  explicit StoppedWork(const std::string& message) : Error(ErrorKind::unavailable, message) {}
};

// How long an ffmpeg run over `seconds` of audio may take before it counts as stuck: it holds
// the one-clip-at-a-time turn, so it must end.
double ffmpeg_timeout(double seconds);

}  // namespace reelkit::models::vocals

namespace reelkit::models {

class VocalIsolator {
 public:
  static constexpr double IDLE_SEC = 120.0;

  // idle_sec absent: IDLE_SEC; 0 or less keeps the model open until the isolator is destroyed.
  VocalIsolator(std::filesystem::path models_dir, int threads, double min_free_gb,
                std::optional<double> idle_sec = std::nullopt, ModelHooks hooks = {});
  ~VocalIsolator();
  VocalIsolator(const VocalIsolator&) = delete;
  VocalIsolator& operator=(const VocalIsolator&) = delete;

  bool loaded() const;
  // The model file is in the hub cache under the models folder (no network used).
  bool downloaded() const;
  // Cancels a pending idle unload and opens the model unless open (downloading it first).
  void load();
  // One network run; opens the model first when needed.
  std::vector<float> run(const std::vector<float>& spec);
  // A clip finished: the idle countdown starts again from now.
  void done();
  void unload();

  // Seconds until the pending idle unload, none when none is pending (tests).
  std::optional<double> pending_unload() const;

 private:
  std::string file() const;
  void open_locked();
  void timer_loop();

  std::filesystem::path models_dir_;
  int threads_;
  double min_free_gb_;
  double idle_sec_;
  ModelHooks hooks_;
  ModelSource source_;

  mutable std::mutex lock_;  // the session
  std::shared_ptr<Session> session_;

  mutable std::mutex timer_lock_;
  std::condition_variable timer_cv_;
  std::optional<double> deadline_;  // monotonic seconds of the pending unload
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace reelkit::models
