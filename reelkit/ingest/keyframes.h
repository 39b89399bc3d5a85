// The keyframe reader: the keyframes of a file's shots as JPEGs at face size, from one decode
// of the whole file on a background thread "keyframes", for the characters stage (one decode
// instead of one seek per shot). The keyframes are samples of shot detection, so a decode at
// the same sample rate yields exactly those pictures, only larger.
//
// Use: construct (starts nothing), start() (the decode begins when any wanted time lies on
// the sample grid), get(t) from any number of threads, then close() or let the destructor
// close it. Each picture is handed out once. Only wanted samples are encoded, and the decode
// stops after the last wanted one.
//
// Threads: one mutex guards the decoded pictures, the last sample decoded, the done flag and
// the child; the reading thread holds it only to store a picture, never while it reads or
// encodes. get() waits for a picture only while the decode makes progress: a decode that
// delivers no sample for `stall_s` seconds is stopped, and get() then raises
// media::FFmpegError naming the stall instead of waiting forever.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/ingest/sampling.h"

namespace reelkit::ingest {

namespace detail {
class FfmpegPipe;
}

class KeyframeReader {
 public:
  KeyframeReader(std::string path, int width, int height, std::optional<double> duration,
                 const std::vector<double>& times, std::string ffmpeg = "ffmpeg", int max_edge = FRAME_MAX,
                 double stall_s = 60.0);
  ~KeyframeReader();
  KeyframeReader(const KeyframeReader&) = delete;
  KeyframeReader& operator=(const KeyframeReader&) = delete;

  void start();
  // The picture of the sample at t once decoded; none when it cannot come from this reader
  // (off the grid, not wanted, already handed out, the decode ended before it, or start()
  // not called yet). Raises media::FFmpegError when the decode stalled before the picture.
  std::optional<std::string> get(double t);
  // Ends the decode; any number of times, from any thread.
  void close();

  std::optional<long long> index(double t) const;
  double fps() const { return fps_; }
  FrameSize size() const { return size_; }
  const std::vector<std::string>& command() const { return cmd_; }

 private:
  void read();

  const std::string path_;
  const double fps_;
  const FrameSize size_;
  const double stall_s_;
  std::set<long long> want_;
  std::vector<std::string> cmd_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<long long, std::string> frames_;
  long long at_ = -1;
  bool started_ = false;
  bool done_ = false;
  bool stalled_ = false;
  std::chrono::steady_clock::time_point progress_at_;
  std::shared_ptr<detail::FfmpegPipe> proc_;
  std::thread thread_;
};

// A shot's keyframe from the reader while its decode works, else by seeking (`seek`). A decode
// that stalled (the reader's media::FFmpegError) is logged once and leaves the reader out of
// every later call, so the stage goes on by seeking instead of failing, and never waits on the
// stalled decode again. Thread-safe when `seek` is.
class KeyframeOrSeek {
 public:
  using Seek = std::function<std::optional<std::string>(double t)>;
  // `reader` may be null (the file's size is unknown): every keyframe is then sought.
  KeyframeOrSeek(KeyframeReader* reader, Seek seek, std::string path)
      : reader_(reader), seek_(std::move(seek)), path_(std::move(path)) {}
  std::optional<std::string> get(double t) const;

 private:
  KeyframeReader* reader_;
  Seek seek_;
  std::string path_;
  mutable std::atomic<bool> reader_failed_{false};
};

}  // namespace reelkit::ingest
