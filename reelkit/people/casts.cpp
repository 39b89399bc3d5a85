// The show of a file or face group among a library's picked shows: the file's label, then its
// folder and file name, then its folder as a short title, then what is in it. Only reads.
#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "reelkit/people/casts.h"

namespace reelkit::people {
namespace {

namespace fs = std::filesystem;

// Finds the picked shows a file belongs to by comparing sets of words from titles, labels and
// paths. by_name() holds the order of the tests, and shows_for_file(), ShowsForFiles and
// unknown_show_files() all decide through it; shows_for_group() joins the answers for a group's
// files. _picked() supplies the shows with one word set per title, and ShowsForFiles keeps them
// per library so that many files don't repeat the query. An empty answer means undecided, and
// unknown_show_files() gathers just those files by folder with a guess for each.
size_t code_points(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// True when every word of `part` is in `whole`. An empty `part` fits everything, so the callers
// sort out empty word sets first.
bool within(const std::set<std::string>& part, const std::set<std::string>& whole) {
  for (const auto& w : part)
    if (!whole.count(w)) return false;
  return true;
}

std::vector<std::string> ids_of(const std::vector<PickedShow>& shows) {
  std::vector<std::string> out;
  for (const auto& s : shows) out.push_back(s.id);
  return out;
}

// The first test that finds something decides, and its answer may hold several shows. A single
// picked show is returned without looking at the file, and a label that names no picked show falls
// through to the path.
std::set<std::string> by_name(index::Connection& conn, const std::vector<PickedShow>& shows, const std::string& path,
                              const std::optional<std::string>& label, FolderShows* folders = nullptr) {
  if (shows.size() == 1) return {shows[0].id};
  if (label && !label->empty()) {
    if (auto s = _named_in(shows, name_words(*label)); !s.empty()) return s;
  }
  const fs::path p(path);
  const std::string folder = p.parent_path().filename().string();
  if (auto s = _named_in(shows, name_words(folder + " " + p.stem().string())); !s.empty()) return s;
  if (auto s = _folder_is_title(shows, folder); !s.empty()) return s;
  if (shows.empty()) return {};
  return _shows_by_evidence(conn, path, ids_of(shows), folders);
}

}  // namespace

std::vector<PickedShow> _picked(index::Connection& conn, const std::string& library_id) {
  std::vector<PickedShow> out;
  for (const auto& r :
       conn.query("SELECT s.id, s.title, s.other_titles FROM library_shows l JOIN cast_shows s ON s.id = l.show_id "
                  "WHERE l.library_id = ? AND l.confirmed = 1 ORDER BY l.rowid",
                  {library_id})) {
    PickedShow p{r.text(0), r.text(1), {name_words(r.text(1))}};
    if (const auto other = r.opt_text(2); other && !other->empty()) {
      // Parsing without exceptions turns broken text into a value that isn't an array, so the show
      // is kept with its main title only.
      const auto j = nlohmann::json::parse(*other, nullptr, false);
      if (j.is_array())
        for (const auto& t : j)
          if (t.is_string()) p.titles.push_back(name_words(t.get<std::string>()));
    }
    out.push_back(std::move(p));
  }
  return out;
}

// All words of a title must occur, in any order: {red, moon} is found in {red, moon, 03} but not
// in {red, 03}.
std::set<std::string> _named_in(const std::vector<PickedShow>& shows, const std::set<std::string>& where) {
  std::set<std::string> out;
  for (const auto& s : shows)
    for (const auto& t : s.titles)
      if (!t.empty() && within(t, where)) out.insert(s.id);
  return out;
}

// The reverse of _named_in(): the folder's words must all be in a title, so {moon} could fit {red,
// moon}. A lone word under 5 characters is refused as too common, so "moon" gives nothing and
// "orbit" is tried. Counting code points keeps a short word in a multi-byte script from passing by
// its byte length.
std::set<std::string> _folder_is_title(const std::vector<PickedShow>& shows, const std::string& folder) {
  const auto words = name_words(folder);
  if (words.empty() || (words.size() == 1 && code_points(*words.begin()) < 5)) return {};
  std::set<std::string> out;
  for (const auto& s : shows)
    for (const auto& t : s.titles)
      if (within(words, t)) out.insert(s.id);
  return out;
}

// A path without a row in the library is still judged, just without a label.
std::set<std::string> shows_for_file(index::Connection& conn, const std::string& path, const std::string& library_id) {
  const auto row =
      conn.query_one("SELECT show_label FROM media_assets WHERE library_id = ? AND path = ?", {library_id, path});
  return by_name(conn, _picked(conn, library_id), path, row ? row->opt_text(0) : std::nullopt);
}

std::set<std::string> ShowsForFiles::operator()(const std::string& path, const std::string& library_id,
                                                const std::optional<std::string>& label) {
  // The shows are read once per library and object, so picks changed later aren't seen; use a new
  // object after a change.
  auto found = picked_.find(library_id);
  if (found == picked_.end()) found = picked_.emplace(library_id, _picked(conn_, library_id)).first;
  return by_name(conn_, found->second, path, label, &folders_);
}

// A union over the group's files, so a group seen in files of two shows gives both. DISTINCT keeps
// a file with many faces from being judged once per face.
std::set<std::string> shows_for_group(index::Connection& conn, const std::string& char_id) {
  std::set<std::string> out;
  ShowsForFiles shows(conn);
  for (const auto& r : conn.query("SELECT DISTINCT a.path, a.library_id, a.show_label FROM faces f "
                                  "JOIN media_assets a ON a.id = f.asset_id WHERE f.character_id = ?",
                                  {char_id})) {
    const auto s = shows(r.text(0), r.text(1), r.opt_text(2));
    out.insert(s.begin(), s.end());
  }
  return out;
}

UnknownShows unknown_show_files(index::Connection& conn, const std::string& library_id) {
  UnknownShows out;
  const auto picked = _picked(conn, library_id);
  std::map<std::string, std::string> titles;
  for (const auto& p : picked) {
    out.shows.emplace_back(p.id, p.title);
    titles[p.id] = p.title;
  }
  // With one show by_name() always answers, and with none there is nothing to guess from; the list
  // of shows is returned all the same.
  if (picked.size() < 2) return out;
  const auto lib = conn.query_one("SELECT root_path FROM libraries WHERE id = ?", {library_id});
  const std::optional<std::string> root = lib ? lib->opt_text(0) : std::nullopt;
  // Remembers the folders in the order first met, which the map alone would lose by sorting its
  // keys.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> paths;
  // BINARY collation: byte order of the paths.
  for (const auto& r : conn.query("SELECT path, show_label FROM media_assets WHERE library_id = ? ORDER BY path",
                                  {library_id})) {
    const std::string path = r.text(0);
    if (!by_name(conn, picked, path, r.opt_text(1)).empty()) continue;
    const fs::path parent = fs::path(path).parent_path();
    std::string key = parent.string();
    // The key is the folder relative to the library root. With root /media/anime,
    // /media/anime/Red/S1 gives "Red/S1" and the root itself gives "", while a folder outside
    // starts with ".." and keeps its full path.
    if (root && !root->empty()) {
      const fs::path rel = parent.lexically_relative(*root);
      if (!rel.empty() && *rel.begin() != "..") key = rel.string() == "." ? "" : rel.string();
    }
    if (!paths.count(key)) order.push_back(key);
    paths[key].push_back(path);
  }
  const auto ids = ids_of(picked);
  for (const auto& key : order) {
    UnknownGroup g{key, {}, std::nullopt, false};
    std::vector<std::pair<std::string, int>> counts;  // title -> files, in first-met order
    for (const auto& path : paths[key]) {
      std::optional<std::string> title;
      if (const auto id = guess_show(conn, path, ids)) title = titles[*id];
      g.files.push_back({path, title});
      if (!title) continue;
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == *title; });
      if (it == counts.end())
        counts.emplace_back(*title, 1);
      else
        ++it->second;
    }
    // The strict comparison lets the title met first win a tie: counts of 2 and 2 give the first
    // one, with `mixed` true. Files without a guess aren't counted, so one guessed file among
    // three settles the group's guess and leaves `mixed` false.
    const std::pair<std::string, int>* best = nullptr;
    for (const auto& c : counts)
      if (!best || c.second > best->second) best = &c;
    if (best) g.guess = best->first;
    g.mixed = counts.size() > 1;
    out.groups.push_back(std::move(g));
  }
  return out;
}

}  // namespace reelkit::people
