/*
 * Separates the vocals from stereo audio and handles the audio and model around that work. Audio
 * is read as raw samples from ffmpeg, cut into overlapping segments, turned into spectrograms for
 * the network, turned back and blended, then written as a WAV file again by ffmpeg. The separation
 * takes the network as a callable, so it does not depend on how the model is held. VocalIsolator
 * holds the model: it opens the session on demand and, once told that a run is done, lets a timer
 * thread drop it after an idle time. One lock guards the session and a second one the timer's
 * deadline.
 */
#include "reelkit/models/vocals.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>

#include <kissfft/kissfft.hh>

#include "reelkit/media/ffmpeg.h"
#include "reelkit/media/reasons.h"
#include "reelkit/models/hub.h"
#include "reelkit/models/ort_session.h"
#include "reelkit/util/errors.h"
#include "reelkit/util/log.h"
#include "reelkit/util/process.h"
#include "reelkit/util/text.h"
#include "reelkit/util/threads.h"

namespace reelkit::models::vocals {

namespace {

// Serves as the index of the highest bin and as the mirrored padding that centres each frame on
// its sample.
constexpr size_t HALF = N_FFT / 2;

// The last `n` characters of ffmpeg's error output, undecodable bytes replaced.
std::string tail_chars(const std::string& bytes, size_t n) {
  // Cuts by code points, not bytes, so the kept text cannot begin in the middle of a character.
  std::u32string text = util::to_u32(util::utf8_replace(bytes));
  if (text.size() > n) text.erase(0, text.size() - n);
  return util::from_u32(text);
}

// Sample j of x extended by `pad` mirrored samples at each end (the edge sample not repeated).
// A pad longer than the signal mirrors again, as numpy's "reflect" does.
inline float reflected(const float* x, size_t n, size_t pad, size_t j) {
  // Signed, because positions inside the left padding are negative. The signal must hold at least
  // one sample.
  long long e = (long long)j - (long long)pad;
  if (e >= 0 && e < (long long)n) return x[e];
  // A single sample would make the period 0, and the remainder below would divide by it.
  if (n == 1) return x[0];
  long long period = 2 * ((long long)n - 1);
  // The remainder of a negative number is negative in C++, so the period is added once and reduced
  // again. With n = 4 the period is 6: e = -2 gives m = 4, and 6 - 4 reads x[2].
  long long m = ((e % period) + period) % period;
  return x[m < (long long)n ? m : period - m];
}

// The forward plan has half the length because transform_real packs N_FFT real samples into HALF
// complex ones. The inverse works on the full, mirrored spectrum.
struct Transforms {
  kissfft<double> forward{HALF, false};  // real transform of N_FFT samples
  kissfft<double> inverse{N_FFT, true};
};
Transforms& transforms() {
  // One pair per thread: the plans are set up once for each thread and never shared between two of
  // them. The returned reference is meant for the calling thread only.
  static thread_local Transforms t;
  return t;
}

}  // namespace

const std::vector<float>& window() {
  static const std::vector<float> w = [] {
    std::vector<float> v(N_FFT);
    // Divides by N_FFT and not N_FFT - 1, which gives the periodic form of the Hann window: 0 at
    // the first sample, 1 at HALF, and no second 0 at the end.
    for (int k = 0; k < N_FFT; ++k) v[k] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * k / double(N_FFT)));
    return v;
  }();
  return w;
}

// Frame t is centred on sample t * HOP, with the signal mirrored by HALF at both ends. A signal
// shorter than HOP still gives one frame.
Spectrogram stft(const Audio& x) {
  Spectrogram s;
  s.channels = x.channels;
  s.frames = 1 + x.n / HOP;
  s.data.assign(s.channels * BINS * s.frames, {});
  const auto& w = window();
  auto& fft = transforms().forward;
  std::vector<double> frame(N_FFT);
  std::vector<std::complex<double>> out(HALF);
  for (size_t c = 0; c < x.channels; ++c) {
    const float* src = x.row(c);
    for (size_t t = 0; t < s.frames; ++t) {
      size_t first = t * HOP;  // in the extended signal
      // True when the whole frame lies inside the real signal, so samples can be read directly.
      // The other branch would give the same values, but works out a mirrored index for each
      // sample.
      if (x.n > HALF && first >= HALF && first + N_FFT <= x.n + HALF) {
        const float* p = src + (first - HALF);
        for (int k = 0; k < N_FFT; ++k) frame[k] = double(p[k]) * double(w[k]);
      } else {
        for (int k = 0; k < N_FFT; ++k) frame[k] = double(reflected(src, x.n, HALF, first + k)) * double(w[k]);
      }
      fft.transform_real(frame.data(), out.data());
      // The packed first value holds bin 0 (real) and bin N_FFT / 2 (real).
      s.at(c, 0, t) = {float(out[0].real()), 0.0f};
      s.at(c, HALF, t) = {float(out[0].imag()), 0.0f};
      for (size_t f = 1; f < HALF; ++f) s.at(c, f, t) = {float(out[f].real()), float(out[f].imag())};
    }
  }
  return s;
}

// Adds up the windowed inverse frames and divides by the summed squares of the window, because the
// window has been applied twice, once in stft and once here.
Audio istft(const Spectrogram& spec, size_t length) {
  const auto& w = window();
  auto& ifft = transforms().inverse;
  size_t T = spec.frames;
  // No frames is handled apart, since T - 1 would wrap around for an unsigned zero.
  size_t total = T == 0 ? 0 : N_FFT + size_t(HOP) * (T - 1);
  std::vector<float> env(total, 0.0f);
  for (size_t i = 0; i < T; ++i)
    for (int k = 0; k < N_FFT; ++k) env[i * HOP + k] += w[k] * w[k];
  Audio out(spec.channels, length);
  std::vector<float> acc(total);
  std::vector<std::complex<double>> full(N_FFT), time(N_FFT);
  for (size_t c = 0; c < spec.channels; ++c) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (size_t i = 0; i < T; ++i) {
      // The imaginary parts of bins 0 and N_FFT / 2 do not exist in a real signal's transform.
      full[0] = {double(spec.at(c, 0, i).real()), 0.0};
      full[HALF] = {double(spec.at(c, HALF, i).real()), 0.0};
      // The spectrogram keeps only the lower half of the bins. Their conjugates fill the upper
      // half, which makes the result of the inverse transform real.
      for (size_t f = 1; f < HALF; ++f) {
        auto v = spec.at(c, f, i);
        full[f] = {double(v.real()), double(v.imag())};
        full[N_FFT - f] = std::conj(full[f]);
      }
      // kissfft does not scale its inverse, hence the division by N_FFT when the frame is added
      // below.
      ifft.transform(full.data(), time.data());
      float* dst = acc.data() + i * HOP;
      for (int k = 0; k < N_FFT; ++k) dst[k] += float(time[k].real() / double(N_FFT)) * w[k];
    }
    float* row = out.row(c);
    for (size_t j = 0; j < length; ++j) {
      // Skips the HALF samples of padding that stft put before the signal.
      size_t src = j + HALF;
      if (src >= total) break;  // zero-extended
      float e = env[src];
      // Where almost no window weight has gathered, the sum is left as it is instead of being
      // divided by a value near zero.
      row[j] = e > 1e-11f ? acc[src] / e : acc[src];
    }
  }
  return out;
}

namespace {

// The vocals of one CHUNK-long stereo segment.
Audio one(const Network& run, const Audio& part) {
  Spectrogram s = stft(part);
  const size_t plane = size_t(BINS) * s.frames;
  // The network sees four planes: real and imaginary of the left channel, then real and imaginary
  // of the right. Channel 1 therefore uses planes 2 and 3, and the answer is read back in the same
  // layout.
  std::vector<float> input(4 * plane);
  for (size_t c = 0; c < 2; ++c) {
    float* re = input.data() + (2 * c) * plane;
    float* im = input.data() + (2 * c + 1) * plane;
    const auto* src = s.data.data() + c * plane;
    for (size_t k = 0; k < plane; ++k) {
      re[k] = src[k].real();
      im[k] = src[k].imag();
    }
  }
  std::vector<float> o = run(input);
  // A short answer would be read past its end. A longer one is accepted and only its first four
  // planes are used.
  if (o.size() < 4 * plane)
    throw Error(ErrorKind::internal, "the vocals model answered " + std::to_string(o.size()) + " values, expected " +
                                         std::to_string(4 * plane));
  Spectrogram v;
  v.channels = 2;
  v.frames = s.frames;
  v.data.resize(2 * plane);
  for (size_t c = 0; c < 2; ++c) {
    const float* re = o.data() + (2 * c) * plane;
    const float* im = o.data() + (2 * c + 1) * plane;
    auto* dst = v.data.data() + c * plane;
    for (size_t k = 0; k < plane; ++k) dst[k] = {re[k], im[k]};
  }
  return istft(v, part.n);
}

}  // namespace

// Input must have two channels, as both rows are read. Audio of at most CHUNK samples takes one
// run; longer audio is mirrored at its ends and blended from overlapping segments.
Audio separate(const Network& run, const Audio& x, const Progress& progress) {
  auto report = [&](double f) {
    if (progress) progress(f);
  };
  const size_t n = x.n;
  if (n <= CHUNK) {
    report(1.0);
    // The network gets a whole CHUNK even for short audio, and the result is cut back to n samples
    // below.
    Audio part(2, CHUNK);
    for (size_t c = 0; c < 2; ++c) std::copy(x.row(c), x.row(c) + n, part.row(c));
    Audio y = one(run, part);
    Audio out(2, n);
    for (size_t c = 0; c < 2; ++c) std::copy(y.row(c), y.row(c) + n, out.row(c));
    return out;
  }
  // Adding this much mirrored signal at each end lets the first and last real samples be covered
  // by overlapping segments too.
  const size_t border = CHUNK - STEP;
  const size_t total = n + 2 * border;
  // Rounds up, so a rest shorter than STEP gets its own segment: a total of 10 with a step of 4
  // gives starts at 0, 4 and 8.
  const size_t segments = total / STEP + (total % STEP ? 1 : 0);
  std::vector<float> fade_in(FADE);
  // Runs from exactly 0 to exactly 1, so FADE must be at least 2.
  for (size_t k = 0; k < FADE; ++k) fade_in[k] = float(double(k) / double(FADE - 1));

  // acc and count cover [base, base + CHUNK) of the extended signal. Samples before the next
  // segment's start have all their contributions once a segment is added, so they are divided
  // and moved into the result, and the window slides on by STEP. The sums are added in the same
  // order as a whole-length accumulator would add them.
  Audio out(2, n);
  std::vector<float> acc(2 * CHUNK, 0.0f), count(CHUNK, 0.0f), win(CHUNK);
  Audio part(2, CHUNK);
  for (size_t k = 0; k < segments; ++k) {
    const size_t i = k * STEP;
    // Segments near the end may reach past the extended signal; m is the number of samples they
    // really hold.
    const size_t m = std::min(CHUNK, total - i);
    for (size_t c = 0; c < 2; ++c) {
      float* dst = part.row(c);
      const float* src = x.row(c);
      for (size_t j = 0; j < m; ++j) dst[j] = reflected(src, n, border, i + j);
      if (m < CHUNK) {
        // Mirroring the tail needs enough samples before it. With CHUNK = 10 and m = 8, dst[8]
        // takes dst[6] and dst[9] takes dst[5]. A shorter segment is filled with silence, as the
        // mirrored index could run below 0.
        if (m > CHUNK / 2 + 1) {
          for (size_t j = m; j < CHUNK; ++j) dst[j] = dst[m - 2 - (j - m)];
        } else {
          std::fill(dst + m, dst + CHUNK, 0.0f);
        }
      }
    }
    std::fill(win.begin(), win.end(), 1.0f);
    // The first segment has no earlier neighbour to blend with and keeps full weight at its start.
    // Likewise the last one, with no start after it, is not faded out.
    if (i > 0) std::copy(fade_in.begin(), fade_in.end(), win.begin());
    if (i + STEP < total) std::copy(fade_in.rbegin(), fade_in.rend(), win.end() - FADE);

    Audio y = one(run, part);
    for (size_t c = 0; c < 2; ++c) {
      const float* src = y.row(c);
      float* a = acc.data() + c * CHUNK;
      // Only the m real samples are added; the network's output for the filled tail is dropped.
      for (size_t j = 0; j < m; ++j) a[j] += src[j] * win[j];
    }
    // One weight row serves both channels, since the window is the same for both.
    for (size_t j = 0; j < m; ++j) count[j] += win[j];

    const bool last = k + 1 == segments;
    // The next segment begins STEP samples on, so nothing before that point can change any more.
    // After the last segment all that is left is final.
    const size_t final_len = last ? m : STEP;
    for (size_t j = 0; j < final_len; ++j) {
      size_t pos = i + j;  // in the extended signal
      // Positions in the mirrored borders have no place in the result.
      if (pos < border || pos >= border + n) continue;
      // Dividing by the summed weights brings overlapping samples back to their level. The lower
      // bound avoids a division by zero where the fades leave no weight.
      float d = std::max(count[j], 1e-8f);
      for (size_t c = 0; c < 2; ++c) out.row(c)[pos - border] = acc[c * CHUNK + j] / d;
    }
    if (!last) {
      for (size_t c = 0; c < 2; ++c) {
        float* a = acc.data() + c * CHUNK;
        // The ranges may overlap, which std::copy allows here because the destination starts
        // before the source. The freed tail must then be zeroed, as the next segment adds to it.
        std::copy(a + STEP, a + CHUNK, a);
        std::fill(a + (CHUNK - STEP), a + CHUNK, 0.0f);
      }
      std::copy(count.begin() + STEP, count.end(), count.begin());
      std::fill(count.end() - STEP, count.end(), 0.0f);
    }
    report(double(k + 1) / double(segments));
  }
  return out;
}

// Two minutes plus twice the length of the audio, so 30 seconds of sound may take 180.
double ffmpeg_timeout(double seconds) { return 120.0 + 2.0 * std::max(0.0, seconds); }

std::vector<std::string> read_audio_args(const std::string& ffmpeg, const std::string& path, double start,
                                         std::optional<double> end) {
  double seek = std::max(0.0, start);
  double length = end ? std::min(double(MAX_SECONDS), *end - start) : double(MAX_SECONDS);
  // An end at or before the start is refused here, before ffmpeg is run.
  if (!(length > 0.0)) throw Error(ErrorKind::invalid, "the clip has no length");
  // ffmpeg applies options to the next file named, so the seek, the length and SAFE_INPUT must all
  // come before "-i" to act on the input.
  std::vector<std::string> args{ffmpeg, "-v", "error", "-nostdin", "-ss", util::format_fixed(seek, 3),
                                "-t", util::format_fixed(length, 3)};
  for (const auto& a : media::SAFE_INPUT) args.push_back(a);
  for (const char* a : {"-i"}) args.push_back(a);
  args.push_back(path);
  // Takes the first audio stream only and writes it to standard output as interleaved stereo
  // 32-bit floats, the layout read_audio unpacks.
  for (const char* a : {"-map", "0:a:0", "-vn", "-f", "f32le", "-ac", "2", "-ar", "44100", "-"}) args.push_back(a);
  return args;
}

Audio read_audio(const std::string& ffmpeg, const std::string& path, double start, std::optional<double> end,
                 const std::atomic<bool>* cancel) {
  auto args = read_audio_args(ffmpeg, path, start, end);
  double length = end ? std::min(double(MAX_SECONDS), *end - start) : double(MAX_SECONDS);
  util::ProcessOptions options;
  options.timeout_s = ffmpeg_timeout(length);
  options.cancel = cancel;
  auto result = util::run_process(args, options);
  // Cancelling and timing out are looked at before the exit state, because a process ended early
  // may also report a failed exit.
  if (result.cancelled) throw StoppedWork("the agent stopped while reading the audio");
  if (result.timed_out)
    throw Error(ErrorKind::unavailable, "couldn't read the audio: ffmpeg did not finish within " +
                                            std::to_string(int(*options.timeout_s)) + " s");
  // Empty output counts as a failure even when ffmpeg reports success, so the caller never gets
  // audio without data.
  if (result.exit_code != 0 || result.signal != 0 || result.out.empty()) {
    // ffmpeg says nothing when the range holds no sound (a start past the end, a file of no
    // length): the user still needs a reason, not a sentence that stops at its colon. What it
    // does say goes to the log; the user reads it in plain words.
    std::string said = util::strip(tail_chars(result.err, 2000));
    std::string why;
    if (!said.empty()) {
      util::get_logger("reelkit.models.vocals")->warn("ffmpeg couldn't read the audio of {}: {}", path, said);
      why = media::plain_reason(said, path);
    } else if (result.signal != 0) {
      why = "ffmpeg was stopped (signal " + std::to_string(result.signal) + ")";
    } else if (result.exit_code != 0) {
      why = "ffmpeg failed (exit code " + std::to_string(result.exit_code) + ") without saying why";
    } else {
      why = "there is no sound from " + util::format_fixed(std::max(0.0, start), 1) +
            " s on (the file ends earlier, or it has no audio)";
    }
    throw Error(ErrorKind::unavailable, "couldn't read the audio: " + why);
  }
  // A stereo frame is two 4-byte floats. Bytes of an incomplete last frame are dropped, so 20
  // bytes give 2 frames.
  size_t frames = result.out.size() / 8;
  Audio x(2, frames);
  const char* p = result.out.data();
  float* l = x.row(0);
  float* r = x.row(1);
  for (size_t i = 0; i < frames; ++i) {
    // Copied bytewise because the output buffer holds plain characters; the host must store floats
    // in little-endian order to match f32le.
    std::memcpy(&l[i], p + 8 * i, 4);
    std::memcpy(&r[i], p + 8 * i + 4, 4);
  }
  return x;
}

void write_wav(const std::string& ffmpeg, const std::filesystem::path& path, const Audio& x,
               const std::atomic<bool>* cancel) {
  std::string buffer(x.n * 8, '\0');
  const float* l = x.row(0);
  // Mono audio is written with the same samples on both sides.
  const float* r = x.channels > 1 ? x.row(1) : x.row(0);
  for (size_t i = 0; i < x.n; ++i) {
    // The file holds 24-bit integers with full scale at 1, so louder samples are limited before
    // the conversion.
    float a = std::clamp(l[i], -1.0f, 1.0f), b = std::clamp(r[i], -1.0f, 1.0f);
    std::memcpy(buffer.data() + 8 * i, &a, 4);
    std::memcpy(buffer.data() + 8 * i + 4, &b, 4);
  }
  // The format options before "-i" describe the raw samples on standard input, those after it the
  // output. With "-y" an existing file at the path is replaced.
  std::vector<std::string> args{ffmpeg, "-v", "error", "-nostdin", "-y", "-f", "f32le", "-ac", "2", "-ar",
                                "44100", "-i", "-", "-c:a", "pcm_s24le", path.string()};
  util::ProcessOptions options;
  options.stdin_data = std::move(buffer);
  options.timeout_s = ffmpeg_timeout(x.seconds());
  options.cancel = cancel;
  auto result = util::run_process(args, options);
  std::string name = path.filename().string();
  if (result.cancelled) throw StoppedWork("the agent stopped while writing " + name);
  if (result.timed_out)
    throw Error(ErrorKind::unavailable, "couldn't write " + name + ": ffmpeg did not finish within " +
                                            std::to_string(int(*options.timeout_s)) + " s");
  if (result.exit_code != 0 || result.signal != 0) {
    const std::string said = util::strip(tail_chars(result.err, 2000));
    util::get_logger("reelkit.models.vocals")->warn("ffmpeg couldn't write {}: {}", path.string(), said);
    const std::string reason = media::plain_reason(said);
    // A full drive keeps its error code, so that whoever shows the failure can name the step
    // that helps (freeing space) rather than a generic one.
    const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
    // The full drive is recognised by comparing the plain wording of both errors, so this relies
    // on plain_reason giving the same text for ffmpeg's message and for the error code.
    if (reason == media::plain_reason(full)) throw std::system_error(full, "couldn't write " + name);
    throw Error(ErrorKind::unavailable, "couldn't write " + name + ": " + reason);
  }
}

}  // namespace reelkit::models::vocals

namespace reelkit::models {

namespace v = vocals;

// The hooks parameter has been moved from by the time source_ is set, so source_ reads the member.
// This needs hooks_ to be declared before source_ in the class.
VocalIsolator::VocalIsolator(std::filesystem::path models_dir, int threads, double min_free_gb,
                             std::optional<double> idle_sec, ModelHooks hooks)
    : models_dir_(std::move(models_dir)),
      threads_(std::max(1, threads)),
      min_free_gb_(min_free_gb),
      idle_sec_(idle_sec.value_or(IDLE_SEC)),
      hooks_(std::move(hooks)),
      source_(hooks_.source.value_or(ModelSource{v::REPO, v::REVISION})) {
  if (!hooks_.monotonic) hooks_.monotonic = monotonic_seconds;
}

VocalIsolator::~VocalIsolator() {
  {
    // Set under the timer's lock, so the loop cannot check the flag, miss the notice and then go
    // to sleep. The join keeps the members alive until the thread has left them.
    std::lock_guard g(timer_lock_);
    stopping_ = true;
  }
  timer_cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

bool VocalIsolator::loaded() const {
  // The same lock is held for the whole of a model run, so this call waits while one is under way.
  std::lock_guard g(lock_);
  return session_ != nullptr;
}

bool VocalIsolator::downloaded() const {
  if (source_.revision.empty()) return false;
  const HubClient& hub = hooks_.hub ? *hooks_.hub : default_hub();
  // A failed look-up is reported as not downloaded instead of being passed on to the caller.
  try {
    auto found = hub.cached(source_.repo, v::FILE, source_.revision, models_dir_);
    return found && std::filesystem::is_regular_file(*found);
  } catch (const std::exception&) {
    return false;
  }
}

std::string VocalIsolator::file() const {
  const HubClient& hub = hooks_.hub ? *hooks_.hub : default_hub();
  return model_file(source_, v::FILE,
                    DownloadNeed{models_dir_, v::DOWNLOAD_MB << 20, min_free_gb_, "downloading the vocals model"},
                    "reelkit.vocals", hub);
}

// The caller must hold lock_. An open session is kept, and otherwise other users of the lock wait
// until the file is at hand and the session is made.
void VocalIsolator::open_locked() {
  if (session_) return;
  // The graph leaves some input dimensions unnamed; the example shape lets the processor
  // choice time it with zero-filled input.
  ExampleShapes example{{v::INPUT, {1, 4, v::BINS, v::SEGMENT_FRAMES}}};
  session_ = ort_sessions().create_session(file(), threads_, true, false, example);
}

void VocalIsolator::load() {
  {
    // Dropping the deadline first keeps the idle timer from unloading a model that is about to be
    // used. The two locks are taken one after the other, not nested.
    std::lock_guard t(timer_lock_);
    deadline_.reset();
  }
  std::lock_guard g(lock_);
  open_locked();
}

std::vector<float> VocalIsolator::run(const std::vector<float>& spec) {
  load();
  std::lock_guard g(lock_);
  // An idle unload may have slipped in between load and the lock: open again under the lock.
  open_locked();
  Feed feed;
  // The number of frames is worked out from the data: four planes of BINS rows, so the size must
  // be a multiple of 4 * BINS.
  feed.emplace(v::INPUT, Tensor::of_floats({1, 4, v::BINS, int64_t(spec.size() / (4 * size_t(v::BINS)))}, spec));
  auto outs = session_->run({}, feed);
  if (outs.empty()) throw Error(ErrorKind::internal, "the vocals model returned no output");
  return outs[0].to_floats();
}

// Starts the idle countdown afresh. It has to be called after the work, because load and run clear
// the deadline and do not set a new one. An idle time of 0 or less keeps the model loaded.
void VocalIsolator::done() {
  if (idle_sec_ <= 0) return;
  {
    std::lock_guard t(timer_lock_);
    // No deadline is kept without its timer: with no thread to be had the model stays loaded
    // until a later run's end can start one.
    try {
      // The thread is started by the first call that needs it and then reused for later deadlines.
      if (!timer_.joinable()) timer_ = util::start_thread("vocals-idle", [this] { timer_loop(); });
    } catch (const util::ThreadUnavailable&) {
      return;
    }
    deadline_ = hooks_.monotonic() + idle_sec_;
  }
  timer_cv_.notify_all();
}

// Gives the seconds left, which can be negative when the deadline has passed and the timer has not
// acted yet.
std::optional<double> VocalIsolator::pending_unload() const {
  std::lock_guard t(timer_lock_);
  if (!deadline_) return std::nullopt;
  return *deadline_ - hooks_.monotonic();
}

void VocalIsolator::unload() {
  // Waits for a run in progress to finish, so the session is not dropped under it.
  std::lock_guard g(lock_);
  if (session_) util::get_logger("reelkit.vocals")->info("vocals model unloaded (unused)");
  session_.reset();
}

void VocalIsolator::timer_loop() {
  std::unique_lock t(timer_lock_);
  while (!stopping_) {
    if (!deadline_) {
      // Without a deadline it sleeps until notified, then goes round the loop again, so a wake-up
      // without cause does no harm.
      timer_cv_.wait(t);
      continue;
    }
    double left = *deadline_ - hooks_.monotonic();
    if (left > 0) {
      // Waits at most one second at a time, since the deadline follows hooks_.monotonic, which may
      // be a replaced clock that does not move with the real wait.
      timer_cv_.wait_for(t, std::chrono::duration<double>(std::min(left, 1.0)));
      continue;
    }
    // Cleared before the lock is given up, so a deadline that done() sets during the unload is
    // kept.
    deadline_.reset();
    // unload may have to wait for a running model; releasing this lock lets load and done go on
    // meanwhile.
    t.unlock();
    unload();
    t.lock();
  }
}

}  // namespace reelkit::models
