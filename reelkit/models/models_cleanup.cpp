// The clean-up half of reelkit/models/models_cleanup.h: listing what the inventory does not
// keep, and removing what the user picked. Cache items go only through the cache's own
// operations (whole revisions) or the one-file rule below, never by deleting cache folders
// by hand; provider-folder items are plain files and folders. Removal acts only on ids found
// in a listing made at that moment, so an id from a request never becomes a path by itself.
#include <algorithm>
#include <map>

#include "reelkit/models/hub_cache.h"
#include "reelkit/models/models_cleanup.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/log.h"

namespace reelkit::models {

namespace fs = std::filesystem;

namespace {

util::Logger log() { return util::get_logger("reelkit.models_cleanup"); }

// The repository, revision or file has left the cache listing.
struct NotInCache : std::runtime_error {
  NotInCache() : std::runtime_error("") {}
};

// The cache could not be listed for a one-file removal: a file-system failure.
struct CacheUnreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Purely lexical: neither path has to exist and links are not followed. With folder /m/repo,
// /m/repo/blobs/ab gives "blobs/ab" and passes, while /m/other/x gives "../other/x" and fails. An
// empty result, as when one path is absolute and the other relative, also counts as outside.
bool inside(const fs::path& path, const fs::path& folder) {
  auto rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

// The order of the tests decides the reason shown: a revision other than the pinned one is "old"
// even when the feature is also off. Only a wanted revision of a model in use gets as far as the
// comparison file by file.
std::vector<Unused> unused_in_revision(const std::string& repo_id, const CachedRevision& rev, const Need* need) {
  std::string id = "rev:" + repo_id + "@" + rev.commit;
  if (need == nullptr) return {{id, repo_id, "Not used by this version", "old", rev.size()}};
  // An unset or empty pinned revision matches every commit, so no cached revision of that
  // repository is called old here.
  if (need->revision && !need->revision->empty() && *need->revision != rev.commit)
    return {{id, need->label, "An older version of this model", "old", rev.size()}};
  if (!need->in_use) return {{id, need->label, OFF_REASON, "off", rev.size()}};
  // Without a file list the whole revision is kept.
  if (!need->files) return {};
  std::vector<Unused> out;
  for (const auto& f : rev.files) {
    // The inventory may name a file by its bare name or by its path within the revision; either
    // match keeps it.
    if (need->files->count(f.name) || need->files->count(f.rel)) continue;
    out.push_back({"file:" + repo_id + "@" + rev.commit + "/" + f.rel, need->label + ": " + f.rel,
                   "A file this version doesn't load", "old", f.size});
  }
  return out;
}

std::vector<Unused> unused_in_cache(const fs::path& models_dir, const std::map<std::string, Need>& needs) {
  CacheListing listing;
  try {
    listing = scan_cache(models_dir);
  } catch (const std::exception& e) {
    // An unreadable cache only empties this half of the listing; find_unused still adds the
    // provider folders.
    log()->warn("couldn't read the model cache: {}", e.what());
    return {};
  }
  std::vector<Unused> out;
  for (const auto& repo : listing.repos) {
    auto it = needs.find(repo.id);
    const Need* need = it == needs.end() ? nullptr : &it->second;
    for (const auto& rev : repo.revisions) {
      auto items = unused_in_revision(repo.id, rev, need);
      out.insert(out.end(), items.begin(), items.end());
    }
  }
  return out;
}

std::vector<Unused> unused_local(const ModelCatalogue& catalogue, ModelUse& use, const fs::path& models_dir) {
  std::vector<Unused> out;
  for (const auto& dir : local_dirs(catalogue, use)) {
    fs::path path = models_dir / dir.name;
    std::error_code ec;
    // symlink_status does not follow links, so a provider folder that is itself a link is passed
    // over, as is a missing one.
    if (!fs::is_directory(fs::symlink_status(path, ec))) continue;
    if (!dir.in_use) {
      out.push_back({"dir:" + dir.name, dir.label, OFF_REASON, "off", path_bytes(path)});
      continue;
    }
    if (!dir.keep) continue;
    // The error_code forms keep a failed read from throwing: the loop ends and the items found so
    // far stand.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // Only names directly inside the folder are compared, so a subfolder that is not kept
      // becomes one item with the size of its whole tree.
      if (dir.keep->count(name)) continue;
      out.push_back({"dir:" + dir.name + "/" + name, dir.label + ": " + name, "Not used by this version", "old",
                     path_bytes(it->path())});
    }
  }
  return out;
}

void remove_file(const fs::path& models_dir, const std::string& repo_id, const std::string& commit,
                 const std::string& rel) {
  CacheListing listing;
  try {
    listing = scan_cache(models_dir);
  } catch (const std::runtime_error& e) {
    // Rethrown as its own type so that the loop in remove logs it and goes on with the next item.
    throw CacheUnreadable(e.what());
  }
  const CachedRepo* repo = nullptr;
  for (const auto& r : listing.repos)
    if (r.id == repo_id) repo = &r;
  if (repo == nullptr) throw NotInCache();
  const CachedRevision* rev = nullptr;
  for (const auto& r : repo->revisions)
    if (r.commit == commit) rev = &r;
  if (rev == nullptr) throw NotInCache();
  fs::path entry = rev->snapshot / fs::path(rel);
  const CachedFile* file = nullptr;
  for (const auto& f : rev->files)
    if (f.entry == entry) file = &f;
  if (file == nullptr) throw NotInCache();

  // Entries of one repository can point to the same blob, for instance an unchanged file in two
  // revisions. The blob must then stay, or the other entry would lose its content.
  bool shared = false;
  for (const auto& r : repo->revisions)
    for (const auto& f : r.files)
      if (f.entry != file->entry && f.blob == file->blob) shared = true;

  // This cache keeps no shared store, so there is no store entry to find or sweep.
  fs::remove(file->entry);
  // The blob goes only when no other entry uses it, it is a separate path from the entry just
  // removed, and it lies within this repository's folder.
  if (!shared && file->blob != file->entry && inside(file->blob, repo->folder)) {
    std::error_code ec;
    auto st = fs::symlink_status(file->blob, ec);
    if (fs::exists(st)) fs::remove(file->blob);
  }
}

}  // namespace

std::uintmax_t path_bytes(const fs::path& path) {
  try {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return 0;
    if (fs::is_directory(st)) return dir_size(path);
    if (fs::is_symlink(st)) return 0;  // a link's target is not this folder's to count
    return fs::file_size(path);
  } catch (const std::exception&) {
    return 0;
  }
}

std::vector<Unused> find_unused(const ModelCatalogue& catalogue, ModelUse& use) {
  fs::path models_dir = use.models_dir();
  std::error_code ec;
  if (!fs::is_directory(models_dir, ec)) return {};
  std::map<std::string, Need> needs;
  for (auto& n : needed(catalogue, use)) needs[n.repo] = n;
  auto out = unused_in_cache(models_dir, needs);
  auto local = unused_local(catalogue, use, models_dir);
  out.insert(out.end(), local.begin(), local.end());
  return out;
}

// Ids missing from the fresh listing are dropped without an error. Whole revisions go first, in
// one call whose exceptions reach the caller; after that each file or folder fails on its own.
std::uintmax_t remove(const ModelCatalogue& catalogue, ModelUse& use, const std::vector<std::string>& ids) {
  fs::path models_dir = use.models_dir();
  std::map<std::string, Unused> table;
  for (auto& item : find_unused(catalogue, use)) table[item.id] = item;

  // A repeated id is acted on, and counted, once.
  std::vector<std::string> requested;
  for (const auto& id : ids) {
    if (!table.count(id)) continue;
    if (std::find(requested.begin(), requested.end(), id) == requested.end()) requested.push_back(id);
  }

  std::uintmax_t total = 0;
  std::vector<std::string> commits;
  // The commit is what follows the '@': "rev:org/m@abc" gives "abc".
  for (const auto& id : requested)
    if (id.rfind("rev:", 0) == 0) commits.push_back(id.substr(id.find('@') + 1));
  if (!commits.empty()) {
    delete_revisions(scan_cache(models_dir), commits);
    for (const auto& id : requested)
      if (id.rfind("rev:", 0) == 0) total += table[id].bytes;
  }

  for (const auto& id : requested) {
    if (id.rfind("rev:", 0) == 0) continue;
    // A failure caught below is logged, adds nothing to the total and leaves the remaining ids to
    // be tried.
    try {
      if (id.rfind("file:", 0) == 0) {
        std::string rest = id.substr(5);
        // Splits at the first '@', then at the first '/' after it, so the relative path may hold
        // slashes itself: "org/m@abc/onnx/a.bin" gives "org/m", "abc" and "onnx/a.bin".
        size_t at = rest.find('@');
        std::string repo = rest.substr(0, at);
        std::string after = rest.substr(at + 1);
        size_t slash = after.find('/');
        remove_file(models_dir, repo, after.substr(0, slash), after.substr(slash + 1));
      } else if (id.rfind("dir:", 0) == 0) {
        fs::path path = models_dir / id.substr(4);
        // A link is not taken for a directory here, so fs::remove deletes the link and leaves its
        // target alone.
        if (fs::is_directory(fs::symlink_status(path))) fs::remove_all(path);
        else fs::remove(path);
      } else {
        continue;
      }
      total += table[id].bytes;
    } catch (const fs::filesystem_error& e) {
      log()->warn("couldn't remove {}: {}", id, e.what());
    } catch (const NotInCache& e) {
      log()->warn("couldn't remove {}: {}", id, e.what());
    } catch (const CacheUnreadable& e) {
      log()->warn("couldn't remove {}: {}", id, e.what());
    }
  }
  return total;
}

nlohmann::ordered_json as_dicts(const std::vector<Unused>& items) {
  // Starting from an explicit array makes an empty listing come out as [] and not null.
  auto out = nlohmann::ordered_json::array();
  for (const auto& i : items) {
    nlohmann::ordered_json d;
    d["id"] = i.id;
    d["label"] = i.label;
    d["reason"] = i.reason;
    d["kind"] = i.kind;
    d["bytes"] = i.bytes;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace reelkit::models
