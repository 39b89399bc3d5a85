// The shows each character appears in: show names read from its files' names, and one
// franchise (its tagger tag's, else the one dominating the file holding most of its faces).
// One show written several ways becomes one entry when one normalised name contains another.
#include <algorithm>
#include <tuple>

#include "reelkit/people/characters.h"
#include "reelkit/people/sql_lists.h"
#include "reelkit/util/text.h"

namespace reelkit::people {

namespace {

using Label = std::pair<std::string, bool>;  // (label, from a file name)

class ShowNames {
 public:
  explicit ShowNames(const std::set<Label>& labels) {
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (const auto& [l, f] : labels) {
      std::string k = _show_key(l);
      if (!k.empty() && seen.insert(k).second) keys.push_back(k);
    }
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    for (const auto& k : keys) parent_[k] = k;
    for (size_t a = 0; a < keys.size(); ++a)
      for (size_t b = a + 1; b < keys.size(); ++b)
        if (keys[b].find(keys[a]) != std::string::npos) parent_[root(keys[b])] = root(keys[a]);
    for (const auto& [l, f] : labels) {
      std::string k = _show_key(l);
      if (k.empty()) continue;
      auto rank = std::make_tuple(!f, util::char_count(l), l);
      auto r = root(k);
      auto it = best_.find(r);
      if (it == best_.end() || rank < it->second) best_[r] = rank;
    }
  }
  std::string label(const std::string& name) { return std::get<2>(best_.at(root(_show_key(name)))); }

 private:
  std::string root(std::string k) {
    while (parent_[k] != k) {
      parent_[k] = parent_[parent_[k]];
      k = parent_[k];
    }
    return k;
  }
  std::map<std::string, std::string> parent_;
  std::map<std::string, std::tuple<bool, size_t, std::string>> best_;
};

std::optional<std::string> home_franchise(index::Connection& conn, const std::string& char_id, MainCache& cache) {
  auto row = conn.query_one(
      "SELECT asset_id FROM faces WHERE character_id = ? GROUP BY asset_id ORDER BY COUNT(*) DESC LIMIT 1", {char_id});
  if (!row) return std::nullopt;
  const std::string asset = row->text(0);
  if (auto it = cache.find(asset); it != cache.end()) return it->second;
  return cache[asset] = _main_franchise(conn, asset);
}

}  // namespace

std::string _franchise_label(const std::string& slug) {
  // A slug may have been cut or lengthened to keep the label test apart ("maria_sama",
  // "amagami_ss"); users know the show by its title.
  if (auto title = franchise_title(slug)) return *title;
  std::string s = slug;
  std::replace(s.begin(), s.end(), '_', ' ');
  static const util::Regex ws("\\s+");
  std::string out;
  for (const auto& w : ws.split(util::strip(s))) {
    if (w.empty()) continue;
    size_t i = 0;
    util::next_code_point(w, i);
    out += (out.empty() ? "" : " ") + util::upper(w.substr(0, i)) + util::lower(w.substr(i));
  }
  return out;
}

std::map<std::string, std::vector<std::string>> character_shows(index::Connection& conn,
                                                                 const std::vector<std::string>& char_ids) {
  std::map<std::string, std::vector<std::string>> out;
  if (char_ids.empty()) return out;
  std::map<std::string, std::set<Label>> labels;
  for (const auto& id : char_ids) labels[id];
  MainCache cache;
  for (size_t at = 0; at < char_ids.size(); at += 500) {
    std::vector<std::string> chunk(char_ids.begin() + static_cast<std::ptrdiff_t>(at),
                                   char_ids.begin() + static_cast<std::ptrdiff_t>(std::min(at + 500, char_ids.size())));
    for (const auto& r : conn.query("SELECT DISTINCT f.character_id, a.show FROM faces f JOIN media_assets a "
                                    "ON a.id = f.asset_id WHERE f.character_id IN (" +
                                        marks(chunk.size()) + ") AND a.show IS NOT NULL",
                                    values_of(chunk)))
      labels[r.text(0)].emplace(r.text(1), true);
    for (const auto& r : conn.query("SELECT id, auto_tag FROM characters WHERE id IN (" + marks(chunk.size()) + ")",
                                    values_of(chunk))) {
      auto f = franchise_of(r.opt_text(1));
      if (!f || f->empty()) f = home_franchise(conn, r.text(0), cache);
      if (f && !f->empty()) labels[r.text(0)].emplace(_franchise_label(*f), false);
    }
  }
  std::set<Label> all;
  for (const auto& [id, ls] : labels) all.insert(ls.begin(), ls.end());
  ShowNames names(all);
  for (const auto& id : char_ids) {
    std::set<std::string> list;
    for (const auto& [l, f] : labels[id])
      if (!_show_key(l).empty()) list.insert(names.label(l));
    out[id] = std::vector<std::string>(list.begin(), list.end());
  }
  return out;
}

}  // namespace reelkit::people
