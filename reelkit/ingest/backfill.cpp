/*
 * Lists the shots to embed once, then works through that list in batches. Thumbnails are read and
 * embedded between database sessions, so the slow model run holds none open. Each batch keeps
 * `ids` and `jpegs` in step, since the model's row r is stored under ids[r].
 */
#include "reelkit/ingest/backfill.h"

#include <algorithm>
#include <optional>
#include <span>
#include <stdexcept>

#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/shots.h"
#include "reelkit/ingest/stage_base.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/fs.h"

namespace reelkit::ingest {

namespace fs = std::filesystem;

int64_t backfill_embeddings(const index::Database& db, const fs::path& thumbs_dir, models::ImageEmbedder& embedder,
                            const std::string& job_id, const std::string& lib_id,
                            const std::function<void()>& checkpoint) {
  const std::string model = embedder.model_id();
  std::vector<index::ShotThumb> todo =
      db.session([&](index::Connection& c) { return index::shots_needing_embedding(c, lib_id, model); });
  const size_t total = todo.size();

  for (size_t i = 0; i < total; i += BACKFILL_BATCH) {
    if (checkpoint) checkpoint();
    std::vector<std::string> ids;
    std::vector<std::string> jpegs;
    for (size_t j = i; j < std::min(total, i + BACKFILL_BATCH); ++j) {
      fs::path p = thumbs_dir / todo[j].thumb_path;
      std::error_code ec;
      // A missing thumbnail is passed over, and the error code keeps the test from throwing; one
      // that exists but can't be read stops the whole backfill.
      if (!fs::is_regular_file(p, ec)) continue;
      std::optional<std::string> bytes = util::read_file(p);
      if (!bytes) throw std::runtime_error("cannot read the thumbnail " + p.string());
      ids.push_back(todo[j].id);
      jpegs.push_back(std::move(*bytes));
    }
    if (jpegs.empty()) continue;
    models::Matrix m = embedder.embed_images(jpegs);
    // Checked before the pairing by position below: a short or long result would put vectors on
    // the wrong shots or read past `ids`.
    if (m.rows != jpegs.size())
      throw std::runtime_error("the picture model returned " + std::to_string(m.rows) + " vectors for " +
                               std::to_string(jpegs.size()) + " thumbnails");
    std::vector<index::EmbeddingRow> rows;
    for (size_t r = 0; r < m.rows; ++r)
      rows.push_back({util::to_float16_bytes(std::span<const float>(m.row(r), m.cols)), ids[r]});
    // Counts places in the list, skipped shots included: with 70 shots and batches of 32 it would
    // read 32, 64, 70.
    std::string detail = "Updating visual search (" + std::to_string(std::min(i + BACKFILL_BATCH, total)) + "/" +
                         std::to_string(total) + " shots)";
    db.session([&](index::Connection& c) {
      index::save_shot_embeddings(c, rows, model);
      index::update_job(c, job_id, {{"detail", detail}});
    });
  }
  return int64_t(total);
}

}  // namespace reelkit::ingest
