// Step recipes and rescan verdicts: what produced a stored step (the stage's output version
// plus the models and settings that shape its result) reduced to a 12-digit code, the codes
// that count as today's, the library-wide steps' code, and the verdict a rescan draws from a
// stored step ("redo", "improvement" or "current"). Pure functions of their inputs; every code
// is computed afresh, so a changed choice or setting shows in the next verdict. Thread-safe.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/index/repo/records.h"
#include "reelkit/ingest/stage.h"
#include "reelkit/util/pyjson.h"

namespace reelkit::ingest {

inline constexpr const char* TRANSLATE_MODEL = "qwen3-4b-instruct-2507-q4km";
inline constexpr int LIBRARY_STEPS_VERSION = 3;
inline constexpr int TRANSLATE_PROMPT_VERSION = 2;

// The stages whose improvements the owner is offered, with their labels, in this order.
extern const std::vector<std::pair<std::string, std::string>> IMPROVABLE;

// What a recipe is read from: the user's choices, the settings and the scan's models.
struct RecipeSource {
  const ScanChoices& choices;
  const Settings& settings;
  ScanFeatures& features;
  // The media file, for the one recipe that depends on the files beside it ("subtitles": the
  // subtitle files found for it, by name, size and modification time).
  const std::string* media_path = nullptr;
};

// The stage's parts besides "format" (an empty object for most stages).
util::json _parts(const std::string& stage, const RecipeSource& src);
// First 12 hex digits of the SHA-1 of the map's JSON text (sorted keys, ", " and ": ",
// ASCII with \u escapes).
std::string _code(const util::json& recipe);
std::string fingerprint(const std::string& stage, const RecipeSource& src);
// The codes meaning the same result as now: the fingerprint and, for "transcribe", the same
// recipe with "fast" false and true.
std::set<std::string> fingerprints(const std::string& stage, const RecipeSource& src);
std::string library_steps_recipe(ScanFeatures& features);

// "redo", "improvement" or "current".
std::string verdict(const std::optional<index::StageRecord>& state, const std::string& stage,
                    const std::set<std::string>& current);
std::string verdict(const std::optional<index::StageRecord>& state, const std::string& stage,
                    const std::string& current);

}  // namespace reelkit::ingest
