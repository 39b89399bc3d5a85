// The entry of a search for characters. It answers none only when no known character is asked
// for, so the caller's general search runs; once a character is known the answer is a list,
// possibly empty, because "Rin crying" must not fall back to every crying shot of the library.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "reelkit/people/characters.h"
#include "reelkit/search/characters.h"
#include "reelkit/search/fuse.h"
#include "reelkit/util/text.h"

namespace reelkit::search {

namespace {

// Python str.split() of a text.
std::vector<std::string> words_of(const std::string& s) {
  // Built once, at the first call. The text is stripped first and empty pieces are dropped, so
  // blank text gives an empty list.
  static const util::Regex space(util::py_pattern("\\s+"));
  std::vector<std::string> out;
  for (auto& w : space.split(util::strip(s)))
    if (!w.empty()) out.push_back(std::move(w));
  return out;
}

}  // namespace

bool search_v2() {
  // An unset variable counts as "1". The comparison is with the whole text, so "0" turns the route
  // off while "00", "false" or an empty value leave it on.
  const char* v = std::getenv("RK_SEARCH_V2");
  return std::string(v ? v : "1") != "0";
}

std::optional<std::vector<SearchHit>> character_search(index::Connection& conn, const std::string& q,
                                                       VisualIndex& index, models::ImageEmbedder& embedder,
                                                       const std::optional<std::string>& library_id, int limit,
                                                       const std::optional<std::vector<std::string>>& character_ids,
                                                       bool likeness, const LeaveOut& leave_out) {
  const auto split = people::find_characters_in_query(conn, q, library_id);
  std::string rest = split.remaining;

  // Characters named in the text come first, then those of the filter not listed yet. The ids must
  // not repeat: each one becomes a name in the label and a character the shots are looked up by.
  std::vector<std::string> ids;
  for (const auto& c : split.found) ids.push_back(c.id);
  if (character_ids)
    for (const auto& id : *character_ids)
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);

  if (likeness && search_v2()) {
    // `taken` ends up as the words that the character names used up: those of q that no longer
    // occur in `rest`. For "Rin crying" with Rin known, `rest` is "crying" and `taken` is "rin".
    // Both sides are case-folded so that they compare equal whatever the user typed.
    const auto rest_words = words_of(util::casefold(rest));
    const std::set<std::string> in_rest(rest_words.begin(), rest_words.end());
    std::vector<std::string> taken;
    for (auto& w : words_of(util::casefold(q)))
      if (!in_rest.count(w)) taken.push_back(std::move(w));
    // Words that name a picked show ("Harbor Tales") ask for the show's people by their names
    // as the characters were given them, not for look-alikes of a person so named.
    if (taken.empty() || !_is_title(conn, taken)) {
      // Names already matched as characters are passed along, so that the same person is not found
      // a second time as a cast member.
      std::set<std::string> known;
      for (const auto& c : split.found) known.insert(c.name);
      auto [cast_only, left] = _cast_in_query(conn, rest, library_id, known);
      rest = left;
      // Each character is counted alone, and the loop stops at the first one below the threshold:
      // with 350 and 40 confident shots the pair is not well named. A cast member without a
      // character row also rules it out.
      bool well_named = !ids.empty() && cast_only.empty();
      for (size_t i = 0; well_named && i < ids.size(); ++i)
        well_named = people::shots_with_characters(conn, {ids[i]}, /*confident=*/true).size() >=
                     static_cast<size_t>(WELL_NAMED);
      // A search that has only filter ids, with no person named in the text, never takes the
      // likeness route.
      if ((!split.found.empty() || !cast_only.empty()) && !well_named) {
        std::vector<std::string> extra;
        if (!ids.empty()) {
          // Runs this function again with `likeness` false, which skips this whole block, so the
          // recursion is one level deep. Its shots, up to twice the limit asked for, are handed on
          // as `extra`, so shots found through the named faces are not lost to the likeness
          // ranking.
          const auto old =
              character_search(conn, q, index, embedder, library_id, limit * 2, character_ids, false, leave_out);
          if (old)
            for (const auto& h : *old)
              if (h.shot_id) extra.push_back(*h.shot_id);
        }
        return _likeness_search(conn, ids, cast_only, rest, index, embedder, library_id, limit, extra, leave_out);
      }
    }
  }
  // Checked only after the likeness block, because a query naming nothing but cast members has no
  // ids and is still answered there.
  if (ids.empty()) return std::nullopt;

  std::unordered_map<std::string, std::string> names;
  {
    // SQL promises no row order for IN, so the names go into a map and the label is then built in
    // the order of `ids`. An id without a row shows as "?", as in "Rin + ?".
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

  // From here on the answer is a list even when nothing matches; returning none would start the
  // caller's general search.
  const auto prominence = people::shots_with_characters(conn, ids, /*confident=*/true);
  if (prominence.empty()) return std::vector<SearchHit>{};
  const auto shots = std::make_shared<const CharacterShots>(_their_shots(conn, prominence, library_id));
  // The lambda holds the rows through a shared pointer, so copying it copies no rows. `at` throws
  // for a shot outside the set, so each ranking must check membership before it asks for a hit.
  const HitMaker hit = [shots, label](const std::string& sid, double score, const std::optional<std::string>& snippet) {
    const ShotRow& row = shots->at(sid);
    SearchHit h(row.asset_id, row.path, row.start_sec, row.end_sec, KIND_CHARACTER,
                snippet && !snippet->empty() ? *snippet : label, score);
    h.shot_id = sid;
    return h;
  };

  // No other words are left, so prominence alone ranks the shots. Every row was fetched by an id
  // from `prominence`, so the lookups in `prom` find their entry. Equal values keep the order of
  // the rows, and a limit of zero or less gives an empty list.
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

  // The same shot may appear in several lists, and more than once in the dialogue list. The
  // picture list is not cut to `limit`; the limit is handed to the fusion instead.
  std::vector<std::vector<SearchHit>> lists;
  lists.push_back(_said_in(conn, rest, *shots, library_id, limit, hit, label));
  lists.push_back(_tagged_with(conn, rest, *shots, library_id, limit, hit, label));
  lists.push_back(_looking_like(conn, rest, *shots, index, embedder, hit, leave_out));
  FuseOptions options;
  options.limit = limit;
  return fuse(lists, options);
}

}  // namespace reelkit::search
