// The entry of a search for characters. It answers none only when no known character is asked
// for, so the caller's general search runs; once a character is known the answer is a list,
// possibly empty, because "Rin crying" must not fall back to every crying shot of the library.
#include <algorithm>
#include <cstdlib>

#include "reelkit/people/characters.h"
#include "reelkit/search/characters.h"
#include "reelkit/search/fuse.h"
#include "reelkit/util/text.h"

namespace reelkit::search {

bool search_v2() {
  const char* v = std::getenv("RK_SEARCH_V2");
  return std::string(v ? v : "1") != "0";
}

std::optional<std::vector<SearchHit>> character_search(index::Connection& conn, const std::string& q,
                                                       VisualIndex& index, models::ImageEmbedder& embedder,
                                                       const std::optional<std::string>& library_id, int limit,
                                                       const std::optional<std::vector<std::string>>& character_ids,
                                                       bool likeness) {
  // The likeness route (people found by how their faces look) is not part of this build: with
  // `likeness` set the search takes the route by assigned faces, which is what it falls back
  // to for well-named characters anyway.
  (void)likeness;
  const auto split = people::find_characters_in_query(conn, q, library_id);
  const std::string& rest = split.remaining;

  std::vector<std::string> ids;
  for (const auto& c : split.found) ids.push_back(c.id);
  if (character_ids)
    for (const auto& id : *character_ids)
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  if (ids.empty()) return std::nullopt;

  std::unordered_map<std::string, std::string> names;
  {
    std::string marks;
    std::vector<index::Value> params;
    for (size_t i = 0; i < ids.size(); ++i) {
      marks += i ? ",?" : "?";
      params.emplace_back(ids[i]);
    }
    for (const auto& r : conn.query("SELECT id, name FROM characters WHERE id IN (" + marks + ")", params))
      names[r.text(0)] = r.text(1);
  }
  std::string label;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = names.find(ids[i]);
    label += (i ? " + " : "") + (it != names.end() ? it->second : std::string("?"));
  }

  const auto prominence = people::shots_with_characters(conn, ids, /*confident=*/true);
  if (prominence.empty()) return std::vector<SearchHit>{};
  const auto shots = std::make_shared<const CharacterShots>(_their_shots(conn, prominence, library_id));
  const HitMaker hit = [shots, label](const std::string& sid, double score, const std::optional<std::string>& snippet) {
    const ShotRow& row = shots->at(sid);
    SearchHit h(row.asset_id, row.path, row.start_sec, row.end_sec, KIND_CHARACTER,
                snippet && !snippet->empty() ? *snippet : label, score);
    h.shot_id = sid;
    return h;
  };

  if (util::strip(rest).empty()) {
    std::unordered_map<std::string, double> prom(prominence.begin(), prominence.end());
    std::vector<const ShotRow*> order;
    for (const auto& r : shots->rows) order.push_back(&r);
    std::stable_sort(order.begin(), order.end(),
                     [&](const ShotRow* a, const ShotRow* b) { return -prom.at(a->id) < -prom.at(b->id); });
    std::vector<SearchHit> out;
    for (size_t i = 0; i < order.size() && static_cast<int>(i) < limit; ++i)
      out.push_back(hit(order[i]->id, prom.at(order[i]->id), std::nullopt));
    return out;
  }

  std::vector<std::vector<SearchHit>> lists;
  lists.push_back(_said_in(conn, rest, *shots, library_id, limit, hit, label));
  lists.push_back(_tagged_with(conn, rest, *shots, library_id, limit, hit, label));
  lists.push_back(_looking_like(conn, rest, *shots, index, embedder, hit));
  FuseOptions options;
  options.limit = limit;
  return fuse(lists, options);
}

}  // namespace reelkit::search
