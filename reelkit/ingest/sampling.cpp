/*
 * Decodes pictures by running ffmpeg as a child process, either a whole file at a steady rate or
 * one frame at a given time. sample_frames reads raw pixels on the caller's thread while a second
 * thread drains the error output into a shared ErrorText and a KillTimer limits the run. The error
 * text is read after that thread has been joined, and the exit status then decides between a full
 * result, a shortened one and an exception. The command builders are separate from the calls that
 * run them.
 */
#include "reelkit/ingest/sampling.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "reelkit/ingest/frame_pipe.h"
#include "reelkit/media/ffmpeg.h"
#include "reelkit/util/pipe_drain.h"
#include "reelkit/util/text.h"
#include "reelkit/util/threads.h"

namespace reelkit::ingest {

namespace {

constexpr size_t kMessageChars = 2000;
// A damaged file makes ffmpeg print error after error; only the end of it is ever shown.
constexpr size_t kKeptErrorBytes = 64 * 1024;

// Shared by sample_frames and the reader thread. Holding proc here keeps the process object alive
// for as long as the thread reads its error descriptor.
struct ErrorText {
  std::shared_ptr<detail::FfmpegPipe> proc;
  util::PipeDrain drain;  // wakes the reader while a program ffmpeg left behind holds the pipe
  std::mutex mu;
  std::string bytes;
  util::Event finished;
};

void drain(ErrorText& e) {
  e.drain.read(e.proc->stderr_fd(), [&](const char* bytes, size_t n) {
    std::lock_guard<std::mutex> lock(e.mu);
    e.bytes.append(bytes, n);
    // The text may grow to twice the limit before it is cut, so the costly erase at the front does
    // not happen on each read. At 131073 bytes the first 65537 go and the last 65536 stay.
    if (e.bytes.size() > 2 * kKeptErrorBytes) e.bytes.erase(0, e.bytes.size() - kKeptErrorBytes);
  });
  e.finished.set();
}

std::string error_message(const std::string& raw, int status) {
  // Trimming by bytes can leave half a character at the front, so the text is repaired before
  // characters are counted. With 2500 characters, the message starts at offset 500.
  std::string msg = util::strip(util::utf8_replace(raw));
  size_t n = util::char_count(msg);
  if (n > kMessageChars) msg = msg.substr(util::code_point_offset(msg, n - kMessageChars));
  return msg.empty() ? "ffmpeg exited " + std::to_string(status) : msg;
}

}  // namespace

FrameSize face_size(int width, int height, int max_edge) {
  if (width <= 0 || height <= 0 || max_edge <= 0)
    throw std::invalid_argument("a picture size needs positive sides, not " + std::to_string(width) + "x" +
                                std::to_string(height) + " within " + std::to_string(max_edge));
  double scale = std::min(1.0, double(max_edge) / double(std::max(width, height)));
  // Halving, rounding and doubling gives an even side. For 1998x1080 within 960 the scale is about
  // 0.4805, so the height 518.9 becomes 2 * 259 = 518; a side that rounds to 0 becomes 2.
  auto side = [scale](int v) { return std::max(2, int(2 * util::round_to_int(v * scale / 2))); };
  return {side(width), side(height)};
}

std::vector<std::string> sampling_command(const std::string& path, double rate, FrameSize size,
                                          const std::string& ffmpeg) {
  std::vector<std::string> cmd = {ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error"};
  for (const auto& a : media::input_args(path)) cmd.push_back(a);
  // Raw rgb24 output has no headers or frame marks. The reader splits it by byte count alone, so
  // the scale here must match the size used for frame_bytes.
  cmd.insert(cmd.end(), {"-an", "-sn", "-dn", "-vf",
                         "fps=" + detail::decimal_text(rate) + ",scale=" + std::to_string(size.width) + ":" +
                             std::to_string(size.height),
                         "-pix_fmt", "rgb24", "-f", "rawvideo", "-"});
  return cmd;
}

Sampling sample_frames(const std::string& path, int width, int height, std::optional<double> duration,
                       const std::string& ffmpeg, double timeout) {
  const double rate = sample_rate_for(duration);
  const FrameSize size = thumb_size(width, height);
  // Three bytes per pixel: a 320x180 picture takes 172800 bytes.
  const size_t frame_bytes = size_t(size.width) * size_t(size.height) * 3;

  auto proc = std::make_shared<detail::FfmpegPipe>(sampling_command(path, rate, size, ffmpeg), true);
  auto err = std::make_shared<ErrorText>();
  err->proc = proc;
  std::thread reader = util::start_thread("ffmpeg-stderr", [err] { drain(*err); });
  detail::KillTimer timer(proc, timeout);
  // The pipe normally ends with ffmpeg; only a program it left behind keeps it open that long.
  auto join = [&] {
    if (!err->finished.wait_for(5.0)) err->drain.wake();
    // A std::thread destroyed while still joinable ends the program, so both the normal and the
    // error path below call this.
    reader.join();
  };

  Sampling out;
  int status = 0;
  try {
    std::string buf;
    // Each picture is timed at the middle of its interval: at 2 frames per second the first is at
    // 0.25 s and the second at 0.75 s.
    for (size_t i = 0; detail::read_exact(proc->stdout_fd(), buf, frame_bytes); ++i)
      out.frames.push_back(
          {(double(i) + 0.5) / rate, make_jpeg(detail::encode_rgb_jpeg(buf, size.width, size.height, 82, true))});
    status = proc->wait();
  } catch (...) {
    timer.cancel();
    // ffmpeg must be killed before the join: with nobody reading its pictures it could block on a
    // full pipe and hold the error pipe open.
    proc->kill();
    join();
    throw;
  }
  timer.cancel();
  join();
  std::string raw;
  {
    std::lock_guard<std::mutex> lock(err->mu);
    raw = err->bytes;
  }
  // A failure after some frames still returns them, with the reason in ended_early. The timer is
  // asked first because a killed ffmpeg does not report the time-out itself.
  if (status != 0) {
    if (out.frames.empty()) throw media::FFmpegError(error_message(raw, status));
    out.ended_early =
        timer.fired() ? "ffmpeg timed out after " + util::format_fixed(timeout, 0) + "s" : error_message(raw, status);
  }
  return out;
}

std::vector<std::string> grab_command(const std::string& path, double t, FrameSize size, const std::string& ffmpeg) {
  std::vector<std::string> cmd = {
      ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-ss", util::format_fixed(std::max(0.0, t), 3)};
  for (const auto& a : media::input_args(path)) cmd.push_back(a);
  cmd.insert(cmd.end(),
             {"-frames:v", "1", "-vf", "scale=" + std::to_string(size.width) + ":" + std::to_string(size.height),
              "-q:v", "3", "-f", "image2pipe", "-c:v", "mjpeg", "-"});
  return cmd;
}

std::string grab_frame(const std::string& path, double t, int width, int height, const std::string& ffmpeg,
                       int max_edge) {
  auto done = media::run(grab_command(path, t, face_size(width, height, max_edge), ffmpeg), 60, true);
  // Seeking past the end can give no picture without an error status, so missing output is checked
  // separately.
  if (done.out.empty()) throw media::FFmpegError("no frame at " + util::format_fixed(t, 2) + "s");
  return done.out;
}

}  // namespace reelkit::ingest
