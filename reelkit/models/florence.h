// Florence-2-base-ft captions: a short description in words of one picture, from the int8 ONNX
// export (vision encoder, token embeddings, text encoder, merged decoder with a key/value
// cache), run on the processor. The generation loop is ours: greedy decoding that forces <s>
// first, stops at </s> or after max_tokens steps, and never repeats a 3-token sequence.
//
// Ownership: the captioner owns its four sessions and the prompt embeddings (made by a load,
// dropped by unload) and its tokenizer (shared, so a decode in progress keeps the one it
// started with). A load either completes or leaves nothing loaded.
// Thread safety: one non re-entrant lock is held from the load through the last decoder step;
// the final decode runs outside it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "reelkit/models/halves.h"
#include "reelkit/models/onnx_runtime.h"
#include "reelkit/tokenizer/tokenizer.h"

namespace reelkit::models::florence {

inline constexpr const char* REPO = "onnx-community/Florence-2-base-ft";
// The pinned commit; each of its files has its digest in the digest table.
inline constexpr const char* REVISION = "e88a44eaf3791a35eae0c5a47b3dbcd36e67eb6f";
const std::map<std::string, std::string>& FILES();
inline constexpr long long DOWNLOAD_MB = 277;
inline constexpr const char* MODEL_ID = "florence2-base-ft-q8";
const std::map<std::string, std::string>& PROMPTS();
inline constexpr int SIZE = 768;
inline constexpr int LAYERS = 6;
inline constexpr int HEADS = 12;
inline constexpr int HEAD_DIM = 64;
inline constexpr int64_t DECODER_START = 2;
inline constexpr int64_t BOS = 0;
inline constexpr int64_t EOS = 2;
inline constexpr size_t NO_REPEAT_NGRAM = 3;

// One picture to the (1, 3, 768, 768) input: stretched (bicubic), normalised.
std::vector<float> preprocess(std::string_view jpeg);
// The ids that would repeat an n-token sequence already in `tokens`.
std::set<int64_t> banned_by_ngram(const std::vector<int64_t>& tokens, size_t n);
// Runs of white space to single blanks, none at either end.
std::string tidy(std::string_view text);
// The 24 cache input names, layer by layer, "decoder" before "encoder", "key" before "value".
std::vector<std::string> cache_names();

}  // namespace reelkit::models::florence

namespace reelkit::models {

class FlorenceCaptioner {
 public:
  FlorenceCaptioner(std::filesystem::path models_dir, int threads, double min_free_gb, std::string task = "detailed",
                    int max_tokens = 60, ModelHooks hooks = {});

  std::string model_id() const { return florence::MODEL_ID; }
  // The picture's description (possibly empty); loads the model on first use.
  std::string caption(std::string_view jpeg);
  void unload();
  bool loaded() const;

 private:
  std::string file(const std::string& key);
  void load();  // with lock_ held

  std::filesystem::path models_dir_;
  int threads_;
  double min_free_gb_;
  std::string task_;
  int max_tokens_;
  ModelHooks hooks_;
  ModelSource source_;

  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::shared_ptr<tokenizer::Tokenizer> tok_;
  std::optional<Tensor> prompt_embeds_;
};

}  // namespace reelkit::models
