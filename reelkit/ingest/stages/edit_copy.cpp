/*
 * Gives an editor a file it can open: the source itself when the plan needs no copy, otherwise an
 * MP4 copy that is reused if it still fits or made anew. Both the scan stage and file_for_editor
 * end in edit_copy_locked, which plans, tries the stored copy, searches the candidate names,
 * checks disk space, makes the copy and stores its path. Locks are taken in a fixed order, the
 * asset's first and then the place's. They live in function statics, so separate EditCopies
 * objects in one process share them.
 */
#include "reelkit/ingest/stages/edit_copy.h"

#include <chrono>
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <system_error>

#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/settings/storage.h"

namespace reelkit::ingest::stages {

namespace fs = std::filesystem;

namespace {

// A lock per name, made on first use and kept: one table per kind of name.
class NamedLocks {
 public:
  // The guard covers only the table lookup, not the wait for the returned mutex, so a long copy
  // under one name doesn't hold up callers asking for another. Entries are never removed, which
  // keeps one name tied to one mutex.
  std::shared_ptr<std::timed_mutex> of(const std::string& name) {
    std::lock_guard<std::mutex> g(guard_);
    auto& slot = table_[name];
    if (!slot) slot = std::make_shared<std::timed_mutex>();
    return slot;
  }

 private:
  std::mutex guard_;
  std::map<std::string, std::shared_ptr<std::timed_mutex>> table_;
};

NamedLocks& by_asset() {
  static NamedLocks locks;
  return locks;
}

std::shared_ptr<std::timed_mutex> lock_for(const std::string& asset_id) { return by_asset().of(asset_id); }

std::string name_of(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

// Normalising makes spellings such as "a/./b.mp4" and "a/b.mp4" share one mutex. It works on the
// text alone, so two paths that meet through a symlink get different locks.
std::shared_ptr<std::timed_mutex> lock_for_place(const fs::path& ordinary) {
  static NamedLocks by_place;
  return by_place.of(ordinary.lexically_normal().string());
}

bool edit_copies_enabled(const Settings& settings) { return settings.edit_copies == "auto"; }
bool file_may_need_copy(const fs::path& path) { return may_need_copy(path); }

// A missing, empty or unprobeable file counts as not fitting instead of raising an error.
bool EditCopies::copy_fits(const fs::path& path, const Plan& p) const {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) == 0 || ec) return false;
  std::vector<Stream> streams;
  try {
    streams = probe(path, settings_.ffprobe_path);
  } catch (const std::exception&) {
    return false;
  }
  return streams_fit(streams, p);
}

// The number of audio streams matters only when the plan needs a copy: with two entries in
// p.audio, a file with one audio stream is rejected.
bool EditCopies::streams_fit(const std::vector<Stream>& streams, const Plan& p) const {
  const Stream* video = nullptr;
  int audio = 0;
  for (const auto& s : streams) {
    // Cover art is reported as a video stream too, so attached pictures are passed over to judge
    // the actual footage.
    if (!video && s.kind == "video" && !s.attached_pic) video = &s;
    if (s.kind == "audio") ++audio;
  }
  if (!video || !video_ok(*video)) return false;
  if (p.needed && audio != static_cast<int>(p.audio.size())) return false;
  return true;
}

// No claim at all gives false, the same as a claim by another asset; true needs at least one row,
// and that row must be this asset's.
bool EditCopies::claimed_only_by(const std::string& asset_id, const fs::path& path) const {
  auto ids = db_.session([&](index::Connection& conn) {
    std::vector<std::string> out;
    for (const auto& row : conn.query("SELECT id FROM media_assets WHERE edit_copy = ?", {path.string()}))
      out.push_back(row.text(0));
    return out;
  });
  if (ids.empty()) return false;
  for (const auto& id : ids)
    if (id != asset_id) return false;
  return true;
}

// Sorts a candidate name into free, reuse, remake or other. Ownership is settled before fitness,
// so a file that isn't shown to be this asset's comes back as other and is never overwritten, even
// if its streams would fit.
EditCopies::Place EditCopies::look(const fs::path& place, const Plan& p, const index::Asset& asset,
                                   const CopySource& source) const {
  std::error_code ec;
  // symlink_status doesn't follow links, so a dangling symlink counts as occupied and not as free.
  if (!fs::exists(fs::symlink_status(place, ec))) return Place::free;
  // Stays empty for a directory, an empty file or a failed probe; such a place can at best be
  // remade, never reused.
  std::optional<CopyFacts> facts;
  if (fs::is_regular_file(place, ec) && fs::file_size(place, ec) > 0 && !ec) {
    try {
      facts = probe_copy(place, settings_.ffprobe_path);
    } catch (const std::exception&) {
      facts.reset();
    }
  }
  const std::optional<CopySource> made_from = facts ? facts->source : std::nullopt;
  bool mine;
  if (made_from) {
    // A copy of this source, or this file's copy made under an earlier name of the file.
    mine = made_from->file == source.file || claimed_only_by(asset.id, place);
  } else {
    // Made before copies recorded their source: this file's only when this file alone has stored
    // it and it holds footage as long as this file's (a stored path alone is no proof: a copy
    // another file once took over names it too). One that cannot be read is only replaced.
    mine = claimed_only_by(asset.id, place) && (!facts || holds_footage_of(*facts, asset));
  }
  if (!mine) return Place::other;
  // A copy without a recorded source can't be compared by content, so it passes here and rests on
  // the footage check above.
  const bool current = !made_from || made_from->content == source.content;
  return current && facts && streams_fit(facts->streams, p) ? Place::reuse : Place::remake;
}

// Compares length, then frame size. The tolerance is the larger of one second and 0.5%: a 100 s
// file allows 1 s of difference, a 1000 s file 5 s.
bool EditCopies::holds_footage_of(const CopyFacts& facts, const index::Asset& asset) const {
  double want = asset.duration_sec.value_or(0.0);
  if (!(want > 0.0)) {
    try {
      want = duration_of(asset.path, settings_.ffprobe_path);
    } catch (const std::exception&) {
      return false;
    }
  }
  // The tolerance of the length check a copy passes when it is made.
  if (!(want > 0.0) || std::fabs(facts.duration - want) > std::max(1.0, 0.005 * want)) return false;
  // Frame size is compared only if the asset has both dimensions stored and positive; otherwise
  // length alone decides.
  if (asset.width && asset.height && *asset.width > 0 && *asset.height > 0 &&
      (facts.width != *asset.width || facts.height != *asset.height))
    return false;
  return true;
}

void EditCopies::set_copy(const std::string& asset_id, const std::optional<fs::path>& path) const {
  db_.session([&](index::Connection& conn) {
    index::Value v = path ? index::Value{path->string()} : index::Value{index::Null{}};
    conn.execute("UPDATE media_assets SET edit_copy = ? WHERE id = ?", {v, asset_id});
  });
}

// The caller must already hold the asset's lock. The deadline limits only the wait for the place
// lock, not the making of the copy. An empty second value in the result means the source can be
// used as it is.
CopyResult EditCopies::edit_copy_locked(const index::Asset& asset, const std::optional<std::string>& job_id,
                                        std::optional<std::chrono::steady_clock::time_point> deadline) const {
  const fs::path source = asset.path;
  std::string pref = db_.session([&](index::Connection& conn) {
    auto row = conn.query_one("SELECT audio_pref FROM libraries WHERE id = ?", {asset.library_id});
    auto v = row ? row->opt_text("audio_pref") : std::nullopt;
    return v && !v->empty() ? *v : std::string("original");
  });
  const Plan p = plan(source, probe(source, settings_.ffprobe_path), settings_.search_language, pref);
  if (!p.needed) {
    // Clears a path left from an earlier plan that did need a copy.
    set_copy(asset.id, std::nullopt);
    return {source, std::nullopt};
  }
  const CopySource me = copy_source(asset.path, asset.fingerprint);
  // A stored copy that still fits returns here without taking the place lock. Otherwise the search
  // below also covers a stored path that is out of date.
  if (asset.edit_copy && !asset.edit_copy->empty() && fs::path(*asset.edit_copy).is_absolute() &&
      look(*asset.edit_copy, p, asset, me) == Place::reuse)
    return {fs::path(*asset.edit_copy), std::string("copy already there")};

  auto lib = db_.session([&](index::Connection& conn) { return index::get_library(conn, asset.library_id); });
  const fs::path root = lib ? fs::path(lib->root_path) : fs::path();
  const fs::path ordinary = copy_path(source, root, settings_.edit_copies_dir);
  // From choosing the name to storing it, no other file whose copy would go here may choose too.
  auto place_lock = lock_for_place(ordinary);
  std::unique_lock<std::timed_mutex> place_held(*place_lock, std::defer_lock);
  if (!deadline) place_held.lock();
  else if (!place_held.try_lock_until(*deadline))
    throw CopyBeingMade("Making the MP4 copy of " + name_of(asset.path) + " for your editor. Try again in a moment.");
  std::optional<fs::path> found;
  // Number 0 is the ordinary name, later numbers give names distinct to this source. The breaks
  // leave only the switch; the loop ends because found is set.
  for (int n = 0; n < COPY_NAMES && !found; ++n) {
    const fs::path place = n == 0 ? ordinary : distinct_copy_path(ordinary, me, n);
    switch (look(place, p, asset, me)) {
      case Place::reuse:
        set_copy(asset.id, place);
        return {place, std::string("copy already there")};
      case Place::free:
      case Place::remake:
        found = place;
        break;
      case Place::other:
        break;
    }
  }
  if (!found)
    throw Error(ErrorKind::conflict, "every name for the MP4 copy of " + source.filename().string() + " in " +
                                         ordinary.parent_path().string() + " is taken by other files");
  const fs::path dest = *found;
  std::error_code ec;
  std::int64_t size = asset.size_bytes;
  if (size == 0) size = static_cast<std::int64_t>(fs::file_size(source));
  // The copy's folder may not exist yet, so the space check climbs to the nearest existing
  // ancestor.
  fs::path checked = dest.parent_path();
  while (!fs::exists(checked, ec) && checked.has_relative_path()) checked = checked.parent_path();
  if (!fs::exists(checked, ec)) checked = dest.root_path();
  // Asks for the source size plus 5% and 50 MiB: a source of 1,000,000,000 bytes needs
  // 1,102,428,800.
  const auto need = static_cast<std::int64_t>(std::floor(static_cast<double>(size) * 1.05)) + 52428800;
  ensure_free(checked, need, settings_.min_free_gb, "an MP4 copy of " + source.filename().string());
  if (job_id && !job_id->empty()) {
    db_.session([&](index::Connection& conn) {
      index::update_job(conn, *job_id,
                        {{"detail", index::Value{"Making an MP4 copy of " + source.filename().string() + " (" +
                                                 p.reason + ")"}}});
    });
  }
  const std::string done = make_copy(source, dest, p, settings_.ffmpeg_path, settings_.ffprobe_path, 14400.0, me);
  // Stored only after make_copy returns, so a failure leaves the previous value in the row. The
  // place lock is still held here.
  set_copy(asset.id, dest);
  return {dest, done + " (" + p.reason + ")"};
}

CopyResult EditCopies::edit_copy(const index::Asset& asset, const std::optional<std::string>& job_id) const {
  auto lock = lock_for(asset.id);
  std::lock_guard<std::timed_mutex> held(*lock);
  return edit_copy_locked(asset, job_id);
}

// Files other than videos are returned untouched. The asset is read before the lock is held, so
// its stored copy path may be stale after a wait; the name search can still find a copy finished
// meanwhile.
fs::path EditCopies::file_for_editor(const std::string& asset_id) const {
  auto asset = db_.session([&](index::Connection& conn) { return index::get_asset(conn, asset_id); });
  if (!asset) throw AssetNotFound(asset_id);
  if (asset->kind.value_or("") != "video") return fs::path(asset->path);
  // One deadline serves both locks: time spent waiting for the asset lock is taken from the wait
  // for the place lock.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(REQUEST_WAIT_SEC));
  auto lock = lock_for(asset->id);
  std::unique_lock<std::timed_mutex> held(*lock, std::defer_lock);
  if (!held.try_lock_until(deadline))
    throw CopyBeingMade("Making the MP4 copy of " + name_of(asset->path) + " for your editor. Try again in a moment.");
  return edit_copy_locked(*asset, std::nullopt, deadline).first;
}

// Runs without a deadline, so the stage waits for as long as another caller is busy with the same
// asset.
std::string EditCopies::stage_edit_copy(const std::string& job_id, const index::Asset& asset) const {
  if (asset.kind.value_or("") != "video") throw StageSkipped("not a video");
  auto [path, done] = edit_copy(asset, job_id);
  if (!done) throw StageSkipped("opens in Premiere as it is");
  return path.filename().string() + ": " + *done;
}

void add_edit_copy_stage(StageRegistry& registry) {
  registry.add("edit_copy", [](StageContext& ctx) {
    EditCopies copies(*ctx.db, *ctx.settings);
    return copies.stage_edit_copy(ctx.job_id, ctx.asset);
  });
}

}  // namespace reelkit::ingest::stages
