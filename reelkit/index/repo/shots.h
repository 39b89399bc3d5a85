// Shots of a file and what hangs on them: extra frames, picture vectors (keyframe and per-model
// shot vectors), descriptions and tags. A new cut replaces every row that hung on the old shots
// (faces, frames and shot vectors by cascade) and the stage records built on them. Every
// function takes the caller's open connection first and never commits; stateless and lock-free.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/index/repo/records.h"
#include "reelkit/index/sqlite.h"

namespace reelkit::index {

struct ShotRow {
  double start_sec = 0;
  double end_sec = 0;
  double keyframe_sec = 0;
  std::string thumb_path;
  std::optional<Bytes> embedding;
  std::optional<double> motion;
};

struct FrameRow {
  std::string shot_id;
  double t = 0;
  std::string thumb_path;
  std::optional<Bytes> embedding;
  std::optional<std::string> model;
};

// An extra frame's picture vector, as frame_embeddings reads it.
struct FrameEmbedding {
  std::string shot_id;
  double t = 0;
  std::string thumb_path;
  Bytes embedding;
};

// A shot's keyframe vector with what the picture index needs of its file.
struct ShotEmbedding {
  std::string id;
  std::string asset_id;
  double start_sec = 0;
  double end_sec = 0;
  Bytes embedding;
  std::string library_id;
  std::string path;
  std::optional<double> motion;
  std::optional<std::string> show;  // the file's label where set, else its show
  std::optional<double> episode;
};

struct ShotThumb {
  std::string id;
  std::string thumb_path;
};

struct ShotVectorRow {
  std::string shot_id;
  Bytes vec;
};

struct EmbeddingRow {
  Bytes embedding;
  std::string shot_id;
};

// A shot record: description and its text vector, written at once.
struct RecordRow {
  std::string caption;
  std::string caption_model;
  std::optional<Bytes> caption_vec;
  std::optional<std::string> vec_model;
  std::string shot_id;
};

// Replaces the file's shots (idx from 0 in row order, `model` on every shot) and deletes the
// records of the stages built on shots: captions, characters, frames, records, looks, moments.
void replace_shots(Connection& conn, const std::string& asset_id, const std::vector<ShotRow>& rows,
                   const std::optional<std::string>& model);
// The file's shots by idx (every column).
std::vector<Shot> shots_of(Connection& conn, const std::string& asset_id);
std::vector<Shot> shots_for_asset(Connection& conn, const std::string& asset_id);
// Replaces the file's extra frames of every model.
void replace_frames(Connection& conn, const std::string& asset_id, const std::vector<FrameRow>& rows);
int64_t frame_count(Connection& conn, const std::string& asset_id, const std::string& model);
std::vector<FrameEmbedding> frame_embeddings(Connection& conn, const std::string& model);
std::vector<ShotEmbedding> shot_embeddings(Connection& conn, const std::string& model);
// The rows shot_embeddings reads, handed over one at a time so a caller can stream the vectors
// without a second copy of them all. Columns: 0 s.id, 1 s.asset_id, 2 s.start_sec, 3 s.end_sec,
// 4 s.embedding, 5 a.library_id, 6 a.path, 7 s.motion, 8 show (label, else show), 9 a.episode.
void each_shot_embedding_row(Connection& conn, const std::string& model, const std::function<void(const Row&)>& fn);
// Whether each_shot_embedding_row would hand over any row at all (it stops at the first).
bool any_shot_embedding(Connection& conn, const std::string& model);
// The library's shots without an embedding of `model`, in scan order, then by idx.
std::vector<ShotThumb> shots_needing_embedding(Connection& conn, const std::string& lib_id,
                                               const std::string& model);
void save_shot_embeddings(Connection& conn, const std::vector<EmbeddingRow>& rows,
                          const std::string& model);
// The file's shot with the greatest start not after `t`, or none.
std::optional<Shot> shot_at(Connection& conn, const std::string& asset_id, double t);
std::optional<Shot> get_shot(Connection& conn, const std::string& shot_id);
// Sets a description and empties its vector, so it is embedded again.
void set_caption(Connection& conn, const std::string& shot_id, const std::string& caption,
                 const std::optional<std::string>& model);
// Empties every description of the file whose model is not `keep_model` (none matches none:
// with no keep_model, descriptions naming a model are cleared and those without one stay).
void clear_captions(Connection& conn, const std::string& asset_id,
                    const std::optional<std::string>& keep_model = std::nullopt);
void set_records(Connection& conn, const std::vector<RecordRow>& rows);
// Replaces the file's shot vectors of one model; other models' vectors stay.
void replace_shot_vectors(Connection& conn, const std::string& asset_id, const std::string& model,
                          const std::vector<ShotVectorRow>& rows);
void set_shot_tags(Connection& conn, const std::string& shot_id,
                   const std::optional<std::string>& tags);

}  // namespace reelkit::index
