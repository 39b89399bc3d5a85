// SMPTE start timecodes ("HH:MM:SS:FF", drop-frame "HH:MM:SS;FF") turned into seconds since
// midnight: frames counted at the nominal rate, divided by the actual rate, the way recorders
// derive the Broadcast WAV time reference. A pure function; thread-safe.
#pragma once

#include <optional>
#include <string>

namespace reelkit::media {

// None when either input is missing, fps is 0, or the text is not a timecode. Throws
// std::domain_error for a frame rate that is not finite (it cannot be rounded).
std::optional<double> timecode_to_seconds(const std::optional<std::string>& tc,
                                          std::optional<double> fps);

}  // namespace reelkit::media
