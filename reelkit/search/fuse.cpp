/*
 * Gives each hit a text key, adds up its weighted rank shares under that key, then sorts the
 * entries and copies out the best. Until that copy, entries only point into the caller's lists.
 */
#include "reelkit/search/fuse.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "reelkit/util/text.h"

namespace reelkit::search {

std::string hit_identity(const SearchHit& hit) {
  if (hit.kind == KIND_FILENAME) return "file\x1f" + hit.asset_id;
  // Without a shot id, these kinds fall through to the line key and can merge with a line of the
  // same tenth.
  if (hit.shot_id && !hit.shot_id->empty() &&
      (hit.kind == KIND_VISUAL || hit.kind == KIND_DESCRIPTION || hit.kind == KIND_CHARACTER))
    return "shot\x1f" + *hit.shot_id;
  // Tenths as an integer: no float text in the key, and -0.0 equals 0.0.
  const long long tenths = util::round_to_int(util::round_half_even(hit.start_sec, 1) * 10.0);
  return "line\x1f" + hit.asset_id + "\x1f" + std::to_string(tenths);
}

std::vector<SearchHit> fuse(const std::vector<std::vector<SearchHit>>& lists, const FuseOptions& options) {
  const bool weighted = options.weights && !options.weights->empty();
  if (weighted && options.weights->size() < lists.size()) throw std::invalid_argument("fuse needs one weight per list");
  struct Entry {
    double score;
    size_t order;
    const SearchHit* hit;
  };
  std::vector<Entry> entries;
  std::unordered_map<std::string, size_t> by_identity;
  size_t counter = 0;
  for (size_t li = 0; li < lists.size(); ++li) {
    const double w = weighted ? (*options.weights)[li] : 1.0;
    for (size_t r = 0; r < lists[li].size(); ++r) {
      const SearchHit& hit = lists[li][r];
      // Ranks count from 0: with k 60 and weight 1, leading two lists gives 2/60, against 1/60 for
      // one.
      const double add = w / (options.k + double(r));
      auto [it, fresh] = by_identity.emplace(hit_identity(hit), entries.size());
      if (fresh)
        entries.push_back({add, counter, &hit});
      else
        entries[it->second].score += add;
      ++counter;
    }
  }
  // std::sort is not stable, so the unique order value settles equal scores by first appearance.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.order < b.order;
  });
  std::vector<SearchHit> out;
  // A negative limit counts as 0; cast directly, it would become a huge size.
  const size_t n = std::min(entries.size(), size_t(std::max(options.limit, 0)));
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(*entries[i].hit);
  return out;
}

}  // namespace reelkit::search
