#include "reelkit/search/scope.h"

#include <algorithm>
#include <memory>
#include <unordered_set>

namespace reelkit::search {
namespace {

// The current scope of this thread: null when not limited. Guards own the sets they install
// and put the previous pointer back, so a pointer here is always owned by a live guard.
thread_local const std::unordered_set<std::string>* t_only = nullptr;

}  // namespace

std::optional<std::vector<std::string>> only_files() {
  if (!t_only) return std::nullopt;
  std::vector<std::string> ids(t_only->begin(), t_only->end());
  std::sort(ids.begin(), ids.end());  // UTF-8 byte order is code-point order
  return ids;
}

bool in_scope(std::string_view asset_id) {
  if (!t_only) return true;
  return t_only->count(std::string(asset_id)) > 0;
}

std::pair<std::string, std::vector<index::Value>> sql_clause(std::string_view column) {
  auto ids = only_files();
  if (!ids) return {"", {}};
  std::string text = " AND " + std::string(column) + " IN (";
  std::vector<index::Value> args;
  for (size_t i = 0; i < ids->size(); ++i) {
    if (i) text += ", ";
    text += "?";
    args.emplace_back((*ids)[i]);
  }
  text += ")";
  return {text, args};
}

LimitedTo::LimitedTo(std::nullopt_t) { enter(nullptr); }

LimitedTo::LimitedTo(const std::string& asset_id) { enter(std::make_unique<const IdSet>(IdSet{asset_id})); }

LimitedTo::LimitedTo(const std::vector<std::string>& asset_ids) {
  enter(std::make_unique<const IdSet>(asset_ids.begin(), asset_ids.end()));
}

LimitedTo::LimitedTo(const std::optional<std::string>& asset_id) {
  if (asset_id)
    enter(std::make_unique<const IdSet>(IdSet{*asset_id}));
  else
    enter(nullptr);
}

void LimitedTo::enter(std::unique_ptr<const IdSet> next) {
  previous_ = t_only;
  own_ = std::move(next);
  t_only = own_.get();
}

LimitedTo::~LimitedTo() { t_only = previous_; }

}  // namespace reelkit::search
