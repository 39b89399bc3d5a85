/*
 * Re-scores a finished list of search hits using per-shot vectors and returns the same hits in a
 * new order. `rerank` wraps `blend`, which picks the shots worth scoring, embeds the query once
 * per weighted model and asks `order` for that model's ranking of them. `order` gets its vectors
 * through `fetch`, so both work on just the shots among the hits. Positions, not raw similarities,
 * are then summed, because scores from different models share no scale. A model that cannot embed
 * the query is logged and skipped, while an error in the stored vectors ends the call.
 */
#include "reelkit/search/video.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <unordered_map>

#include "reelkit/search/left_out.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"

namespace reelkit::search {
namespace {


// Compiled on the first call and kept; initialisation of a function-local static is thread-safe,
// so concurrent searches can share it.
const util::Regex& camera_re() {
  static const util::Regex re(CAMERA_WORDS);
  return re;
}

}  // namespace

const std::vector<std::string> VIDEO_KINDS = {KIND_VISUAL, KIND_CHARACTER, KIND_DESCRIPTION};

// A bare "zoom" or "pan" does not match: the pattern wants "zoom in" or "pan across", so ordinary
// uses of those words leave the rank constant alone.
const char* const CAMERA_WORDS =
    "(?i)\\b(?:close[- ]?ups?|extreme close|wide shot|long shot|medium shot|establishing|aerial|overhead|"
    "bird'?s[- ]eye|from (?:above|below|behind)|low[- ]angle|high[- ]angle|dutch angle|over the shoulder|"
    "point of view|pov|silhouetted?|slow[- ]?motion|tracking shot|zoom(?:s|ing|ed)? (?:in|out)|"
    "pan(?:s|ning)? (?:across|over)|(?:shot|camera) (?:of|from|looking)|looking (?:up|down) (?:at|a|the)|"
    "away from the camera|towards? the camera)\\b";

VideoVectors::Fetched VideoVectors::fetch(index::Connection& conn, const std::string& model,
                                          const std::vector<std::string>& shot_ids) const {
  std::unordered_map<std::string, std::string> found;
  // Batches bound the number of SQL parameters per statement: 1,200 ids run as 500, 500 and 200.
  // The model is bound first because its placeholder precedes the list.
  for (size_t from = 0; from < shot_ids.size(); from += 500) {
    const size_t to = std::min(shot_ids.size(), from + 500);
    std::string sql = "SELECT shot_id, vec FROM shot_vectors WHERE model = ? AND shot_id IN (";
    std::vector<index::Value> args{model};
    for (size_t i = from; i < to; ++i) {
      sql += i > from ? ",?" : "?";
      args.emplace_back(shot_ids[i]);
    }
    sql += ")";
    for (const auto& r : conn.query(sql, args)) found[r.text(size_t(0))] = r.blob("vec");
  }
  Fetched out;
  size_t width = 0;
  std::vector<float> values;
  // Rows come back in no promised order, so walking the given ids restores it and keeps row i of
  // the matrix matched to `have[i]`.
  for (const auto& id : shot_ids) {
    auto it = found.find(id);
    if (it == found.end()) continue;
    if (it->second.size() % 2 != 0)
      throw std::runtime_error("stored vector of shot " + id + " under " + model + " is not whole 16-bit values");
    const std::vector<float> v = util::from_float16_bytes(it->second);
    // The first vector found sets the width that the later ones must match.
    if (out.have.empty())
      width = v.size();
    else if (v.size() != width)
      throw std::runtime_error("stored vectors under " + model + " differ in length");
    values.insert(values.end(), v.begin(), v.end());
    out.have.push_back(id);
    found.erase(it);  // an id given twice is one row
  }
  if (!out.have.empty()) out.matrix = models::Matrix{out.have.size(), width, std::move(values)};
  return out;
}

VideoRanker::VideoRanker(std::shared_ptr<models::ImageEmbedder> pe, std::shared_ptr<QueryEmbedder> vle,
                         std::optional<VideoVectors> vectors, std::function<void()> release)
    : pe_(std::move(pe)),
      vle_(std::move(vle)),
      vectors_(vectors.value_or(VideoVectors{})),
      release_(std::move(release)) {}

std::vector<SearchHit> VideoRanker::rerank(index::Connection& conn, const std::string& q, std::vector<SearchHit> hits,
                                           bool named, double dialogue) const {
  std::vector<SearchHit> out;
  try {
    out = blend(conn, q, std::move(hits), named, dialogue);
  } catch (...) {
    if (release_) release_();
    throw;
  }
  // Outside the try block, so a release that throws is not run a second time by the handler.
  if (release_) release_();
  return out;
}

std::vector<std::string> VideoRanker::order(index::Connection& conn, const std::string& model,
                                            const std::vector<float>& query,
                                            const std::vector<std::string>& shot_ids) const {
  const auto fetched = vectors_.fetch(conn, model, shot_ids);
  // An empty result tells `blend` to leave this model out; a query of another width cannot be
  // multiplied with the stored rows.
  if (fetched.have.empty() || !fetched.matrix || fetched.matrix->cols != query.size()) return {};
  const models::Matrix& m = *fetched.matrix;
  std::vector<float> score(m.rows);
  for (size_t i = 0; i < m.rows; ++i) {
    float s = 0.0f;
    for (size_t j = 0; j < m.cols; ++j) s += m.row(i)[j] * query[j];
    score[i] = s;
  }
  std::vector<size_t> idx(m.rows);
  std::iota(idx.begin(), idx.end(), 0);
  // Stable, so shots with equal scores stay in the order the search gave them.
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return score[a] > score[b]; });
  std::vector<std::string> out;
  for (size_t i : idx) out.push_back(fetched.have[i]);
  return out;
}

std::vector<SearchHit> VideoRanker::blend(index::Connection& conn, const std::string& q, std::vector<SearchHit> hits,
                                          bool named, double dialogue) const {
  if (hits.empty() || util::strip(q).empty() || dialogue >= DIALOGUE_OFF) return hits;
  const RankWeights w = named ? WEIGHTS_NAMED : WEIGHTS_PICTURE;

  std::vector<std::string> shots;
  std::unordered_map<std::string, size_t> first_of_shot;  // shot id -> position of its first hit
  for (size_t i = 0; i < hits.size(); ++i) {
    const auto& h = hits[i];
    if (!h.shot_id || h.shot_id->empty()) continue;
    if (std::find(VIDEO_KINDS.begin(), VIDEO_KINDS.end(), h.kind) == VIDEO_KINDS.end()) continue;
    // Only a shot's first hit can gain model score; later hits of the same shot keep just their
    // search rank.
    if (first_of_shot.emplace(*h.shot_id, i).second) shots.push_back(*h.shot_id);
  }
  if (shots.empty()) return hits;

  std::vector<std::pair<double, std::vector<std::string>>> orders;
  struct Model {
    const char* key;
    double weight;
  };
  for (const Model& mdl : {Model{"pe", w.pe}, Model{"vle", w.vle}}) {
    // Skips the embedding call too: with the named weights the second model is never run.
    if (mdl.weight == 0.0) continue;
    std::vector<float> query;
    std::string model_id;
    try {
      if (std::string_view(mdl.key) == "pe") {
        if (!pe_) throw std::runtime_error("no PE-Core model");
        const models::Matrix m = pe_->embed_text({q});
        if (m.rows == 0) throw std::runtime_error("no vector for the query");
        query.assign(m.row(0), m.row(0) + m.cols);
        model_id = pe_->model_id();
      } else {
        if (!vle_) throw std::runtime_error("no video embedder");
        query = vle_->embed_query(q);
        model_id = vle_->model_id();
      }
    } catch (const std::exception& e) {
      log_unavailable("reelkit.search.video", std::string("video re-rank: ") + mdl.key, e);
      continue;
    }
    // Outside the try above, so a database or stored-vector error is not mistaken for an
    // unavailable model.
    auto ord = order(conn, model_id, query, shots);
    if (!ord.empty()) orders.emplace_back(mdl.weight, std::move(ord));
  }
  if (orders.empty()) return hits;

  // A smaller constant makes top places count for more: ranks 0 and 10 give 1/60 against 1/70
  // normally, but 1/10 against 1/20 for a camera phrase.
  const double k = (!named && camera_re().search(q)) ? RANK_K_CAMERA : RANK_K;
  std::vector<double> score(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) score[i] = 1.0 / (k + double(i));
  for (const auto& [weight, ord] : orders) {
    // The keys are views into `ord`, which must stay unchanged while the map is in use.
    std::unordered_map<std::string_view, size_t> number;
    for (size_t r = 0; r < ord.size(); ++r) number.emplace(ord[r], r);
    // A shot the model has no vector for sits in the middle of its order, but never level with
    // the top: with one ranked shot the middle would otherwise equal first place.
    const double middle = std::max((double(ord.size()) - 1.0) / 2.0, 0.5);
    for (const auto& [shot, pos] : first_of_shot) {
      auto it = number.find(shot);
      const double rank = it == number.end() ? middle : double(it->second);
      // With k 60 and weights 1 and 2, a hit first in the search but third for both models gets
      // 1/60 + 3/62 = 0.0651; one third in the search but first for both gets 1/62 + 3/60 = 0.0661
      // and moves ahead.
      score[pos] += weight / (k + rank);
    }
  }
  std::vector<size_t> idx(hits.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return score[a] > score[b]; });
  std::vector<SearchHit> out;
  out.reserve(hits.size());
  // `idx` holds each position once, so no hit is moved from twice.
  for (size_t i : idx) out.push_back(std::move(hits[i]));
  return out;
}

}  // namespace reelkit::search
