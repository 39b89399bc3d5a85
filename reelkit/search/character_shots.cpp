// The characters' shots ranked three ways (picture, tags, dialogue). Every list holds only
// shots of the given set, so the fused answer never names a shot the characters are not in.
#include <algorithm>
#include <numeric>

#include "reelkit/search/characters.h"
#include "reelkit/search/left_out.h"
#include "reelkit/search/keyword.h"
#include "reelkit/search/scope.h"
#include "reelkit/util/log.h"

namespace reelkit::search {

namespace {
constexpr size_t CHUNK = 500;  // bound parameters per statement
}

// Builds a new set at each call; for a single lookup `contains` is cheaper.
std::unordered_set<std::string> CharacterShots::ids() const {
  std::unordered_set<std::string> out;
  for (const auto& r : rows) out.insert(r.id);
  return out;
}

CharacterShots _their_shots(index::Connection& conn, const std::vector<std::pair<std::string, double>>& prominence,
                            const std::optional<std::string>& library_id) {
  CharacterShots out;
  // 1,200 shots run as three statements of 500, 500 and 200 ids. Rows come back in the order of
  // each statement, not by prominence, so callers that need a ranking sort them again.
  for (size_t at = 0; at < prominence.size(); at += CHUNK) {
    const size_t n = std::min(CHUNK, prominence.size() - at);
    std::string marks;
    std::vector<index::Value> params;
    for (size_t i = 0; i < n; ++i) {
      marks += i ? ",?" : "?";
      params.emplace_back(prominence[at + i].first);
    }
    for (const auto& r : conn.query("SELECT s.id, s.asset_id, s.start_sec, s.end_sec, s.tags, a.path, a.library_id\n"
                                    "FROM shots s JOIN media_assets a ON a.id = s.asset_id WHERE s.id IN (" +
                                        marks + ")",
                                    params)) {
      ShotRow row{r.text("id"),        r.text("asset_id"), r.real("start_sec"),
                  r.real("end_sec"),   r.opt_text("tags"), r.text("path"),
                  r.text("library_id")};
      if (library_id && !library_id->empty() && *library_id != row.library_id) continue;
      if (!in_scope(row.asset_id)) continue;
      // A shot listed twice keeps its first row. The position is recorded before the row is
      // appended, while `rows.size()` is still the index it will get; the append then moves the
      // row, so its id must be read first.
      if (out.contains(row.id)) continue;
      out.position.emplace(row.id, out.rows.size());
      out.rows.push_back(std::move(row));
    }
  }
  return out;
}

std::vector<SearchHit> _looking_like(index::Connection& conn, const std::string& rest, const CharacterShots& shots,
                                     VisualIndex& index, models::ImageEmbedder& embedder, const HitMaker& hit,
                                     const LeaveOut& leave_out) {
  // With no shots to rank, neither the picture index nor the model is touched.
  if (shots.empty()) return {};
  std::shared_ptr<const VisualSet> set;
  std::vector<size_t> positions;
  std::shared_ptr<const std::vector<float>> vec;
  try {
    // The text is embedded only after some of the shots were found in the index, so a set without
    // pictures costs no model call. `positions` holds row numbers of this `set`, and the scores
    // and thumbnails below are read by those same numbers.
    set = index.set_for(conn, embedder);
    for (size_t i = 0; i < set->rows.size(); ++i)
      if (shots.contains(set->rows[i].id)) positions.push_back(i);
    if (positions.empty()) return {};
    vec = query_vector(embedder, rest);
  } catch (const IndexLoading&) {
    // An index still loading is reported under a name of its own, apart from a failed model.
    // Either way the list is empty and the other rankings still count.
    if (leave_out) leave_out(loading_part(PART_PICTURES));
    return {};
  } catch (const models::ModelUnavailable& e) {
    // Only the model: an index that cannot be read fails the search like any other part of it.
    log_unavailable("reelkit.search.characters", "look check", e);
    if (leave_out) leave_out(PART_PICTURES);
    return {};
  }
  // Scores cover the whole index set; only the entries at `positions` are used. The sort is
  // descending and stable, so equal scores keep index order.
  const ShotScores s = set->shot_scores(*vec);
  std::stable_sort(positions.begin(), positions.end(),
                   [&](size_t a, size_t b) { return -s.adjusted[a] < -s.adjusted[b]; });
  std::vector<SearchHit> out;
  for (size_t p : positions) {
    SearchHit h = hit(set->rows[p].id, static_cast<double>(s.adjusted[p]), std::nullopt);
    // A negative frame number means there is no frame thumbnail to show, and the hit keeps its
    // default.
    if (s.frame[p] >= 0) h.frame_thumb = set->frame_thumbs.at(static_cast<size_t>(s.frame[p]));
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<SearchHit> _tagged_with(index::Connection& conn, const std::string& rest, const CharacterShots& shots,
                                    const std::optional<std::string>& library_id, int limit, const HitMaker& hit,
                                    const std::string& label) {
  // Each hit is made anew through `hit`, which turns a tag result into a character result headed
  // by the names. This relies on every tag hit carrying a shot id.
  std::vector<SearchHit> out;
  for (const auto& h : tag_search(conn, rest, library_id, limit * 2, shots.ids()))
    out.push_back(hit(*h.shot_id, h.score, label + " · " + h.snippet));
  return out;
}

std::vector<SearchHit> _said_in(index::Connection& conn, const std::string& rest, const CharacterShots& shots,
                                const std::optional<std::string>& library_id, int limit, const HitMaker& hit,
                                const std::string& label) {
  std::vector<SearchHit> out;
  // The keyword search covers the whole library and knows nothing of the characters, so it is
  // asked for more than needed: with a limit of 50, up to 200 matches are read before file name
  // matches and lines outside the characters' shots are dropped. Two matching lines in one shot
  // give two hits.
  for (const auto& h : keyword_search(conn, rest, library_id, limit * 4)) {
    if (h.kind == KIND_FILENAME) continue;
    const auto shot = _shot_covering(conn, h.asset_id, h.start_sec);
    if (shot && shots.contains(*shot)) out.push_back(hit(*shot, h.score, label + " · " + h.snippet));
  }
  return out;
}

std::optional<std::string> _shot_covering(index::Connection& conn, const std::string& asset_id, double t) {
  // Only the start is compared, not the end. With shots starting at 0, 4.5 and 9 seconds, a time
  // of 4.5 or 7 gives the second shot and 30 gives the third.
  const auto r = conn.query_one(
      "SELECT id FROM shots WHERE asset_id = ? AND start_sec <= ? ORDER BY start_sec DESC LIMIT 1", {asset_id, t});
  if (!r) return std::nullopt;
  return r->text(0);
}

}  // namespace reelkit::search
