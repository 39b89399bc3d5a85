/*
 * Lists what a model cache folder holds and deletes chosen revisions from it. scan_cache walks
 * repositories, snapshots and files into a plain listing, noting for each file where its bytes
 * really lie, since a snapshot entry may be a link to a blob shared between revisions.
 * delete_revisions works from that listing without scanning again, so the listing should be taken
 * shortly before. It uses the recorded blob paths to spare bytes that a remaining revision still
 * needs.
 */
#include "reelkit/models/hub_cache.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace reelkit::models {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view REPO_PREFIX = "models--";

// "models--owner--name" -> "owner/name"; empty when the folder is not a repository.
std::string repo_id(const std::string& folder) {
  // Splits at the first "--" after the prefix, so a later one stays in the name: "models--a--b--c"
  // gives "a/b--c". An empty owner or name, as in "models--a--", gives an empty id.
  if (folder.rfind(REPO_PREFIX, 0) != 0) return "";
  std::string rest = folder.substr(REPO_PREFIX.size());
  size_t sep = rest.find("--");
  if (sep == std::string::npos || sep == 0 || sep + 2 >= rest.size()) return "";
  return rest.substr(0, sep) + "/" + rest.substr(sep + 2);
}

CachedFile read_file(const fs::path& snapshot, const fs::path& entry) {
  CachedFile f;
  f.entry = entry;
  f.name = entry.filename().string();
  f.rel = entry.lexically_relative(snapshot).generic_string();
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(entry, ec))) {
    fs::path target = fs::read_symlink(entry, ec);
    // A relative link is resolved against the folder it lies in and normalised as text, so that
    // links from different snapshots to one blob yield equal paths; delete_revisions compares
    // them.
    f.blob = target.is_absolute() ? target : (entry.parent_path() / target).lexically_normal();
  } else {
    f.blob = entry;
  }
  auto size = fs::file_size(f.blob, ec);
  // A link whose target is gone is still listed, with size 0.
  f.size = ec ? 0 : size;
  return f;
}

CachedRevision read_revision(const fs::path& snapshot) {
  CachedRevision rev;
  rev.commit = snapshot.filename().string();
  rev.snapshot = snapshot;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(snapshot, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Looks at the entry itself, not at what it links to: a link to a folder is recorded as an
    // entry and not walked into.
    auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) continue;
    if (fs::is_regular_file(st) || fs::is_symlink(st)) rev.files.push_back(read_file(snapshot, it->path()));
  }
  // A walk that broke off throws instead of returning a short list. delete_revisions relies on the
  // files of kept revisions being listed; with some missing it could remove blobs still in use.
  if (ec) throw std::runtime_error("couldn't read " + snapshot.string() + ": " + ec.message());
  std::sort(rev.files.begin(), rev.files.end(), [](const auto& a, const auto& b) { return a.rel < b.rel; });
  return rev;
}

}  // namespace

// Adds up the sizes behind the links. A blob shared by two revisions counts in both, so the sum
// over revisions can exceed the space used on disk.
std::uintmax_t CachedRevision::size() const {
  std::uintmax_t total = 0;
  for (const auto& f : files) total += f.size;
  return total;
}

CacheListing scan_cache(const fs::path& root) {
  CacheListing listing;
  listing.root = root;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) throw std::runtime_error("couldn't read " + root.string() + ": " + ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw std::runtime_error("couldn't read " + root.string() + ": " + ec.message());
    std::string id = repo_id(it->path().filename().string());
    // Folders with other names are passed over, and so is a repository folder that is itself a
    // link.
    if (id.empty() || !fs::is_directory(it->symlink_status(ec))) continue;
    try {
      CachedRepo repo;
      repo.id = id;
      repo.folder = it->path();
      fs::path snapshots = it->path() / "snapshots";
      std::error_code sec;
      if (fs::is_directory(snapshots, sec)) {
        for (const auto& snap : fs::directory_iterator(snapshots)) {
          if (snap.is_directory() && !snap.is_symlink()) repo.revisions.push_back(read_revision(snap.path()));
        }
      }
      std::sort(repo.revisions.begin(), repo.revisions.end(),
                [](const auto& a, const auto& b) { return a.commit < b.commit; });
      listing.repos.push_back(std::move(repo));
    } catch (const std::exception&) {
      // A repository that cannot be read is left out; the others are still listed.
    }
  }
  return listing;
}

// Commits are matched in every listed repository, and unknown ones are ignored. With revision A
// using blobs x and y and revision B using y and z, deleting A removes its snapshot and x, while y
// stays because B is kept.
void delete_revisions(const CacheListing& listing, const std::vector<std::string>& commits) {
  std::set<std::string> wanted(commits.begin(), commits.end());
  for (const auto& repo : listing.repos) {
    std::set<fs::path> dropped_blobs, kept_blobs;
    std::vector<const CachedRevision*> doomed;
    for (const auto& rev : repo.revisions) {
      bool drop = wanted.count(rev.commit) > 0;
      if (drop) doomed.push_back(&rev);
      for (const auto& f : rev.files) (drop ? dropped_blobs : kept_blobs).insert(f.blob);
    }
    if (doomed.empty()) continue;
    // With no revision left, the whole folder goes, including its refs and any blobs that no
    // listed revision names.
    if (doomed.size() == repo.revisions.size()) {
      fs::remove_all(repo.folder);
      continue;
    }
    for (const auto* rev : doomed) fs::remove_all(rev->snapshot);
    for (const auto& blob : dropped_blobs) {
      // Only blobs inside this repository's folder are the cache's to delete.
      auto rel = blob.lexically_relative(repo.folder);
      // A blob outside the repository folder has a relative path starting with "..". An entry that
      // was a plain file went with its snapshot above, so removing it again does nothing.
      if (kept_blobs.count(blob) || rel.empty() || *rel.begin() == "..") continue;
      std::error_code ec;
      fs::remove(blob, ec);
    }
    fs::path refs = repo.folder / "refs";
    std::error_code ec;
    // The paths are gathered first so that no file is deleted from the tree while it is being
    // walked.
    std::vector<fs::path> ref_files;
    if (fs::is_directory(refs, ec)) {
      for (const auto& ref : fs::recursive_directory_iterator(refs, ec))
        if (ref.is_regular_file()) ref_files.push_back(ref.path());
    }
    {
      for (const auto& ref : ref_files) {
        std::FILE* f = std::fopen(ref.c_str(), "rbe");
        if (f == nullptr) continue;
        char buf[128] = {0};
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        std::string commit(buf, n);
        while (!commit.empty() && std::isspace(static_cast<unsigned char>(commit.back()))) commit.pop_back();
        // A ref file holds the commit its name stands for. One that names a deleted revision would
        // point at nothing, so it goes too; the others stay.
        for (const auto* rev : doomed)
          if (rev->commit == commit) fs::remove(ref, ec);
      }
    }
  }
}

}  // namespace reelkit::models
