// The route for a query that names people who are not yet well named: their shots ranked by
// how much the faces look like them and, with other words, by picture and tags as well. The
// two rankings are combined as a soft AND, ln P(likeness) + ln P(look): a shot must do well on
// both to lead, and one poor on either sinks without vanishing. Shots the older route found
// (their line, tags or look) join with the median likeness, so they compete on the words.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "reelkit/search/characters.h"
#include "reelkit/search/left_out.h"
#include "reelkit/search/scope.h"
#include "reelkit/util/log.h"

namespace reelkit::search {

namespace {

constexpr size_t CHUNK = 500;  // bound parameters per statement
constexpr float TAG_BONUS = 0.02f;

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size();
  return m % 2 ? v[m / 2] : (v[m / 2 - 1] + v[m / 2]) / 2.0;
}

}  // namespace

std::vector<SearchHit> _likeness_search(index::Connection& conn, const std::vector<std::string>& ids,
                                        const std::vector<CastMember>& cast_only, const std::string& rest,
                                        VisualIndex& index, models::ImageEmbedder& embedder,
                                        const std::optional<std::string>& library_id, int limit,
                                        const std::optional<std::vector<std::string>>& extra,
                                        const LeaveOut& leave_out) {
  const auto like = person_likeness(conn, ids, cast_only);
  if (!like) return {};

  std::vector<std::string> cands;
  std::vector<double> values;
  std::unordered_set<std::string> is_cand;
  for (size_t i = 0; i < like->shot_ids.size(); ++i)
    if (like->likeness[i] > -1.0f) {
      cands.push_back(like->shot_ids[i]);
      values.push_back(like->likeness[i]);
      is_cand.insert(like->shot_ids[i]);
    }
  const double neutral = median(values);
  if (extra)
    for (const auto& sid : *extra)
      if (is_cand.insert(sid).second) {
        cands.push_back(sid);
        values.push_back(neutral);
      }

  // Files of the candidates: from the cached faces, the shots table only for the others.
  std::unordered_map<std::string, std::string> file_of;
  {
    const auto& shot_ids = *like->faces.shot_ids;
    const auto& shot_file = *like->faces.shot_file;
    const auto& files = *like->faces.files;
    std::vector<std::string> missing;
    for (const auto& sid : cands) {
      const auto it = std::lower_bound(shot_ids.begin(), shot_ids.end(), sid);
      if (it != shot_ids.end() && *it == sid)
        file_of.emplace(sid, files[static_cast<size_t>(shot_file[static_cast<size_t>(it - shot_ids.begin())])]);
      else
        missing.push_back(sid);
    }
    for (size_t at = 0; at < missing.size(); at += CHUNK) {
      const auto [marks, params] = index::id_list(missing, at, std::min(CHUNK, missing.size() - at));
      for (const auto& r : conn.query("SELECT id, asset_id FROM shots WHERE id IN (" + marks + ")", params))
        file_of.emplace(r.text(0), r.text(1));
    }
  }
  std::unordered_map<std::string, std::string> library_of;
  for (const auto& r : conn.query("SELECT id, library_id FROM media_assets")) library_of.emplace(r.text(0), r.text(1));

  std::unordered_map<std::string, bool> allowed;
  std::vector<std::string> kept;
  std::vector<double> kept_values;
  for (size_t i = 0; i < cands.size(); ++i) {
    const auto f = file_of.find(cands[i]);
    if (f == file_of.end()) continue;
    auto a = allowed.find(f->second);
    if (a == allowed.end()) {
      const auto lib = library_of.find(f->second);
      const bool in_library = !library_id || library_id->empty() ||
                              (lib != library_of.end() && lib->second == *library_id);
      a = allowed.emplace(f->second, in_library && in_scope(f->second)).first;
    }
    if (!a->second) continue;
    kept.push_back(cands[i]);
    kept_values.push_back(values[i]);
  }
  if (kept.empty()) return {};

  std::vector<double> score = _pct(kept_values);
  for (double& s : score) s = std::log(s);

  const std::vector<std::string> words = _query_words(rest);
  if (!words.empty()) {
    std::vector<float> look(kept.size(), -1.0f);
    // Without the picture model the look is judged by the tags alone: the likeness ranking
    // still answers, and the caller says the picture part was left out.
    try {
      const auto set = index.set_for(conn, embedder);
      if (!set->rows.empty()) {
        const auto qvec = query_vector(embedder, rest);
        const ShotScores s = set->shot_scores(*qvec);
        std::unordered_map<std::string, size_t> row_of;
        for (size_t i = 0; i < set->rows.size(); ++i) row_of.emplace(set->rows[i].id, i);
        for (size_t i = 0; i < kept.size(); ++i)
          if (auto it = row_of.find(kept[i]); it != row_of.end()) look[i] = s.adjusted[it->second];
      }
    } catch (const IndexLoading&) {
      std::fill(look.begin(), look.end(), -1.0f);
      if (leave_out) leave_out(loading_part(PART_PICTURES));
    } catch (const models::ModelUnavailable& e) {
      // Only the model: an index that cannot be read fails the search like any other part of it.
      log_unavailable("reelkit.search.characters", "look check", e);
      std::fill(look.begin(), look.end(), -1.0f);
      if (leave_out) leave_out(PART_PICTURES);
    }
    const auto tagged = _tagged_shots(conn, words);
    std::vector<double> looks(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      int hits = 0;
      for (const auto& set_of_word : tagged) hits += set_of_word.count(kept[i]) ? 1 : 0;
      looks[i] = static_cast<double>(look[i] + TAG_BONUS * static_cast<float>(hits));
    }
    const auto p = _pct(looks);
    for (size_t i = 0; i < kept.size(); ++i) score[i] += std::log(p[i]);
  }

  std::string label;
  {
    std::set<std::string> seen;
    for (const auto& n : like->names)
      if (seen.insert(n).second) label += (label.empty() ? "" : " + ") + n;
  }

  std::vector<size_t> order(kept.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return score[a] > score[b]; });
  if (order.size() > static_cast<size_t>(std::max(limit, 0))) order.resize(static_cast<size_t>(std::max(limit, 0)));
  if (order.empty()) return {};

  std::unordered_map<std::string, ShotRow> rows;
  {
    std::string marks;
    std::vector<index::Value> params;
    for (size_t i : order) {
      marks += marks.empty() ? "?" : ",?";
      params.emplace_back(kept[i]);
    }
    for (const auto& r : conn.query("SELECT s.id, s.asset_id, s.start_sec, s.end_sec, s.tags, a.path, a.library_id\n"
                                    "FROM shots s JOIN media_assets a ON a.id = s.asset_id\n"
                                    "WHERE s.id IN (" +
                                        marks + ")",
                                    params))
      rows.emplace(r.text("id"), ShotRow{r.text("id"), r.text("asset_id"), r.real("start_sec"), r.real("end_sec"),
                                         r.opt_text("tags"), r.text("path"), r.text("library_id")});
  }
  const auto text = [&](const ShotRow& row) {
    std::string matched;
    if (!words.empty() && row.tags && !row.tags->empty()) matched = _matched_tags(row.tags, rest);
    return matched.empty() ? label : label + " · " + matched;
  };
  std::vector<SearchHit> out;
  for (size_t i : order) {
    const auto r = rows.find(kept[i]);
    if (r == rows.end()) continue;  // removed meanwhile
    const ShotRow& row = r->second;
    SearchHit h(row.asset_id, row.path, row.start_sec, row.end_sec, KIND_CHARACTER, text(row), score[i]);
    h.shot_id = row.id;
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace reelkit::search
