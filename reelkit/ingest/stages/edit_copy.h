// Which file an editor should import for an indexed file: the file itself when Premiere opens
// it, else its MP4 editor copy, made when it is missing. Two roads share one decision: the
// scan's "edit_copy" stage (last pass, only when the setting edit_copies is "auto") and the
// insert request (POST /api/edit-copy, any setting).
//
// One lock per file serialises everything done for it, ffmpeg run included. The scan waits for
// it as long as it takes; a request waits at most REQUEST_WAIT_SEC and then fails with
// CopyBeingMade, so no HTTP worker waits behind another maker. The lock table lives as long as
// the process; its guard is held only to find or add a lock. All functions are thread-safe.
//
// A copy is handed to a file only when it is that file's: it records the source it was made from
// (convert.h), and a copy found on disk is reused only for that source and content. A copy made
// before copies recorded their source is taken only by the one file whose stored edit_copy names
// it, and only when it is as long as that file and of its picture size. When a file's ordinary copy place holds another file's copy (ep01.mkv and ep01.webm in one
// folder, two libraries of one name under a chosen copies folder), its copy gets a distinct name
// ("ep01 [1a2b3c4d].mp4") and the other file's copy is left alone. A second lock, one per ordinary
// place, keeps two such files from choosing a name and writing one part file at the same time; it
// is taken after the file's lock, and a request waits for both within REQUEST_WAIT_SEC.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "reelkit/index/database.h"
#include "reelkit/index/repo/records.h"
#include "reelkit/ingest/convert.h"
#include "reelkit/ingest/stage.h"
#include "reelkit/settings/settings.h"
#include "reelkit/util/errors.h"

namespace reelkit::ingest::stages {

inline constexpr double REQUEST_WAIT_SEC = 2.0;
// Names tried at one copy place (the ordinary one, then distinct ones) before giving up.
inline constexpr int COPY_NAMES = 100;

// Another request or the scan is making this file's copy right now.
class CopyBeingMade : public Error {
 public:
  explicit CopyBeingMade(const std::string& message) : Error(ErrorKind::busy, message) {}
};

// No asset with this id.
class AssetNotFound : public Error {
 public:
  explicit AssetNotFound(const std::string& asset_id) : Error(ErrorKind::not_found, asset_id) {}
};

// The file for editors and what was done (none when the file itself will do).
using CopyResult = std::pair<std::filesystem::path, std::optional<std::string>>;

class EditCopies {
 public:
  EditCopies(const index::Database& db, const Settings& settings) : db_(db), settings_(settings) {}

  bool edit_copies_enabled() const { return settings_.edit_copies == "auto"; }
  // Stage "edit_copy": "<copy name>: <what was done>"; StageSkipped when no copy is needed.
  std::string stage_edit_copy(const std::string& job_id, const index::Asset& asset) const;
  // The request road. Throws AssetNotFound, CopyBeingMade, CopyInUse, FFmpegError, LowDiskSpace.
  std::filesystem::path file_for_editor(const std::string& asset_id) const;
  // The scan road: waits for the file's lock.
  CopyResult edit_copy(const index::Asset& asset, const std::optional<std::string>& job_id = std::nullopt) const;
  // Called with the file's lock held. With a deadline (the request road) the copy place's lock is
  // waited for until then, else CopyBeingMade; without one, as long as it takes.
  CopyResult edit_copy_locked(const index::Asset& asset, const std::optional<std::string>& job_id,
                              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;
  bool copy_fits(const std::filesystem::path& path, const Plan& p) const;
  bool streams_fit(const std::vector<Stream>& streams, const Plan& p) const;

  // What a place holds, seen from one file: nothing; that file's copy, fitting and current; that
  // file's copy to be made again; or something that is not that file's (left alone).
  enum class Place { free, reuse, remake, other };
  Place look(const std::filesystem::path& place, const Plan& p, const index::Asset& asset,
             const CopySource& source) const;
  // Whether a copy that records no source holds footage of this file's length and picture size.
  bool holds_footage_of(const CopyFacts& facts, const index::Asset& asset) const;
  // Whether this file's stored edit_copy, and no other file's, names the path.
  bool claimed_only_by(const std::string& asset_id, const std::filesystem::path& path) const;
  void set_copy(const std::string& asset_id, const std::optional<std::filesystem::path>& path) const;

 private:
  const index::Database& db_;
  const Settings& settings_;
};

// The lock of one ordinary copy place (copy_path's answer); found or added, never removed.
std::shared_ptr<std::timed_mutex> lock_for_place(const std::filesystem::path& ordinary);

// Registers "edit_copy" (stage contract of reelkit/ingest/stage.h).
void add_edit_copy_stage(StageRegistry& registry);

// The two answers the scan runner asks of the scan features about editor copies; a features
// object of the layers above delegates to these.
bool edit_copies_enabled(const Settings& settings);
bool file_may_need_copy(const std::filesystem::path& path);

}  // namespace reelkit::ingest::stages
