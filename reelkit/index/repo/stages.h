// Stage records: what the last run of each scan stage gave for each file, and which files still
// need a stage. Every function takes the caller's open connection first and never commits;
// stateless and lock-free.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/index/repo/records.h"
#include "reelkit/index/sqlite.h"

namespace reelkit::index {

// The file's records keyed by stage name (ascending); empty for an unknown id.
std::map<std::string, StageRecord> stage_states(Connection& conn, const std::string& asset_id);
// Records one run of a stage, replacing the earlier record whole (detail and recipe not given
// become null). Fails with the foreign-key error for an unknown asset.
void set_stage(Connection& conn, const std::string& asset_id, const std::string& stage,
               int64_t version, const std::string& status,
               const std::optional<std::string>& detail = std::nullopt,
               const std::optional<std::string>& recipe = std::nullopt);
// The library's files that have no record of `stage`, a record of another version, or an
// "error" record; ordered by path (byte order).
std::vector<Asset> assets_needing(Connection& conn, const std::string& lib_id,
                                  const std::string& stage, int64_t version);
// The files of the library whose step `stage` is recorded at `version` without an error, with the
// step's recipe (none when it has none), in path order.
std::vector<std::pair<Asset, std::optional<std::string>>> assets_with_step(Connection& conn, const std::string& lib_id,
                                                                           const std::string& stage, int64_t version);

}  // namespace reelkit::index
