// SMPTE start timecodes ("HH:MM:SS:FF", drop-frame "HH:MM:SS;FF") turned into seconds since
// midnight: frames counted at the nominal rate, divided by the actual rate, the way recorders
// derive the Broadcast WAV time reference; and a frame further on written as a timecode of the
// same kind, for a cut that starts there. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>

namespace reelkit::media {

// A timecode as a frame count at its nominal rate (the actual rate rounded, an exact half to the
// even neighbour), drop-frame when its separator before the frames is ";" or "," at a nominal
// 30 or 60.
struct TimecodeCount {
  long long frames = 0;
  long long nominal = 0;
  bool drop = false;
};

// None when either input is missing, fps is 0, or the text is not a timecode. Throws
// std::domain_error for a frame rate that is not finite (it cannot be rounded).
std::optional<TimecodeCount> timecode_count(const std::optional<std::string>& tc, std::optional<double> fps);
std::optional<double> timecode_to_seconds(const std::optional<std::string>& tc,
                                          std::optional<double> fps);

// The timecode `later` frames after `start`, written as its kind is ("HH:MM:SS:FF", drop-frame
// "HH:MM:SS;FF", the frame numbers drop-frame counting skips never named), hours wrapped at 24
// as a time of day wraps.
std::string timecode_after(const TimecodeCount& start, long long later);

}  // namespace reelkit::media
