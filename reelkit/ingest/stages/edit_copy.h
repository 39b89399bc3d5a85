// Which file an editor should import for an indexed file: the file itself when Premiere opens
// it, else its MP4 editor copy, made when it is missing. Two roads share one decision: the
// scan's "edit_copy" stage (last pass, only when the setting edit_copies is "auto") and the
// insert request (POST /api/edit-copy, any setting).
//
// One lock per file serialises everything done for it, ffmpeg run included. The scan waits for
// it as long as it takes; a request waits at most REQUEST_WAIT_SEC and then fails with
// CopyBeingMade, so no HTTP worker waits behind another maker. The lock table lives as long as
// the process; its guard is held only to find or add a lock. All functions are thread-safe.
#pragma once

#include <filesystem>
#include <memory>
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
  // Called with the file's lock held.
  CopyResult edit_copy_locked(const index::Asset& asset, const std::optional<std::string>& job_id) const;
  bool copy_fits(const std::filesystem::path& path, const Plan& p) const;
  void set_copy(const std::string& asset_id, const std::optional<std::filesystem::path>& path) const;

 private:
  const index::Database& db_;
  const Settings& settings_;
};

// Registers "edit_copy" (stage contract of reelkit/ingest/stage.h).
void add_edit_copy_stage(StageRegistry& registry);

// The two answers the scan runner asks of the scan features about editor copies; a features
// object of the layers above delegates to these.
bool edit_copies_enabled(const Settings& settings);
bool file_may_need_copy(const std::filesystem::path& path);

}  // namespace reelkit::ingest::stages
