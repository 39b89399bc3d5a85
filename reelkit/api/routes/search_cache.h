// The text search's kept candidate lists: a quick answer keeps its candidates so that the
// refined answer asked right after re-ranks them without searching again. An entry serves for
// CANDIDATES_TTL seconds from the start of the request that made it; old entries go at the next
// store. Every look-up, store and clean-up is one step under the cache's own lock; the searches
// run outside it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/search/hit.h"
#include "reelkit/util/pyjson.h"

namespace reelkit::api::routes {

inline constexpr double CANDIDATES_TTL = 60.0;

// Every parameter that changes the candidates: the query as received, library, clamped limit,
// show, kinds (raw text), action, character, file, and the meaning model's id (absent ones null).
struct CandidateKey {
  std::string q;
  util::json library_id;
  int limit = 0;
  util::json show, kinds;
  bool action = false;
  util::json character, file, model_id;
  std::string text() const;
};

class CandidateCache {
 public:
  // A copy of the list stored under `key` when it is younger than CANDIDATES_TTL at `now`.
  std::optional<std::vector<search::SearchHit>> get(const CandidateKey& key, double now) const;
  // Stores the list made by a request that began at `now`, then drops entries CANDIDATES_TTL old.
  void put(const CandidateKey& key, double now, std::vector<search::SearchHit> hits);
  size_t size() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::pair<double, std::vector<search::SearchHit>>> entries_;
};

}  // namespace reelkit::api::routes
