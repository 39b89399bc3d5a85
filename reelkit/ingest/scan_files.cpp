/*
 * Finds a library's media files, decides which are complete enough to scan, and records the
 * outcome in media_assets. discover_library returns the files found and the paths whose rows must
 * be kept; complete_files then splits the files into ready and waiting by comparing them with the
 * stored rows. Its Completion feeds waiting_files, forget_reread and keep_blank_marks, the last
 * two writing through the caller's connection. A folder that is missing or suddenly empty raises
 * an error instead of giving an empty result, so a disconnected drive does not look like deleted
 * files. Walking, folder tests and download checks go through DiscoverySeams, which real_discovery
 * fills with the real operations.
 */
#include "reelkit/ingest/scan_files.h"

#include <sys/stat.h>

#include <chrono>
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

// Resolves links and relative parts where the place exists, because kept_rows compares paths as
// plain text. A place that is gone or cannot be resolved keeps its text as given.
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
          // stat follows links, so a link to a regular file stays in the listing. An entry whose
          // stat fails stays too, and so does a folder with a media-like name.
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
    // The same unreadable list goes to the walk and to the lister, so skipped entries and places
    // the walk reports end up together.
    return media::discover(root, unreadable, lister);
  };
  s.list_files = [](const std::vector<fs::path>& paths) { return media::discover_files(paths); };
  s.is_folder = [](const fs::path& p) {
    std::error_code ec;
    // With an error code this answers false instead of throwing, so a drive that cannot be reached
    // counts as not being a folder.
    return fs::is_directory(p, ec);
  };
  s.check_download = [](const fs::path& p, int64_t size) {
    return media::check_download(p, size, std::chrono::system_clock::now());
  };
  s.modified_ns = [](const fs::path& p) { return media::modified_ns(p); };
  return s;
}

// Picks the indexed paths that lie at or below a blocked place; these were not seen by the walk,
// which does not prove them gone.
std::vector<std::string> kept_rows(const std::vector<std::string>& indexed, const std::vector<std::string>& blocked) {
  // One prefix per place: the place without trailing separators, then this platform's one.
  std::vector<std::pair<std::string, std::string>> places;
  std::set<std::string> seen;
  for (const auto& b : blocked) {
    if (!seen.insert(b).second) continue;
    // The closing separator stops matches on half a name: "/m/tv" covers "/m/tv/a.mkv" but not
    // "/m/tvshows/a.mkv". The root "/" is stripped to nothing and becomes "/" again.
    std::string stem = b;
    while (!stem.empty() && (stem.back() == '/' || stem.back() == '\\')) stem.pop_back();
    places.emplace_back(b, stem + std::string(1, fs::path::preferred_separator));
  }
  std::vector<std::string> out;
  for (const auto& path : indexed) {
    for (const auto& [exact, prefix] : places) {
      // The exact test covers a blocked file, the prefix test what lies under a blocked folder.
      if (path == exact || path.compare(0, prefix.size(), prefix) == 0) {
        out.push_back(path);
        // One match is enough; going on would list a path twice when blocked places are nested.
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
    // Every listed path is kept, whether or not it was found on disk, so a file on a disconnected
    // drive does not lose its row.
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
  // Checked again after the walk: a drive lost halfway leaves a short list that would pass for a
  // real one, and rows of the files not reached would be missing from keep.
  if (!seams.is_folder(root)) throw std::runtime_error(stopped_answering(lib.root_path));
  // An empty folder is accepted only while nothing is indexed for it. This comes before unreadable
  // places are considered, so it also applies when those explain the empty result.
  if (!indexed.empty() && out.files.empty())
    throw std::runtime_error("No media found in " + lib.root_path + ", but " + std::to_string(indexed.size()) +
                             " files were indexed before. The drive may be offline or the files moved; nothing "
                             "was removed.");
  // keep starts with what was found; indexed files under unreadable places are added below.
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

std::string stopped_answering(const std::string& root_path) {
  return root_path + " stopped answering during the scan. Connect it and rescan. Nothing was removed from the index.";
}

Completion complete_files(const index::Database& db, const std::string& lib_id,
                          const std::vector<media::DiscoveredFile>& files, const DiscoverySeams& seams) {
  struct Row {
    std::string fingerprint;
    std::optional<int64_t> blank_since;
  };
  std::unordered_map<std::string, Row> rows;  // by path
  db.session([&](index::Connection& conn) {
    for (const auto& r : conn.query("SELECT path, fingerprint, blank_mtime_ns FROM media_assets WHERE library_id = ?",
                                    {lib_id}))
      rows[r.text("path")] = Row{r.text("fingerprint"), r.opt_integer("blank_mtime_ns")};
  });
  Completion out;
  for (const auto& f : files) {
    const std::string path = f.path.string();
    auto row = rows.find(path);
    const bool same_row = row != rows.end() && row->second.fingerprint == f.fingerprint;
    // blank_since holds the modification time at which the file last showed a blank block; a row
    // without it was complete when read.
    const bool marked_row = row != rows.end() && row->second.blank_since.has_value();
    if (same_row && !marked_row) {
      out.ready.push_back(f);  // complete when it was read, and unchanged since
      continue;
    }
    if (same_row) {
      // Scanned while it showed a blank block: the fingerprint cannot tell whether the blocks
      // were filled in since, the modification time can.
      const auto now = seams.modified_ns(f.path);
      // With a mark of 100 and a time still at 100, or a time that cannot be read, nothing shows a
      // change: the file is ready and its mark stays untouched. A time of 200 goes on to the
      // download check.
      if (!now || *now == *row->second.blank_since) {
        out.ready.push_back(f);
        continue;
      }
    }
    // New content, or content the library holds at another path: the fingerprint sees only
    // the head and the tail, so a copy still being downloaded of a file the library holds
    // complete looks the same as that file, and waits as any other download does.
    const media::DownloadCheck check = seams.check_download(f.path, f.size_bytes);
    if (check.waiting) {
      out.waiting.push_back(f);
      // A waiting file gets no entry in blank_since or reread, so its stored row is left as it is.
      out.waiting_since[path] = check.modified_ns;
      continue;
    }
    out.ready.push_back(f);
    // Reached with same_row only when a marked file's time has changed. Its fingerprint still
    // equals the stored one, so the path is noted for forget_reread.
    if (same_row) out.reread.insert(path);
    // The entry is made in both cases: a time sets or moves the mark, nullopt clears it. A path
    // without an entry keeps the mark it had.
    out.blank_since[path] = check.blank ? std::optional<int64_t>(check.modified_ns) : std::nullopt;
  }
  return out;
}

std::vector<WaitingFile> waiting_files(const Completion& done) {
  std::vector<WaitingFile> out;
  out.reserve(done.waiting.size());
  for (const auto& f : done.waiting) {
    const std::string path = f.path.string();
    auto since = done.waiting_since.find(path);
    // complete_files fills both members together; the 0 covers a Completion in which a path has no
    // time.
    out.push_back({path, f.size_bytes, since == done.waiting_since.end() ? 0 : since->second});
  }
  return out;
}

// For these paths the stored fingerprint matches the file although its content may have changed,
// so the stored one is replaced and no longer vouches for the old result. Run it after
// complete_files, which reads those fingerprints.
void forget_reread(index::Connection& conn, const std::string& lib_id, const Completion& done) {
  for (const auto& path : done.reread)
    conn.execute("UPDATE media_assets SET fingerprint = '' WHERE library_id = ? AND path = ?", {lib_id, path});
}

void keep_blank_marks(index::Connection& conn, const std::string& lib_id, const Completion& done) {
  for (const auto& [path, since] : done.blank_since) {
    // Null is written explicitly to clear a mark. An UPDATE changes nothing where no row exists,
    // so a new file's row must be in place before this runs or its mark is lost.
    index::Value v = index::Null{};
    if (since) v = *since;
    conn.execute("UPDATE media_assets SET blank_mtime_ns = ? WHERE library_id = ? AND path = ?", {v, lib_id, path});
  }
}

}  // namespace reelkit::ingest
