// SigLIP 2 Base (patch 16, 256 px) picture and text vectors: the picture-search embedder.
// Pictures are squeezed to 256 x 256 (bilinear, aspect not kept) and scaled to -1..1; texts
// are lower-cased, tokenised and fed as exactly 64 ids (cut, then padded with 0). Vectors are
// 768 wide, float32, rows of unit length, so a dot product is the cosine similarity.
//
// Ownership: the embedder owns its two halves (the "vision" and "text" sessions) and its
// tokenizer; construction touches no file. A half loads on first use (from the hub cache under
// the models folder, or downloaded after a free-space check and a digest check), is freed by
// unload_idle / unload / drop_sessions, and loads again on its next use. The tokenizer stays.
// Thread safety: every public call may come from any thread. One non re-entrant lock guards
// the sessions, the tokenizer and every model run; picture decoding and preprocessing run
// outside it, so one caller prepares pictures while another's slice runs.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reelkit/models/base.h"
#include "reelkit/models/halves.h"
#include "reelkit/models/loads_ahead.h"
#include "reelkit/tokenizer/tokenizer.h"

namespace reelkit::models::siglip {

inline constexpr const char* REPO = "onnx-community/siglip2-base-patch16-256-ONNX";
// The pinned commit of REPO, so no download is made from a moving branch; every file of it has
// its digest in the digest table.
inline constexpr const char* REVISION = "d1114256522a37ffa257a0a58017348ab0058db2";
// Part key -> file in the repository.
const std::map<std::string, std::string>& FILES();
inline constexpr long long DOWNLOAD_MB = 750;
inline constexpr const char* MODEL_ID = "siglip2-b16-256";
inline constexpr size_t EMBED_DIM = 768;
inline constexpr int SIZE = 256;
inline constexpr size_t MAX_TOKENS = 64;
inline constexpr size_t DEFAULT_BATCH = 16;

// One encoded picture to the 3 x 256 x 256 input, channels first, values in -1..1.
// util::BadImage when the bytes are not a picture.
std::vector<float> preprocess(std::string_view jpeg);

// The ids one text is fed as: lower-cased, encoded with the tokenizer's own settings, the
// first 64 kept, padded with 0 to 64.
std::vector<int64_t> text_ids(const tokenizer::Tokenizer& tok, std::string_view text);

// The output a run gives back: "pooler_output" when the session has it, else its last output.
// Throws std::runtime_error when the run returned a different number of outputs.
Tensor pick_output(const Session& sess, const std::vector<Tensor>& outs);

}  // namespace reelkit::models::siglip

namespace reelkit::models {

class SiglipEmbedder final : public ImageEmbedder, public Unloadable, public LoadsAhead {
 public:
  SiglipEmbedder(std::filesystem::path models_dir, int threads, double min_free_gb, int idle_unload_sec = 300,
                 ModelHooks hooks = {});

  std::string model_id() const override { return siglip::MODEL_ID; }

  // N pictures -> N x 768, in slices of `batch` (at least 1). An empty list gives 0 rows and
  // touches nothing. A picture that does not decode fails the whole call.
  Matrix embed_images(const std::vector<std::string>& jpegs) override {
    return embed_images(jpegs, siglip::DEFAULT_BATCH);
  }
  Matrix embed_images(const std::vector<std::string>& jpegs, size_t batch);
  // N texts -> N x 768, one run per text. Loads the tokenizer and the text half first, also for
  // an empty list (which gives 0 rows).
  Matrix embed_text(const std::vector<std::string>& texts) override;
  // Loads the picture half (what embed_images needs) now; a load that failed lately fails again
  // at once (see FailedLoads).
  void load_ahead() override;

  // Frees each half not fetched for more than `older_than` seconds (default: idle_unload_sec).
  void unload_idle(std::optional<double> older_than = std::nullopt) override;
  // Frees both halves now.
  void unload() override;
  // The scan model registry's way to free the card before shot records: same as unload.
  void drop_sessions() { unload(); }

  bool loaded(const std::string& key) const;
  const std::filesystem::path& models_dir() const { return models_dir_; }
  int idle_unload_sec() const { return idle_unload_sec_; }

 private:
  std::string file(const std::string& key);
  // Never with lock_ held: a half loads with no lock of the model's held (see Halves).
  std::shared_ptr<Session> session(const std::string& key);

  std::filesystem::path models_dir_;
  int threads_;
  double min_free_gb_;
  int idle_unload_sec_;
  ModelHooks hooks_;
  ModelSource source_;

  mutable std::mutex lock_;  // the tokenizer, and one run at a time
  Halves halves_;
  std::shared_ptr<tokenizer::Tokenizer> tokenizer_;
};

}  // namespace reelkit::models
