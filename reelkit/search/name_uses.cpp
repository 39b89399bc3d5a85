#include "reelkit/search/name_uses.h"

#include <memory>
#include <optional>
#include <unordered_map>

#include "reelkit/people/characters.h"
#include "reelkit/search/changes.h"

namespace reelkit::search {

namespace {

struct KeptUses {
  int64_t generation = 0;
  std::unordered_map<std::string, std::pair<int, int>> counts;
};

}  // namespace

std::vector<std::pair<int, int>> kept_capitalised_uses(index::Connection& conn, const std::vector<std::string>& words) {
  // Read first: counts read after it are at least as new as the value they are kept under, and
  // a change in between moves the counter again, so the next search drops them.
  const std::optional<int64_t> now = generation(conn, GENERATION_MEANING);
  if (!now) return people::capitalised_uses(conn, words);
  auto& slot = conn.kept("search.name_uses");
  auto kept = std::static_pointer_cast<KeptUses>(slot);
  if (!kept || kept->generation != *now || kept->counts.size() > MAX_KEPT_NAME_WORDS) {
    kept = std::make_shared<KeptUses>();
    kept->generation = *now;
    slot = kept;
  }
  std::vector<std::string> missing;
  for (const auto& w : words)
    if (!kept->counts.count(w)) missing.push_back(w);
  if (!missing.empty()) {
    const auto read = people::capitalised_uses(conn, missing);
    for (size_t i = 0; i < missing.size(); ++i) kept->counts[missing[i]] = read[i];
  }
  std::vector<std::pair<int, int>> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(kept->counts.at(w));
  return out;
}

}  // namespace reelkit::search
