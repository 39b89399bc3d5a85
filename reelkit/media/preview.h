// Cutting moments out of indexed videos: small previews the panel plays (360 lines, H.264 in
// MP4, VP8 in WebM as the last resort) and full-quality trimmed clips other editors open
// (H.264 in MP4, else Motion JPEG in MOV), each cached in its own folder under the cache folder
// and pruned by count after every new cut.
//
// Invariants: ffmpeg writes only to a temporary name holding ".part." and a random part, in the
// cache, which no failure leaves behind; a finished file is renamed over its final name in one
// step (a folder standing at the name is removed first), so a cached name always holds a whole
// file, and look-ups and pruning never touch a temporary file. A preview is kept sealed with a
// digest of its bytes (util/cache_file.h) and sent only when they match it; a trimmed clip is
// kept as the plain file other programs open. The source file is only ever read (it is an
// ffmpeg input, limited to the file protocol).
//
// Requests on several worker threads cut at once; identical cuts asked while one runs share it
// (one ffmpeg per cache entry at a time, util::SharedWork), otherwise nothing is kept in memory. Another request's pruning may remove a
// preview the moment after it is found or made, so a preview is handed back as its bytes, read
// before the file could be pruned.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/media/encoders.h"

namespace reelkit::media {

inline constexpr double PAD_SEC = 1.5;
inline constexpr double MAX_SEC = 30.0;
inline constexpr int HEIGHT = 360;
inline constexpr int KEEP = 60;
inline constexpr double CLIP_MAX_SEC = 300.0;
inline constexpr int CLIP_KEEP = 100;
// Longer than a clip's encode may take (its time-out is 600 s).
inline constexpr int CLIP_WRITE_GRACE_SEC = 900;
inline constexpr const char* KEPT = ".kept";
// The empty marker of a clip cut by this recipe (one that carries the timecode of its own first
// frame): a clip's folder without it holds a clip an earlier version cut, with the source's start
// timecode, which is cut again when asked for.
inline constexpr const char* CLIP_RECIPE = ".recipe-2";
extern const std::vector<std::string> SMOOTH;
inline constexpr int PREVIEW_VERSION = 2;
// The error of a cut for which ffmpeg found no picture or sound to write.
inline constexpr const char* NOTHING_TO_CUT =
    "there is no picture or sound at that point of the file; it may be damaged";

// The preview's cut window: start, duration.
std::pair<double, double> preview_window(double start, std::optional<double> end);
// The cache key of a preview (first 20 hex digits of SHA-1 of "id:t0:dur:vN").
std::string preview_key(const std::string& asset_id, double t0, double dur);
// The trimmed clip's clamped range.
std::pair<double, double> clip_window(double start, double end);
std::string clip_key(const std::string& asset_id, double start, double end);

struct Preview {
  std::filesystem::path path;  // its ending (".mp4" or ".webm") gives the type
  std::string bytes;
};

// The preview. Throws LowDiskSpace, FFmpegError, or util::ProgramsStopped once the agent stops.
// Both cuts start on the frame shown at their start (see plan_cut), which `ffprobe` finds, and
// carry that frame's timecode.
Preview preview_clip(const std::filesystem::path& path, const std::string& asset_id, double start,
                     std::optional<double> end, const std::filesystem::path& cache_dir,
                     const std::string& ffmpeg = "ffmpeg", double min_free_gb = 1.0,
                     const std::string& ffprobe = "ffprobe");
// The trimmed clip (".mp4" or ".mov"); keep marks it never to be pruned.
std::filesystem::path trimmed_clip(const std::filesystem::path& path, const std::string& asset_id, double start,
                                   double end, const std::filesystem::path& cache_dir,
                                   const std::string& ffmpeg = "ffmpeg", double min_free_gb = 1.0,
                                   bool keep = false, const std::string& ffprobe = "ffprobe");
// "Ep 01 01m23s-01m27s".
std::string clip_name(const std::filesystem::path& path, double start, double end);

// How to cut [t0, t0 + dur] so that its first frame is the one shown at t0, kept once, and its
// audio starts with it: a start just before that frame, and the same end (as asked when ffprobe
// can't tell the frame's time); and the ffmpeg arguments that give the cut the timecode of that
// first frame (the source's start timecode that many frames on), or none where the source has
// no start timecode ffprobe reads.
struct Cut {
  double start = 0.0, dur = 0.0;
  std::vector<std::string> timecode;
};
Cut plan_cut(const std::string& ffprobe, const std::filesystem::path& path, double t0, double dur);
// The ffmpeg arguments of one cut.
std::vector<std::string> cut_command(const std::string& ffmpeg, const std::filesystem::path& path, double t0,
                                     double dur, const std::vector<std::string>& video, const Encoder& enc,
                                     const std::filesystem::path& tmp);
// Cuts with the first encoder of `choices` that works; returns it and the temporary file. A run
// that exits 0 but writes no stream is FFmpegError(NOTHING_TO_CUT), no encoder marked. The
// agent's stop is util::ProgramsStopped, whether it came before a run or ended one.
std::pair<Encoder, std::filesystem::path> encode(const std::string& ffmpeg, const std::filesystem::path& path,
                                                 double t0, double dur, const std::vector<Encoder>& choices,
                                                 const std::function<std::filesystem::path(const Encoder&)>& tmp_for,
                                                 const std::vector<std::string>& video, double timeout);
void prune_previews(const std::filesystem::path& folder);
void prune_clips(const std::filesystem::path& root);

}  // namespace reelkit::media
