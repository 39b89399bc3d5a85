// What the retrievers need of a text model that turns a search into one query vector: the
// meaning-search text embedders (the multilingual e5 model, the served Qwen embedder) and the
// video embedder of the re-ranker all offer it. Picture models come as models::ImageEmbedder.
// Implementations state their own thread-safety; the retrievers call them from search threads.
#pragma once

#include <string>
#include <vector>

namespace reelkit::search {

class QueryEmbedder {
 public:
  virtual ~QueryEmbedder() = default;
  // The id stored with the vectors this model made ("e5-small-multilingual-q8", ...).
  virtual std::string model_id() const = 0;
  // One L2-normalised float32 vector for a search text; throws when the model can't run.
  virtual std::vector<float> embed_query(const std::string& text) = 0;
};

// A text model that also embeds several search texts in one call (one batch, or one request
// to its model server); rows as embed_query would give them, in input order.
class BatchQueryEmbedder : public QueryEmbedder {
 public:
  virtual std::vector<std::vector<float>> embed_queries(const std::vector<std::string>& texts) = 0;
};

// A text model that also embeds searched texts (dialogue lines) the way the index stores them,
// so lines found by words and lines found by meaning can be put on one scale.
class LineEmbedder {
 public:
  virtual ~LineEmbedder() = default;
  virtual std::vector<std::vector<float>> embed_lines(const std::vector<std::string>& texts) = 0;
};

}  // namespace reelkit::search
