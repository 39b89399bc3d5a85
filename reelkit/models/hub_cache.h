// The model-hub cache as the clean-up sees it: its repositories, their cached revisions and
// each revision's files, and the deletion of whole revisions. The layout is the hub client's
// (reelkit/models/hub.h): <root>/models--<owner>--<name>/snapshots/<commit>/<path>. A snapshot
// entry is the file itself or, in caches written by other hub clients, a link to a blob under
// the repository's "blobs" folder that several entries may share; both are read here.
// This client keeps no cache-wide shared store, so there is no store entry to find or sweep.
// Nothing here keeps state; every call reads the disk anew. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace reelkit::models {

struct CachedFile {
  std::filesystem::path entry;  // the path under the snapshot folder
  std::string name;             // base name
  std::string rel;              // path relative to the snapshot folder, "/"-separated
  std::filesystem::path blob;   // what holds the content (the entry itself when not a link)
  std::uintmax_t size = 0;      // bytes the blob holds (0 when it is gone)
};

struct CachedRevision {
  std::string commit;
  std::filesystem::path snapshot;
  std::vector<CachedFile> files;
  std::uintmax_t size() const;
};

struct CachedRepo {
  std::string id;  // "owner/name"
  std::filesystem::path folder;
  std::vector<CachedRevision> revisions;
};

struct CacheListing {
  std::filesystem::path root;
  std::vector<CachedRepo> repos;
};

// Lists the cache rooted at `root`. Throws std::runtime_error when `root` cannot be read;
// folders that are not repositories, and repositories that cannot be read, are left out.
CacheListing scan_cache(const std::filesystem::path& root);

// Deletes the revisions with these commit hashes from the listing's repositories: their
// snapshot folders, the refs naming them, and blobs no remaining revision uses; a repository
// left without revisions goes whole. Hashes the listing does not hold are ignored. Throws
// std::filesystem::filesystem_error when something cannot be removed.
void delete_revisions(const CacheListing& listing, const std::vector<std::string>& commits);

}  // namespace reelkit::models
