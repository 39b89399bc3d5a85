// Anime tagger: the WD ViT tagger v3 (an ONNX classifier giving a 0..1 score to every label of
// its label file) turned into what the agent stores and searches: general tags, a character
// name and guess, a content rating, an appearance fingerprint and an embedding per picture.
// Pictures rated questionable or explicit keep no tags, and sexual or anatomical labels never
// become tags.
//
// The embedding is the input of the model's classification layer, exposed once as a second
// graph output by editing the downloaded graph (the edit is saved per pinned revision in
// <models>/wd-vit-tagger-v3/ and reused).
//
// Ownership: the tagger owns its session and label tables; construction touches no file.
// Thread safety: one non re-entrant lock is held for the whole load (download, graph edit,
// float16 copy, session) and for each run; pictures are prepared and scores turned into results
// outside it. A call keeps the session it started with, so unload never stops a running call.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reelkit/models/halves.h"
#include "reelkit/models/onnx_runtime.h"

namespace reelkit::models::tagger {

inline constexpr const char* REPO = "SmilingWolf/wd-vit-tagger-v3";
// The pinned commit; each of its files has its digest in the digest table.
inline constexpr const char* REVISION = "7f6b584d0bd3f55c4531f14ba3d4761b2bccdc0f";
const std::map<std::string, std::string>& FILES();
inline constexpr long long DOWNLOAD_MB = 380;
inline constexpr const char* MODEL_ID = "wd-vit-tagger-v3";
inline constexpr double GENERAL_THRESHOLD = 0.35;
inline constexpr double CHARACTER_THRESHOLD = 0.9;
inline constexpr double GUESS_THRESHOLD = 0.25;
inline constexpr double UNSAFE_RATING_THRESHOLD = 0.4;
inline constexpr size_t DEFAULT_BATCH = 8;

// Whether a raw label (underscores between words) is a sexual or anatomical word.
bool blocked(std::string_view name);
// Whether a raw label names an appearance trait (hair, eyes, clothing...).
bool appearance(std::string_view name);
bool meta_tag(std::string_view tag);

// The stored tags worth showing: split at ",", stripped, empty, bookkeeping and
// "name (show)" tags dropped, at most `limit`.
std::vector<std::string> clean_tags(const std::optional<std::string>& tags, size_t limit = 8);
// "first_last" -> "First Last"; a trailing "_(show)" is removed.
std::string pretty_name(std::string_view tag);

// The picture as the model takes it: centred on a white square, resized (bicubic) to
// size x size, height x width x channel, blue-green-red, 0..255.
std::vector<float> prep(std::string_view jpeg, int size);

// The label file's rows.
struct Labels {
  std::vector<std::string> names;
  std::vector<size_t> general, characters, ratings, safe_general, appearance;
};
// Reads "selected_tags.csv" (header row; columns "name" and "category").
Labels read_labels(const std::filesystem::path& csv);

// Writes `src` with a second output, the data input of its classification layer (the first
// MatMul or Gemm with a weight reached from the first output, at most 10 steps back), to `dst`
// (through a ".tmp" name). Returns false, writing nothing, when no such layer is found. Throws
// std::runtime_error when the walk meets a tensor no node makes.
bool add_embedding_output(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace reelkit::models::tagger

namespace reelkit::models {

struct TagResult {
  std::vector<std::pair<std::string, double>> tags;
  std::optional<std::pair<std::string, double>> character;
  std::map<std::string, double> rating;
  std::vector<float> fingerprint;
  std::optional<std::pair<std::string, double>> guess;
  std::optional<std::vector<float>> embedding;

  bool unsafe() const;
};

// One picture's result from its scores (label order) and embedding row.
TagResult tag_result(const tagger::Labels& labels, const float* scores, std::optional<std::vector<float>> embedding);

class AnimeTagger {
 public:
  AnimeTagger(std::filesystem::path models_dir, int threads, double min_free_gb, ModelHooks hooks = {});

  std::string model_id() const { return tagger::MODEL_ID; }
  // One result per picture, in order; loads the model first (also for an empty list).
  std::vector<TagResult> tag(const std::vector<std::string>& jpegs, size_t batch = tagger::DEFAULT_BATCH);
  void unload();
  bool loaded() const;
  // The file the session runs (the edited graph once made).
  std::optional<std::string> model_path() const;

 private:
  std::string file(const std::string& key);
  std::string embedding_model();
  std::shared_ptr<Session> load();  // with lock_ held

  std::filesystem::path models_dir_;
  int threads_;
  double min_free_gb_;
  ModelHooks hooks_;
  ModelSource source_;

  mutable std::mutex lock_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<const tagger::Labels> labels_;
  std::string input_;
  int size_ = 0;
  std::string path_;
};

}  // namespace reelkit::models
