// Which ffmpeg video encoder to use when the agent encodes video itself (previews, trimmed
// clips, editor copies): two preference lists, best first, what a given ffmpeg offers, and a
// memory of encoders that failed on this machine. An encoder can be listed and still not work
// (Debian's ffmpeg lists NVENC, AMF and QSV without a card behind them); one that failed is
// left out for RETRY_FAILED_SEC, then offered again.
//
// State: one process-wide table of listings (per ffmpeg path, kept once one is an answer) and failure times
// (per ffmpeg path and encoder), guarded by one lock that is never held while ffmpeg runs. All
// functions are thread-safe.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace reelkit::media {

struct Encoder {
  std::string name;               // after "-c:v"
  std::string ext;                // a clip's extension, with its dot: decides its container
  std::vector<std::string> video;  // after "-c:v" name
  std::vector<std::string> audio;  // a clip's whole audio arguments, codec included
  bool operator==(const Encoder&) const = default;
};

extern const std::vector<Encoder> PREVIEW;
extern const std::vector<Encoder> CLIP;
inline constexpr double RETRY_FAILED_SEC = 600.0;

// The video encoders `ffmpeg -encoders` lists. Only a listing that the program ended itself,
// with status 0, naming at least one video encoder, is kept for the ffmpeg path; anything else is
// no answer and the next call lists again. Empty (and not kept) when the program is missing or
// lists no video encoder. A run ended by a signal throws util::ProgramsStopped when the agent is
// stopping, else FFmpegError; so do a run cut off at its 30 s time-out, one that ended with
// another status, and one that could not be started for a passing reason (FFmpegError).
std::set<std::string> listed(const std::string& ffmpeg);
// The encoders of `choices` this ffmpeg has and that have not failed here lately, in order.
// Throws as `listed` does.
std::vector<Encoder> candidates(const std::string& ffmpeg, const std::vector<Encoder>& choices = PREVIEW);
// Records that `enc` failed with this ffmpeg; `why` is the run's error output.
void mark_failed(const std::string& ffmpeg, const Encoder& enc, const std::string& why);

namespace detail {
// Test seam: the monotonic clock the failure times are read from (seconds).
void set_clock(std::function<double()> clock);
// Test seam: the time-out of a listing (30 s unless told).
void set_listing_timeout(double seconds);
// Test seam: forget every listing and failure, and a time-out told.
void reset_encoders();
// The short reason mark_failed logs.
std::string failure_reason(const std::string& why);
}  // namespace detail

}  // namespace reelkit::media
