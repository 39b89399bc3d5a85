// OpenAI CLIP ViT-B/32 picture and text vectors from an int8 ONNX conversion: the light
// alternative to the SigLIP 2 embedder (nothing in the agent builds it by default). Pictures are
// scaled so the short side is 224 (bicubic), centre-cropped to 224 x 224 and normalised with
// CLIP's mean and deviation; texts are tokenised as the tokenizer file says and fed at their own
// length, at most 77 ids. Vectors are 512 wide, float32, unit rows.
//
// Ownership: the embedder owns its two halves and its tokenizer; construction touches no file.
// Thread safety: every public call may come from any thread; one non re-entrant lock guards
// sessions, tokenizer and runs, while pictures are prepared outside it.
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
#include "reelkit/tokenizer/tokenizer.h"

namespace reelkit::models::clip {

inline constexpr const char* CLIP_REPO = "Xenova/clip-vit-base-patch32";
// The pinned commit; each of its files has its digest in the digest table.
inline constexpr const char* CLIP_REVISION = "d15189d7028b43f1d3e65039190477f6af591c2a";
const std::map<std::string, std::string>& CLIP_FILES();
inline constexpr long long CLIP_DOWNLOAD_MB = 156;
inline constexpr const char* CLIP_MODEL_ID = "clip-vit-b32-q8";
inline constexpr size_t EMBED_DIM = 512;
inline constexpr int SIZE = 224;
inline constexpr size_t MAX_TOKENS = 77;
inline constexpr size_t DEFAULT_BATCH = 16;

// One encoded picture to the 3 x 224 x 224 input.
std::vector<float> preprocess(std::string_view jpeg);
// The ids one text is fed as: the tokenizer's own encoding, its first 77 ids, no padding.
std::vector<int64_t> text_ids(const tokenizer::Tokenizer& tok, std::string_view text);

}  // namespace reelkit::models::clip

namespace reelkit::models {

class ClipEmbedder final : public ImageEmbedder, public Unloadable {
 public:
  ClipEmbedder(std::filesystem::path models_dir, int threads, double min_free_gb, int idle_unload_sec = 300,
               ModelHooks hooks = {});

  std::string model_id() const override { return clip::CLIP_MODEL_ID; }
  Matrix embed_images(const std::vector<std::string>& jpegs) override {
    return embed_images(jpegs, clip::DEFAULT_BATCH);
  }
  Matrix embed_images(const std::vector<std::string>& jpegs, size_t batch);
  // Throws std::invalid_argument for an empty list (after loading the text half).
  Matrix embed_text(const std::vector<std::string>& texts) override;

  // Frees halves idle for more than idle_unload_sec (or `older_than` when given).
  void unload_idle(std::optional<double> older_than = std::nullopt) override;
  void unload() override;
  bool loaded(const std::string& key) const;

 private:
  std::string file(const std::string& key);
  std::shared_ptr<Session> session(const std::string& key);

  std::filesystem::path models_dir_;
  int threads_;
  double min_free_gb_;
  int idle_unload_sec_;
  ModelHooks hooks_;
  ModelSource source_;

  mutable std::mutex lock_;
  Halves halves_;
  std::shared_ptr<tokenizer::Tokenizer> tokenizer_;
};

}  // namespace reelkit::models
