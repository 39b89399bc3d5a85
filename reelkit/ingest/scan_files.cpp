#include "reelkit/ingest/scan_files.h"

#include <sys/stat.h>

#include <set>
#include <stdexcept>

#include "reelkit/index/repo/libraries.h"
#include "reelkit/util/log.h"

namespace reelkit::ingest {

namespace fs = std::filesystem;

namespace {

util::Logger log() { return util::get_logger("reelkit.ingest.pipeline"); }

std::vector<std::string> indexed_paths(const index::Database& db, const std::string& lib_id) {
  return db.session([&](index::Connection& conn) {
    std::vector<std::string> out;
    auto rows = conn.query("SELECT path FROM media_assets WHERE library_id = ?", {lib_id});
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(r.text(0));
    return out;
  });
}

std::string place_text(const fs::path& p) {
  std::error_code ec;
  if (fs::exists(p, ec)) {
    auto full = fs::canonical(p, ec);
    if (!ec) return full.string();
  }
  return p.string();
}

}  // namespace

DiscoverySeams real_discovery() {
  DiscoverySeams s;
  s.walk = [](const fs::path& root, std::vector<fs::path>* unreadable) {
    // A FIFO or device named like a media file would block the fingerprint's first read for
    // ever (a FIFO waits for a writer): such entries are left out of the listing and counted
    // as places that could not be read.
    auto lister = [unreadable](const fs::path& folder) {
      media::DirListing listing = media::list_dir(folder);
      std::vector<media::DirEntry> kept;
      kept.reserve(listing.entries.size());
      for (auto& e : listing.entries) {
        if (e.kind == media::DirEntry::Kind::file || e.kind == media::DirEntry::Kind::unknown) {
          const fs::path p = folder / e.name;
          struct stat st {};
          if (media::is_media(p) && ::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            if (unreadable) unreadable->push_back(p);
            continue;
          }
        }
        kept.push_back(std::move(e));
      }
      listing.entries = std::move(kept);
      return listing;
    };
    return media::discover(root, unreadable, lister);
  };
  s.list_files = [](const std::vector<fs::path>& paths) { return media::discover_files(paths); };
  s.is_folder = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
  };
  s.still_downloading = [](const fs::path& p, int64_t size) { return media::still_downloading(p, size); };
  return s;
}

std::vector<std::string> kept_rows(const std::vector<std::string>& indexed, const std::vector<std::string>& blocked) {
  // One prefix per place: the place without trailing separators, then this platform's one.
  std::vector<std::pair<std::string, std::string>> places;
  std::set<std::string> seen;
  for (const auto& b : blocked) {
    if (!seen.insert(b).second) continue;
    std::string stem = b;
    while (!stem.empty() && (stem.back() == '/' || stem.back() == '\\')) stem.pop_back();
    places.emplace_back(b, stem + std::string(1, fs::path::preferred_separator));
  }
  std::vector<std::string> out;
  for (const auto& path : indexed) {
    for (const auto& [exact, prefix] : places) {
      if (path == exact || path.compare(0, prefix.size(), prefix) == 0) {
        out.push_back(path);
        break;
      }
    }
  }
  return out;
}

Discovered discover_library(const index::Database& db, const index::Library& lib, const DiscoverySeams& seams) {
  Discovered out;
  if (lib.kind == "files") {
    auto listed = db.session([&](index::Connection& conn) { return index::library_files(conn, lib.id); });
    std::vector<fs::path> paths(listed.begin(), listed.end());
    out.files = seams.list_files(paths);
    out.keep.insert(listed.begin(), listed.end());
    return out;
  }
  fs::path root(lib.root_path);
  if (!seams.is_folder(root))
    throw std::runtime_error("Folder not found: " + lib.root_path +
                             ". If it's on an external or network drive, connect it and rescan. Nothing was "
                             "removed from the index.");
  std::vector<fs::path> unreadable;
  out.files = seams.walk(root, &unreadable);
  auto indexed = indexed_paths(db, lib.id);
  if (!seams.is_folder(root))
    throw std::runtime_error(lib.root_path +
                             " stopped answering during the scan. Connect it and rescan. Nothing was removed from "
                             "the index.");
  if (!indexed.empty() && out.files.empty())
    throw std::runtime_error("No media found in " + lib.root_path + ", but " + std::to_string(indexed.size()) +
                             " files were indexed before. The drive may be offline or the files moved; nothing "
                             "was removed.");
  for (const auto& f : out.files) out.keep.insert(f.path.string());
  if (!unreadable.empty()) {
    std::vector<std::string> blocked;
    blocked.reserve(unreadable.size());
    for (const auto& p : unreadable) blocked.push_back(place_text(p));
    auto kept = kept_rows(indexed, blocked);
    out.keep.insert(kept.begin(), kept.end());
    log()->warn("{} folders/files in {} couldn't be read; {} indexed files kept", unreadable.size(),
                lib.root_path, kept.size());
  }
  return out;
}

std::pair<std::vector<media::DiscoveredFile>, std::vector<media::DiscoveredFile>> complete_files(
    const index::Database& db, const std::string& lib_id, const std::vector<media::DiscoveredFile>& files,
    const DiscoverySeams& seams) {
  auto known = db.session([&](index::Connection& conn) {
    std::unordered_set<std::string> out;
    for (const auto& r : conn.query("SELECT fingerprint FROM media_assets WHERE library_id = ?", {lib_id}))
      out.insert(r.text(0));
    return out;
  });
  std::pair<std::vector<media::DiscoveredFile>, std::vector<media::DiscoveredFile>> out;
  for (const auto& f : files) {
    if (known.count(f.fingerprint) || !seams.still_downloading(f.path, f.size_bytes))
      out.first.push_back(f);
    else
      out.second.push_back(f);
  }
  return out;
}

}  // namespace reelkit::ingest
