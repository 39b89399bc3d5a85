// Which per-file stages a file still needs, in run order: the one rule every scan, the refine
// job and the library routes ask. It decides from the file's stored steps, the verdict of each
// against the recipe the stage would use now, the file's kind, the feature switches, the
// improvements the owner accepted and the text model in use. Reads only; safe on any thread
// that owns the connection.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "reelkit/index/repo/lines.h"
#include "reelkit/index/repo/records.h"
#include "reelkit/index/sqlite.h"
#include "reelkit/ingest/stage.h"

namespace reelkit::ingest {

// The meaning search's exchanges (groups of lines) are off: their step is never planned.
inline constexpr bool SEARCH_EXCHANGES = false;

// The order in which a file's stages run.
extern const std::vector<std::string> RUN_ORDER;

struct NeedsInputs {
  ScanFeatures& features;
  const ScanChoices& choices;
  const Settings& settings;
  // Whether the owner accepted the stage's improvement in this run.
  std::function<bool(const std::string&)> accepted;
  // The stages this build runs; null: every stage counts as built.
  const StageRegistry* registry = nullptr;
  // Finds looping stretches in stored transcript lines; null: no loops are found.
  index::LoopFinder loops;
  // Today's recipe codes per stage, filled on first use: build one NeedsInputs per planning
  // round so a changed choice shows in the next round.
  mutable std::map<std::string, std::set<std::string>> codes;
};

// Subsequence of RUN_ORDER; empty when the file is done or its probe has not succeeded.
std::vector<std::string> pending_stages(index::Connection& conn, const index::Asset& asset, bool characters_on,
                                        const NeedsInputs& in);

// False when no file can have `stage` pending: the feature it belongs to is switched off. A
// pass over that stage alone then has nothing to look for.
bool may_be_pending(const std::string& stage, bool characters_on, ScanFeatures& features);

// A row an older build stored for a stage it did not have (a skip of version 0): the stage runs
// once a build has it; a build without it records the failure over it.
bool not_built_row(const index::StageRecord& row);

}  // namespace reelkit::ingest
