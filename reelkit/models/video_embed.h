// The video embedder: Qwen3-VL-Embedding-2B (Q8_0, with its vision projector) in a llama-server
// child turns a shot, given as up to four of its frames read together, and a search text into
// vectors of one space, for the re-ranking of enhanced search. Two forms: the scan form (frames
// and texts, `slots` parallel slots) and the search form (texts only: no projector, small
// contexts, so a search costs little memory).
//
// Ownership: the embedder owns its server (started by the first request, stopped when idle or
// by stop()) and the cached image placeholder of the running server (`marker`), which the
// server draws afresh at every start.
// Thread safety: every call may come from any thread (the looks stage runs `slots` at once).
// The placeholder cache has its own small lock; two threads that find it stale may both fetch
// it and keep the same value.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "reelkit/models/llama.h"
#include "reelkit/models/llama_server.h"

namespace reelkit::models::video_embed {

extern const GgufModel MODEL;
inline constexpr const char* MODEL_ID = "qwen3-vl-emb-2b-q8";
inline constexpr size_t EMBED_DIM = 2048;
inline constexpr const char* SHOT_INSTRUCTION = "Represent the user's input.";
inline constexpr const char* QUERY_INSTRUCTION = "Retrieve anime video clips that match the video editor's search.";
inline constexpr size_t MAX_FRAMES = 4;
inline constexpr double QUERY_TIMEOUT = 60;

// The chat-shaped prompt: the instruction as the system turn, the content as the user turn.
std::string prompt(const std::string& content, const std::string& instruction);
// One unit-length float32 vector from an answer of POST /embedding (a list: its first item;
// "embedding" rows: the last one). MissingField without "embedding".
std::vector<float> vector_of(const nlohmann::json& answer);
// The indexes of the frames a shot is embedded from: all of them up to MAX_FRAMES, else four
// spread evenly, first and last included.
std::vector<size_t> kept_frames(size_t n);

LlamaServerOptions server_options(const std::filesystem::path& models_dir, double min_free_gb, bool gpu,
                                  double idle_sec, int slots, bool text_only);

class VideoEmbedder {
 public:
  VideoEmbedder(const std::filesystem::path& models_dir, double min_free_gb, bool gpu = true, double idle_sec = 300,
                int slots = 4, bool text_only = false, const ServerFactory& make_server = llama_servers());

  static constexpr const char* model_id = MODEL_ID;

  // Whether the model file (and, in the scan form, its projector) are downloaded.
  bool installed() const { return server->installed(); }
  // One vector for a shot from its JPEG frames, in time order. A request refused because the
  // server started again since the placeholder was read is sent once more with the new one.
  std::vector<float> embed_frames(const std::vector<std::string>& jpegs);
  // One vector for a search text (60 s allowed, no second attempt).
  std::vector<float> embed_query(const std::string& text);
  void stop() { server->stop(); }

  int slots() const { return slots_; }
  bool text_only() const { return text_only_; }

  std::shared_ptr<ModelServer> server;

 private:
  std::string media_marker();

  int slots_;
  bool text_only_;
  std::mutex marker_lock_;
  std::optional<std::pair<double, std::string>> marker_;
};

}  // namespace reelkit::models::video_embed
