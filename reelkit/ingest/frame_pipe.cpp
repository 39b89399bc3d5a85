/*
 * Runs ffmpeg as a child process and reads its raw pictures from a pipe while it works. A reader
 * takes one picture at a time, and a timer thread may end the run meanwhile, which the reader
 * meets as the end of the stream. Killing and reaping share one lock, so a signal goes out only
 * while the process id still belongs to the child.
 */
#include "reelkit/ingest/frame_pipe.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "reelkit/image/image.h"
#include "reelkit/util/process.h"
#include "reelkit/util/pyjson.h"
#include "reelkit/util/threads.h"

namespace reelkit::ingest::detail {

FfmpegPipe::FfmpegPipe(const std::vector<std::string>& cmd, bool pipe_stderr) {
  if (cmd.empty()) throw std::invalid_argument("an ffmpeg run needs a program to start");
  util::ChildProcess::Options options;
  options.pipe_stdout = true;
  options.pipe_stderr = pipe_stderr;
  child_ = std::make_unique<util::ChildProcess>(cmd, options);
  out_fd_ = child_->stdout_fd();
  err_fd_ = child_->stderr_fd();
}

FfmpegPipe::~FfmpegPipe() {
  // Without the kill first, the wait would last until ffmpeg ended by itself.
  kill();
  wait();
}

void FfmpegPipe::kill() {
  std::lock_guard<std::mutex> lock(mu_);
  if (child_->poll()) return;
  pid_t pid = child_->pid();
  // The negative id signals the whole process group, so helpers of the child end too; the child
  // alone is the fallback.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

int FfmpegPipe::wait() {
  for (;;) {
    {
      // The lock is held for one poll only and not during the sleep, so another thread's kill can
      // get in between.
      std::lock_guard<std::mutex> lock(mu_);
      if (child_->poll()) return child_->exit_code().value_or(-1);
    }
    ::usleep(5000);
  }
}

bool read_exact(int fd, std::string& buf, size_t n) {
  buf.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf.data() + got, n - got);
    // A pipe read may return less than asked for, hence the loop; zero means the writing end is
    // closed.
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "reading ffmpeg's pictures");
    }
    got += size_t(r);
  }
  return true;
}

KillTimer::KillTimer(std::shared_ptr<FfmpegPipe> stream, double seconds) : stream_(std::move(stream)) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(seconds));
  thread_ = util::start_thread("ffmpeg-timer", [this, deadline] {
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_until(lock, deadline, [this] { return cancelled_; })) return;
    // Set before the kill, so whoever sees the stream end because of it already finds the timer
    // fired.
    fired_ = true;
    lock.unlock();
    stream_->kill();
  });
}

KillTimer::~KillTimer() { cancel(); }

void KillTimer::cancel() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
  // A thread cannot join itself, so a cancel on the timer thread skips the join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool KillTimer::fired() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fired_;
}

std::string encode_rgb_jpeg(const std::string& rgb, int w, int h, int quality, bool optimize) {
  util::RgbImage img;
  img.width = w;
  img.height = h;
  img.pixels.assign(rgb.begin(), rgb.end());
  return util::encode_jpeg(img, {quality, optimize});
}

std::string decimal_text(double value) { return util::py_float_repr(value); }

}  // namespace reelkit::ingest::detail
