// The models of enhanced search, each served by its own llama-server child: the enhanced text
// embedder (Qwen3-Embedding-0.6B, last-token pooling) behind the same three operations as the
// multilingual embedder, and the search re-ranker (bge-reranker-v2-m3), which scores texts
// against a search.
//
// Ownership: each object owns its server (made in the constructor, started by the first
// request, stopped when idle; the registry may stop it or shorten its idle time through
// `server`). Neither keeps state between calls nor a lock of its own: every call is
// thread-safe, and the server serialises its own starts.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "reelkit/models/base.h"
#include "reelkit/models/llama.h"
#include "reelkit/models/llama_server.h"

namespace reelkit::models::qwen_text {

extern const GgufModel EMBED_MODEL;
extern const GgufModel RERANK_MODEL;
inline constexpr int64_t EMBED_MB = 640;
inline constexpr int64_t RERANK_MB = 640;
// Put in front of every search text.
extern const char* const INSTRUCT;
inline constexpr size_t MAX_CHARS = 2000;
inline constexpr size_t SPLIT = 4;
inline constexpr double QUERY_TIMEOUT = 60;
inline constexpr size_t EMBED_BATCH = 64;
inline constexpr const char* EMBED_MODEL_ID = "qwen3-emb-0.6b-q8";
inline constexpr const char* RERANK_MODEL_ID = "bge-reranker-v2-m3";

// The embedding server's extra arguments: the normal form or the small-PC one.
std::vector<std::string> embed_args(bool small);
std::vector<std::string> rerank_args();

// The server options each model asks for.
LlamaServerOptions embed_options(const std::filesystem::path& models_dir, double min_free_gb, bool gpu,
                                 double idle_sec, bool small);
LlamaServerOptions rerank_options(const std::filesystem::path& models_dir, double min_free_gb, bool gpu,
                                  double idle_sec);

// Parts of one re-rank call: (start position, count) runs of ceil(n / SPLIT) texts (at least 1).
std::vector<std::pair<size_t, size_t>> parts(size_t n);

class QwenTextEmbedder {
 public:
  QwenTextEmbedder(std::filesystem::path models_dir, double min_free_gb, bool gpu = true, double idle_sec = 300,
                   bool small = false, const ServerFactory& make_server = llama_servers());

  static constexpr const char* model_id = EMBED_MODEL_ID;

  // The texts as they are, 64 per request, 600 s per request.
  Matrix embed_passages(const std::vector<std::string>& texts);
  // INSTRUCT + text, 64 per request, QUERY_TIMEOUT per request.
  Matrix embed_queries(const std::vector<std::string>& texts);
  std::vector<float> embed_query(const std::string& text);
  // The shared worker: no texts, no request and a 0-row matrix; rows in input order, each of
  // unit length, whatever order or scale the server gives.
  Matrix embed(const std::vector<std::string>& texts, size_t batch = EMBED_BATCH, double timeout = 600);

  const std::filesystem::path& models_dir() const { return models_dir_; }

  std::shared_ptr<ModelServer> server;

 private:
  std::filesystem::path models_dir_;
};

class Reranker {
 public:
  Reranker(const std::filesystem::path& models_dir, double min_free_gb, bool gpu = true, double idle_sec = 300,
           const ServerFactory& make_server = llama_servers());

  static constexpr const char* model_id = RERANK_MODEL_ID;

  // One relevance score per text, in the order of `docs`; a text no answer names scores 0.0.
  // No texts: no request. The first failing part's error (in part order) is raised after every
  // part's request has ended.
  std::vector<double> scores(const std::string& query, const std::vector<std::string>& docs);

  std::shared_ptr<ModelServer> server;
};

}  // namespace reelkit::models::qwen_text
