/*
 * Learns a linear projection in which faces of one character lie close together and different
 * characters lie apart, from faces whose assignment counts as trusted. fit measures the spread
 * within characters, scales it to one in every direction, and keeps the directions in which a
 * general sample of faces still varies most. Both project overloads then apply the resulting
 * Space, so vectors are comparable only when they went through the same one.
 */
#include "reelkit/people/identity.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>

namespace reelkit::people::identity {

// Needs the aliases f and c in the query, and parentheses around it: without them the OR would let
// renamed clusters past the merged_into condition. Grouped faces count only once their character
// has been renamed.
const char* const TRUSTED = "f.assigned_by IN ('tag', 'user')\nOR (f.assigned_by = 'cluster' AND c.renamed = 1)";

std::optional<Vec> _vec(const std::optional<std::string>& blob, int dim) { return people::_vec(blob, dim); }

// An aggregate without GROUP BY always yields a row, so no trusted faces gives (0, 0). Faces
// without a fingerprint are counted here, though fit leaves them out.
std::pair<int64_t, int64_t> signature(index::Connection& conn) {
  auto r = conn.query_one(std::string("SELECT COUNT(*), COUNT(DISTINCT f.character_id) FROM faces f\n"
                                      "JOIN characters c ON c.id = f.character_id\n"
                                      "WHERE c.merged_into IS NULL AND (") +
                          TRUSTED + ")");
  return {r->integer(0), r->integer(1)};
}

// Returns none when too few characters have enough usable faces, and throws when the numbers don't
// allow a solution. With faces null or empty, the general sample is drawn from the database
// instead.
std::optional<Space> fit(index::Connection& conn, int dim, const Mat* faces) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<Vec>> by_char;
  for (const auto& r : conn.query(std::string("SELECT f.character_id, f.fingerprint FROM faces f\n"
                                              "JOIN characters c ON c.id = f.character_id\n"
                                              "WHERE c.merged_into IS NULL AND f.fingerprint IS NOT NULL AND (") +
                                  TRUSTED + ")")) {
    auto v = _vec(r.opt_blob("fingerprint"), dim);
    if (!v) continue;
    auto& list = by_char[r.text(0)];
    if (list.empty()) order.push_back(r.text(0));
    list.push_back(std::move(*v));
  }
  std::vector<const std::vector<Vec>*> classes;
  for (const auto& id : order)
    if (static_cast<int>(by_char[id].size()) >= MIN_FACES) classes.push_back(&by_char[id]);
  if (static_cast<int>(classes.size()) < MIN_PEOPLE) return std::nullopt;

  Eigen::MatrixXd sample;
  if (faces && faces->rows() > 0) {
    const Eigen::Index rows = faces->rows();
    const Eigen::Index take = std::min<Eigen::Index>(SAMPLE, rows);
    std::vector<Eigen::Index> idx(static_cast<size_t>(rows));
    std::iota(idx.begin(), idx.end(), 0);
    if (take < rows) {
      // The fixed seed makes the sample repeatable for the same matrix; the database fallback
      // below draws anew on each call.
      std::mt19937_64 rng(0);
      // A partial Fisher-Yates shuffle: `take` distinct rows, uniformly, the same for one matrix.
      for (Eigen::Index i = 0; i < take; ++i) {
        std::uniform_int_distribution<Eigen::Index> pick(i, rows - 1);
        std::swap(idx[static_cast<size_t>(i)], idx[static_cast<size_t>(pick(rng))]);
      }
    }
    sample.resize(take, dim);
    for (Eigen::Index i = 0; i < take; ++i) sample.row(i) = faces->row(idx[static_cast<size_t>(i)]).cast<double>();
  } else {
    std::vector<Vec> rows;
    for (const auto& r : conn.query("SELECT fingerprint FROM faces WHERE fingerprint IS NOT NULL ORDER BY RANDOM() LIMIT ?",
                                    {static_cast<int64_t>(SAMPLE)}))
      if (auto v = _vec(r.opt_blob("fingerprint"), dim)) rows.push_back(std::move(*v));
    sample.resize(static_cast<Eigen::Index>(rows.size()), dim);
    for (size_t i = 0; i < rows.size(); ++i) sample.row(static_cast<Eigen::Index>(i)) = rows[i].cast<double>().transpose();
  }
  // The spread further down divides by rows - 1, so a single row would divide by zero.
  if (sample.rows() < 2) throw std::runtime_error("too few faces to measure their spread");
  const Eigen::VectorXd m = sample.colwise().mean().transpose();

  Eigen::MatrixXd sw = Eigen::MatrixXd::Zero(dim, dim);
  int64_t count = 0;
  for (const auto* cls : classes) {
    Mat g(static_cast<Eigen::Index>(cls->size()), dim);
    for (size_t i = 0; i < cls->size(); ++i) g.row(static_cast<Eigen::Index>(i)) = (*cls)[i].transpose();
    Eigen::RowVectorXf mean = g.colwise().mean();
    // Centring each character on its own mean keeps differences between characters out of sw.
    // Dividing by the total count weights by faces: characters with 10 and 30 faces give 40, and
    // the second weighs three times as much.
    g.rowwise() -= mean;
    Eigen::MatrixXf prod = g.transpose() * g;
    sw += prod.cast<double>();
    count += g.rows();
  }
  sw /= static_cast<double>(count);
  Eigen::MatrixXd centred = sample.rowwise() - m.transpose();
  Eigen::MatrixXd st = (centred.transpose() * centred) / static_cast<double>(sample.rows() - 1);
  // With fewer faces than dimensions sw is singular and the Cholesky step would fail. Adding a
  // share of the average variance to the diagonal lifts it; if each character's faces are
  // identical the trace is 0, nothing is added, and the check below throws.
  sw.diagonal().array() += REGULARISE * (sw.trace() / dim);
  Eigen::LLT<Eigen::MatrixXd> llt(sw);
  if (llt.info() != Eigen::Success) throw std::runtime_error("the within-person spread is not positive definite");
  Eigen::MatrixXd L = llt.matrixL();
  // A is the inverse of L, so A * sw * A^T is the identity: within-character spread becomes equal
  // in all directions.
  Eigen::MatrixXd A = L.triangularView<Eigen::Lower>().solve(Eigen::MatrixXd::Identity(dim, dim));
  Eigen::MatrixXd sym = A * st * A.transpose();
  // Rounding can leave the product slightly asymmetric, while the solver reads only one triangle.
  sym = (sym + sym.transpose()) / 2.0;
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(sym);
  if (eig.info() != Eigen::Success) throw std::runtime_error("the identity space could not be computed");
  const int k = std::min(DIMENSIONS, dim);
  // Eigen orders eigenvalues ascending; the space keeps the largest first.
  Eigen::MatrixXd V(dim, k);
  // With dim 4, j = 0 takes column 3 and j = 1 takes column 2.
  for (int j = 0; j < k; ++j) V.col(j) = eig.eigenvectors().col(dim - 1 - j);
  // Folds scaling and rotation into one matrix, so projecting takes a single product after
  // subtracting the mean.
  Eigen::MatrixXd proj = A.transpose() * V;
  Space space;
  space.mean = m.cast<float>();
  space.projection = proj.cast<float>();
  return space;
}

Mat project(const Mat& x, const Space& space) {
  Mat centred = x.rowwise() - space.mean.transpose();
  Mat out = centred * space.projection;
  // Unit length makes a dot product of two results their cosine. The floor keeps a face equal to
  // the mean at zero instead of NaN.
  for (Eigen::Index i = 0; i < out.rows(); ++i) out.row(i) /= std::max(out.row(i).norm(), 1e-9f);
  return out;
}

Vec project(const Vec& x, const Space& space) {
  Vec out = space.projection.transpose() * (x - space.mean);
  return out / std::max(out.norm(), 1e-9f);
}

}  // namespace reelkit::people::identity
