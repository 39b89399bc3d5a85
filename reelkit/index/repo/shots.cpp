/*
 * Stores and reads a file's shots, their extra frames, vectors, captions and tags. Cutting a file
 * anew goes through replace_shots, which gives the shots new ids; frames, shot vectors and later
 * updates then refer to those ids. Keyframe vectors may arrive with the cut or afterwards, when
 * shots_needing_embedding lists what is missing and save_shot_embeddings fills it in. Vectors are
 * kept with the name of their model, and the readers filter on it, so vectors of different models
 * are not mixed in one result.
 */
#include "reelkit/index/repo/shots.h"

#include "reelkit/index/repo/rows.h"

namespace reelkit::index {
namespace {

using repo_detail::Batch;
using repo_detail::blob;
using repo_detail::opt;
using repo_detail::shot_from;

// Selects every column because shot_from reads them all by name. A file without shots gives an
// empty vector.
std::vector<Shot> shots_by_idx(Connection& conn, const std::string& asset_id) {
  std::vector<Shot> out;
  Statement st(conn, "SELECT * FROM shots WHERE asset_id = ? ORDER BY idx");
  st.bind(1, asset_id);
  while (st.step()) out.push_back(shot_from(st.row()));
  return out;
}

}  // namespace

void replace_shots(Connection& conn, const std::string& asset_id, const std::vector<ShotRow>& rows,
                   const std::optional<std::string>& model) {
  conn.execute("DELETE FROM shots WHERE asset_id = ?", {asset_id});
  // Stage records hang on the file, not on its shots, so deleting the shots does not remove them.
  // Left in place, they would still report these stages as run although their results went with
  // the old shots.
  conn.execute(
      "DELETE FROM asset_stages WHERE asset_id = ? AND stage IN "
      "('captions', 'characters', 'frames', 'records', 'looks', 'moments')",
      {asset_id});
  // Placed after both deletes: an empty list still clears the file's old shots and stage records.
  if (rows.empty()) return;
  Batch ins(conn,
            "INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path, "
            "embedding, model, motion) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  const Value model_value = opt(model);
  // The position in `rows` becomes idx, so three rows get 0, 1 and 2. `model` is written even on a
  // row without a vector; if only the second lacks one, shots_needing_embedding still finds idx 1
  // through its NULL embedding.
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    ins.run({new_id(), asset_id, static_cast<int64_t>(i), r.start_sec, r.end_sec, r.keyframe_sec,
             r.thumb_path, blob(r.embedding), model_value, opt(r.motion)});
  }
}

std::vector<Shot> shots_of(Connection& conn, const std::string& asset_id) {
  return shots_by_idx(conn, asset_id);
}

std::vector<Shot> shots_for_asset(Connection& conn, const std::string& asset_id) {
  return shots_by_idx(conn, asset_id);
}

void replace_frames(Connection& conn, const std::string& asset_id,
                    const std::vector<FrameRow>& rows) {
  // Runs before the check for empty rows, so an empty list removes all extra frames of the file.
  conn.execute("DELETE FROM shot_frames WHERE asset_id = ?", {asset_id});
  if (rows.empty()) return;
  Batch ins(conn,
            "INSERT INTO shot_frames (id, shot_id, asset_id, t, thumb_path, embedding, model) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)");
  for (const auto& r : rows) {
    ins.run({new_id(), r.shot_id, asset_id, r.t, r.thumb_path, blob(r.embedding), opt(r.model)});
  }
}

// Counts frames by model name whether or not they have a vector; frames stored without a model
// never match the equality.
int64_t frame_count(Connection& conn, const std::string& asset_id, const std::string& model) {
  auto row = conn.query_one("SELECT COUNT(*) FROM shot_frames WHERE asset_id = ? AND model = ?",
                            {asset_id, model});
  return row ? row->integer(0) : 0;
}

// The NULL filter is what lets FrameEmbedding hold plain bytes instead of an optional. The rows
// come in no promised order.
std::vector<FrameEmbedding> frame_embeddings(Connection& conn, const std::string& model) {
  std::vector<FrameEmbedding> out;
  Statement st(conn,
               "SELECT shot_id, t, thumb_path, embedding FROM shot_frames "
               "WHERE embedding IS NOT NULL AND model = ?");
  st.bind(1, model);
  while (st.step()) {
    Row r = st.row();
    out.push_back({r.text(0), r.real(1), r.text(2), r.blob("embedding")});
  }
  return out;
}

// `fn` runs while the SELECT is still open, so it should not change the rows being read: SQLite
// does not define whether such changes show up later in the same read. shot_embeddings takes some
// columns by position and others by name, so both the order and the names in this list must hold.
void each_shot_embedding_row(Connection& conn, const std::string& model, const std::function<void(const Row&)>& fn) {
  Statement st(conn,
               "SELECT s.id, s.asset_id, s.start_sec, s.end_sec, s.embedding, a.library_id, a.path, "
               "s.motion, COALESCE(a.show_label, a.show) AS show, a.episode "
               "FROM shots s JOIN media_assets a ON a.id = s.asset_id "
               "WHERE s.embedding IS NOT NULL AND s.model = ?");
  st.bind(1, model);
  while (st.step()) fn(st.row());
}

// The join and the conditions repeat those of each_shot_embedding_row and must change together
// with them, or the answer no longer fits what that function hands over.
bool any_shot_embedding(Connection& conn, const std::string& model) {
  return conn
      .query_one("SELECT 1 FROM shots s JOIN media_assets a ON a.id = s.asset_id "
                 "WHERE s.embedding IS NOT NULL AND s.model = ? LIMIT 1",
                 {model})
      .has_value();
}

std::vector<ShotEmbedding> shot_embeddings(Connection& conn, const std::string& model) {
  std::vector<ShotEmbedding> out;
  each_shot_embedding_row(conn, model, [&](const Row& r) {
    out.push_back({r.text(0), r.text(1), r.real(2), r.real(3), r.blob("embedding"), r.text(5),
                   r.text(6), r.opt_real("motion"), r.opt_text(8), r.opt_real("episode")});
  });
  return out;
}

std::vector<ShotThumb> shots_needing_embedding(Connection& conn, const std::string& lib_id,
                                               const std::string& model) {
  std::vector<ShotThumb> out;
  // IS NOT compares NULL as a value, so a vector stored without a model name counts as outdated;
  // with <> the comparison would give NULL and the shot would be passed over. For the order,
  // "queue_pos IS NULL" is 0 for queued files and 1 for the rest: positions 2, NULL and 1 come out
  // as 1, 2, NULL, and files without a position follow by path.
  Statement st(conn,
               "SELECT s.id, s.thumb_path FROM shots s JOIN media_assets a ON a.id = s.asset_id "
               "WHERE a.library_id = ? AND (s.embedding IS NULL OR s.model IS NOT ?) "
               "ORDER BY a.queue_pos IS NULL, a.queue_pos, a.path, s.idx");
  st.bind(1, lib_id).bind(2, model);
  while (st.step()) {
    Row r = st.row();
    out.push_back({r.text(0), r.text(1)});
  }
  return out;
}

void save_shot_embeddings(Connection& conn, const std::vector<EmbeddingRow>& rows,
                          const std::string& model) {
  if (rows.empty()) return;
  // Vector and model name change in one UPDATE, so a vector is not left under another model's
  // name. An id that no longer exists, as after a new cut, matches no row and is passed over
  // without an error.
  Batch upd(conn, "UPDATE shots SET embedding = ?, model = ? WHERE id = ?");
  for (const auto& r : rows) upd.run({blob(r.embedding), model, r.shot_id});
}

// Only the start is compared, not end_sec. With starts 0, 4 and 9.5, t = 5 gives the shot at 4, t
// = 4 gives that same shot, and t = 100 gives the one at 9.5 even if it ended earlier. A time
// before the first start gives none.
std::optional<Shot> shot_at(Connection& conn, const std::string& asset_id, double t) {
  auto row = conn.query_one(
      "SELECT * FROM shots WHERE asset_id = ? AND start_sec <= ? ORDER BY start_sec DESC LIMIT 1",
      {asset_id, t});
  if (!row) return std::nullopt;
  return shot_from(*row);
}

std::optional<Shot> get_shot(Connection& conn, const std::string& shot_id) {
  auto row = conn.query_one("SELECT * FROM shots WHERE id = ?", {shot_id});
  if (!row) return std::nullopt;
  return shot_from(*row);
}

void set_caption(Connection& conn, const std::string& shot_id, const std::string& caption,
                 const std::optional<std::string>& model) {
  // The old vector was made from the old text; kept, it would let a search match words the caption
  // no longer has.
  conn.execute(
      "UPDATE shots SET caption = ?, caption_model = ?, caption_vec = NULL, vec_model = NULL "
      "WHERE id = ?",
      {caption, opt(model), shot_id});
}

void clear_captions(Connection& conn, const std::string& asset_id,
                    const std::optional<std::string>& keep_model) {
  // With keep_model "b", captions by "a" and captions without a model are emptied, and those by
  // "b" stay. The text vector goes along with its caption.
  conn.execute(
      "UPDATE shots SET caption = NULL, caption_model = NULL, caption_vec = NULL, "
      "vec_model = NULL WHERE asset_id = ? AND caption IS NOT NULL AND caption_model IS NOT ?",
      {asset_id, opt(keep_model)});
}

// Unlike set_caption, this writes the text vector together with the caption. A row without one
// stores NULL, so the previous caption's vector does not survive here either.
void set_records(Connection& conn, const std::vector<RecordRow>& rows) {
  if (rows.empty()) return;
  Batch upd(conn,
            "UPDATE shots SET caption = ?, caption_model = ?, caption_vec = ?, vec_model = ? "
            "WHERE id = ?");
  for (const auto& r : rows) {
    upd.run({r.caption, r.caption_model, blob(r.caption_vec), opt(r.vec_model), r.shot_id});
  }
}

void replace_shot_vectors(Connection& conn, const std::string& asset_id, const std::string& model,
                          const std::vector<ShotVectorRow>& rows) {
  // An empty `rows` therefore drops this model's vectors for the file and adds none.
  conn.execute("DELETE FROM shot_vectors WHERE asset_id = ? AND model = ?", {asset_id, model});
  if (rows.empty()) return;
  Batch ins(conn, "INSERT INTO shot_vectors (shot_id, asset_id, model, vec) VALUES (?, ?, ?, ?)");
  for (const auto& r : rows) ins.run({r.shot_id, asset_id, model, blob(r.vec)});
}

// No tags stores NULL, which clears earlier ones; the caption and the vectors are not touched.
void set_shot_tags(Connection& conn, const std::string& shot_id,
                   const std::optional<std::string>& tags) {
  conn.execute("UPDATE shots SET tags = ? WHERE id = ?", {opt(tags), shot_id});
}

}  // namespace reelkit::index
