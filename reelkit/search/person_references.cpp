// A person is compared with a few reference looks rather than with every face named after
// them: one centre per look (a character with several outfits keeps several), plus the cast
// portrait. When the faces named after a person do not look like that person's portrait, the
// names are taken to be wrong and the portrait alone describes the person. Stateless; person
// likeness caches the answers.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "reelkit/people/characters.h"
#include "reelkit/search/characters.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/log.h"

namespace reelkit::search {

namespace {

constexpr int MAX_CENTRES = 3;
constexpr int ONE_CENTRE_BELOW = 12;
constexpr int FACES_PER_CENTRE = 6;
constexpr int PASSES = 5;
constexpr float NORM_FLOOR = 1e-9f;

FaceVec unit(FaceVec v) {
  const float n = std::max(v.norm(), NORM_FLOOR);
  return v / n;
}

// A stored fingerprint widened to float32; none for a blob that is not whole 2-byte values. Such
// a row is damage, logged and left out: one bad row must not fail every likeness search.
std::optional<FaceVec> decode(const std::string& blob) {
  if (blob.size() % 2 != 0) {
    util::get_logger("reelkit.search.characters")
        ->warn("a face fingerprint of {} bytes is damaged; left out of likeness search", blob.size());
    return std::nullopt;
  }
  const auto v = util::from_float16_bytes(blob);
  return FaceVec(Eigen::Map<const FaceVec>(v.data(), static_cast<Eigen::Index>(v.size())));
}

FaceMat stack(const std::vector<FaceVec>& rows, int dim) {
  FaceMat m(static_cast<Eigen::Index>(rows.size()), dim);
  for (size_t i = 0; i < rows.size(); ++i) m.row(static_cast<Eigen::Index>(i)) = rows[i].transpose();
  return m;
}

}  // namespace

std::optional<FaceVec> _portrait(index::Connection& conn, const std::optional<std::string>& cast_id,
                                 const CastMember* member, int dim) {
  std::optional<std::string> blob;
  if (member && member->has("portrait_vec")) blob = member->opt_blob("portrait_vec");
  if (!blob && cast_id && !cast_id->empty()) {
    if (auto r = conn.query_one("SELECT portrait_vec FROM cast_members WHERE id = ?", {*cast_id}))
      blob = r->opt_blob("portrait_vec");
  }
  if (!blob || blob->empty()) return std::nullopt;
  auto v = decode(*blob);
  if (!v || v->size() != dim) return std::nullopt;  // damaged, or made with another face model
  return unit(std::move(*v));
}

std::vector<FaceVec> _centres(const FaceMat& x, int k) {
  const Eigen::Index n = x.rows();
  if (n < ONE_CENTRE_BELOW) return {unit(x.colwise().mean().transpose())};
  k = std::min<int>(k, static_cast<int>(n / FACES_PER_CENTRE));
  std::vector<FaceVec> cs{x.colwise().mean().transpose()};
  for (int step = 1; step < k; ++step) {
    Eigen::VectorXf best = Eigen::VectorXf::Constant(n, -std::numeric_limits<float>::infinity());
    for (const auto& c : cs) best = best.cwiseMax(x * c);
    // The farthest row: the largest 1 - best, the lowest index among equals.
    Eigen::Index far = 0;
    for (Eigen::Index i = 1; i < n; ++i)
      if (1.0f - best(i) > 1.0f - best(far)) far = i;
    cs.push_back(x.row(far).transpose());
  }
  FaceMat c = stack(cs, static_cast<int>(x.cols()));
  for (int pass = 0; pass < PASSES; ++pass) {
    FaceMat scaled = c;
    for (Eigen::Index j = 0; j < scaled.rows(); ++j) scaled.row(j) /= std::max(scaled.row(j).norm(), NORM_FLOOR);
    const FaceMat sims = x * scaled.transpose();  // n x k
    FaceMat sums = FaceMat::Zero(c.rows(), c.cols());
    std::vector<int> counts(static_cast<size_t>(c.rows()), 0);
    for (Eigen::Index i = 0; i < n; ++i) {
      Eigen::Index label = 0;
      for (Eigen::Index j = 1; j < sims.cols(); ++j)
        if (sims(i, j) > sims(i, label)) label = j;
      sums.row(label) += x.row(i);
      ++counts[static_cast<size_t>(label)];
    }
    // A centre that got no row keeps its previous value, so the count of centres never changes.
    for (Eigen::Index j = 0; j < c.rows(); ++j)
      if (counts[static_cast<size_t>(j)] > 0) c.row(j) = sums.row(j) / static_cast<float>(counts[static_cast<size_t>(j)]);
  }
  std::vector<FaceVec> out;
  for (Eigen::Index j = 0; j < c.rows(); ++j) out.push_back(unit(c.row(j).transpose()));
  return out;
}

bool _names_disagree(const std::vector<FaceVec>& faces, const FaceVec& portrait, const FaceMat* pool) {
  if (!pool || pool->rows() == 0 || faces.empty()) return false;
  const Eigen::VectorXf sims = *pool * portrait;
  std::vector<float> ranked(sims.data(), sims.data() + sims.size());
  std::sort(ranked.begin(), ranked.end());
  std::vector<double> ranks;
  for (const auto& f : faces) {
    const float s = f.dot(portrait);
    const auto below = std::lower_bound(ranked.begin(), ranked.end(), s) - ranked.begin();
    ranks.push_back(static_cast<double>(below) / static_cast<double>(ranked.size()));
  }
  std::sort(ranks.begin(), ranks.end());
  const size_t m = ranks.size();
  const double median = m % 2 ? ranks[m / 2] : (ranks[m / 2 - 1] + ranks[m / 2]) / 2.0;
  return median < NAMES_AGREE;
}

References _prototypes(index::Connection& conn, const std::optional<std::string>& char_id,
                       const CastMember* member, int dim, const people::identity::Space* space,
                       const FaceMat* pool) {
  std::vector<FaceVec> refs;
  std::optional<FaceVec> portrait;
  if (char_id && !char_id->empty()) {
    std::optional<std::string> cast_id;
    if (auto r = conn.query_one("SELECT name, cast_id FROM characters WHERE id = ?", {*char_id}))
      cast_id = r->opt_text("cast_id");
    std::vector<std::string> rows;
    for (const auto& [row, given] : people::person_rows(conn, {*char_id})) rows.push_back(row);
    std::vector<FaceVec> named;
    for (size_t at = 0; at < rows.size(); at += 500) {
      const auto [marks, params] = index::id_list(rows, at, std::min<size_t>(500, rows.size() - at));
      for (const auto& r : conn.query("SELECT fingerprint FROM faces WHERE character_id IN (" + marks +
                                          ") AND fingerprint IS NOT NULL "
                                          "AND assigned_by IN ('user', 'tag', 'cluster', 'portrait')",
                                      params)) {
        auto v = decode(r.blob("fingerprint"));
        if (v && v->size() == dim) named.push_back(unit(std::move(*v)));
      }
    }
    portrait = _portrait(conn, cast_id, member, dim);
    if (portrait && _names_disagree(named, *portrait, pool)) return {stack({*portrait}, dim), false};
    if (space && static_cast<int>(named.size()) >= IDENTITY_MIN_FACES) {
      const FaceMat projected = people::identity::project(stack(named, dim), *space);
      const auto centres = _centres(projected, MAX_CENTRES);
      return {stack(centres, static_cast<int>(projected.cols())), true};
    }
    if (!named.empty()) {
      const auto centres = _centres(stack(named, dim), MAX_CENTRES);
      refs.insert(refs.end(), centres.begin(), centres.end());
    }
  } else {
    portrait = _portrait(conn, std::nullopt, member, dim);
  }
  if (portrait) refs.push_back(*portrait);
  return {stack(refs, dim), false};
}

}  // namespace reelkit::search
