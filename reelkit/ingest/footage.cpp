/*
 * Turns a file's stored shot vectors into one footage kind by a vote. A check holds twelve text
 * vectors, four per kind; each shot votes for the kind that owns its closest one, and the votes
 * are weighed in favour of live action. classify loads the vectors, lets kind_of_vectors decide
 * and writes the answer, and classify_missing repeats that for files whose kind is still null. Row
 * position carries the meaning: prototype row / 4 is an index into KINDS, so its order and the
 * literals 4, 12 and 2 must change together.
 */
#include "reelkit/ingest/footage.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "reelkit/util/float16.h"
#include "reelkit/util/log.h"

namespace reelkit::ingest::footage {

namespace {

util::Logger log() { return util::get_logger("reelkit.ingest.footage"); }

// Scales each row to unit length in place, so that a dot product of two such rows is their cosine.
// A positive `floor` keeps an all-zero row at zero instead of dividing by zero.
void normalise_rows(models::Matrix& m, double floor) {
  for (size_t r = 0; r < m.rows; ++r) {
    double norm = 0;
    for (size_t c = 0; c < m.cols; ++c) norm += double(m.row(r)[c]) * m.row(r)[c];
    norm = std::max(std::sqrt(norm), floor);
    for (size_t c = 0; c < m.cols; ++c) m.row(r)[c] = float(m.row(r)[c] / norm);
  }
}

}  // namespace

const std::array<Kind, 3>& KINDS() {
  static const std::array<Kind, 3> kinds = {{
      {"drawn",
       {"an anime screenshot", "a frame from a 2D cartoon", "hand-drawn animation", "a manga-style animated scene"}},
      {"3d",
       {"a frame from a 3D animated film", "a CGI render", "a video game screenshot",
        "a computer-generated character"}},
      {"live",
       {"a photo of real people", "a frame from a live-action film", "a real photograph",
        "a documentary video frame"}},
  }};
  return kinds;
}

FootageCheck::FootageCheck(models::ImageEmbedder& embedder) : model_id_(embedder.model_id()) {
  for (const auto& kind : KINDS()) {
    auto m = embedder.embed_text({kind.descriptions.begin(), kind.descriptions.end()});
    if (m.rows != 4) throw std::runtime_error("the picture model gave " + std::to_string(m.rows) + " vectors for 4 texts");
    normalise_rows(m, 0.0);
    protos_.append(m);
  }
}

// The rows are used at the length given, so they must already be of unit length to compare fairly.
FootageCheck::FootageCheck(std::string model_id, models::Matrix protos)
    : model_id_(std::move(model_id)), protos_(std::move(protos)) {
  if (protos_.rows != 12) throw std::invalid_argument("footage prototypes need 12 rows");
}

std::optional<std::string> FootageCheck::kind_of_vectors(const models::Matrix& vectors) const {
  if (vectors.rows == 0) return std::nullopt;
  if (vectors.cols != protos_.cols) throw std::invalid_argument("shot vectors and footage prototypes differ in width");
  models::Matrix v = vectors;
  normalise_rows(v, 1e-9);
  std::array<size_t, 3> votes{0, 0, 0};
  for (size_t r = 0; r < v.rows; ++r) {
    std::array<double, 3> best{-INFINITY, -INFINITY, -INFINITY};
    for (size_t p = 0; p < protos_.rows; ++p) {
      double dot = 0;
      for (size_t c = 0; c < v.cols; ++c) dot += double(v.row(r)[c]) * protos_.row(p)[c];
      // A kind scores by its best single description, not their average: rows 0-3 count for drawn,
      // 4-7 for 3d, 8-11 for live.
      best[p / 4] = std::max(best[p / 4], dot);
    }
    size_t pick = 0;
    for (size_t k = 1; k < 3; ++k)
      if (best[k] > best[pick]) pick = k;
    ++votes[pick];
  }
  // Live wins from this share even when outvoted: with 5 drawn, 1 3d and 4 live, 4/10 reaches 0.4.
  if (double(votes[2]) / double(v.rows) >= LIVE_SHARE) return std::string("live");
  // Live can still win here as the largest group: 4, 4 and 5 of 13 is under 0.4 yet gives live. A
  // tie goes to the earlier kind.
  size_t pick = 0;
  for (size_t k = 1; k < 3; ++k)
    if (votes[k] > votes[pick]) pick = k;
  return std::string(KINDS()[pick].name);
}

std::optional<std::string> FootageCheck::classify(index::Connection& conn, const std::string& asset_id) const {
  models::Matrix m;
  for (const auto& row : conn.query("SELECT embedding FROM shots WHERE asset_id = ? AND embedding IS NOT NULL "
                                    "AND model = ?",
                                    {asset_id, model_id_})) {
    auto v = util::from_float16_bytes(row.blob("embedding"));
    // A vector of another width cannot have come from this model; leave it out.
    if (v.size() != protos_.cols) continue;
    models::Matrix one{1, v.size(), std::move(v)};
    m.append(one);
  }
  // The stored kind stays as it was, so a null one is tried again by the next classify_missing.
  if (m.rows == 0) return std::nullopt;
  auto kind = kind_of_vectors(m);
  conn.execute("UPDATE media_assets SET footage = ? WHERE id = ?", {*kind, asset_id});
  auto path = conn.query_one("SELECT path FROM media_assets WHERE id = ?", {asset_id});
  const std::string name = path ? std::filesystem::path(path->text(0)).filename().string() : asset_id;
  if (*kind == "live")
    log()->info("footage: {} is {}", name, *kind);
  else
    log()->debug("footage: {} is {}", name, *kind);
  return kind;
}

int FootageCheck::classify_missing(index::Connection& conn, const std::optional<std::string>& library_id) const {
  std::vector<std::string> ids;
  // A null binding makes the first test true for every row, which selects all libraries.
  index::Value lib = library_id ? index::Value(*library_id) : index::Value(index::Null{});
  for (const auto& row : conn.query("SELECT a.id FROM media_assets a WHERE a.footage IS NULL "
                                    "AND (? IS NULL OR a.library_id = ?) "
                                    "AND EXISTS (SELECT 1 FROM shots s WHERE s.asset_id = a.id)",
                                    {lib, lib}))
    ids.push_back(row.text(0));
  int count = 0;
  for (const auto& id : ids)
    if (classify(conn, id)) ++count;
  return count;
}

}  // namespace reelkit::ingest::footage
