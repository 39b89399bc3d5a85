// Where a search gets its models: the picture and meaning models, the text re-ranker and the
// picture re-ranker, and the character layer's searches. The agent's model registry answers
// these; each answer may be null when the model cannot be had on this PC right now (not in this
// build, not downloaded, failed to start), and the search then answers without it.
//
// Implementations must be safe to call from every search thread at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "reelkit/models/base.h"
#include "reelkit/search/embedders.h"
#include "reelkit/search/hybrid.h"
#include "reelkit/search/video.h"

namespace reelkit::search {

class SearchProviders {
 public:
  virtual ~SearchProviders() = default;
  virtual std::shared_ptr<models::ImageEmbedder> embedder() = 0;
  virtual std::shared_ptr<QueryEmbedder> text_embedder() = 0;
  // Only when the enhanced search models are active on this PC.
  virtual std::shared_ptr<Reranker> reranker() { return nullptr; }
  virtual std::shared_ptr<const VideoRanker> video_ranker() { return nullptr; }
  // After a search that used the re-rankers: models loaded per search are freed again.
  virtual void release_refine() {}
  virtual CharacterServices characters() { return {}; }
  // Frees every model search loaded (the command line, before it ends).
  virtual void free_models() {}
  // Whether the model of a part of the search (PART_PICTURES, PART_MEANING, PART_SPEECH) is
  // there, without loading or downloading it; none when not known. See left_out.h.
  virtual std::optional<bool> installed(const std::string& part) {
    (void)part;
    return std::nullopt;
  }
};

}  // namespace reelkit::search
