/*
 * Measures speech level in two independent halves. decode_levels starts the program with the
 * arguments from decode_args, drains both of its pipes in one poll loop, hands the sample bytes to
 * FrameLevels and keeps recent error text for a failure message. line_loudness later works on the
 * returned levels alone, cutting them by time span, so it relies on RATE and FRAME being the same
 * values the levels were made with. The helpers on top clean up the error text and compute the
 * percentile.
 */
#include "reelkit/ingest/loudness.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include "reelkit/media/ffmpeg.h"
#include "reelkit/util/process.h"
#include "reelkit/util/text.h"

namespace reelkit::ingest {

namespace {

// Standard error is kept only as a bounded tail: a chatty decoder of a long file must not grow
// memory, and only its last 2000 characters are ever shown.
constexpr size_t ERR_KEEP = 16384;

// Expects valid UTF-8: decode_levels runs utf8_replace first, so stepping back over continuation
// bytes stops at a real lead byte.
std::string tail_chars(const std::string& text, size_t n) {
  // Count code points from the end so a cut never splits a UTF-8 sequence.
  size_t count = 0, pos = text.size();
  while (pos > 0 && count < n) {
    --pos;
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) ++count;
  }
  return text.substr(pos);
}

std::string strip(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// Bytes as UTF-8 with undecodable bytes replaced by U+FFFD.
std::string utf8_replace(const std::string& in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = in[i];
    // The lead byte gives the sequence length; a stray continuation byte gives 0. The kept error
    // tail can begin inside a sequence, and each leftover byte then becomes one U+FFFD.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Interpolates between the two nearest ranks: with 5 values and q = 90, pos is 3.6, giving v[3]
// plus 0.6 of the step to v[4]. The input must not be empty, since size() - 1 would wrap around;
// line_loudness skips empty ranges before calling.
double percentile(std::vector<float> v, double q) {
  std::sort(v.begin(), v.end());
  const double pos = q / 100.0 * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(pos));
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

}  // namespace

// The half-read sample and the partial frame live in members, so pipe reads may split the stream
// anywhere without changing the result.
void FrameLevels::feed(const char* bytes, size_t n) {
  fed_ += n;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (!odd_) {
      low_ = b;
      odd_ = true;
      continue;
    }
    odd_ = false;
    // The low byte comes first: 0x00 then 0x40 is 0x4000 = 16384, which scales to 0.5. A whole
    // frame at 0.5 gives about -6 dB.
    const int16_t sample = static_cast<int16_t>(static_cast<uint16_t>(low_) | (static_cast<uint16_t>(b) << 8));
    const double x = static_cast<float>(sample) / 32768.0f;
    sum_sq_ += x * x;
    if (++in_frame_ == FRAME) {
      const double rms = std::sqrt(sum_sq_ / FRAME);
      // The floor keeps log10 away from zero, so digital silence becomes -100 dB instead of minus
      // infinity, which would spoil the later interpolation and median.
      levels_.push_back(static_cast<float>(20.0 * std::log10(std::max(rms, 0.00001))));
      sum_sq_ = 0;
      in_frame_ = 0;
    }
  }
}

std::vector<std::string> decode_args(const std::filesystem::path& path, const std::string& ffmpeg, long long stream,
                                     std::optional<long long> channel) {
  std::vector<std::string> cmd = {ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error"};
  for (const auto& a : media::SAFE_INPUT) cmd.push_back(a);
  cmd.push_back("-i");
  cmd.push_back(path.string());
  cmd.push_back("-map");
  cmd.push_back("0:a:" + std::to_string(stream));
  for (const char* a : {"-vn", "-sn", "-dn"}) cmd.push_back(a);
  // The pan filter picks the one channel before the mono conversion below; channel 2 gives
  // "pan=mono|c0=c2". Without it, "-ac 1" does the downmix.
  if (channel) {
    cmd.push_back("-af");
    cmd.push_back("pan=mono|c0=c" + std::to_string(*channel));
  }
  for (const char* a : {"-ac", "1", "-ar"}) cmd.push_back(a);
  cmd.push_back(std::to_string(RATE));
  for (const char* a : {"-f", "s16le", "-"}) cmd.push_back(a);
  return cmd;
}

std::vector<float> decode_levels(const std::filesystem::path& path, const std::string& ffmpeg, long long stream,
                                 double timeout, std::optional<long long> channel) {
  util::ChildProcess::Options opts;
  opts.pipe_stdout = true;
  opts.pipe_stderr = true;
  util::ChildProcess child(decode_args(path, ffmpeg, stream, channel), opts);
  using Clock = std::chrono::steady_clock;
  // One deadline covers both the reading and the wait for the exit. The steady clock keeps changes
  // of the system time from moving it.
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);

  FrameLevels frames;
  std::string err;
  std::vector<char> buf(1 << 16);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      child.stop(1.0);
      throw media::FFmpegError("audio decoding timed out");
    }
    // Only open pipes are polled, since one at its end would report a hang-up at once on every
    // turn and make the loop spin. Reading both together also keeps the child from blocking on a
    // full error pipe while its samples are awaited.
    pollfd fds[2];
    int n = 0;
    if (out_open) fds[n++] = {child.stdout_fd(), POLLIN, 0};
    if (err_open) fds[n++] = {child.stderr_fd(), POLLIN, 0};
    int r = ::poll(fds, n, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (int k = 0; k < n; ++k) {
      // A hang-up can arrive with data still buffered, so it leads to a read too; the pipe counts
      // as closed only when read returns 0 or a real error.
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[k].fd, buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      const bool is_out = fds[k].fd == child.stdout_fd();
      if (got <= 0) {
        (is_out ? out_open : err_open) = false;
        continue;
      }
      if (is_out) {
        frames.feed(buf.data(), static_cast<size_t>(got));
      } else {
        err.append(buf.data(), static_cast<size_t>(got));
        // Trimming waits until twice the limit has built up, so the text is not shifted on every
        // read; up to 32768 bytes stay between reads.
        if (err.size() > 2 * ERR_KEEP) err.erase(0, err.size() - ERR_KEEP);
      }
    }
  }
  // Closed pipes do not prove that the process has exited, so the wait gets whatever time remains.
  const auto left = std::chrono::duration<double>(deadline - Clock::now()).count();
  if (!child.wait(std::max(left, 0.0))) {
    child.stop(1.0);
    throw media::FFmpegError("audio decoding timed out");
  }
  const int status = child.exit_code().value_or(-1);
  // Counts raw bytes, not frames: a stream shorter than one frame passes here and returns an empty
  // list.
  if (status != 0 || frames.bytes_fed() == 0) {
    std::string message = tail_chars(strip(utf8_replace(err)), 2000);
    if (message.empty()) message = "ffmpeg exited " + std::to_string(status);
    throw media::FFmpegError(message);
  }
  return frames.take();
}

std::vector<std::optional<double>> line_loudness(const std::vector<float>& levels,
                                                 const std::vector<std::pair<double, double>>& spans) {
  const double fps = static_cast<double>(RATE) / FRAME;
  std::vector<std::optional<double>> raw;
  raw.reserve(spans.size());
  for (const auto& [start, end] : spans) {
    const long long a = std::max(0LL, static_cast<long long>(start * fps));
    // At least one frame is taken, so a very short span still gets a value: 3.02 to 3.04 s maps to
    // frame 60 at both ends and measures frame 60 alone.
    const long long b = std::max(static_cast<long long>(end * fps), a + 1);
    const long long hi = std::min<long long>(b, static_cast<long long>(levels.size()));
    if (a >= hi) {
      // The empty entry holds the span's place, because results are matched to spans by position.
      raw.push_back(std::nullopt);
      continue;
    }
    raw.push_back(percentile(std::vector<float>(levels.begin() + a, levels.begin() + hi), PEAK_PERCENTILE));
  }
  std::vector<double> measured;
  for (const auto& v : raw)
    if (v) measured.push_back(*v);
  if (measured.empty()) return raw;
  std::sort(measured.begin(), measured.end());
  const size_t m = measured.size();
  // With an even count the two middle values are averaged: lines at -30 and -24 dB give -27, so
  // they come out as -3.0 and +3.0.
  const double mid = m % 2 ? measured[m / 2] : (measured[m / 2 - 1] + measured[m / 2]) / 2.0;
  for (auto& v : raw)
    if (v) v = util::round_half_even(*v - mid, 1);
  return raw;
}

}  // namespace reelkit::ingest
