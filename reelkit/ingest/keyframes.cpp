/*
 * Turns each wanted time into a sample number, then lets one background thread walk the raw RGB
 * stream in sample order and leave JPEGs in a map that get() empties. The two sides meet under
 * mu_: the thread advances at_ and notifies, while a caller waits until its picture is there, at_
 * has reached its sample or done_ is set. KeyframeOrSeek sits on top and seeks whenever the reader
 * gives no picture.
 */
#include "reelkit/ingest/keyframes.h"

#include <cmath>
#include <system_error>

#include "reelkit/ingest/frame_pipe.h"
#include "reelkit/media/ffmpeg.h"
#include "reelkit/util/process.h"
#include "reelkit/util/text.h"
#include "reelkit/util/log.h"
#include "reelkit/util/threads.h"
#include "reelkit/util/work_children.h"

namespace reelkit::ingest {

KeyframeReader::KeyframeReader(std::string path, int width, int height, std::optional<double> duration,
                               const std::vector<double>& times, std::string ffmpeg, int max_edge, double stall_s)
    : path_(std::move(path)),
      fps_(sample_rate_for(duration)),
      size_(face_size(width, height, max_edge)),
      stall_s_(stall_s) {
  // Times off the grid are dropped here, and times on the same sample collapse into one entry.
  for (double t : times)
    if (auto i = index(t)) want_.insert(*i);
  cmd_ = sampling_command(path_, fps_, size_, ffmpeg);
}

KeyframeReader::~KeyframeReader() {
  // Killing the child first ends a read blocked on its pipe; join() alone could wait for the whole
  // decode.
  close();
  if (thread_.joinable()) thread_.join();
}

std::optional<long long> KeyframeReader::index(double t) const {
  // Sample i lies at (i + 0.5) / fps. At 2 fps, t = 1.25 gives x = 2.0 and so sample 2, while t =
  // 1.3 gives 2.1, too far from a whole number, and none.
  double x = t * fps_ - 0.5;
  double i = util::round_half_even(x, 0);
  if (i >= 0 && std::fabs(x - i) < 0.001) return static_cast<long long>(i);
  return std::nullopt;
}

void KeyframeReader::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return;
  started_ = true;
  // read() takes the last element of want_, so an empty set must not reach it. A close() before
  // start() also ends here.
  if (want_.empty() || done_) {
    done_ = true;
    return;
  }
  progress_at_ = std::chrono::steady_clock::now();
  // The decode is the starting job's work: a stop or a cancel of the job ends it too. With no
  // thread to be had nothing decodes, and the caller seeks to each shot without waiting.
  try {
    thread_ = util::start_thread("keyframes", [this, owner = util::WorkOwner::current()] {
      util::WorkOwner work(owner);
      read();
    });
  } catch (const util::ThreadUnavailable&) {
    done_ = true;
  }
}

void KeyframeReader::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (proc_) proc_->kill();
  done_ = true;
  cv_.notify_all();
}

void KeyframeReader::read() {
  // Runs on every way out of read(), exceptions included, so waiting get() calls wake up and see
  // done_.
  struct Closer {
    KeyframeReader* r;
    ~Closer() { r->close(); }
  } closer{this};
  try {
    auto proc = std::make_shared<detail::FfmpegPipe>(cmd_, false);
    {
      std::lock_guard<std::mutex> lock(mu_);
      proc_ = proc;
      if (done_) proc->kill();  // closed while starting
    }
    const size_t n = size_t(size_.width) * size_t(size_.height) * 3;
    const long long last = *want_.rbegin();
    std::string buf;
    for (long long i = 0; i <= last; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (done_) break;
      }
      if (!detail::read_exact(proc->stdout_fd(), buf, n)) break;
      std::optional<std::string> jpeg;
      if (want_.count(i)) jpeg = detail::encode_rgb_jpeg(buf, size_.width, size_.height, 90, false);
      std::lock_guard<std::mutex> lock(mu_);
      // The picture and at_ change under one lock: a waiter that sees at_ reach its sample without
      // a picture knows none will come.
      if (jpeg) frames_[i] = std::move(*jpeg);
      at_ = i;
      progress_at_ = std::chrono::steady_clock::now();
      cv_.notify_all();
    }
  } catch (const util::ProgramNotFound&) {
    // ffmpeg missing: no pictures; the caller grabs frames itself.
  } catch (const std::system_error&) {
    // A failed read ends the decode like the end of the stream.
  }
}

std::optional<std::string> KeyframeReader::get(double t) {
  auto i = index(t);
  if (!i || !want_.count(*i)) return std::nullopt;
  std::unique_lock<std::mutex> lock(mu_);
  if (!started_) return std::nullopt;
  auto stall = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(stall_s_));
  while (!frames_.count(*i) && at_ < *i && !done_) {
    auto deadline = progress_at_ + stall;
    // Each sample moves the deadline: with a 60 s stall, one arriving at 59 s allows waiting until
    // 119 s. The conditions are tested again because a sample may land just as the wait times out.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= progress_at_ + stall && !frames_.count(*i) && at_ < *i && !done_) {
      stalled_ = true;
      done_ = true;
      if (proc_) proc_->kill();
      cv_.notify_all();
    }
  }
  // Looked up even when done_ is set, so pictures decoded before the end are still handed out.
  auto it = frames_.find(*i);
  if (it != frames_.end()) {
    std::string jpeg = std::move(it->second);
    frames_.erase(it);
    return jpeg;
  }
  if (stalled_ && at_ < *i)
    throw media::FFmpegError("the keyframe decode of " + path_ + " delivered nothing for " +
                             util::format_fixed(stall_s_, 0) + " s and was stopped");
  return std::nullopt;
}

std::optional<std::string> KeyframeOrSeek::get(double t) const {
  if (reader_ && !reader_failed_.load()) {
    try {
      if (auto jpeg = reader_->get(t)) return jpeg;
    } catch (const media::FFmpegError& e) {
      // Several threads can fail on the same stall; exchange lets only the first one log it.
      if (!reader_failed_.exchange(true))
        util::get_logger("reelkit.ingest.keyframes")
            ->warn("keyframe decode of {} failed ({}); seeking to each shot instead", path_, e.what());
    }
  }
  return seek_(t);
}

}  // namespace reelkit::ingest
