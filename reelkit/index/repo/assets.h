// Asset rows (one media file of a library): discovery writes (upsert, moves, removals), probe
// results, status and language, the scan queue and single reads. Every function takes the
// caller's open connection first and never commits; the caller runs a scan's moves, upserts and
// removals in one unit of work so readers see the library before or after, never half-way.
// Stateless and lock-free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "reelkit/index/repo/records.h"
#include "reelkit/index/sqlite.h"
#include "reelkit/util/pyjson.h"

namespace reelkit::index {

// A discovered media file as the index needs it (the media layer's discovery record maps onto it).
struct AssetFile {
  std::string path;         // the path's text form, stored as is
  int64_t size_bytes = 0;
  std::string fingerprint;  // content fingerprint; equal for identical content
};

// What the probe stage stores of a probed file (filled from the media layer's probe result).
struct ProbeFields {
  std::optional<double> duration_sec;
  std::optional<double> fps;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<std::string> tc_start;
  std::optional<std::string> creation_time;
  bool has_audio = false;     // at least one audio stream
  bool has_video = false;     // the file has a picture (its width is known)
  std::string streams_json;   // {"audio": [...], "subtitle": [...]}
};

// Registers a found file: (asset id, changed). New content at a known path resets the file
// (status "discovered", stage records, lines and shots deleted).
std::pair<std::string, bool> upsert_asset(Connection& conn, const std::string& lib_id,
                                          const AssetFile& f);
// Gives rows whose file is gone (not in `present`, nothing on disk) to new paths of `files` with
// the same content key (fingerprint, size). A row read while its file showed a blank block
// (blank_mtime_ns) whose file at the new path was modified since loses its fingerprint, so
// that upsert_asset replaces its results. Returns how many rows took a new path.
int64_t move_vanished_assets(Connection& conn, const std::string& lib_id,
                             const std::vector<AssetFile>& files,
                             const std::unordered_set<std::string>& present);
// Deletes the library's rows whose path is not in `present`; returns how many.
int64_t remove_missing_assets(Connection& conn, const std::string& lib_id,
                              const std::unordered_set<std::string>& present);
// Writes every probe column at once; arguments not given become null. Status "probed".
void save_probe(Connection& conn, const std::string& asset_id, const ProbeFields& p,
                const std::optional<double>& tc_start_sec = std::nullopt,
                const std::optional<util::json>& meta = std::nullopt,
                const std::optional<std::string>& search_text = std::nullopt);
void set_asset_status(Connection& conn, const std::string& asset_id, const std::string& status,
                      const std::optional<std::string>& error = std::nullopt);
// Sets or clears the spoken language; updated_at is left alone.
void set_asset_language(Connection& conn, const std::string& asset_id,
                        const std::optional<std::string>& language);
void mark_asset_error(Connection& conn, const std::string& asset_id, const std::string& error);

std::optional<Asset> get_asset(Connection& conn, const std::string& asset_id);
// The library's files ordered by path (byte order).
std::vector<Asset> list_assets(Connection& conn, const std::string& lib_id);
std::vector<std::string> asset_ids_for_library(Connection& conn, const std::string& lib_id);

// The library's files in scan order: files with a position first by position, then the rest;
// ties by path.
std::vector<Asset> queue(Connection& conn, const std::string& lib_id);
// The ids alone, in the same order, read from the queue order's own index.
std::vector<std::string> queue_ids(Connection& conn, const std::string& lib_id);
// The scan order both read in; the queue order's own index serves exactly this order.
inline constexpr const char* QUEUE_ORDER_SQL = " ORDER BY queue_pos IS NULL, queue_pos, path";
inline const std::string QUEUE_IDS_SQL = std::string("SELECT id FROM media_assets WHERE library_id = ?") + QUEUE_ORDER_SQL;
// Puts the listed files (of this library; others dropped) first in the listed order, the rest
// behind in their current order, and numbers every file from 0. Returns the positions written.
int64_t set_queue_order(Connection& conn, const std::string& lib_id,
                        const std::vector<std::string>& asset_ids);
// Another file with this fingerprint whose `stage` is done at exactly `version`, or none.
std::optional<std::string> find_done_duplicate(Connection& conn, const std::string& fingerprint,
                                               const std::string& exclude_id,
                                               const std::string& stage, int64_t version);

}  // namespace reelkit::index
