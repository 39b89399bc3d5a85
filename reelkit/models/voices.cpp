/*
 * Turns a media file's sound into one unit-length voice vector per time span. An ffmpeg child
 * process writes raw 16-bit mono samples to a pipe, and they become floats as they arrive. Each
 * span is then cut out by sample position, turned into mean-free log mel features, and run through
 * the speaker network on its own. The window and filterbank tables are built once and shared by
 * all threads, while the network session is opened on the first call under a lock and then reused.
 */
#include "reelkit/models/voices.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <kissfft/kissfft.hh>

#include <cmath>
#include <complex>
#include <cstring>
#include <stdexcept>

#include "reelkit/media/ffmpeg.h"
#include "reelkit/models/hashes.h"
#include "reelkit/util/process.h"

namespace reelkit::models::voices {

namespace {

// Lower limit for a band's energy before the logarithm: digital silence gives about -15.9 instead
// of minus infinity.
constexpr double FLOOR = 1.1920929e-07;  // float32 machine epsilon, 2^-23
constexpr int BINS = N_FFT / 2 + 1;

double mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }

}  // namespace

const std::array<double, FRAME>& window() {
  static const std::array<double, FRAME> w = [] {
    std::array<double, FRAME> a{};
    // The curve is symmetric, reaching zero at both n = 0 and n = 399. The cosine never exceeds 1,
    // so the base is never negative, which the fractional power needs.
    for (int n = 0; n < FRAME; ++n) a[n] = std::pow(0.5 - 0.5 * std::cos(2.0 * M_PI * n / (FRAME - 1)), 0.85);
    return a;
  }();
  return w;
}

// Places n_mels + 2 edges evenly on the mel scale; row i rises from edge i to edge i + 1 and falls
// to edge i + 2. With the defaults, 82 edges lie about 34.7 mel apart, and neighbouring triangles
// overlap by half.
std::vector<float> mel_bank(int n_fft, int n_mels, double lo, double hi) {
  int bins = n_fft / 2 + 1;
  std::vector<double> edges(n_mels + 2);
  double mlo = mel(lo), mhi = mel(hi);
  // numpy's linspace: start + i * step, the last point exactly the end.
  double step = (mhi - mlo) / double(n_mels + 1);
  for (int i = 0; i < n_mels + 2; ++i) edges[i] = mlo + i * step;
  edges[n_mels + 1] = mhi;
  std::vector<double> m(bins);
  for (int k = 0; k < bins; ++k) m[k] = mel(double(k) * SR / n_fft);
  std::vector<float> out(size_t(n_mels) * bins);
  for (int i = 0; i < n_mels; ++i) {
    for (int k = 0; k < bins; ++k) {
      double up = (m[k] - edges[i]) / (edges[i + 1] - edges[i]);
      double down = (edges[i + 2] - m[k]) / (edges[i + 2] - edges[i + 1]);
      // The smaller slope forms the triangle, and the clamp zeroes it outside its edges. Halfway
      // up the rising side, up is 0.5 and down is above 1, so the weight is 0.5.
      out[size_t(i) * bins + k] = float(std::max(0.0, std::min(up, down)));
    }
  }
  return out;
}

const std::vector<float>& bank() {
  static const std::vector<float> b = mel_bank();
  return b;
}

std::vector<std::string> read_audio_args(const std::string& path, std::optional<long long> stream_index,
                                         const std::string& ffmpeg) {
  // An explicit index counts the file's streams of every kind, so 1 gives "0:1", which need not be
  // the second audio stream.
  std::string selector = stream_index ? "0:" + std::to_string(*stream_index) : "0:a:0";
  std::vector<std::string> args{ffmpeg, "-nostdin", "-v", "error"};
  for (auto& a : media::input_args(path)) args.push_back(a);
  for (const char* a : {"-map"}) args.push_back(a);
  args.push_back(selector);
  // The output is headerless, so read_audio depends on exactly this format: one channel, 16000 Hz,
  // two bytes per sample with the low byte first.
  for (const char* a : {"-ac", "1", "-ar", "16000", "-f", "s16le", "-"}) args.push_back(a);
  return args;
}

std::vector<float> read_audio(const std::string& path, std::optional<long long> stream_index, const std::string& ffmpeg,
                              double timeout_sec, std::optional<double> expected_sec) {
  // The samples are converted as ffmpeg writes them: a film's sound is held once, as floats,
  // never also as its raw bytes (a 3-hour film is 690 MB of floats).
  util::ChildProcess::Options options;
  options.pipe_stdout = true;
  util::ChildProcess child(read_audio_args(path, stream_index, ffmpeg), options);
  std::vector<float> samples;
  // Only a plausible duration reserves memory, with one spare second: 10 s reserves 176000
  // samples. It is a hint and never limits how much is read.
  if (expected_sec && *expected_sec > 0 && *expected_sec < 24 * 3600)
    samples.reserve(static_cast<size_t>(*expected_sec * 16000.0) + 16000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  unsigned char buf[65536];
  size_t carry = 0;  // an odd byte left from the previous read
  const int fd = child.stdout_fd();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child.stop(0.5);
      throw AudioReadError("ffmpeg did not finish reading the sound within " + std::to_string(int(timeout_sec)) + " s",
                           std::nullopt, true);
    }
    pollfd p{fd, POLLIN, 0};
    // Waiting at most a second at a time brings the loop back to the deadline check even when
    // ffmpeg writes nothing.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    ssize_t n = ::read(fd, buf + carry, sizeof buf - carry);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    size_t have = carry + static_cast<size_t>(n);
    size_t whole = have / 2;
    for (size_t i = 0; i < whole; ++i) {
      // Joining the bytes by shifts works on any host byte order. Bytes 00 80 make 0x8000, which
      // is -32768 as a signed value and -1.0 after scaling.
      auto v = int16_t(uint16_t(buf[2 * i]) | (uint16_t(buf[2 * i + 1]) << 8));
      samples.push_back(float(v) / 32768.0f);
    }
    carry = have % 2;
    // A pipe read can end in the middle of a sample. After 3 bytes, one sample is stored, the
    // third byte moves to the front, and the next read continues behind it.
    if (carry) buf[0] = buf[have - 1];
  }
  // End of output is not yet success: the exit status decides. The child gets at least half a
  // second to exit, even if reading used up the deadline.
  const auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
  if (!child.wait(std::max(0.5, left))) {
    child.stop(0.5);
    throw AudioReadError("ffmpeg did not finish reading the sound within " + std::to_string(int(timeout_sec)) + " s",
                         std::nullopt, true);
  }
  const int code = child.exit_code().value_or(-1);
  // Codes above 128 are taken as 128 plus a signal number, so 137 is reported as signal 9 and the
  // error carries no status.
  if (code > 128)
    throw AudioReadError("ffmpeg was stopped by signal " + std::to_string(code - 128) + " while reading the sound",
                         std::nullopt, false);
  if (code != 0)
    throw AudioReadError("ffmpeg exited with status " + std::to_string(code) + " while reading the sound", code, false);
  // A duration far off the sound's own length leaves room worth giving back.
  if (samples.capacity() - samples.size() > samples.size() / 4) samples.shrink_to_fit();
  return samples;
}

Features fbank(const float* x, size_t n) {
  Features f;
  // This check must come first, because the unsigned subtraction below would wrap around for a
  // shorter input.
  if (n < size_t(FRAME)) return f;
  // Only full frames count and the leftover tail is ignored: 16000 samples give 1 + 15600 / 160 =
  // 98 frames.
  size_t frames = 1 + (n - FRAME) / HOP;
  f.frames = frames;
  f.values.assign(frames * N_MELS, 0.0f);
  const auto& w = window();
  const auto& b = bank();
  // One transform object per thread, so concurrent embed calls never share its working state.
  static thread_local kissfft<double> fft(N_FFT, false);
  std::vector<std::complex<double>> in(N_FFT), out(N_FFT);
  std::vector<double> energies(frames * N_MELS);
  std::array<double, FRAME> frame{};
  std::array<double, BINS> power{};
  for (size_t t = 0; t < frames; ++t) {
    const float* src = x + t * HOP;
    double mean = 0;
    for (int j = 0; j < FRAME; ++j) mean += double(src[j]);
    mean /= FRAME;
    for (int j = 0; j < FRAME; ++j) frame[j] = double(src[j]) - mean;
    // Pre-emphasis within the frame, the first sample against itself.
    for (int j = FRAME - 1; j > 0; --j) frame[j] -= 0.97 * frame[j - 1];
    // This runs after the loop, and the loop goes backwards, so that every sample is reduced by
    // its neighbour's unmodified value.
    frame[0] -= 0.97 * frame[0];
    for (int j = 0; j < N_FFT; ++j) in[j] = j < FRAME ? std::complex<double>(frame[j] * w[j], 0.0) : 0.0;
    fft.transform(in.data(), out.data());
    for (int k = 0; k < BINS; ++k) power[k] = std::norm(out[k]);
    for (int m = 0; m < N_MELS; ++m) {
      const float* row = b.data() + size_t(m) * BINS;
      double e = 0;
      for (int k = 0; k < BINS; ++k) e += power[k] * double(row[k]);
      energies[t * N_MELS + m] = std::log(std::max(e, FLOOR));
    }
  }
  // Removing each band's mean over the span cancels a constant gain, which is only an added
  // constant after the logarithm. A span with a single frame therefore becomes all zeros.
  for (int m = 0; m < N_MELS; ++m) {
    double mean = 0;
    for (size_t t = 0; t < frames; ++t) mean += energies[t * N_MELS + m];
    mean /= double(frames);
    for (size_t t = 0; t < frames; ++t) f.values[t * N_MELS + m] = float(energies[t * N_MELS + m] - mean);
  }
  return f;
}

// Positions are truncated to whole samples and held within 0 to total; an end before the start
// gives an empty range. With 20000 samples, 0.5 to 1.5 s gives 8000 to 20000.
std::pair<size_t, size_t> span_samples(double start, double end, size_t total) {
  auto pos = [&](double sec) -> size_t {
    double p = std::trunc(sec * SR);
    if (p <= 0) return 0;
    return std::min(size_t(p), total);
  };
  size_t a = pos(start), b = pos(end);
  if (b < a) b = a;
  return {a, b};
}

}  // namespace reelkit::models::voices

namespace reelkit::models {

// source_ reads the member hooks_, since the parameter has already been moved from. This relies on
// hooks_ being declared before source_.
VoiceModel::VoiceModel(std::filesystem::path models_dir, ModelHooks hooks)
    : models_dir_(std::move(models_dir)),
      hooks_(std::move(hooks)),
      source_(hooks_.source.value_or(ModelSource{voices::REPO, voices::REVISION})) {}

std::shared_ptr<Session> VoiceModel::session() {
  // The lock is held through the download and opening, so other first callers wait for the same
  // session.
  std::lock_guard g(lock_);
  if (session_) return session_;
  require_pinned(source_);
  const HubClient& hub = hooks_.hub ? *hooks_.hub : default_hub();
  auto path = checked_download(source_.repo, voices::FILE, source_.revision, models_dir_.string(), hub);
  // Always on the processor, with ONNX Runtime's defaults: the model is small and the
  // graphics card is left to the picture models.
  session_ = ort_library()->open_session(path, SessionOptions{});
  return session_;
}

// Runs the network once per voiced span, since spans differ in frame count. Rows are collected
// first and copied into the matrix once its width is known.
voices::VoiceVectors VoiceModel::embed(const std::vector<float>& audio,
                                       const std::vector<std::pair<double, double>>& spans) {
  auto sess = session();
  voices::VoiceVectors out;
  out.rows.rows = spans.size();
  out.rows.cols = 0;
  std::vector<std::vector<float>> rows;
  rows.reserve(spans.size());
  for (const auto& [start, end] : spans) {
    auto [a, b] = voices::span_samples(start, end, audio.size());
    auto feats = voices::fbank(audio.data() + a, b - a);
    if (feats.frames == 0) {
      // Too short for one 25 ms frame: an empty input would fail the model run, so the line
      // gets no voice instead.
      rows.emplace_back();
      // The empty row and this flag are added together, keeping both lists aligned with the spans.
      out.voiced.push_back(false);
      continue;
    }
    Feed feed;
    feed.emplace("x", Tensor::of_floats({1, int64_t(feats.frames), voices::N_MELS}, feats.values));
    auto outs = sess->run({}, feed);
    if (outs.empty()) throw std::runtime_error("the speaker model returned no output");
    auto values = outs[0].to_floats();
    // The first dimension is taken as the batch, so a shape of 1 x 192 gives a width of 192; an
    // output without dimensions is used whole.
    size_t width =
        outs[0].shape().empty() ? values.size() : values.size() / size_t(std::max<int64_t>(outs[0].shape()[0], 1));
    std::vector<float> row(values.begin(), values.begin() + width);
    double sum = 0;
    for (float v : row) sum += double(v) * v;
    // The lower limit avoids dividing by zero for an all-zero output. With unit length, the dot
    // product of two rows is their cosine similarity.
    double norm = std::max(std::sqrt(sum), 1e-9);
    for (float& v : row) v = float(v / norm);
    if (out.rows.cols == 0) out.rows.cols = width;
    rows.push_back(std::move(row));
    out.voiced.push_back(true);
  }
  // With no voiced span, the matrix still gets the model's usual width, filled with zeros.
  if (out.rows.cols == 0) out.rows.cols = 192;
  out.rows.data.assign(out.rows.rows * out.rows.cols, 0.0f);
  for (size_t i = 0; i < rows.size(); ++i)
    if (!rows[i].empty())
      std::copy(rows[i].begin(), rows[i].begin() + std::min(rows[i].size(), out.rows.cols), out.rows.row(i));
  return out;
}

}  // namespace reelkit::models
