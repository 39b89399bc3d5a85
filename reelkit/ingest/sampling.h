// Pictures decoded outside shot detection: the plain sampling pass (the same sampled frames
// as detection gives, same rate, size, times and JPEG encoding, from a decode without cut
// detection) and single-frame grabs at face size. Stateless; each call runs one ffmpeg child
// and may run on any thread alongside others.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "reelkit/ingest/frame_choice.h"
#include "reelkit/ingest/shots.h"

namespace reelkit::ingest {

// Longest edge of pictures meant for faces.
inline constexpr int FRAME_MAX = 960;

// Scaled to a longest edge of at most max_edge (never enlarged), both sides even and at least 2.
FrameSize face_size(int width, int height, int max_edge = FRAME_MAX);

struct Sampling {
  SampledFrames frames;
  // Set when ffmpeg ended with an error status, or was killed at the time-out, after some
  // frames: the frames then stop short of the file's end.
  std::optional<std::string> ended_early;
};

std::vector<std::string> sampling_command(const std::string& path, double rate, FrameSize size,
                                          const std::string& ffmpeg = "ffmpeg");

// media::FFmpegError when ffmpeg fails before a single frame (its error output's last 2000
// characters, or "ffmpeg exited <status>"); util::ProgramNotFound when it cannot be started.
Sampling sample_frames(const std::string& path, int width, int height, std::optional<double> duration,
                       const std::string& ffmpeg = "ffmpeg", double timeout = 14400);

std::vector<std::string> grab_command(const std::string& path, double t, FrameSize size,
                                      const std::string& ffmpeg = "ffmpeg");

// One JPEG at face size at time t (seeking before the input, so only one stretch between
// keyframes is decoded). media::FFmpegError "no frame at <t>s" past the end, and the runner's
// errors otherwise.
std::string grab_frame(const std::string& path, double t, int width, int height, const std::string& ffmpeg = "ffmpeg",
                       int max_edge = FRAME_MAX);

}  // namespace reelkit::ingest
