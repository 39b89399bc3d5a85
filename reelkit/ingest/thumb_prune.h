// Thumbnail pruning: deletes the thumbnail folders of files that are no longer indexed, at the
// end of a scan job that got through all its passes (the composition root's
// ScanHooks::prune_thumbnails calls it). Only folders named like an asset id that no asset row
// has are deleted, with the visual stage's leftover working folders of such ids (".staging-<id>",
// ".old-<id>"); links are never followed, plain files and other names stay, and a folder
// changed after the moment the ids were read is left for the next prune (another library's
// scan may just have added its file).
// Stateless; one short unit of work reads the ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "reelkit/index/database.h"

namespace reelkit::ingest {

// How many folders it set out to delete (a deletion that failed in part counts too).
int64_t prune_thumbnails(const index::Database& db, const std::filesystem::path& thumbs_dir);

// 8-4-4-4-12 hexadecimal digits, as asset ids are written.
bool looks_like_asset_id(std::string_view name);

}  // namespace reelkit::ingest
