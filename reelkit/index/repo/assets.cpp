/*
 * Keeps the media_assets rows of a library in step with the files a scan finds, and stores what
 * later stages learn about each file. Moves must run before upserts and removals: a row given its
 * file's new path is then found there by upsert_asset, which can keep its results, while a row not
 * yet moved would be deleted by remove_missing_assets and its file entered afresh under a new id.
 * Stage records, utterances and shots refer to the asset id, which stays the same through a move
 * or a change of content. The functions share no state but the database.
 */
#include "reelkit/index/repo/assets.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "reelkit/index/repo/rows.h"

namespace reelkit::index {
namespace {

using repo_detail::assets_of;
using repo_detail::Batch;
using repo_detail::opt;

// Takes the error-code overload, so a path that cannot be examined gives false instead of an
// exception and counts as not on disk.
bool exists_on_disk(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(path), ec);
}

// The file's modification time in ns since the epoch (links followed); none when it cannot be
// examined.
std::optional<int64_t> modified_ns_on_disk(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds are widened to 64 bits before the multiplication, as the product exceeds 32 bits from
  // the third second on: 3 s and 5 ns give 3000000005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

// Looks the file up by library and path, and lets the fingerprint alone decide whether its content
// changed. The flag is false only for a known path with an equal fingerprint, in which case
// nothing is written, not even a differing size.
std::pair<std::string, bool> upsert_asset(Connection& conn, const std::string& lib_id,
                                          const AssetFile& f) {
  if (auto row = conn.query_one(
          "SELECT id, fingerprint FROM media_assets WHERE library_id = ? AND path = ?",
          {lib_id, f.path})) {
    const std::string id = row->text("id");
    if (row->text("fingerprint") == f.fingerprint) return {id, false};
    // The row keeps its id, show label and queue position. Probe columns also keep their old
    // values until save_probe overwrites them.
    conn.execute(
        "UPDATE media_assets SET fingerprint = ?, size_bytes = ?, status = 'discovered', "
        "error = NULL, updated_at = datetime('now') WHERE id = ?",
        {f.fingerprint, f.size_bytes, id});
    // Stage records have to go along with the new fingerprint: find_done_duplicate joins the two,
    // and would otherwise offer results of the old content as finished work for the new.
    conn.execute("DELETE FROM asset_stages WHERE asset_id = ?", {id});
    conn.execute("DELETE FROM utterances WHERE asset_id = ?", {id});
    conn.execute("DELETE FROM shots WHERE asset_id = ?", {id});
    return {id, true};
  }
  std::optional<std::string> label;
  if (auto listed = conn.query_one(
          "SELECT show_label FROM library_files WHERE library_id = ? AND path = ?",
          {lib_id, f.path})) {
    label = listed->opt_text(0);
  }
  // A label listed for the file itself wins over the library's. An empty one counts as not given,
  // so it falls back too. This choice is made only for new rows.
  if (!label || label->empty()) {
    label.reset();
    if (auto lib = conn.query_one("SELECT show_label FROM libraries WHERE id = ?", {lib_id})) {
      label = lib->opt_text(0);
    }
  }
  const std::string id = new_id();
  conn.execute(
      "INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, show_label) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {id, lib_id, f.path, f.fingerprint, f.size_bytes, opt(label)});
  return {id, true};
}

// Works in two passes: it first collects the vanished rows by content key, then walks `files` and
// hands a row to each path that has none yet. Rows nobody claims stay as they are, for
// remove_missing_assets to delete.
int64_t move_vanished_assets(Connection& conn, const std::string& lib_id,
                             const std::vector<AssetFile>& files,
                             const std::unordered_set<std::string>& present) {
  struct Gone {
    std::string id;
    std::optional<int64_t> blank_since;  // the row was read while its file showed a blank block
  };
  // Identical copies share one key, so each key holds a list of rows and every row can be handed
  // out once.
  std::map<std::pair<std::string, int64_t>, std::vector<Gone>> gone;
  {
    Statement st(conn,
                 "SELECT id, path, fingerprint, size_bytes, blank_mtime_ns FROM media_assets "
                 "WHERE library_id = ?");
    st.bind(1, lib_id);
    while (st.step()) {
      Row r = st.row();
      const std::string path = r.text(1);
      // Absence from `present` is not enough here: a file the scan did not list but that still
      // exists keeps its row, so a copy of it elsewhere cannot take that row over.
      if (present.count(path) || exists_on_disk(path)) continue;
      gone[{r.text(2), r.integer(3)}].push_back(Gone{r.text(0), r.opt_integer("blank_mtime_ns")});
    }
  }
  if (gone.empty()) return 0;

  // Paths that already have a row, vanished ones included. Giving a file at such a path a second
  // row would leave two rows for one path.
  std::unordered_set<std::string> known;
  for (const auto& r : conn.query("SELECT path FROM media_assets WHERE library_id = ?", {lib_id})) {
    known.insert(r.text(0));
  }
  Batch move(conn, "UPDATE media_assets SET path = ?, updated_at = datetime('now') WHERE id = ?");
  // Only these two stage records are dropped on a move; those of the other stages stay, so their
  // work still counts as done at the new path.
  Batch reprobe(conn,
                "DELETE FROM asset_stages WHERE asset_id = ? AND stage IN ('probe', 'edit_copy')");
  Batch forget(conn, "UPDATE media_assets SET fingerprint = '' WHERE id = ?");
  int64_t moved = 0;
  for (const auto& f : files) {
    if (known.count(f.path)) continue;
    auto it = gone.find({f.fingerprint, f.size_bytes});
    if (it == gone.end() || it->second.empty()) continue;
    // With two vanished rows and three new files of one key, the first two files take the rows,
    // and the third finds the list empty and is left for upsert_asset to insert.
    const Gone row = it->second.back();
    it->second.pop_back();
    move.run({f.path, row.id});
    reprobe.run({row.id});
    // A download moved out of the client's folder once complete keeps its head and tail, so
    // its fingerprint; what was read of it while it showed blank blocks is stale once it was
    // modified since, as for a file changed in place: the row loses its fingerprint, and
    // upsert_asset then replaces its results.
    if (row.blank_since) {
      const auto now = modified_ns_on_disk(f.path);
      // If the time cannot be read, the fingerprint stays and the results are kept.
      if (now && *now != *row.blank_since) forget.run({row.id});
    }
    // The path now belongs to a row; a second file naming it must not take another one.
    known.insert(f.path);
    ++moved;
  }
  return moved;
}

// Goes by `present` alone and does not ask the disk, unlike move_vanished_assets: a file that
// still exists but was not listed loses its row.
int64_t remove_missing_assets(Connection& conn, const std::string& lib_id,
                              const std::unordered_set<std::string>& present) {
  // Ids are gathered first and deleted once the reading statement is gone, so rows are not removed
  // from the table while it is being stepped through.
  std::vector<std::string> doomed;
  {
    Statement st(conn, "SELECT id, path FROM media_assets WHERE library_id = ?");
    st.bind(1, lib_id);
    while (st.step()) {
      Row r = st.row();
      if (!present.count(r.text(1))) doomed.push_back(r.text(0));
    }
  }
  if (!doomed.empty()) {
    Batch del(conn, "DELETE FROM media_assets WHERE id = ?");
    for (const auto& id : doomed) del.run({id});
  }
  return static_cast<int64_t>(doomed.size());
}

void save_probe(Connection& conn, const std::string& asset_id, const ProbeFields& p,
                const std::optional<double>& tc_start_sec, const std::optional<util::json>& meta,
                const std::optional<std::string>& search_text) {
  // Missing, JSON null and empty metadata are all stored as SQL null, so readers have one form of
  // "none" to handle.
  Value meta_json = Null{};
  if (meta && !meta->is_null() && !meta->empty()) meta_json = util::py_dumps(*meta);
  conn.execute(
      "UPDATE media_assets SET duration_sec = ?, fps = ?, width = ?, height = ?, tc_start = ?, "
      "has_audio = ?, creation_time = ?, kind = ?, tc_start_sec = ?, streams_json = ?, "
      "meta_json = ?, search_text = ?, status = 'probed', error = NULL, "
      "updated_at = datetime('now') WHERE id = ?",
      {opt(p.duration_sec), opt(p.fps), opt(p.width), opt(p.height), opt(p.tc_start),
       int64_t{p.has_audio ? 1 : 0}, opt(p.creation_time),
       std::string(p.has_video ? "video" : "audio"), opt(tc_start_sec), p.streams_json, meta_json,
       opt(search_text), asset_id});
}

// Leaving out `error` writes null, so a plain status change also clears the message of an earlier
// failure.
void set_asset_status(Connection& conn, const std::string& asset_id, const std::string& status,
                      const std::optional<std::string>& error) {
  conn.execute(
      "UPDATE media_assets SET status = ?, error = ?, updated_at = datetime('now') WHERE id = ?",
      {status, opt(error), asset_id});
}

void set_asset_language(Connection& conn, const std::string& asset_id,
                        const std::optional<std::string>& language) {
  conn.execute("UPDATE media_assets SET language = ? WHERE id = ?", {opt(language), asset_id});
}

void mark_asset_error(Connection& conn, const std::string& asset_id, const std::string& error) {
  conn.execute(
      "UPDATE media_assets SET status = 'error', error = ?, updated_at = datetime('now') "
      "WHERE id = ?",
      {error, asset_id});
}

std::optional<Asset> get_asset(Connection& conn, const std::string& asset_id) {
  auto rows = assets_of(conn, "SELECT * FROM media_assets WHERE id = ?", {asset_id});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<Asset> list_assets(Connection& conn, const std::string& lib_id) {
  return assets_of(conn, "SELECT * FROM media_assets WHERE library_id = ? ORDER BY path",
                   {lib_id});
}

std::vector<std::string> asset_ids_for_library(Connection& conn, const std::string& lib_id) {
  std::vector<std::string> out;
  Statement st(conn, "SELECT id FROM media_assets WHERE library_id = ?");
  st.bind(1, lib_id);
  while (st.step()) out.push_back(st.row().text(0));
  return out;
}

// `queue_pos IS NULL` is 0 for a placed file and 1 for the others. Sorting by it first puts
// unplaced files last, where SQLite would otherwise place nulls first.
std::vector<Asset> queue(Connection& conn, const std::string& lib_id) {
  return assets_of(conn, std::string("SELECT * FROM media_assets WHERE library_id = ?") + QUEUE_ORDER_SQL, {lib_id});
}

std::vector<std::string> queue_ids(Connection& conn, const std::string& lib_id) {
  std::vector<std::string> out;
  Statement st(conn, QUEUE_IDS_SQL);
  st.bind(1, lib_id);
  while (st.step()) out.push_back(st.row().text(0));
  return out;
}

// With the queue A, B, C, D and the list C, X, A, where X is not in this library, the rest is B, D
// and the new order C, A, B, D gets positions 0 to 3; the result is 4.
int64_t set_queue_order(Connection& conn, const std::string& lib_id,
                        const std::vector<std::string>& asset_ids) {
  const std::unordered_set<std::string> listed(asset_ids.begin(), asset_ids.end());
  std::vector<std::string> rest;
  // The current order must be read before any position is written, since the updates below change
  // what queue_ids returns.
  for (auto& id : queue_ids(conn, lib_id))
    if (!listed.count(id)) rest.push_back(std::move(id));
  const auto ids = asset_ids_for_library(conn, lib_id);
  const std::unordered_set<std::string> known(ids.begin(), ids.end());
  std::vector<std::string> order;
  order.reserve(asset_ids.size() + rest.size());
  for (const auto& id : asset_ids) {
    if (known.count(id)) order.push_back(id);
  }
  order.insert(order.end(), rest.begin(), rest.end());
  Batch put(conn, "UPDATE media_assets SET queue_pos = ? WHERE id = ?");
  for (size_t i = 0; i < order.size(); ++i) put.run({static_cast<double>(i), order[i]});
  return static_cast<int64_t>(order.size());
}

// Searches all libraries and compares the fingerprint without the size. With several matches,
// which one is returned is not fixed, as the query has no order.
std::optional<std::string> find_done_duplicate(Connection& conn, const std::string& fingerprint,
                                               const std::string& exclude_id,
                                               const std::string& stage, int64_t version) {
  auto row = conn.query_one(
      "SELECT a.id FROM media_assets a "
      "JOIN asset_stages s ON s.asset_id = a.id AND s.stage = ? "
      "WHERE a.fingerprint = ? AND a.id != ? AND s.status = 'done' AND s.version = ? LIMIT 1",
      {stage, fingerprint, exclude_id, version});
  if (!row) return std::nullopt;
  return row->text(0);
}

}  // namespace reelkit::index
