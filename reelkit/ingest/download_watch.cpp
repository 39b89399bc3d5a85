#include "reelkit/ingest/download_watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/util/log.h"

namespace reelkit::ingest {

namespace fs = std::filesystem;

namespace {

util::Logger log() { return util::get_logger("reelkit.ingest.download_watch"); }

int64_t ns_of(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

double age_sec(std::chrono::system_clock::time_point now, int64_t modified_ns) {
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(modified_ns)));
  return std::chrono::duration<double>(now - modified).count();
}

}  // namespace

WatchProbes WatchProbes::real() {
  WatchProbes p;
  p.look = [](const fs::path& path) -> std::optional<FileLook> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileLook{static_cast<int64_t>(st.st_size), ns_of(st.st_mtim)};
  };
  p.check = [](const fs::path& path, int64_t size) {
    return media::check_download(path, size, std::chrono::system_clock::now());
  };
  p.list_media = [](const fs::path& root) {
    std::vector<fs::path> out;
    auto walk = media::iter_media(root);
    while (auto next = walk.next()) out.push_back(std::move(*next));
    return out;
  };
  p.now = [] { return std::chrono::system_clock::now(); };
  return p;
}

DownloadWatch::DownloadWatch(IngestRunner& runner, const index::Database& db, double every_sec, WatchProbes probes)
    // A period beyond a day is taken as a day: the waits hold only so long.
    : runner_(runner), db_(db), every_(std::min(every_sec, 86400.0)), probes_(std::move(probes)) {}

size_t DownloadWatch::watched() const {
  size_t n = 0;
  for (const auto& [lib, w] : libs_) n += w.files.size();
  return n;
}

void DownloadWatch::run(const util::Event& stop) {
  // After a start the searches come first: nothing is looked at before one period.
  if (stop.wait_for(every_)) return;
  try {
    rediscover();
  } catch (const std::exception& e) {
    log()->warn("couldn't find the files an earlier scan left downloading: {}", e.what());
  }
  for (;;) {
    try {
      pass(&stop);
    } catch (const std::exception& e) {
      log()->warn("couldn't look at the files still downloading: {}", e.what());
    }
    if (stop.wait_for(every_)) return;
  }
}

void DownloadWatch::rediscover() {
  const auto scanned = runner_.left_waiting();
  struct Found {
    index::Library lib;
    std::unordered_map<std::string, int64_t> indexed;  // path -> size
    std::vector<std::string> listed;                   // a library of picked files
  };
  std::vector<Found> libraries;
  db_.session([&](index::Connection& conn) {
    for (const auto& id : index::libraries_left_downloading(conn)) {
      if (scanned.count(id) || libs_.count(id)) continue;
      auto lib = index::get_library(conn, id);
      if (!lib) continue;
      Found f{*lib, {}, {}};
      for (const auto& r : conn.query("SELECT path, size_bytes FROM media_assets WHERE library_id = ?", {id}))
        f.indexed[r.text(0)] = r.integer(1);
      if (lib->kind == "files") f.listed = index::library_files(conn, id);
      libraries.push_back(std::move(f));
    }
  });
  for (const auto& f : libraries) {
    std::vector<fs::path> paths;
    if (f.lib.kind == "files") {
      paths.assign(f.listed.begin(), f.listed.end());
    } else {
      paths = probes_.list_media(f.lib.root_path);
    }
    Watching watching;
    std::set<std::string> seen;
    for (const auto& p : paths) {
      auto look = probes_.look(p);
      if (!look) continue;
      // Indexed paths are resolved ones; a walked path is the folder's joined with names.
      std::error_code ec;
      const fs::path full = fs::canonical(p, ec);
      if (ec) continue;
      const std::string path = full.string();
      auto row = f.indexed.find(path);
      if (row != f.indexed.end() && row->second == look->size_bytes) continue;
      if (!seen.insert(path).second) continue;
      watching.files.push_back(
          {WaitingFile{path, look->size_bytes, look->modified_ns}, std::nullopt, std::nullopt, false, std::nullopt});
    }
    if (watching.files.empty()) continue;
    log()->info("library {}: {} files the last scan left downloading or not indexed yet; scanned once complete",
                f.lib.id, watching.files.size());
    libs_[f.lib.id] = std::move(watching);
  }
}

bool DownloadWatch::due(Watched& w, const FileLook& look, std::chrono::system_clock::time_point now) {
  const double age = age_sec(now, look.modified_ns);
  if (!w.tested || *w.tested != look) {
    // Changed since the download test last looked: still being written while it changes, so
    // the test waits until the file has been left alone for one period.
    w.complete = false;
    if (age >= 0 && age < every_) return false;
    w.tested = look;
    w.tested_age = std::max(age, every_);
    w.complete = !probes_.check(w.file.path, look.size_bytes).waiting;
  } else if (!w.complete && age >= media::SETTLED_SEC) {
    // A download nobody writes any more: the scan takes it as it is (and reads it again once
    // its blank blocks are filled in).
    w.complete = true;
  } else if (!w.complete && !w.tested_age) {
    // The scan's test: from its age now, as if tested now.
    w.tested_age = std::max(age, every_);
  } else if (!w.complete && age >= 2 * *w.tested_age) {
    // The last write may have landed after the test read its place (see the header).
    w.tested_age = age;
    w.complete = !probes_.check(w.file.path, look.size_bytes).waiting;
  }
  return w.complete && w.queued != look;
}

std::vector<std::string> DownloadWatch::pass(const util::Event* stop) {
  for (const auto& [lib, left] : runner_.left_waiting()) {
    Watching& mine = libs_[lib];
    if (mine.scan == left.scan) continue;
    mine.scan = left.scan;
    mine.files.clear();
    for (const auto& f : left.files)
      mine.files.push_back({f, FileLook{f.size_bytes, f.modified_ns}, std::nullopt, false, std::nullopt});
  }
  const auto now = probes_.now();
  std::vector<std::string> queued;
  for (auto it = libs_.begin(); it != libs_.end();) {
    if (stop && stop->is_set()) break;
    const std::string lib = it->first;
    auto& files = it->second.files;
    // A scan queued or running takes the files as they are when it lists them, and gives the
    // new list when it has: nothing to look at meanwhile.
    if (files.empty() || runner_.has_job(lib)) {
      ++it;
      continue;
    }
    std::vector<Watched> kept;
    std::vector<std::pair<size_t, FileLook>> complete;  // by place in `kept`
    bool stopped = false;
    for (size_t i = 0; i < files.size(); ++i) {
      // Stopped between two files: those not looked at yet stay as they were.
      if (!stopped && stop && stop->is_set()) stopped = true;
      if (stopped) {
        kept.push_back(std::move(files[i]));
        continue;
      }
      auto look = probes_.look(files[i].file.path);
      // Gone (moved away, deleted, renamed): a scan of its folder finds it wherever it went.
      if (!look) continue;
      if (due(files[i], *look, now)) complete.emplace_back(kept.size(), *look);
      kept.push_back(std::move(files[i]));
    }
    files = std::move(kept);
    if (stopped) break;
    if (complete.empty()) {
      ++it;
      continue;
    }
    const bool there = db_.session([&](index::Connection& conn) { return index::get_library(conn, lib).has_value(); });
    if (!there) {
      // Removed: its files are not looked at again (the entry stays, so that the runner's list
      // of its last scan is not taken up again).
      files.clear();
      ++it;
      continue;
    }
    // None when a job of the library began meanwhile: the files stay due, for the next pass.
    if (auto job = runner_.submit_index_when_free(lib)) {
      std::string names;
      for (size_t i = 0; i < complete.size() && i < 5; ++i)
        names += (i ? ", " : "") + fs::path(files[complete[i].first].file.path).filename().string();
      if (complete.size() > 5) names += ", \u2026";
      log()->info("{} finished downloading; scanning library {} (job {})", names, lib, job->id);
      for (const auto& [at, look] : complete) files[at].queued = look;
      queued.push_back(lib);
    }
    ++it;
  }
  return queued;
}

}  // namespace reelkit::ingest
