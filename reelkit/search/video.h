// The video re-ranker: reorders one search's results by how the result shots look and move.
// Two models score the result shots against the query (PE-Core, an image/text embedder, and
// the Qwen3-VL video embedder); each model's order is blended with the search's own order by
// reciprocal rank. It never adds, drops or alters a result.
//
// `VideoVectors` reads the stored per-shot vectors of one model for the result shots only (by
// the table's primary key, 500 ids per statement); no matrix of every shot is held.
//
// Thread-safety: a ranker's fields never change and every call works on its own data, so one
// ranker serves concurrent searches; the two models must accept concurrent calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/models/base.h"
#include "reelkit/search/embedders.h"
#include "reelkit/search/hit.h"

namespace reelkit::search {

struct RankWeights {
  double pe;
  double vle;
};
inline constexpr RankWeights WEIGHTS_PICTURE{1.0, 2.0};
inline constexpr RankWeights WEIGHTS_NAMED{0.5, 0.0};
inline constexpr double RANK_K = 60.0;
inline constexpr double RANK_K_CAMERA = 10.0;
inline constexpr double DIALOGUE_OFF = 0.5;
extern const std::vector<std::string> VIDEO_KINDS;
// Camera and framing phrases (case-insensitive, whole words).
extern const char* const CAMERA_WORDS;

class VideoVectors {
 public:
  struct Fetched {
    std::vector<std::string> have;         // the given ids with a stored vector, in the given order
    std::optional<models::Matrix> matrix;  // their vectors as float32 rows; none when `have` is empty
  };
  // Throws on an index error, a vector that is not whole float16 values, or vectors of
  // different lengths under one model.
  Fetched fetch(index::Connection& conn, const std::string& model, const std::vector<std::string>& shot_ids) const;
};

class VideoRanker {
 public:
  // The ranker does not own the models' lifetimes beyond these handles; `release` runs after
  // every re-rank (the registry frees the models there on small PCs).
  VideoRanker(std::shared_ptr<models::ImageEmbedder> pe, std::shared_ptr<QueryEmbedder> vle,
              std::optional<VideoVectors> vectors = std::nullopt, std::function<void()> release = {});

  // `hits` itself when nothing applies, else the same hits in a new order. `release` is called
  // once whatever happens; an error of the blend reaches the caller after it.
  std::vector<SearchHit> rerank(index::Connection& conn, const std::string& q, std::vector<SearchHit> hits, bool named,
                                double dialogue) const;

  const std::shared_ptr<models::ImageEmbedder>& pe() const { return pe_; }
  const std::shared_ptr<QueryEmbedder>& vle() const { return vle_; }

 private:
  std::vector<SearchHit> blend(index::Connection& conn, const std::string& q, std::vector<SearchHit> hits, bool named,
                               double dialogue) const;
  std::vector<std::string> order(index::Connection& conn, const std::string& model, const std::vector<float>& query,
                                 const std::vector<std::string>& shot_ids) const;

  std::shared_ptr<models::ImageEmbedder> pe_;
  std::shared_ptr<QueryEmbedder> vle_;
  VideoVectors vectors_;
  std::function<void()> release_;
};

}  // namespace reelkit::search
