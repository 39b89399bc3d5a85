/*
 * Ranks the shots of the library by how much they look like a given picture. The picture is
 * embedded and scaled to unit length, each shot is scored by its own vector or by a
 * better-matching frame of it, and the ranking is walked from the best score down, keeping rows
 * that pass the filters until the limit is reached. The same walk then goes on past the limit to
 * judge whether the top hit stands out enough to be called the source. Annotation, the high-action
 * filter and thumbnails come last, on the cut list only.
 */
#include "reelkit/search/image.h"

#include <cmath>
#include <limits>

#include "reelkit/image/image.h"
#include "reelkit/search/scope.h"
#include "reelkit/search/thumbnails.h"

namespace reelkit::search {

// Rethrows the decoder's error as this namespace's own BadImage with message and cause kept; other
// exceptions pass through unchanged.
std::string decode_image(std::string_view data) {
  try {
    return util::decode_image(data);
  } catch (const util::BadImage& e) {
    throw BadImage(e.what(), e.cause());
  }
}

namespace detail {

// `frame` stays -1 where the shot's own vector scores at least as well as its frames; otherwise it
// holds the row of the winning frame.
PictureScores picture_scores(const VisualSet& set, std::span<const float> query) {
  PictureScores s;
  s.score = score_rows(*set.matrix, query);
  const size_t n = s.score.size();
  s.frame.assign(n, -1);
  if (set.frame_matrix->empty()) return s;
  const std::vector<float> f = score_rows(*set.frame_matrix, query);
  std::vector<float> best(n, -std::numeric_limits<float>::infinity());
  for (size_t j = 0; j < f.size(); ++j) {
    float& b = best[size_t(set.frame_shot[j])];
    if (f[j] > b) b = f[j];
  }
  // A copy, because `s.score` changes in the loop below. With a shot at 0.30 and frames at 0.28,
  // 0.41 and 0.41, both 0.41 frames still beat the key, so the score becomes 0.41 and the later
  // frame is kept.
  const std::vector<float> key = s.score;
  for (size_t j = 0; j < f.size(); ++j) {
    const size_t shot = size_t(set.frame_shot[j]);
    if (f[j] == best[shot] && f[j] > key[shot]) {
      s.score[shot] = f[j];
      s.frame[shot] = int64_t(j);
    }
  }
  return s;
}

// Needs `hits` sorted best first, so that the first one found elsewhere is the strongest rival.
// Neighbouring shots of the same file within ELSEWHERE_SEC are no rivals. `more` is asked only
// when the page holds none; with no rival at all the first hit is "direct".
void label_source(std::vector<SearchHit>& hits, const std::function<std::optional<Rival>()>& more) {
  if (hits.empty()) return;
  SearchHit& first = hits.front();
  auto elsewhere = [&first](const std::string& asset, double start) {
    return asset != first.asset_id || std::abs(start - first.start_sec) > ELSEWHERE_SEC;
  };
  std::optional<double> rival;
  for (size_t i = 1; i < hits.size() && !rival; ++i)
    if (elsewhere(hits[i].asset_id, hits[i].start_sec)) rival = hits[i].score;
  while (!rival && more) {
    auto next = more();
    if (!next) break;
    if (elsewhere(next->asset_id, next->start_sec)) rival = next->score;
  }
  if (!rival || first.score - *rival >= SOURCE_GAP) first.match = "direct";
}

}  // namespace detail

std::vector<SearchHit> image_search(index::Connection& conn, VisualIndex& index, models::ImageEmbedder& embedder,
                                    const std::string& jpeg, const ImageSearchOptions& options) {
  std::vector<SearchHit> hits;
  // Checked before anything is read, so a missing step fails even when there are no shots.
  if (options.filters.action && !options.steps.keep_high_action)
    throw std::logic_error("search by picture was asked for high-action shots without the high-action filter");
  if (!any_shot(conn)) return hits;
  const auto set = index.set_for(conn, embedder);
  if (set->size() == 0) return hits;

  const models::Matrix m = embedder.embed_images({jpeg});
  if (m.rows == 0) throw std::runtime_error("the picture model returned no vector for the picture");
  std::vector<float> q(m.row(0), m.row(0) + m.cols);
  double norm = 0.0;
  for (float v : q) norm += double(v) * v;
  // The floor keeps an all-zero vector from dividing by zero.
  const float div = float(std::max(std::sqrt(norm), 1e-08));
  for (float& v : q) v /= div;

  const detail::PictureScores s = detail::picture_scores(*set, q);
  const bool by_library = options.library_id && !options.library_id->empty();
  // An empty show or file counts as none, as the panel sends them.
  const auto& given_show = options.filters.show;
  const std::optional<std::string> show = given_show && !given_show->empty() ? given_show : std::nullopt;
  const auto& file = options.filters.file;
  const size_t limit = size_t(std::max(options.limit, 0));
  LimitedTo scope(file && !file->empty() ? file : std::nullopt);
  auto passes = [&](const ShotEntry& row) {
    if (by_library && row.library_id() != *options.library_id) return false;
    if (!in_scope(row.asset_id())) return false;
    if (show && row.show() != *show) return false;
    return true;
  };
  DescendingOrder order(s.score, limit + 16);
  while (hits.size() < limit) {
    auto i = order.next();
    if (!i) break;
    const ShotEntry& row = set->rows[*i];
    if (!passes(row)) continue;
    SearchHit h(row.asset_id(), row.path(), row.start_sec, row.end_sec, KIND_VISUAL, "", double(s.score[*i]));
    h.shot_id = row.id;
    h.match = "loose";
    if (s.frame[*i] >= 0) h.frame_thumb = set->frame_thumbs[size_t(s.frame[*i])];
    hits.push_back(std::move(h));
  }
  // The source test looks past the cut: a look-alike just below the limit still counts.
  detail::label_source(hits, [&]() -> std::optional<detail::Rival> {
    while (auto i = order.next()) {
      const ShotEntry& row = set->rows[*i];
      if (passes(row)) return detail::Rival{row.asset_id(), row.start_sec, double(s.score[*i])};
    }
    return std::nullopt;
  });
  if (options.steps.annotate) options.steps.annotate(conn, hits);
  if (options.filters.action) hits = options.steps.keep_high_action(conn, std::move(hits), index);
  if (options.thumbs_dir) attach_thumbnails(conn, hits, *options.thumbs_dir);
  return hits;
}

}  // namespace reelkit::search
