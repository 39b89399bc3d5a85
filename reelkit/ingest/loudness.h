// How loudly each line of a file is spoken against the rest of the same file: shouting well
// above the file's typical line, whispers well below, whatever the release's mix level. The
// search uses the value as a ranking hint for "someone yelling" or "whispering", never as a
// filter (music and effects add noise to it).
//
// decode_levels streams one ffmpeg decode (8 kHz mono 16-bit samples on a pipe) and keeps only
// a level per 50 ms frame: memory stays flat whatever the file's length (20 floats a second of
// audio, plus fixed buffers). line_loudness turns frame levels and line spans into values
// relative to the file's median line. Pure functions apart from the one child process; any
// thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace reelkit::ingest {

inline constexpr int RATE = 8000;           // Hz of the decoded audio
inline constexpr int FRAME = 400;           // samples per frame: 50 ms
inline constexpr double PEAK_PERCENTILE = 90;

// Turns 16-bit little-endian samples, fed in pieces of any size (a piece may end inside a
// sample), into one level per complete frame: 20 log10(max(RMS, 1e-5)) of the samples scaled to
// [-1, 1). A partial frame at the end is dropped.
class FrameLevels {
 public:
  void feed(const char* bytes, size_t n);
  const std::vector<float>& levels() const { return levels_; }
  std::vector<float> take() { return std::move(levels_); }
  uint64_t bytes_fed() const { return fed_; }

 private:
  std::vector<float> levels_;
  double sum_sq_ = 0;
  int in_frame_ = 0;
  bool odd_ = false;
  unsigned char low_ = 0;
  uint64_t fed_ = 0;
};

// The frame levels of one audio stream: `stream` is the position among the file's audio streams
// ("0:a:<stream>"); `channel`, when set, is that stream's channel measured alone, otherwise all
// channels are mixed to mono. FFmpegError "audio decoding timed out" after `timeout` seconds, or
// with the tail of ffmpeg's standard error (else "ffmpeg exited <status>") for a failed run or
// one without output; a program that cannot be started throws the process helper's error.
std::vector<float> decode_levels(const std::filesystem::path& path, const std::string& ffmpeg = "ffmpeg",
                                 long long stream = 0, double timeout = 3600,
                                 std::optional<long long> channel = std::nullopt);
// The argument list of that decode (program first).
std::vector<std::string> decode_args(const std::filesystem::path& path, const std::string& ffmpeg, long long stream,
                                     std::optional<long long> channel);

// Per span (start, end in seconds), the 90th percentile of its frames minus the median over
// all measured spans, in dB rounded to one decimal; none for a span wholly past the audio.
std::vector<std::optional<double>> line_loudness(const std::vector<float>& levels,
                                                 const std::vector<std::pair<double, double>>& spans);

}  // namespace reelkit::ingest
