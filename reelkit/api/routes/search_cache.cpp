/*
 * Keeps candidate lists in a map whose key is the JSON text of a whole CandidateKey. Callers pass
 * the clock in, so expiry depends on the `now` they give.
 */
#include "reelkit/api/routes/search_cache.h"

namespace reelkit::api::routes {

std::string CandidateKey::text() const {
  // An array keeps field borders, and null stays distinct from an empty string.
  return util::json::array({q, library_id, limit, show, kinds, action, character, file, model_id}).dump();
}

std::optional<std::vector<search::SearchHit>> CandidateCache::get(const CandidateKey& key, double now) const {
  std::lock_guard g(lock_);
  auto it = entries_.find(key.text());
  if (it == entries_.end() || !(now - it->second.first < CANDIDATES_TTL)) return std::nullopt;
  return it->second.second;
}

void CandidateCache::put(const CandidateKey& key, double now, std::vector<search::SearchHit> hits) {
  std::lock_guard g(lock_);
  entries_.insert_or_assign(key.text(), std::make_pair(now, std::move(hits)));
  // The entry just stored has age 0, so it survives this sweep.
  std::erase_if(entries_, [now](const auto& e) { return now - e.second.first >= CANDIDATES_TTL; });
}

size_t CandidateCache::size() const {
  std::lock_guard g(lock_);
  return entries_.size();
}

}  // namespace reelkit::api::routes
