/*
 * Finds runs of shots that a file shares with finished files of its folder. find_twins loads the
 * file's edge shots and pools those of the other files, unit_rows scales both sets to unit length,
 * and one matrix product gives the cosine similarities. A first pass picks the best candidate per
 * shot; a second keeps the pairs with a neighbour that matches in step. Vectors and similarities
 * are addressed by position in the two shot lists, so neither list may be reordered on its own.
 */
#include "reelkit/ingest/twins.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <stdexcept>

#include <Eigen/Dense>

#include "reelkit/util/float16.h"

namespace reelkit::ingest {

namespace {

// Rows of unit length (float16 rounding leaves stored vectors slightly off 1; a zero vector
// stays zero), stacked row after row.
std::vector<float> unit_rows(const std::vector<detail::EdgeShot>& rows, size_t& dim) {
  std::vector<float> out;
  dim = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    std::vector<float> v = util::from_float16_bytes(rows[r].embedding);
    if (r == 0) {
      dim = v.size();
      out.reserve(rows.size() * dim);
    } else if (v.size() != dim) {
      throw std::runtime_error("picture vectors of one model differ in length (" + std::to_string(dim) + " and " +
                               std::to_string(v.size()) + " values)");
    }
    double norm = 0;
    for (float x : v) norm += double(x) * double(x);
    // The floor avoids a division by zero: a zero vector then has similarity 0 to everything.
    float scale = float(1.0 / std::max(std::sqrt(norm), 1e-9));
    for (float x : v) out.push_back(x * scale);
  }
  return out;
}

}  // namespace

double default_same_picture(const std::string& model_id) { return model_id == "siglip2-b16-256" ? 0.95 : 0.97; }

namespace detail {

std::string folder_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

std::vector<EdgeShot> edge_shots(index::Connection& conn, const std::string& asset_id, double duration,
                                 const std::string& model) {
  std::vector<EdgeShot> out;
  for (const auto& r : conn.query(
           "SELECT id, idx, start_sec, end_sec, embedding FROM shots "
           "WHERE asset_id = ? AND model = ? AND embedding IS NOT NULL ORDER BY idx",
           {asset_id, model})) {
    EdgeShot s{r.text("id"), r.integer("idx"), r.real("start_sec"), r.real("end_sec"), r.blob("embedding")};
    // For a 1400 s file this keeps shots starting before 240 s or ending after 1160 s. In a file
    // shorter than 480 s the two windows overlap and no shot is left out.
    if (s.start_sec < EDGE_SEC || s.end_sec > duration - EDGE_SEC) out.push_back(std::move(s));
  }
  return out;
}

bool same_length(const EdgeShot& a, const EdgeShot& b) {
  double la = a.end_sec - a.start_sec;
  double lb = b.end_sec - b.start_sec;
  // The fixed slack rules until the longer shot lasts 2 s, the share beyond that. Shots of 4 s and
  // 3.5 s pass (0.5 <= 0.6); 1.4 s and 1 s do not (0.4 > 0.3).
  return std::abs(la - lb) <= std::max(LENGTH_SLACK_SEC, LENGTH_SLACK_SHARE * std::max(la, lb));
}

}  // namespace detail

Twins find_twins(index::Connection& conn, const index::Asset& asset, const DoneTest& done,
                 const SamePicture& same_picture) {
  const double duration = asset.duration_sec.value_or(0.0);
  // Without a duration the window at the end of the file cannot be placed.
  if (duration == 0) return {};
  auto first = conn.query_one("SELECT model FROM shots WHERE asset_id = ? AND model IS NOT NULL LIMIT 1", {asset.id});
  if (!first) return {};
  // Vectors of different models are not comparable, so both sides are read for this one model.
  const std::string model = first->text("model");
  const std::string folder = detail::folder_of(asset.path);

  struct Other {
    std::string id;
    double duration;
  };
  std::vector<Other> others;
  for (const auto& r : conn.query(
           "SELECT id, path, duration_sec FROM media_assets WHERE library_id = ? AND id != ? AND duration_sec IS NOT NULL",
           {asset.library_id, asset.id})) {
    // Compares the direct parent folder, so files in subfolders do not count. It runs before done,
    // which is thus asked about files of this folder only.
    if (detail::folder_of(r.text("path")) != folder) continue;
    std::string id = r.text("id");
    if (done(id)) others.push_back({std::move(id), r.real("duration_sec")});
  }

  std::vector<detail::EdgeShot> mine = detail::edge_shots(conn, asset.id, duration, model);
  std::vector<detail::EdgeShot> pool;
  std::vector<size_t> owner;  // index into `others` per column
  for (size_t f = 0; f < others.size(); ++f) {
    auto rows = detail::edge_shots(conn, others[f].id, others[f].duration, model);
    for (auto& r : rows) {
      pool.push_back(std::move(r));
      owner.push_back(f);
    }
  }
  // The search for the best column below starts at column 0 and needs a pool that is not empty.
  if (mine.empty() || pool.empty()) return {};

  size_t dim_a = 0, dim_b = 0;
  std::vector<float> a = unit_rows(mine, dim_a);
  std::vector<float> b = unit_rows(pool, dim_b);
  if (dim_a != dim_b)
    throw std::runtime_error("picture vectors of one model differ in length (" + std::to_string(dim_a) + " and " +
                             std::to_string(dim_b) + " values)");
  const size_t dim = dim_a;
  const float same_at = float(same_picture ? same_picture(model) : default_same_picture(model));

  // All similarities from one product of float32 matrices; then the best column of every row,
  // the first of equal columns winning.
  using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  // The maps borrow a and b without copying, and row-major order is what unit_rows wrote and what
  // the row pointer below relies on.
  Eigen::Map<const RowMajor> ma(a.data(), Eigen::Index(mine.size()), Eigen::Index(dim));
  Eigen::Map<const RowMajor> mb(b.data(), Eigen::Index(pool.size()), Eigen::Index(dim));
  const RowMajor sims = ma * mb.transpose();
  std::vector<std::optional<size_t>> match(mine.size());
  for (size_t i = 0; i < mine.size(); ++i) {
    const float* row = sims.data() + i * pool.size();
    size_t best_j = 0;
    for (size_t j = 1; j < pool.size(); ++j)
      if (row[j] > row[best_j]) best_j = j;
    // Length is checked on the best column alone; if it fails, the shot has no match and the
    // second best is not tried.
    if (row[best_j] >= same_at && detail::same_length(mine[i], pool[best_j])) match[i] = best_j;
  }

  // Does the shot `step` away from row i match the shot `step` away from column j?
  auto follows = [&](size_t i, size_t j, int step) {
    // Tested before the subtraction, since i - 1 would wrap round at row 0.
    if ((step < 0 && i == 0) || (step > 0 && i + 1 >= mine.size())) return false;
    size_t n = step < 0 ? i - 1 : i + 1;
    if (!match[n]) return false;
    size_t k = *match[n];
    // Both idx tests matter because rows next to each other may have a gap between them. If shots
    // 10 and 11 here match shots 4 and 5 of one other file, each confirms the other; 4 and 6 would
    // not.
    return owner[k] == owner[j] && pool[k].idx == pool[j].idx + step && mine[n].idx == mine[i].idx + step;
  };

  Twins out;
  // Needs its own pass: follows also looks at the next row, so match must be complete first.
  for (size_t i = 0; i < mine.size(); ++i) {
    if (!match[i]) continue;
    size_t j = *match[i];
    if (follows(i, j, -1) || follows(i, j, 1)) out.emplace_back(mine[i].id, pool[j].id);
  }
  return out;
}

}  // namespace reelkit::ingest
