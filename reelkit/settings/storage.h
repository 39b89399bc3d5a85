// Free space and disk use of the agent's folders: the guard every bulky write calls first
// (ensure_free, which raises LowDiskSpace with a sentence the user can act on), the free-bytes
// query with its test seam, byte counts as text, and folder sizes for the storage page.
// Moving the stored data lives in reelkit/storage_move.h.
//
// Nothing here keeps state: every call measures the disk anew. Folder walks never follow
// symbolic links (a linked folder on another drive adds nothing) and skip what they cannot
// read. All functions are thread-safe; the free-bytes override is process-wide and meant for
// tests.
#pragma once

#include "reelkit/util/errors.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace reelkit {

inline constexpr std::int64_t GB = 1073741824;  // 2^30: reserves in GB are counted with it

// Not enough free space for a bulky write; the job stops and resumes at the next scan. The
// message is the scan's sentence ("... then rescan to continue."); a request that met the
// shortage (a clip, a preview, a search, a download) answers with for_request() instead, whose
// sentence ends "then try again.", as the user's next step there is.
class LowDiskSpace : public Error {
 public:
  explicit LowDiskSpace(const std::string& message, std::string for_request = "")
      : Error(ErrorKind::too_large, message), for_request_(for_request.empty() ? message : std::move(for_request)) {}
  const std::string& for_request() const noexcept { return for_request_; }

 private:
  std::string for_request_;
};

// Free bytes of the volume that holds an existing folder.
using FreeBytesProbe = std::function<std::int64_t(const std::filesystem::path& existing)>;

// While alive, free_bytes() asks `probe` instead of the file system (tests set free bytes with
// it). Overrides nest; the previous one returns when this one ends.
class FreeBytesOverride {
 public:
  explicit FreeBytesOverride(FreeBytesProbe probe);
  ~FreeBytesOverride();
  FreeBytesOverride(const FreeBytesOverride&) = delete;
  FreeBytesOverride& operator=(const FreeBytesOverride&) = delete;

 private:
  FreeBytesProbe previous_;
};

// The path when it exists, else its nearest existing ancestor, else its root.
std::filesystem::path existing_ancestor(const std::filesystem::path& path);
// Free bytes for the volume of existing_ancestor(path). Throws std::filesystem::filesystem_error
// when the system cannot tell.
std::int64_t free_bytes(const std::filesystem::path& path);
// The drive of existing_ancestor(path) for messages: its resolved anchor without trailing
// separators ("D:", "\\server\share"), the anchor itself when that leaves nothing ("/").
std::string drive_of(const std::filesystem::path& path);
// "0 B", "2 KB", "300.0 MB": steps of 1024; B and KB without decimals, larger units with one.
std::string human(double n);

// Fails with LowDiskSpace unless free - needed_bytes >= reserve_gb GB on the drive of `path`.
// `what` completes the sentence after " for " ("indexing"); the two sentences differ only in
// their last words.
void ensure_free(const std::filesystem::path& path, std::int64_t needed_bytes, double reserve_gb,
                 const std::string& what);

// True when `folder` itself is not there: not found, not a folder, or on a device that is gone
// (an unplugged drive: its mount folder vanishes or answers with a device error). An existing
// parent does not count: on this system the drive of a storage folder is a mount folder, not a
// root that is always present. Any other error (access denied) throws
// std::filesystem::filesystem_error.
bool folder_absent(const std::filesystem::path& folder);

// True when `p` itself is a symbolic link (never followed). Errors give false.
bool is_link(const std::filesystem::path& p);
// Calls visit(path, size) for every regular file under `folder`, links not followed,
// unreadable folders and entries skipped. An explicit stack: depth sets no limit.
void for_each_file(const std::filesystem::path& folder,
                   const std::function<void(const std::filesystem::path&, std::uintmax_t)>& visit);
// Bytes of the regular files under `folder`; 0 when it does not exist.
std::uintmax_t dir_size(const std::filesystem::path& folder);
// Bytes of a file (links followed) or of a folder's contents; 0 when it cannot be read.
std::uintmax_t path_size(const std::filesystem::path& p);

struct UsageReport {
  std::int64_t index_bytes = 0;
  std::int64_t models_bytes = 0;
  std::int64_t thumbnails_bytes = 0;
  std::int64_t cache_bytes = 0;
  std::int64_t backups_bytes = 0;
  std::int64_t total_bytes = 0;
  std::int64_t free_bytes = 0;
  std::string drive;
  std::string data_dir;
};

// The storage page's figures. index_bytes counts every entry beside db_path whose name starts
// with its name (index.db, -wal, -shm); backups_bytes is 0 without a backups folder.
UsageReport usage_report(const std::filesystem::path& data_dir,
                         const std::filesystem::path& db_path,
                         const std::filesystem::path& models_dir,
                         const std::filesystem::path& cache_dir,
                         const std::filesystem::path& thumbs_dir,
                         const std::optional<std::filesystem::path>& backups_dir = std::nullopt);
// The report as the JSON object the storage route answers with, keys in order.
nlohmann::ordered_json to_json(const UsageReport& report);

}  // namespace reelkit
