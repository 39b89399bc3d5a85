// Evidence of a file's show among a library's picked shows: cast names the tagger put on its
// faces or that its dialogue says, and which show's portraits its faces look most like.
//
// Names decide when they are clear. A style vote alone is trusted only for a show that names
// already place in the same folder: faces of shows nobody picked look as much like the picked
// shows' portraits as the picked shows' own faces do.
//
// The evidence of a file is kept in a process-wide cache keyed by what would change it (new
// faces, another number of dialogue lines); entries are never dropped. The cache has one lock;
// evidence is computed outside it, so two threads may both compute one key (equal results).
#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "reelkit/people/casts.h"
#include "reelkit/people/characters.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/text.h"

namespace reelkit::people {
namespace {

namespace fs = std::filesystem;
using Counts = std::vector<std::pair<std::string, int>>;

std::mutex cache_lock;
std::map<std::string, ShowEvidence>& cache() {
  static std::map<std::string, ShowEvidence> c;
  return c;
}

// Turns a column value into text for the cache key. The null mark starts with a control character,
// so the MAX(rowid) of a file without faces cannot be mistaken for a number.
std::string text_of(const index::Value& v) {
  if (std::holds_alternative<index::Null>(v)) return "\x01null";
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return "?";
}

// std::includes needs sorted ranges, which std::set gives. An empty set is a subset of everything,
// so callers must rule empty sets out first.
bool subset(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

// Unit rows of the float16 vectors; a zero vector stays zero.
Eigen::MatrixXf unit_rows(const std::vector<std::string>& blobs, size_t dim) {
  // Each blob must decode to at least dim values, since the copy below does not check;
  // _style_votes passes only blobs of exactly 2 * dim bytes.
  Eigen::MatrixXf m(static_cast<Eigen::Index>(blobs.size()), static_cast<Eigen::Index>(dim));
  for (size_t i = 0; i < blobs.size(); ++i) {
    const auto v = util::from_float16_bytes(blobs[i]);
    for (size_t j = 0; j < dim; ++j) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v[j];
    const float n = std::max(m.row(static_cast<Eigen::Index>(i)).norm(), 1e-9f);
    m.row(static_cast<Eigen::Index>(i)) /= n;
  }
  return m;
}

// Names clearly say the best show: at least EVIDENCE_MIN and twice the runner-up.
std::optional<std::string> clear_names(const Counts& names) {
  if (names.empty()) return std::nullopt;
  std::vector<int> ranked;
  const std::pair<std::string, int>* best = nullptr;
  for (const auto& n : names) {
    ranked.push_back(n.second);
    if (!best || n.second > best->second) best = &n;
  }
  std::sort(ranked.rbegin(), ranked.rend());
  // The extra zero stands in as runner-up when only one show is given. With scores 6 and 3 the
  // best passes the second test (6 >= 2 * 3); with 6 and 4 it does not.
  ranked.push_back(0);
  if (ranked[0] >= EVIDENCE_MIN && ranked[0] >= 2 * ranked[1]) return best->first;
  return std::nullopt;
}

// On a tie the earliest entry wins. The pointer leads into counts, which must outlive it; it is
// null when counts is empty.
const std::pair<std::string, int>* top_of(const Counts& counts) {
  const std::pair<std::string, int>* top = nullptr;
  for (const auto& c : counts)
    if (!top || c.second > top->second) top = &c;
  return top;
}

}  // namespace

std::optional<std::string> _asset_of(index::Connection& conn, const std::string& path) {
  const auto r = conn.query_one("SELECT id FROM media_assets WHERE path = ? ORDER BY rowid LIMIT 1", {path});
  return r ? std::optional<std::string>(r->text(0)) : std::nullopt;
}

// Scores each show by its cast: a member matching a tagged face adds EVIDENCE_TAG, otherwise a
// member whose main name is spoken adds 1.
Counts _name_scores(index::Connection& conn, const std::string& aid, const std::vector<std::string>& show_ids) {
  std::vector<std::set<std::string>> tagged;
  for (const auto& r : conn.query("SELECT DISTINCT c.name FROM faces f JOIN characters c ON c.id = f.character_id "
                                  "WHERE f.asset_id = ? AND f.assigned_by = 'tag'",
                                  {aid}))
    if (auto w = name_words(r.text(0)); !w.empty()) tagged.push_back(std::move(w));

  // A capital in mid-sentence suggests a name, while one at a sentence start proves little and
  // needs a comma, exclamation or question mark after it. "Anna, wait" gives "Anna", but "Then we
  // left" gives nothing.
  static const util::Regex capitalised(
      "(?<=[a-z,] )[A-Z][a-z]{2,}|(?:^|(?<=[.!?] ))[A-Z][a-z]{2,}(?=[,!?])");
  std::set<std::string> candidates;
  for (const auto& r : conn.query("SELECT text FROM utterances WHERE asset_id = ?", {aid}))
    for (const auto& m : capitalised.finditer(r.text(0))) candidates.insert(norm_word(m.str()));
  std::set<std::string> said;
  for (const auto& w : candidates) {
    if (w.empty()) continue;
    // Drops words that are mostly ordinary vocabulary: with u = 8, lo = 2 still passes (2 <= 0.2 *
    // 10), but lo = 3 does not (3 > 2.2).
    const auto [u, lo] = capitalised_uses(conn, w);
    if (u >= 1 && lo <= 0.2 * (u + lo)) said.insert(w);
  }

  Counts out;
  for (const auto& show : show_ids) {
    int s = 0;
    for (const auto& m : conn.query("SELECT name, other_names FROM cast_members WHERE show_id = ? ORDER BY rowid",
                                    {show})) {
      // The main name must stay first, because the dialogue test below looks at names[0] alone.
      std::vector<std::set<std::string>> names{name_words(m.text(0))};
      for (const auto& other : json_texts(m.opt_text(1))) names.push_back(name_words(other));
      bool fits = false;
      for (const auto& t : tagged)
        for (const auto& n : names)
          if (!n.empty() && (subset(t, n) || subset(n, t))) fits = true;
      // A tagged member skips the dialogue test, so nobody is counted both ways.
      if (fits) {
        s += EVIDENCE_TAG;
        continue;
      }
      // The break caps a member at one point, even when both first name and surname are spoken.
      for (const auto& w : names[0])
        if (w.size() >= 3 && said.count(w)) {
          s += 1;
          break;
        }
    }
    // Shows scoring 0 are listed too, in the order of show_ids, so that order settles ties in
    // top_of.
    out.emplace_back(show, s);
  }
  return out;
}

// Each usable face gives one vote to the show owning its most similar portrait. The number
// returned beside the votes is how many faces voted, which is also the sum of the votes.
std::pair<Counts, int> _style_votes(index::Connection& conn, const std::string& aid,
                                    const std::vector<std::string>& show_ids) {
  if (show_ids.empty()) return {{}, 0};
  std::vector<index::Value> params(show_ids.begin(), show_ids.end());
  const auto rows = conn.query("SELECT show_id, portrait_vec FROM cast_members WHERE portrait_vec IS NOT NULL "
                               "AND show_id IN (" + index::marks(show_ids.size()) + ") ORDER BY rowid",
                               params);
  if (rows.empty()) return {{}, 0};
  // The first portrait sets the length, at two bytes a value; portraits and faces of another
  // length are left out, as they cannot be multiplied together.
  const size_t dim = rows[0].blob("portrait_vec").size() / 2;
  std::vector<std::string> shows, portraits;
  for (const auto& r : rows) {
    auto v = r.blob("portrait_vec");
    if (v.size() != 2 * dim) continue;
    shows.push_back(r.text(0));
    portraits.push_back(std::move(v));
  }
  std::vector<std::string> prints;
  for (const auto& r : conn.query("SELECT fingerprint FROM faces WHERE asset_id = ? AND fingerprint IS NOT NULL "
                                  "ORDER BY rowid",
                                  {aid}))
    if (auto f = r.blob("fingerprint"); f.size() == 2 * dim) prints.push_back(std::move(f));
  if (prints.empty() || dim == 0) return {{}, 0};
  // Rows are faces and columns are portraits; as both sides have unit rows, each cell is a cosine.
  const Eigen::MatrixXf sims = unit_rows(prints, dim) * unit_rows(portraits, dim).transpose();
  Counts votes;
  for (Eigen::Index i = 0; i < sims.rows(); ++i) {
    Eigen::Index best = 0;
    // Strictly greater, so equal likeness goes to the portrait with the lower rowid.
    for (Eigen::Index j = 1; j < sims.cols(); ++j)
      if (sims(i, j) > sims(i, best)) best = j;
    const std::string& show = shows[static_cast<size_t>(best)];
    auto it = std::find_if(votes.begin(), votes.end(), [&](const auto& v) { return v.first == show; });
    if (it == votes.end())
      votes.emplace_back(show, 1);
    else
      ++it->second;
  }
  return {votes, static_cast<int>(prints.size())};
}

// Builds the key from cheap counts, looks it up, and runs the costly name and style work only on a
// miss.
ShowEvidence _evidence(index::Connection& conn, const std::string& aid, const std::vector<std::string>& show_ids) {
  // The third column is the database's file path, which keeps libraries opened in one process
  // apart.
  std::string sig = conn.query("PRAGMA database_list").at(0).text(2);
  // Control characters separate the parts, so ids "ab", "c" and "a", "bc" give different keys. The
  // order of show_ids counts as well, since the order of the results depends on it.
  sig += '\x1f' + aid + '\x1f';
  for (const auto& s : show_ids) sig += s + '\x1e';
  // An aggregate without GROUP BY returns one row even for a file without faces, so the result can
  // be dereferenced.
  const auto faces = conn.query_one("SELECT COUNT(*), MAX(rowid) FROM faces WHERE asset_id = ?", {aid});
  sig += '\x1f' + text_of(faces->at(0)) + '\x1f' + text_of(faces->at(1));
  sig += '\x1f' + text_of(conn.query_one("SELECT COUNT(*) FROM utterances WHERE asset_id = ?", {aid})->at(0));
  {
    std::lock_guard lock(cache_lock);
    if (auto it = cache().find(sig); it != cache().end()) return it->second;
  }
  ShowEvidence e;
  e.names = _name_scores(conn, aid, show_ids);
  std::tie(e.votes, e.voting) = _style_votes(conn, aid, show_ids);
  std::lock_guard lock(cache_lock);
  // If another thread stored this key meanwhile, emplace keeps its entry and that one is returned.
  return cache().emplace(sig, std::move(e)).first->second;
}

// Collects the shows that names clearly point to in at least one file of the given path's folder,
// within the same library.
std::set<std::string> _named_in_folder(index::Connection& conn, const std::string& path,
                                       const std::vector<std::string>& show_ids, FolderShows* folders) {
  // Normalising works on the text alone, so "a/b/../c/x.mkv" and "a/c/y.mkv" land in one folder
  // without touching the disk.
  const std::string folder = fs::path(path).parent_path().lexically_normal().string();
  const auto lib = conn.query_one("SELECT library_id FROM media_assets WHERE path = ? ORDER BY rowid LIMIT 1", {path});
  if (!lib) return {};
  const std::string library_id = lib->text(0);
  std::string key = library_id;
  // The answer depends on the picked shows as well as the library, so both make up the keeper's
  // key.
  for (const auto& s : show_ids) key += '\x1f' + s;
  // Without a keeper only this folder's files matter; with one, every folder is done in the
  // same pass over the library's files.
  std::map<std::string, std::set<std::string>> mine;
  auto* by_folder = &mine;
  if (folders) {
    // This library was already done in full, so a folder not found here simply holds none of its
    // files.
    if (auto it = folders->by_library.find(key); it != folders->by_library.end()) {
      const auto f = it->second.find(folder);
      return f == it->second.end() ? std::set<std::string>{} : f->second;
    }
    by_folder = &folders->by_library[key];
  }
  for (const auto& r : conn.query("SELECT id, path FROM media_assets WHERE library_id = ? ORDER BY rowid", {library_id})) {
    std::string in = fs::path(r.text(1)).parent_path().lexically_normal().string();
    // Skipping here, before _evidence, is what keeps a call without a keeper cheap.
    if (!folders && in != folder) continue;
    auto& named = (*by_folder)[std::move(in)];
    if (const auto show = clear_names(_evidence(conn, r.text(0), show_ids).names)) named.insert(*show);
  }
  const auto f = by_folder->find(folder);
  return f == by_folder->end() ? std::set<std::string>{} : f->second;
}

// Returns at most one show, and none when the path is unknown or the evidence is not clear.
std::set<std::string> _shows_by_evidence(index::Connection& conn, const std::string& path,
                                         const std::vector<std::string>& show_ids, FolderShows* folders) {
  const auto aid = _asset_of(conn, path);
  if (!aid) return {};
  const ShowEvidence e = _evidence(conn, *aid, show_ids);
  if (const auto show = clear_names(e.names)) return {*show};
  const auto* top = top_of(e.votes);
  // The folder test comes last because it may need the evidence of many files; the cheap tests on
  // this file's own votes rule most of that work out when they fail.
  if (top && e.voting >= STYLE_MIN_FACES && top->second >= STYLE_SHARE * e.voting &&
      _named_in_folder(conn, path, show_ids, folders).count(top->first))
    return {top->first};
  return {};
}

// Looser than _shows_by_evidence: the best name score above zero wins, and failing that the show
// with the most votes, with no minimum, share or folder test.
std::optional<std::string> guess_show(index::Connection& conn, const std::string& path,
                                      const std::vector<std::string>& show_ids) {
  const auto aid = _asset_of(conn, path);
  if (!aid) return std::nullopt;
  const ShowEvidence e = _evidence(conn, *aid, show_ids);
  if (const auto* best = top_of(e.names); best && best->second > 0) return best->first;
  if (const auto* top = top_of(e.votes)) return top->first;
  return std::nullopt;
}

}  // namespace reelkit::people
