// Settings and signals every scan stage shares: stage versions, stage groups and limits, and the
// exceptions a stage raises to skip a file or stop a job. Constants only (fixed at load, never
// written, readable from every thread) plus the rule that turns a file's stored steps into its
// status.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "reelkit/index/repo/records.h"
#include "reelkit/util/errors.h"

namespace reelkit::ingest {

// The 17 per-file stages and the version of the output each produces now. A stored step of
// another version is done again.
extern const std::map<std::string, int> STAGE_VERSIONS;

// Stage groups; the runner takes QUICK_STAGES and DEEP_STAGES in the order given.
inline constexpr std::array<std::string_view, 2> QUICK_STAGES = {"probe", "subtitles"};
inline constexpr std::array<std::string_view, 6> DIALOGUE_LANE = {
    "transcribe", "unloop", "semantic", "loudness", "exchanges", "voices"};
inline constexpr std::array<std::string_view, 4> AFTER_SPEECH = {"semantic", "loudness", "exchanges",
                                                                 "voices"};
inline constexpr std::array<std::string_view, 9> SEARCHABLE_STAGES = {
    "visual", "frames", "characters", "transcribe", "unloop", "semantic", "loudness", "exchanges",
    "voices"};
inline constexpr std::array<std::string_view, 5> DEEP_STAGES = {"characters", "looks", "records",
                                                                "moments", "translate"};
inline constexpr std::array<std::string_view, 1> LAST_STAGES = {"edit_copy"};
// Stages a file may lack and still count as indexed; the other four (probe, subtitles, visual,
// transcribe) are required.
extern const std::set<std::string> OPTIONAL_STAGES;

// Limits.
// Files the quick pass works on at once.
inline constexpr int IO_WORKERS = 4;
inline constexpr int LOOKS_VLE_FRAMES = 1;
inline constexpr double FACE_MARGIN = 0.3;
inline constexpr int FACE_THUMB = 128;
inline constexpr int SHOT_TAGS_MAX = 25;
inline constexpr int CHARACTER_GPU_WORKERS = 3;
inline constexpr int BACKFILL_BATCH = 64;
inline constexpr const char* NO_HUMANS_TAG = "no humans";
extern const std::set<std::string> WAV_EXTS;  // lower case, with the dot

template <size_t N>
bool in_group(const std::array<std::string_view, N>& group, std::string_view stage) {
  for (auto s : group)
    if (s == stage) return true;
  return false;
}
bool is_stage(std::string_view stage);

// Stage doesn't apply to this asset (e.g. no audio). Not an error: the step is stored as
// "skipped" with the reason as its detail.
class StageSkipped : public Error {
 public:
  explicit StageSkipped(const std::string& reason) : Error(ErrorKind::invalid, reason) {}
  const char* reason() const noexcept { return what(); }
};

// The library was removed (or the user cancelled) while it was being indexed. Stops the whole
// job, which ends "cancelled"; the step that was running is not stored.
class JobCancelled : public Error {
 public:
  explicit JobCancelled(const std::string& message = "") : Error(ErrorKind::conflict, message) {}
};

// A file's status from its stored steps (keyed by stage, in ascending stage order as
// stage_states gives them): {status, error text}, or none when the status stays as it was.
struct FileStatus {
  std::string status;
  std::optional<std::string> error;
  bool operator==(const FileStatus&) const = default;
};
std::optional<FileStatus> file_status(const std::map<std::string, index::StageRecord>& steps);

}  // namespace reelkit::ingest
