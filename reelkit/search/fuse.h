// Reciprocal rank fusion: merges the ranked lists of several retrievers by rank (their scores
// are not comparable). A result found by several lists appears once, ranks higher, and keeps
// the record of the first list it appeared in, with that retriever's own score.
// Pure function; thread-safe.
#pragma once

#include <optional>
#include <vector>

#include "reelkit/search/hit.h"

namespace reelkit::search {

struct FuseOptions {
  double k = 60.0;
  int limit = 50;
  // One weight per list, in list order; none or empty: every list weighs 1.0.
  std::optional<std::vector<double>> weights;
};

// The identity that makes two results one: ("file", asset), ("shot", shot id) for shot kinds,
// else ("line", asset, start rounded half-even to a tenth of a second), as one text key.
std::string hit_identity(const SearchHit& hit);

std::vector<SearchHit> fuse(const std::vector<std::vector<SearchHit>>& lists, const FuseOptions& options = {});

}  // namespace reelkit::search
