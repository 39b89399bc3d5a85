// The multilingual text embedder: multilingual-e5-small (an int8 ONNX export) on the processor,
// 384-wide meaning vectors shared by about 100 languages, so a search typed in one language
// finds dialogue spoken in another. Texts are prefixed "passage: " (searched texts) or
// "query: " (search texts), cut to 128 tokens, mean-pooled over their real tokens and scaled to
// unit length, so a dot product of two rows is their cosine similarity.
//
// Ownership: the embedder owns its session and tokenizer; construction reads nothing. The first
// call with at least one text loads both (from the hub cache under the models folder, else a
// checked download after a free-space check); they stay for the object's life. A load that
// fails part-way leaves the embedder unloaded, so the next call loads again.
// Thread safety: every public call may come from any thread. The model loads with no lock held
// (a load can wait on the disk, or on threads for its pool, and `loaded` never waits for it);
// callers that need it meanwhile wait for that load to end. One lock is held per slice of 32
// texts through tokenisation and the run; pooling runs outside it, so callers interleave slice
// by slice.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "reelkit/models/base.h"
#include "reelkit/models/halves.h"
#include "reelkit/models/onnx_runtime.h"
#include "reelkit/models/served_pins.h"
#include "reelkit/tokenizer/tokenizer.h"

namespace reelkit::models::text_embed {

inline constexpr const char* REPO = served::E5_REPO;
inline constexpr const char* REVISION = served::E5_REVISION;
// Part key ("model", "tokenizer") -> file in the repository.
const std::map<std::string, std::string>& FILES();
inline constexpr long long DOWNLOAD_MB = 136;
inline constexpr const char* MODEL_ID = "e5-small-multilingual-q8";
inline constexpr size_t DIM = 384;
inline constexpr size_t MAX_TOKENS = 128;
inline constexpr size_t BATCH = 32;

// Mean of each text's hidden states over its real tokens (mask 1), then every row scaled to
// unit length (norms below 1e-9 count as 1e-9). `hidden` is texts x tokens x width, `mask`
// texts x tokens.
Matrix mean_pool(const Tensor& hidden, const std::vector<int64_t>& mask, size_t texts, size_t tokens);

// How the embedder opens its model file; the agent's opens an ONNX Runtime session with the
// CPU provider alone, `threads` intra-op threads and one inter-op thread.
using SessionMaker = std::function<std::shared_ptr<Session>(const std::string& path, int threads)>;
SessionMaker cpu_sessions();

class TextEmbedder {
 public:
  TextEmbedder(std::filesystem::path models_dir, int threads, double min_free_gb, ModelHooks hooks = {},
               SessionMaker make_session = cpu_sessions());
  TextEmbedder(const TextEmbedder&) = delete;
  TextEmbedder& operator=(const TextEmbedder&) = delete;

  static constexpr const char* model_id = MODEL_ID;

  // N texts -> N x 384; each embedded as "passage: " + text.
  Matrix embed_passages(const std::vector<std::string>& texts);
  // N texts -> N x 384; each embedded as "query: " + text.
  Matrix embed_queries(const std::vector<std::string>& texts);
  // The single row of embed_queries({text}).
  std::vector<float> embed_query(const std::string& text);

  // The shared worker: slices of `batch`; an empty list gives 0 x 384 and loads nothing.
  Matrix embed(const std::vector<std::string>& texts, size_t batch = BATCH);

  bool loaded() const;
  const std::filesystem::path& models_dir() const { return models_dir_; }
  int threads() const { return threads_; }

 private:
  // The session and tokenizer, loaded by this call or by the one that was loading them.
  struct Loaded {
    std::shared_ptr<Session> session;
    std::unique_ptr<tokenizer::Tokenizer> tok;
    std::set<std::string> input_names;
  };
  std::shared_ptr<const Loaded> model();
  std::string file(const std::string& key);

  std::filesystem::path models_dir_;
  int threads_;
  double min_free_gb_;
  ModelHooks hooks_;
  SessionMaker make_session_;
  ModelSource source_;

  mutable std::mutex lock_;  // what is loaded, and whether a load is under way
  std::condition_variable load_ended_;
  bool loading_ = false;
  FailedLoads failed_;
  std::shared_ptr<const Loaded> loaded_;
  std::mutex run_;  // one slice's tokenisation and run at a time
};

}  // namespace reelkit::models::text_embed
