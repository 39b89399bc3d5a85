// Shot detection: one ffmpeg decode of a video file yields both its cut times (a scene-change
// detector on pictures scaled to 160 pixels wide, at the full frame rate) and a few sampled
// pictures per second at thumbnail size (raw RGB through a pipe, JPEG-encoded as they
// arrive). From them come the file's shots, each with its keyframe, motion, extra frames and,
// when asked, its looks frames.
//
// Sampled pictures sit on the grid of frame_choice.h: sample i has the time (i + 0.5) / rate,
// counted, never read from ffmpeg, so plain sampling and the keyframe reader find the same
// pictures at the same times.
//
// A file of 40 s or more is decoded by up to DetectOptions::runs ffmpeg runs at once, each
// over a stretch that starts at a keyframe; their results are merged into exactly what one
// run gives, and checked where the stretches overlap. Whenever that cannot be shown (no
// keyframe listing, a failed run, a disagreement) the file is decoded again as one run.
//
// Stateless: every call owns its child processes, their standard-error reader threads and
// time-out timers; calls on different threads are independent.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/ingest/frame_choice.h"

namespace reelkit::ingest {

inline constexpr int THUMB_MAX = 320;            // long edge of sampled pictures
inline constexpr double SCENE_THRESHOLD = 0.35;  // scene score above which a picture is a cut
inline constexpr double MIN_SHOT_SEC = 1.0;      // shorter segments join the shot before
inline constexpr double LONG_SHOT_SEC = 20.0;    // longer shots are split...
inline constexpr double SPLIT_SEC = 10.0;        // ...into pieces this long
inline constexpr size_t MAX_SHOTS = 3000;        // the most shots one file gets
inline constexpr size_t LISTED_PACKETS = 300;    // packets listed after each point a long file is split at
// The scene branch's shrink of every decoded picture to 160 px wide. Bilinear rather than
// ffmpeg's default bicubic: the branch's one filter thread spent most of its time on bicubic's
// wider kernel, while scores stay within a few hundredths (cuts the same on grain, fades and
// motion). The cheaper "fast_bilinear" skips pixels instead of averaging them; on grainy or
// finely detailed pictures it aliases, moving scores by up to 0.3 and losing real cuts.
inline constexpr const char* SCENE_SCALE = "scale=160:-2:flags=bilinear";

struct Shot {
  double start_sec = 0.0;     // rounded to 3 decimals
  double end_sec = 0.0;       // rounded to 3 decimals
  Jpeg keyframe;              // the sample nearest the middle of the shot
  double keyframe_sec = 0.0;  // its sample time, not rounded
  double motion = 0.0;        // 0..1, rounded to 4 decimals
  std::vector<SampledFrame> extras;
  std::optional<LooksFrames> looks;  // only when detection was asked for looks frames
};

struct FrameSize {
  int width = 0;
  int height = 0;
  bool operator==(const FrameSize&) const = default;
};

// Samples per second: 2.0 up to an hour (and for an unknown or 0 duration), 1.0 up to four
// hours, 0.5 beyond.
double sample_rate_for(std::optional<double> duration);
// The long side becomes THUMB_MAX (small videos are scaled up); both sides even, at least 2.
FrameSize thumb_size(int width, int height);
// Shot ranges from cut times (any order) and the file's length.
std::vector<std::pair<double, double>> build_shots(std::vector<double> cuts, double duration);

struct DetectOptions {
  std::string ffmpeg = "ffmpeg";
  std::string ffprobe = "ffprobe";  // lists the keyframes a long file's runs start at
  double timeout = 14400;           // seconds; ffmpeg is killed after it
  bool hwaccel = false;             // software decoding measured faster: pictures go back to the CPU anyway
  int looks = 0;                    // 0, or the video-model frame count asked of looks_frames per shot
  // At most this many ffmpeg runs decode stretches of a long file at once (1: always one run).
  // ffmpeg scales and scores every picture on one thread, so one run cannot use the cores.
  size_t runs = 4;
  // Filter threads of a file decoded as one run (under 40 s, or one that cannot be split).
  // With one, every picture's shrink to the scene branch's size waited on the same thread as
  // everything else, and a short 1080p clip took 1.7-1.9 times a bare decode; the scaler's
  // slices give the same pixels. Runs of a split file run side by side and keep one each.
  int filter_threads = 4;
};

struct Detection {
  std::vector<Shot> shots;
  // Set when ffmpeg ended with an error status (or was killed at the time-out) after
  // delivering pictures: the shots then cover only what was decoded, and the text says why.
  std::optional<std::string> ended_early;
};

// The filter graph and the whole argument list of one detection run.
std::string detection_filter(double rate, FrameSize size);
std::vector<std::string> detection_command(const std::string& path, double rate, FrameSize size,
                                           const DetectOptions& options);

// One stretch of a long file for one run, in the file's time line as ffmpeg reports it (0 at
// the file's start time). The first starts at 0 without a seek; the others at a keyframe.
struct Span {
  long long start_us = 0;
  long long length_us = -1;  // how far the run decodes; -1: to the end of the file
  long long trusted_us = 0;  // cut times from here on are this run's; earlier ones the run before's
  bool operator==(const Span&) const = default;
};

// The ffprobe listing of LISTED_PACKETS video packets after each of `points` (seconds).
std::vector<std::string> probe_command(const std::string& path, const std::vector<double>& points,
                                       const DetectOptions& options);
// The stretches from that listing (csv: packet,pts,flags / stream,time_base /
// format,start_time), the first keyframe after each point starting one; points too close to
// another or to the end are dropped. Empty when the listing cannot be trusted (a packet
// without a time, a short listing) or fewer than two stretches remain.
std::vector<Span> plan_spans(const std::string& listing, size_t points, double duration, double rate);
// One run's arguments: the detection graph with each sample's output time shown, timestamps
// kept as the whole file's (-copyts -start_at_zero), a seek and a length when the stretch has them.
std::vector<std::string> span_command(const std::string& path, double rate, FrameSize size,
                                      const DetectOptions& options, const Span& span);

// Decodes the file once and returns its shots in time order (possibly none: ffmpeg ended
// cleanly without a picture). media::FFmpegError when ffmpeg fails before a single picture
// (after one retry in software when hardware decoding was asked for), with the last 2000
// characters of its error output or "ffmpeg exited <status>"; util::ProgramNotFound when the
// program cannot be started; a failure while reading or encoding pictures propagates after
// ffmpeg has been killed.
Detection detect_and_sample(const std::string& path, int width, int height, std::optional<double> duration,
                            const DetectOptions& options = {});

}  // namespace reelkit::ingest
