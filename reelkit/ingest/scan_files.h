// Which media files a scan takes and which index rows survive it. A folder library is walked
// from its root; the picked-files library is its list of paths. A missing drive, a drive that
// drops out during the walk, or a folder that cannot be read is never taken as "every file was
// deleted": where the walk cannot be trusted the scan is refused with a sentence the user can
// act on, and rows under places that failed to be read are kept. Files new to the index that
// still show blank blocks (being downloaded) wait for the next scan. Runs on the scan job's
// thread; stateless.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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
  std::function<bool(const std::filesystem::path&, int64_t size)> still_downloading;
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

// (ready, waiting), each in input order. A file whose fingerprint the library already knows is
// ready without being read; a new one waits while it shows blank blocks.
std::pair<std::vector<media::DiscoveredFile>, std::vector<media::DiscoveredFile>> complete_files(
    const index::Database& db, const std::string& lib_id, const std::vector<media::DiscoveredFile>& files,
    const DiscoverySeams& seams = real_discovery());

}  // namespace reelkit::ingest
