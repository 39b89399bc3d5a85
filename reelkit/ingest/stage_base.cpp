/*
 * Holds the stage tables and folds a file's stored steps into one status. The step runner takes a
 * stage's version from here, stores the row, then hands the file's rows to file_status and saves
 * what comes back. A stage in the version table but not in the optional set is required before a
 * file counts as indexed.
 */
#include "reelkit/ingest/stage_base.h"

namespace reelkit::ingest {

const std::map<std::string, int> STAGE_VERSIONS = {
    {"probe", 3},     {"subtitles", 1}, {"visual", 2},     {"transcribe", 1}, {"semantic", 1},
    {"characters", 4}, {"captions", 2}, {"frames", 1},     {"exchanges", 1},  {"loudness", 1},
    {"records", 1},   {"looks", 1},     {"moments", 1},    {"translate", 1},  {"edit_copy", 2},
    {"voices", 1},    {"unloop", 1}};

const std::set<std::string> OPTIONAL_STAGES = {
    "captions", "characters", "edit_copy", "exchanges", "frames", "looks", "loudness",
    "moments",  "records",    "semantic",  "translate", "unloop", "voices"};

const std::set<std::string> WAV_EXTS = {".bwf", ".wav", ".rf64"};

bool is_stage(std::string_view stage) { return STAGE_VERSIONS.count(std::string(stage)) > 0; }

std::optional<FileStatus> file_status(const std::map<std::string, index::StageRecord>& steps) {
  auto probe = steps.find("probe");
  // Checked first because other stages need a finished probe.
  if (probe != steps.end() && probe->second.status == "error")
    return FileStatus{"error", probe->second.detail.value_or("")};
  std::string errors;
  bool failed = false;
  for (const auto& [stage, row] : steps) {
    if (row.status != "error") continue;
    if (failed) errors += "; ";
    // Failed captions (y) and visual (x) give "captions: y; visual: x".
    errors += stage + ": " + row.detail.value_or("");
    failed = true;
  }
  if (failed) return FileStatus{"partial", errors};
  for (const auto& [stage, version] : STAGE_VERSIONS) {
    if (OPTIONAL_STAGES.count(stage)) continue;
    // Any stored row will do, so a skipped transcribe still counts.
    if (!steps.count(stage)) return std::nullopt;
  }
  return FileStatus{"indexed", std::nullopt};
}

}  // namespace reelkit::ingest
