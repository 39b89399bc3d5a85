// Which media files a scan takes and which index rows survive it. A folder library is walked
// from its root; the picked-files library is its list of paths. A missing drive, a drive that
// drops out during the walk, or a folder that cannot be read is never taken as "every file was
// deleted": where the walk cannot be trusted the scan is refused with a sentence the user can
// act on, and rows under places that failed to be read are kept. Files new to the index that
// still show blank blocks (being downloaded) wait for the next scan; a file scanned while it
// still showed one has its modification time kept in its row (blank_mtime_ns), and once that
// time changes it is read again as a new file would be. Runs on the scan job's thread;
// stateless.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "reelkit/index/database.h"
#include "reelkit/index/repo/records.h"
#include "reelkit/media/discover.h"

namespace reelkit::ingest {

// The file system as discovery sees it; tests replace parts of it.
struct DiscoverySeams {
  std::function<std::vector<media::DiscoveredFile>(const std::filesystem::path& root,
                                                   std::vector<std::filesystem::path>* unreadable)>
      walk;
  std::function<std::vector<media::DiscoveredFile>(const std::vector<std::filesystem::path>&)> list_files;
  std::function<bool(const std::filesystem::path&)> is_folder;
  // The download test (blank blocks, and whether the file waits for them).
  std::function<media::DownloadCheck(const std::filesystem::path&, int64_t size)> check_download;
  // A file's modification time, ns since the epoch; none when it cannot be examined.
  std::function<std::optional<int64_t>(const std::filesystem::path&)> modified_ns;
};
// The real file system.
DiscoverySeams real_discovery();

struct Discovered {
  std::vector<media::DiscoveredFile> files;  // discovery order
  std::unordered_set<std::string> keep;      // index paths that survive the scan
};

// Throws std::runtime_error with one of the three refusal sentences (folder not found, stopped
// answering, no media where files were indexed).
Discovered discover_library(const index::Database& db, const index::Library& lib,
                            const DiscoverySeams& seams = real_discovery());

// The indexed paths that lie at or under one of the places that could not be read, in
// indexed order. `blocked` are the places as texts (resolved where they still exist).
std::vector<std::string> kept_rows(const std::vector<std::string>& indexed, const std::vector<std::string>& blocked);

// The sentence of a scan whose library folder went away while it ran.
std::string stopped_answering(const std::string& root_path);

// Which found files a scan takes now, and what it does with their old results.
struct Completion {
  std::vector<media::DiscoveredFile> ready;    // input order
  std::vector<media::DiscoveredFile> waiting;  // input order: still downloading, left for later
  // For waiting files, by path: the modification time their download test saw.
  std::unordered_map<std::string, int64_t> waiting_since;
  // Ready files indexed at their path with the same fingerprint whose content may have
  // changed all the same (scanned with a blank block, modified since): their old results go,
  // as for a file whose content changed.
  std::unordered_set<std::string> reread;
  // For ready files the download test looked at, by path: the modification time to keep in
  // the row when it showed a blank block, none when it showed none.
  std::unordered_map<std::string, std::optional<int64_t>> blank_since;
};

// A file indexed at its path with the same fingerprint is ready without being read, unless its
// row was scanned with a blank block and the file was modified since; any other file, a copy
// of content the library holds elsewhere included, waits while it is still downloading.
Completion complete_files(const index::Database& db, const std::string& lib_id,
                          const std::vector<media::DiscoveredFile>& files,
                          const DiscoverySeams& seams = real_discovery());

// A file a scan left for later, as its download test saw it.
struct WaitingFile {
  std::string path;
  int64_t size_bytes = 0;
  int64_t modified_ns = 0;  // 0: unknown
  bool operator==(const WaitingFile&) const = default;
};
// The waiting files of a completion, in its order.
std::vector<WaitingFile> waiting_files(const Completion& done);

// Before the ready files' rows are upserted, in the same unit of work: the rows of `reread`
// files lose their fingerprint, so that the upsert replaces their old results as it does for
// changed content.
void forget_reread(index::Connection& conn, const std::string& lib_id, const Completion& done);
// After the upsert: every file the download test looked at keeps in its row the modification
// time at which it showed a blank block, or none.
void keep_blank_marks(index::Connection& conn, const std::string& lib_id, const Completion& done);

}  // namespace reelkit::ingest
