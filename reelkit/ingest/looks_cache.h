// The looks frame cache: per media file, the looks frames that shot detection picked for every
// shot, kept in one ZIP archive of stored (uncompressed: they are JPEGs already) entries, so
// that the looks stage need not decode the file again. One archive per file at
// <cache_dir>/looks/<asset id>.zip; it lives from the visual stage's write until the looks
// stage is done with the file or pruning removes it.
//
// Entries: "shots" (the shot count in decimal), "record" (one line per shot: its start and end
// and the times of the frames held, so that an archive written for another shot list is never
// taken for this one), then per shot i "<i>/pe" (the PE-Core frame, when there is one) and
// "<i>/v<k>" (the video model's frames in order).
//
// No locks and no state: writing goes to "<asset id>.tmp" beside the archive and replaces it
// in one rename, so a reader finds no archive, the previous one or the complete new one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/ingest/frame_choice.h"

namespace reelkit::ingest::looks_cache {

// A shot as the index stores it: (start_sec, end_sec).
using ShotSpan = std::pair<double, double>;

struct ShotLooks {
  ShotSpan span;
  LooksFrames frames;
};

// <cache_dir>/looks/<asset_id>.zip; touches nothing on disk.
std::filesystem::path path_for(const std::filesystem::path& cache_dir, const std::string& asset_id);
// Its temporary sibling while it is written (".tmp" in place of ".zip").
std::filesystem::path temp_path(const std::filesystem::path& path);

// Writes the archive (folders made as needed). Any failure raises and leaves the previous
// archive as it was; a temporary file may stay behind for pruning.
void write(const std::filesystem::path& path, const std::vector<ShotLooks>& shots);

// The frames per shot, in shot order, when the archive exists, reads cleanly (CRC checked)
// and its record matches `shots` exactly; none otherwise. The times of the returned frames
// come from the record.
std::optional<std::vector<LooksFrames>> read(const std::filesystem::path& path, const std::vector<ShotSpan>& shots);

// Deletes the archive; a missing one is fine, other failures raise.
void remove(const std::filesystem::path& path);

}  // namespace reelkit::ingest::looks_cache
