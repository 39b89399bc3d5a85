// Named characters in picture results: a search that names someone answers with pictures of
// them. The files where each named person is seen, the shots where someone else is on screen,
// the shots whose hair is none of theirs, and picture results that look like the name words.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "reelkit/people/characters.h"
#include "reelkit/search/characters.h"
#include "reelkit/search/hybrid.h"
#include "reelkit/search/scope.h"
#include "reelkit/util/text.h"

namespace reelkit::search::detail {

namespace {

constexpr size_t CHUNK = 500;

// A word outside this list is no colour to hair(), so "long hair" tells nothing about a character.
// Words are compared as written, in lower case.
const std::set<std::string>& hair_colours() {
  static const std::set<std::string> c = {"white", "pink",  "aqua",  "blonde", "brown",  "orange", "green",
                                          "red",   "purple", "grey", "black",  "silver", "blue"};
  return c;
}

bool picture_kind(const std::string& kind) {
  return kind == KIND_VISUAL || kind == KIND_DESCRIPTION || kind == KIND_CHARACTER;
}

}  // namespace

// Files in which each of the given characters has at least one face. A character's rows from
// person_rows are pooled first, then the characters' file sets are intersected: with one seen in
// files {a, b} and another in {b, c}, the answer is {b}. No ids give an empty set.
std::set<std::string> character_files(index::Connection& conn, const std::vector<std::string>& char_ids) {
  std::vector<std::string> ids;
  for (const auto& id : char_ids)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  if (ids.empty()) return {};
  // No value means that no character has been read yet, which differs from an empty set: starting
  // from an empty set would make each later intersection empty too.
  std::optional<std::set<std::string>> out;
  for (const auto& id : ids) {
    std::vector<index::Value> rows;
    for (const auto& [row, _] : people::person_rows(conn, {id})) rows.emplace_back(row);
    std::set<std::string> files;
    // SQLite limits how many parameters one statement may bind, so long id lists go in slices of
    // CHUNK. The rows land in a set, so a file found by two slices still counts once.
    for (size_t at = 0; at < rows.size(); at += CHUNK) {
      const size_t n = std::min(CHUNK, rows.size() - at);
      std::vector<index::Value> params(rows.begin() + at, rows.begin() + at + n);
      for (const auto& r :
           conn.query("SELECT DISTINCT asset_id FROM faces\nWHERE character_id IN (" + index::marks(n) + ")", params))
        files.insert(r.text(size_t{0}));
    }
    if (!out) {
      out = std::move(files);
    } else {
      std::set<std::string> both;
      // set_intersection needs both ranges sorted the same way, which std::set gives.
      std::set_intersection(out->begin(), out->end(), files.begin(), files.end(), std::inserter(both, both.end()));
      out = std::move(both);
    }
    // An empty intersection can't grow again, so the remaining characters need no queries.
    if (out->empty()) break;
  }
  return *out;
}

// The given shots that have a face but no sure face of the characters asked for. A shot without
// any face row is left out of the answer, since nothing shows that someone else is there. With no
// characters given, each shot with a face is returned.
std::set<std::string> shots_of_others(index::Connection& conn, const std::vector<std::string>& shot_ids,
                                      const std::vector<std::string>& char_ids) {
  if (shot_ids.empty()) return {};
  std::unordered_set<std::string> rows;
  std::vector<std::string> row_list;
  if (!char_ids.empty())
    for (const auto& [row, _] : people::person_rows(conn, char_ids))
      if (rows.insert(row).second) row_list.push_back(row);
  const auto unsure = row_list.empty() ? std::set<std::string>{} : people::unsure_faces(conn, row_list);
  std::unordered_set<std::string> with_faces, theirs;
  for (size_t at = 0; at < shot_ids.size(); at += CHUNK) {
    const size_t n = std::min(CHUNK, shot_ids.size() - at);
    std::vector<index::Value> params(shot_ids.begin() + at, shot_ids.begin() + at + n);
    for (const auto& r :
         conn.query("SELECT shot_id, id, character_id FROM faces\nWHERE shot_id IN (" + index::marks(n) + ")", params)) {
      const std::string shot = r.text(size_t{0});
      with_faces.insert(shot);
      // A face without a character, or one listed as unsure, still marks its shot as having faces
      // but does not make it theirs. One sure face is enough to clear a shot, whoever else is in
      // it.
      if (!r.is_null(2) && rows.count(r.text(2)) && !unsure.count(r.text(1))) theirs.insert(shot);
    }
  }
  std::set<std::string> out;
  for (const auto& s : with_faces)
    if (!theirs.count(s)) out.insert(s);
  return out;
}

// Takes the single word right before "hair": "long blonde hair" gives blonde, while "blonde long
// hair" gives nothing, because "long" is not a colour. Null tags give an empty set.
std::set<std::string> hair(const std::optional<std::string>& tags) {
  static const util::Regex re("\\b(\\w+) hair\\b");
  std::set<std::string> out;
  if (!tags) return out;
  for (const auto& m : re.finditer(*tags))
    if (hair_colours().count(m.str(1))) out.insert(m.str(1));
  return out;
}

// Learns the usual hair colours of the characters from shots their faces are in, then returns the
// given shots that name some hair colour but none of the usual ones. The usual colours of several
// characters are pooled, so a shot matching one of them is not returned. Shots that name no colour
// are not returned either.
std::set<std::string> not_their_hair(index::Connection& conn, const std::vector<std::string>& shot_ids,
                                     const std::vector<std::string>& char_ids) {
  if (shot_ids.empty() || char_ids.empty()) return {};
  std::set<std::string> usual;
  for (const auto& cid : char_ids) {
    std::map<std::string, int> counts;
    int tagged = 0;
    for (const auto& r : conn.query(
             "SELECT s.tags FROM shots s WHERE s.id IN (\nSELECT shot_id FROM faces WHERE character_id = ? LIMIT 400)",
             {cid})) {
      const auto colours = hair(r.is_null(0) ? std::nullopt : std::optional<std::string>(r.text(size_t{0})));
      // Shots without a hair colour stay out of the denominator, or sparse tagging would push each
      // share below the threshold.
      if (colours.empty()) continue;
      ++tagged;
      for (const auto& c : colours) ++counts[c];
    }
    for (const auto& [c, k] : counts)
      if (double(k) / double(tagged) >= HAIR_SHARE) usual.insert(c);
  }
  // Without a usual colour there is nothing to contradict, and going on would return each shot
  // that names a colour.
  if (usual.empty()) return {};
  std::set<std::string> out;
  for (size_t at = 0; at < shot_ids.size(); at += CHUNK) {
    const size_t n = std::min(CHUNK, shot_ids.size() - at);
    std::vector<index::Value> params(shot_ids.begin() + at, shot_ids.begin() + at + n);
    for (const auto& r : conn.query("SELECT id, tags FROM shots WHERE id IN (" + index::marks(n) + ")", params)) {
      const auto colours = hair(r.is_null(1) ? std::nullopt : std::optional<std::string>(r.text(1)));
      if (!colours.empty() &&
          std::none_of(colours.begin(), colours.end(), [&](const std::string& c) { return usual.count(c) > 0; }))
        out.insert(r.text(size_t{0}));
    }
  }
  return out;
}

// Drops picture hits whose shot scores low against the names alone, then tops up with other shots
// that score high, until half of `want` distinct shots are shown. Hits of other kinds pass through
// in their order, and the additions go at the end.
std::vector<SearchHit> looks_like_name(index::Connection& conn, const std::vector<SearchHit>& hits, VisualIndex& index,
                                       models::ImageEmbedder& embedder, const std::set<std::string>& names,
                                       const std::string& q, const std::optional<std::string>& library_id, int want) {
  // The index may not have been built yet in this process: ask the database whether shots exist.
  if (names.empty() || !any_shot(conn)) return hits;
  const auto set = index.set_for(conn, embedder);
  if (set->rows.empty()) return hits;
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : " ") + n;  // a std::set is in plain order
  const auto name_scores = set->shot_scores(*query_vector(embedder, joined)).adjusted;
  std::vector<float> sorted = name_scores;
  std::sort(sorted.begin(), sorted.end());
  // The cut is a quantile with linear interpolation. With a share of 0.25 and 4 scores, pos is
  // 0.75 * 3 = 2.25, so the cut lies a quarter of the way from sorted[2] to sorted[3], and only
  // the top score passes if the scores differ. The early return on empty rows keeps size() - 1
  // from wrapping.
  const double pos = (1.0 - NAME_LOOK_SHARE) * double(sorted.size() - 1);
  const size_t lo = size_t(std::floor(pos)), hi = std::min(lo + 1, sorted.size() - 1);
  const double cut = double(sorted[lo]) + (double(sorted[hi]) - double(sorted[lo])) * (pos - double(lo));
  std::unordered_set<std::string> looks;
  std::vector<size_t> looking;  // row positions
  for (size_t i = 0; i < name_scores.size(); ++i)
    if (double(name_scores[i]) >= cut) {
      looks.insert(set->rows[i].id);
      looking.push_back(i);
    }

  std::vector<SearchHit> kept;
  std::unordered_set<std::string> shown;
  for (const auto& h : hits) {
    if (!picture_kind(h.kind) || !h.shot_id) {
      kept.push_back(h);
    } else if (looks.count(*h.shot_id)) {
      kept.push_back(h);
      shown.insert(*h.shot_id);
    }
  }
  // `shown` holds shot ids, so several hits on one shot count once. A `want` of 10 asks for 5
  // shots; a negative one counts as 0 and adds nothing.
  const size_t half = size_t(std::max(want, 0) / 2);
  if (shown.size() >= half) return kept;

  // The names alone decided which shots may be added; the whole query now decides their order and
  // the score they carry.
  const auto whole = set->shot_scores(*query_vector(embedder, q));
  const double same = thresholds(set->model_id).same_picture;
  const size_t d = set->matrix->cols();
  // These point into the matrix rather than copy it, so `set` must stay alive until the loop below
  // ends.
  std::vector<const float*> chosen;
  for (size_t i = 0; i < set->rows.size(); ++i)
    if (shown.count(set->rows[i].id)) chosen.push_back(set->matrix->row(i));
  std::stable_sort(looking.begin(), looking.end(),
                   [&](size_t a, size_t b) { return whole.adjusted[a] > whole.adjusted[b]; });
  for (size_t i : looking) {
    if (shown.size() >= half) break;
    const auto& row = set->rows[i];
    if (shown.count(row.id)) continue;
    if (library_id && row.library_id() != *library_id) continue;
    if (!in_scope(row.asset_id())) continue;
    const float* v = set->matrix->row(i);
    double best = -2.0;
    for (const float* c : chosen) {
      double dot = 0;
      for (size_t k = 0; k < d; ++k) dot += double(v[k]) * c[k];
      best = std::max(best, dot);
    }
    // A candidate too close to a picture already chosen is skipped. Accepted candidates join
    // `chosen`, so additions are also compared with each other. With nothing chosen yet, the first
    // one gets in whatever the threshold.
    if (!chosen.empty() && best >= same) continue;
    chosen.push_back(v);
    SearchHit h(row.asset_id(), row.path(), row.start_sec, row.end_sec, KIND_VISUAL, "Visual match",
                whole.adjusted[i]);
    h.shot_id = row.id;
    if (whole.frame[i] >= 0) h.frame_thumb = set->frame_thumbs[size_t(whole.frame[i])];
    kept.push_back(std::move(h));
    shown.insert(row.id);
  }
  return kept;
}

// Orders line hits in two groups, each in its original order: lines found in `said`, then lines
// that start in a shot with the characters. The rest are dropped, including a line with no
// covering shot.
std::vector<SearchHit> said_while_on_screen(index::Connection& conn, const std::vector<SearchHit>& hits,
                                            const std::vector<std::string>& characters, const SearchModels& m) {
  const auto with = people::shots_with_characters(conn, characters, /*confident=*/false);
  std::unordered_set<std::string> theirs;
  for (const auto& [sid, _] : with) theirs.insert(sid);
  // Both services are optional. Without them the sets stay empty and the shot alone decides.
  CharacterServices::LineKeys said, others;
  if (m.characters.lines_by) said = m.characters.lines_by(conn, characters);
  if (m.characters.voice_owners) others = m.characters.voice_owners(conn, hits, characters);
  std::vector<SearchHit> first, rest;
  for (const auto& h : hits) {
    // The start time is part of the key, so it must be rounded to the same two decimals as the
    // service's keys or equal lines would not match.
    const std::pair<std::string, double> key{h.asset_id, util::round_half_even(h.start_sec, 2)};
    if (said.count(key)) {
      first.push_back(h);
      continue;
    }
    // Tested after `said`, so a line in both sets is kept, and before the shot, so being on screen
    // does not rescue a line in `others`.
    if (others.count(key)) continue;
    auto shot = _shot_covering(conn, h.asset_id, h.start_sec);
    if (shot && theirs.count(*shot)) rest.push_back(h);
  }
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

}  // namespace reelkit::search::detail
