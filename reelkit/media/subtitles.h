// Subtitles as dialogue: text subtitle tracks inside a media file (read through ffmpeg as SRT)
// and subtitle files beside it sharing its name. The SRT reader is lenient and never fails.
// ffmpeg runs only through the media tool runner. The one shared state is the folder listing
// cache (bounded, least recently used dropped, guarded by its own lock); everything else is
// pure, so the quick pass may read several files at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reelkit/media/probe.h"

namespace reelkit::media {

struct Cue {
  double start_sec = 0;
  double end_sec = 0;
  std::string text;  // never empty
  bool operator==(const Cue&) const = default;
};

struct SubtitleTrack {
  std::string label;
  std::optional<std::string> language;
  std::vector<Cue> cues;
};

inline const std::set<std::string> SIDECAR_EXTS = {".srt", ".vtt", ".ass", ".ssa"};
inline constexpr int64_t MAX_SIDECAR_BYTES = 20971520;

// Cues in block order; whatever does not look like a cue is skipped.
std::vector<Cue> parse_srt(std::string_view text);
// Seconds of one time stamp's fields; none when a field is out of range (an hour field so
// long that the total overflows), which makes the cue invalid.
std::optional<double> _secs(const std::string& h, const std::string& m, const std::string& s,
                            const std::string& ms);
// Subtitle file bytes to text: UTF-16 when a byte-order mark or the NUL-byte pattern says so,
// else UTF-8, else Windows-1252 (which cannot fail).
std::string _decode(std::string_view raw);

// Every text subtitle of one media file: (tracks, notes). Embedded text tracks come first in
// stream order, then sidecar files. With a work folder and two or more text tracks, all are
// read by one ffmpeg run; the run's "subs-" folder is removed in every case.
std::pair<std::vector<SubtitleTrack>, std::vector<std::string>> extract_subtitles(
    const std::filesystem::path& media, const std::vector<SubtitleStream>& streams,
    const std::string& ffmpeg = "ffmpeg",
    const std::optional<std::filesystem::path>& work_dir = std::nullopt);

std::vector<std::filesystem::path> find_sidecars(const std::filesystem::path& media);

// Module steps, public for their tests.
std::vector<std::string> _subtitle_files_in(const std::string& folder, int64_t mtime_ns);
std::optional<std::string> _sidecar_language(const std::filesystem::path& media,
                                             const std::filesystem::path& sidecar);
std::string _ffmpeg_to_srt(const std::filesystem::path& path, const std::string& ffmpeg,
                           std::optional<long long> stream_index = std::nullopt);
std::vector<std::pair<long long, std::string>> _tracks_in_one_pass(
    const std::filesystem::path& media, const std::string& ffmpeg,
    const std::vector<long long>& indices, const std::filesystem::path& work_dir);

}  // namespace reelkit::media
