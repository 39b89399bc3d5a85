#include "reelkit/ingest/shots.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "reelkit/image/image.h"
#include "reelkit/ingest/frame_pipe.h"
#include "reelkit/media/ffmpeg.h"
#include "reelkit/util/text.h"
#include "reelkit/util/threads.h"

namespace reelkit::ingest {

namespace {

constexpr size_t kTailLines = 20;
constexpr size_t kMessageChars = 2000;
constexpr double kReaderJoinSec = 5.0;
constexpr int kMotionW = 64;
constexpr int kMotionH = 36;

// What the standard-error reader gathers. The reader may outlive the call (its join gives up
// after five seconds), so it shares ownership of this and of the run whose pipe it reads.
struct ErrorSide {
  std::shared_ptr<detail::FfmpegPipe> stream;
  std::mutex mu;
  std::vector<double> cuts;
  std::deque<std::string> tail;
  util::Event finished;
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first "pts_time:<spaces><digits and dots>" of the line. A number that does not read
// (two dots, a lone dot) drops the line rather than stopping the reader.
std::optional<double> pts_time(const std::string& line) {
  static const std::string key = "pts_time:";
  for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
    size_t i = at + key.size();
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && (std::isdigit(static_cast<unsigned char>(line[j])) || line[j] == '.')) ++j;
    if (j > i) return util::py_float(std::string_view(line).substr(i, j - i));
  }
  return std::nullopt;
}

void take_line(ErrorSide& side, const std::string& raw) {
  std::string line = util::utf8_replace(raw);
  if (line.find("showinfo") != std::string::npos && line.find("pts_time") != std::string::npos) {
    if (auto t = pts_time(line)) {
      std::lock_guard<std::mutex> lock(side.mu);
      side.cuts.push_back(*t);
    }
    return;
  }
  std::lock_guard<std::mutex> lock(side.mu);
  side.tail.push_back(std::move(line));
  while (side.tail.size() > kTailLines) side.tail.pop_front();
}

void read_stderr(ErrorSide& side) {
  int fd = side.stream->stderr_fd();
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    pending.append(buf, size_t(r));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      take_line(side, pending.substr(start, nl + 1 - start));
    pending.erase(0, start);
  }
  if (!pending.empty()) take_line(side, pending);
  side.finished.set();
}

void join_reader(std::thread& reader, const std::shared_ptr<ErrorSide>& side) {
  if (!reader.joinable()) return;
  if (side->finished.wait_for(kReaderJoinSec))
    reader.join();
  else
    reader.detach();  // it still owns the pipe and the lists; they go when it ends
}

std::string tail_message(const std::deque<std::string>& tail, int status) {
  std::string joined;
  for (const auto& l : tail) joined += l;
  std::string msg = util::strip(joined);
  size_t n = util::char_count(msg);
  if (n > kMessageChars) msg = msg.substr(util::code_point_offset(msg, n - kMessageChars));
  if (msg.empty()) msg = "ffmpeg exited " + std::to_string(status);
  return msg;
}

util::GreyImage motion_picture(const std::string& rgb, int w, int h) {
  util::RgbImage img;
  img.width = w;
  img.height = h;
  img.pixels.assign(rgb.begin(), rgb.end());
  return util::resize(util::to_grey(img), kMotionW, kMotionH, util::Filter::Bicubic);
}

size_t nearest_index(const SampledFrames& frames, double target) {
  size_t best = 0;
  double best_d = std::fabs(frames[0].t - target);
  for (size_t i = 1; i < frames.size(); ++i) {
    double d = std::fabs(frames[i].t - target);
    if (d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

Detection run_pass(const std::string& path, int width, int height, std::optional<double> duration,
                   const DetectOptions& options) {
  const double rate = sample_rate_for(duration);
  const FrameSize size = thumb_size(width, height);
  const size_t picture_bytes = size_t(size.width) * size_t(size.height) * 3;

  auto stream = std::make_shared<detail::FfmpegPipe>(detection_command(path, rate, size, options), true);
  auto side = std::make_shared<ErrorSide>();
  side->stream = stream;
  std::thread reader = util::start_thread("ffmpeg-stderr", [side] { read_stderr(*side); });
  detail::KillTimer timer(stream, options.timeout);

  SampledFrames frames;
  std::vector<double> motion;
  int status = 0;
  try {
    std::string buf;
    std::optional<util::GreyImage> previous;
    for (size_t i = 0; detail::read_exact(stream->stdout_fd(), buf, picture_bytes); ++i) {
      util::GreyImage grey = motion_picture(buf, size.width, size.height);
      double m = 0.0;
      if (previous) {
        double sum = 0.0;
        for (size_t k = 0; k < grey.pixels.size(); ++k)
          sum += std::fabs(float(grey.pixels[k]) - float(previous->pixels[k]));
        m = sum / double(grey.pixels.size()) / 255.0;
      }
      motion.push_back(m);
      previous = std::move(grey);
      frames.push_back(
          {(double(i) + 0.5) / rate, make_jpeg(detail::encode_rgb_jpeg(buf, size.width, size.height, 82, true))});
    }
    status = stream->wait();
  } catch (...) {
    timer.cancel();
    stream->kill();
    join_reader(reader, side);
    throw;
  }
  timer.cancel();
  stream->kill();
  join_reader(reader, side);

  std::vector<double> cuts;
  std::deque<std::string> tail;
  {
    std::lock_guard<std::mutex> lock(side->mu);
    cuts = side->cuts;
    tail = side->tail;
  }

  Detection out;
  if (status != 0) {
    if (frames.empty()) {
      if (options.hwaccel) {
        DetectOptions software = options;
        software.hwaccel = false;
        return run_pass(path, width, height, duration, software);
      }
      throw media::FFmpegError(tail_message(tail, status));
    }
    out.ended_early = timer.fired() ? "ffmpeg timed out after " + util::format_fixed(options.timeout, 0) + "s"
                                    : tail_message(tail, status);
  }
  if (frames.empty()) return out;

  double total = (duration && *duration != 0) ? *duration : frames.back().t + 1.0 / rate;
  for (const auto& [start, end] : build_shots(cuts, total)) {
    size_t k = nearest_index(frames, (start + end) / 2);
    double sum = 0.0;
    size_t count = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (start + 1.0 / rate <= frames[i].t && frames[i].t < end) {
        sum += motion[i];
        ++count;
      }
    }
    Shot shot;
    shot.start_sec = util::round_half_even(start, 3);
    shot.end_sec = util::round_half_even(end, 3);
    shot.keyframe = frames[k].jpeg;
    shot.keyframe_sec = frames[k].t;
    shot.motion = count ? util::round_half_even(sum / double(count), 4) : 0.0;
    shot.extras = pick_extra_frames(frames, start, end, frames[k].t);
    if (options.looks != 0) shot.looks = looks_frames(frames, start, end, options.looks);
    out.shots.push_back(std::move(shot));
  }
  return out;
}

}  // namespace

double sample_rate_for(std::optional<double> duration) {
  if (!duration || *duration == 0 || *duration <= 3600) return 2.0;
  if (*duration <= 14400) return 1.0;
  return 0.5;
}

FrameSize thumb_size(int width, int height) {
  if (width <= 0 || height <= 0)
    throw std::invalid_argument("a picture size needs two positive sides, not " + std::to_string(width) + "x" +
                                std::to_string(height));
  double scale = double(THUMB_MAX) / double(std::max(width, height));
  auto side = [scale](int v) { return std::max(2, int(2 * util::round_to_int(v * scale / 2))); };
  return {side(width), side(height)};
}

std::vector<std::pair<double, double>> build_shots(std::vector<double> cuts, double duration) {
  std::vector<double> bounds = {0.0};
  std::vector<double> kept;
  for (double c : cuts)
    if (0 < c && c < duration) kept.push_back(c);
  std::sort(kept.begin(), kept.end());
  bounds.insert(bounds.end(), kept.begin(), kept.end());
  bounds.push_back(duration);

  std::vector<std::pair<double, double>> merged;
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    double a = bounds[i], b = bounds[i + 1];
    if (!merged.empty() && b - a < MIN_SHOT_SEC)
      merged.back().second = b;
    else
      merged.emplace_back(a, b);
  }

  std::vector<std::pair<double, double>> out;
  for (const auto& [a, b] : merged) {
    if (b - a > LONG_SHOT_SEC) {
      for (double t = a; t < b - 0.000001; t += SPLIT_SEC) {
        out.emplace_back(t, std::min(t + SPLIT_SEC, b));
        if (out.size() >= MAX_SHOTS) return out;
      }
    } else {
      out.emplace_back(a, b);
      if (out.size() >= MAX_SHOTS) return out;
    }
  }
  return out;
}

std::string detection_filter(double rate, FrameSize size) {
  return "[0:v]split=2[d][s];[d]scale=160:-2,select='gt(scene\\," + detail::decimal_text(SCENE_THRESHOLD) +
         ")',showinfo,nullsink;[s]fps=" + detail::decimal_text(rate) + ",scale=" + std::to_string(size.width) + ":" +
         std::to_string(size.height) + ",format=rgb24[out]";
}

std::vector<std::string> detection_command(const std::string& path, double rate, FrameSize size,
                                           const DetectOptions& options) {
  std::vector<std::string> cmd = {options.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "info"};
  if (options.hwaccel) cmd.insert(cmd.end(), {"-hwaccel", "auto"});
  for (const auto& a : media::input_args(path)) cmd.push_back(a);
  cmd.insert(cmd.end(), {"-an", "-sn", "-dn", "-filter_complex", detection_filter(rate, size), "-map", "[out]", "-f",
                         "rawvideo", "-"});
  return cmd;
}

Detection detect_and_sample(const std::string& path, int width, int height, std::optional<double> duration,
                            const DetectOptions& options) {
  return run_pass(path, width, height, duration, options);
}

}  // namespace reelkit::ingest
