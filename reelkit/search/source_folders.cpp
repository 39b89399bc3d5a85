// Person likeness compares a person's faces only with faces from the folders where that person
// is known: files are grouped by the library folder they came from, not by a show that may not
// have been identified, because comparing over the whole index brought in look-alikes from
// other series.
#include "reelkit/people/casts.h"
#include "reelkit/people/characters.h"
#include "reelkit/search/characters.h"

namespace reelkit::search {

namespace {

// The key of `shows_of` that holds the show-pick signature its other entries were made for.
constexpr const char* SHOWS_SIG = "_sig";

template <typename T>
std::shared_ptr<T> field(std::shared_ptr<T>& slot) {
  std::lock_guard<std::mutex> guard(_FACES_LOCK);
  if (!slot) slot = std::make_shared<T>();
  return slot;
}

// The picked shows the files holding faces of one character row may belong to.
std::set<std::string> shows_for_group(index::Connection& conn, const std::string& cid) {
  std::set<std::string> out;
  for (const auto& r : conn.query("SELECT DISTINCT a.path, a.library_id FROM faces f JOIN media_assets a "
                                  "ON a.id = f.asset_id WHERE f.character_id = ?",
                                  {cid})) {
    const auto s = people::shows_for_file(conn, r.text(0), r.text(1));
    out.insert(s.begin(), s.end());
  }
  return out;
}

}  // namespace

std::shared_ptr<SharedMap<std::string>> _folder_of_asset(index::Connection& conn,
                                                         const std::vector<std::string>& aids) {
  const auto cache = field(_FACES.folders);
  for (const auto& id : aids) {
    if (cache->get(id)) continue;
    const auto r = conn.query_one(
        "SELECT a.path, l.root_path FROM media_assets a LEFT JOIN libraries l ON l.id = a.library_id WHERE a.id = ?",
        {id});
    cache->put(id, r ? people::source_folder(r->text(0), r->opt_text(1)) : std::string());
  }
  return cache;
}

std::set<std::string> _person_folders(index::Connection& conn, const std::optional<std::string>& cid,
                                      const std::optional<std::string>& member_show_id) {
  std::set<std::string> files_set;
  std::vector<std::string> files;
  const auto add_file = [&](const std::string& id) {
    if (files_set.insert(id).second) files.push_back(id);
  };
  std::set<std::string> shows;
  if (cid && !cid->empty()) {
    std::vector<std::string> rows;
    for (const auto& [row, given] : people::person_rows(conn, {*cid})) rows.push_back(row);
    for (size_t at = 0; at < rows.size(); at += 500) {
      const auto [marks, params] = index::id_list(rows, at, std::min<size_t>(500, rows.size() - at));
      for (const auto& r : conn.query("SELECT DISTINCT asset_id FROM faces WHERE character_id IN (" + marks + ")",
                                      params))
        add_file(r.text(0));
    }
    const auto s = shows_for_group(conn, *cid);
    shows.insert(s.begin(), s.end());
  }
  if (member_show_id) shows.insert(*member_show_id);
  if (!shows.empty()) {
    const auto row = conn.query_one("SELECT COUNT(*), MAX(rowid) FROM library_shows");
    const std::set<std::string> sig{std::to_string(row->integer(0)) + "/" +
                                    (row->is_null(1) ? std::string("null") : std::to_string(row->integer(1)))};
    const auto cache = field(_FACES.shows_of);
    if (cache->get(SHOWS_SIG) != sig) {
      cache->clear();
      cache->put(SHOWS_SIG, sig);
    }
    for (const auto& r : conn.query("SELECT id, path, library_id FROM media_assets")) {
      const std::string id = r.text(0);
      auto of = cache->get(id);
      if (!of) {
        of = people::shows_for_file(conn, r.text(1), r.text(2));
        cache->put(id, *of);
      }
      for (const auto& s : *of)
        if (shows.count(s)) {
          add_file(id);
          break;
        }
    }
  }
  const auto where = _folder_of_asset(conn, files);
  std::set<std::string> out;
  for (const auto& id : files)
    if (auto f = where->get(id); f && !f->empty()) out.insert(*f);
  return out;
}

std::vector<bool> _faces_in_folders(index::Connection& conn, const AllFaces& faces,
                                    const std::set<std::string>& folders) {
  // Files, not rows: a face cache holds many faces per file.
  const auto& files = *faces.files;
  const auto where = _folder_of_asset(conn, files);
  std::vector<char> inside(files.size());
  for (size_t f = 0; f < files.size(); ++f) inside[f] = folders.count(where->get(files[f]).value_or("")) > 0;
  const auto& row_file = *faces.row_file;
  std::vector<bool> out(row_file.size());
  for (size_t i = 0; i < row_file.size(); ++i) out[i] = inside[static_cast<size_t>(row_file[i])] != 0;
  return out;
}

}  // namespace reelkit::search
