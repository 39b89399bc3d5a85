// The pinned GGUF models of the local model servers: repository, commit, files and digests of
// each served model, in one place so that every provider and the model inventory read the same
// record. A record whose digest is empty would be refused before any download.
//
// Constants only; safe from any thread.
#pragma once

#include "reelkit/models/llama.h"

namespace reelkit::models::served {

// Enhanced search's text embedder (Qwen3-Embedding-0.6B, Q8_0).
inline const GgufModel& EMBED_MODEL() {
  static const GgufModel m{"Qwen/Qwen3-Embedding-0.6B-GGUF",
                           "370f27d7550e0def9b39c1f16d3fbaa13aa67728",
                           "Qwen3-Embedding-0.6B-Q8_0.gguf",
                           "06507c7b42688469c4e7298b0a1e16deff06caf291cf0a5b278c308249c3e439",
                           std::nullopt,
                           std::nullopt,
                           640,
                           0};
  return m;
}

// The search re-ranker (bge-reranker-v2-m3, Q8_0).
inline const GgufModel& RERANK_MODEL() {
  static const GgufModel m{"gpustack/bge-reranker-v2-m3-GGUF",
                           "3093af03b1a635e67b084b1d8c03c5f5e020fd05",
                           "bge-reranker-v2-m3-Q8_0.gguf",
                           "a43c7c9b11a4c1517e5bf95151960e1621d1b72f7a493364b01e386cf1aaa1d3",
                           std::nullopt,
                           std::nullopt,
                           640,
                           0};
  return m;
}

// The dialogue translator (Qwen3-4B-Instruct-2507, Q4_K_M).
inline const GgufModel& TRANSLATE_MODEL() {
  static const GgufModel m{"unsloth/Qwen3-4B-Instruct-2507-GGUF",
                           "a06e946bb6b655725eafa393f4a9745d460374c9",
                           "Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
                           "3605803b982cb64aead44f6c1b2ae36e3acdb41d8e46c8a94c6533bc4c67e597",
                           std::nullopt,
                           std::nullopt,
                           2381,
                           0};
  return m;
}

// Shot records (Qwen3-VL-2B-Instruct, Q8_0, with its vision projector).
inline const GgufModel& RECORDS_MODEL() {
  static const GgufModel m{"Qwen/Qwen3-VL-2B-Instruct-GGUF",
                           "52d6c8ffea26cc873ac5ad116f8631268d7eb503",
                           "Qwen3VL-2B-Instruct-Q8_0.gguf",
                           "1e8db19207c8ce0733ddd78c2eff8a9e22c27c82f4443df94c25792ed8fe04f2",
                           "mmproj-Qwen3VL-2B-Instruct-F16.gguf",
                           "c3d5afbef5287953acd57b4043d2269456e5761a4eaccb3b71b062996970aea5",
                           1835,
                           820};
  return m;
}

// Moment descriptions (Qwen3-VL-4B-Instruct, Q8_0, with its vision projector).
inline const GgufModel& MOMENTS_MODEL() {
  static const GgufModel m{"Qwen/Qwen3-VL-4B-Instruct-GGUF",
                           "1cd86afb9a95c410a6038ab3b40d8b578c892266",
                           "Qwen3VL-4B-Instruct-Q8_0.gguf",
                           "054721f478bc5fa6beffb7f38eae575d45298f88cbb8d2f83ef675a727863eb1",
                           "mmproj-Qwen3VL-4B-Instruct-F16.gguf",
                           "256f3a43bd4205ffef48d6b92715e1e70b5b0e9aef06522584967513a9985331",
                           4085,
                           800};
  return m;
}

// The video embedder of looks vectors and picture re-ranking (Qwen3-VL-Embedding-2B, Q8_0).
// Its model digest was recorded one commit earlier than this revision and its projector's by
// one record only: a mismatch shows as the download's checksum refusal.
inline const GgufModel& VIDEO_EMBED_MODEL() {
  static const GgufModel m{"mradermacher/Qwen3-VL-Embedding-2B-GGUF",
                           "ac21c8784ed86e50391e32ed945f21e42140b1f6",
                           "Qwen3-VL-Embedding-2B.Q8_0.gguf",
                           "26fadde153b2266d244de4752c2dcba35be78872bdeeb005390b74689d45d851",
                           "Qwen3-VL-Embedding-2B.mmproj-f16.gguf",
                           "521c481325245b7cb043fd33cfd891abf31c1925f504235fb8ca9d6b1dd5eb9d",
                           1750,
                           780};
  return m;
}

}  // namespace reelkit::models::served

namespace reelkit::models::served {

// The standard text embedder of meaning search (multilingual e5 small, int8 ONNX); its files'
// digests are in the digest table.
inline constexpr const char* E5_REPO = "Xenova/multilingual-e5-small";
inline constexpr const char* E5_REVISION = "761b726dd34fb83930e26aab4e9ac3899aa1fa78";

}  // namespace reelkit::models::served
