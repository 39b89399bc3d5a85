// Helpers shared by the decodes that stream raw RGB pictures out of ffmpeg: the running child
// whose output is read while it works, reading one picture's bytes exactly, a one-shot timer
// that kills a run, and the JPEG rule of the pictures.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace reelkit::util {
class ChildProcess;
}

namespace reelkit::ingest::detail {

// One ffmpeg run read while it works, started like every ffmpeg run (argument list, standard
// input /dev/null, own process group, descriptors close-on-exec). Standard output is a pipe;
// standard error a pipe when asked for, else /dev/null. A program that cannot be started
// raises util::ProgramNotFound unchanged.
// kill() may be called from any thread at any time (a time-out timer, a consumer closing
// early) and is harmless once the run has ended; it never signals a reaped (maybe recycled)
// process id. Destroying the object kills a run still going and reaps it.
class FfmpegPipe {
 public:
  FfmpegPipe(const std::vector<std::string>& cmd, bool pipe_stderr);
  ~FfmpegPipe();
  FfmpegPipe(const FfmpegPipe&) = delete;
  FfmpegPipe& operator=(const FfmpegPipe&) = delete;

  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  void kill();
  // Waits for the end; the exit status, 128 + the signal for a killed run.
  int wait();

 private:
  std::mutex mu_;  // orders reaping against kill()
  std::unique_ptr<util::ChildProcess> child_;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// Fills `buf` with exactly n bytes from fd; false when the stream ended first (the partial
// picture is dropped). A read error other than an interruption raises std::system_error.
bool read_exact(int fd, std::string& buf, size_t n);

// Kills the run after `seconds` unless cancelled first. Cancelling (or destroying) joins the
// timer thread; a kill that meets a run already ended is harmless.
class KillTimer {
 public:
  KillTimer(std::shared_ptr<FfmpegPipe> stream, double seconds);
  ~KillTimer();
  KillTimer(const KillTimer&) = delete;
  KillTimer& operator=(const KillTimer&) = delete;
  void cancel();
  bool fired() const;

 private:
  std::shared_ptr<FfmpegPipe> stream_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// A w x h RGB picture (rows top to bottom, 3 bytes per pixel) as a baseline 4:2:0 JPEG.
std::string encode_rgb_jpeg(const std::string& rgb, int w, int h, int quality, bool optimize);

// Shortest decimal text of a double that reads back the same, always with a fraction
// ("2.0", "0.35"), as ffmpeg filter arguments are written.
std::string decimal_text(double value);

}  // namespace reelkit::ingest::detail
