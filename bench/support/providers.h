// The search models of the benchmarks that search as the agent does: the fixtures' vectors in
// place of the picture and meaning models, which a benchmark machine has no files of.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bench/support/index_fixture.h"
#include "reelkit/search/providers.h"

namespace reelkit::bench {

class FixtureProviders : public search::SearchProviders {
 public:
  std::shared_ptr<models::ImageEmbedder> embedder() override { return picture; }
  std::shared_ptr<search::QueryEmbedder> text_embedder() override { return text; }
  std::optional<bool> installed(const std::string&) override { return true; }
  std::shared_ptr<FixturePictureModel> picture = std::make_shared<FixturePictureModel>();
  std::shared_ptr<FixtureTextModel> text = std::make_shared<FixtureTextModel>();
};

// A query as the search route's q: the benchmarks' queries are words and blanks only.
inline std::string query_param(const std::string& q) {
  std::string out;
  for (char c : q) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

}  // namespace reelkit::bench
