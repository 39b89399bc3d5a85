// Text vectors of lines, shot descriptions, dialogue windows and moments: which texts still lack
// a vector of the current text embedder, storing vectors, replacing a file's moments, and the
// one read that feeds the meaning index. A vector counts for a model only when it is set and its
// vec_model equals that model exactly. Bytes are stored as given, never decoded here. Every
// function takes the caller's open connection first and never commits; stateless and lock-free.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/index/repo/records.h"
#include "reelkit/index/sqlite.h"

namespace reelkit::index {

// A text to embed: a line (id, text) or a shot description (shot id, caption).
struct TextToEmbed {
  std::string id;
  std::string text;
};

struct VectorRow {
  Bytes vec;
  std::string id;
};

struct MomentRow {
  double start_sec = 0;
  double end_sec = 0;
  std::optional<std::string> shot_id;
  std::string text;
  std::string model;
  std::optional<Bytes> vec;
  std::optional<std::string> vec_model;
};

// One text searchable by meaning; src is "utt", "shot", "window" or "moment". For a window, id
// holds its line_ids JSON text.
struct SemanticRow {
  std::string src;
  std::string id;
  std::string asset_id;
  double start_sec = 0;
  double end_sec = 0;
  std::string text;
  std::string source;
  std::optional<std::string> language;
  Bytes vec;
  std::string library_id;
  std::string path;
  std::optional<std::string> shot_id;
};

// Files of the library with a line, or a described shot, lacking a vector of `model`; by path.
std::vector<Asset> assets_missing_vectors(Connection& conn, const std::string& lib_id,
                                          const std::string& model);
// The file's lines and described shots lacking a vector of `model` (no order).
std::pair<std::vector<TextToEmbed>, std::vector<TextToEmbed>> texts_missing_vectors(
    Connection& conn, const std::string& asset_id, const std::string& model);
// How many of the file's lines, and of its described shots, have a vector of `model`.
std::pair<int64_t, int64_t> texts_with_vectors(Connection& conn, const std::string& asset_id,
                                               const std::string& model);
// Stores vectors into "utterances" (vec) or "shots" (caption_vec) with their model. Any other
// table throws std::out_of_range before anything is written.
void save_vectors(Connection& conn, const std::string& table, const std::vector<VectorRow>& rows,
                  const std::string& model);
// Replaces every moment of the file, whatever model wrote it.
void replace_moments(Connection& conn, const std::string& asset_id,
                     const std::vector<MomentRow>& rows);
// Every line, shot description, dialogue window and moment of the whole index with a vector of
// `model`, in one statement; no order.
std::vector<SemanticRow> semantic_rows(Connection& conn, const std::string& model);

}  // namespace reelkit::index
