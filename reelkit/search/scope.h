// The per-search file scope: which files the search running on this thread may return. The
// orchestrator and search by picture set it around their whole ranking with `LimitedTo`; every
// retriever honours it while it ranks (`in_scope` per candidate, `sql_clause` in statements),
// so a file or show filter never leaves a short list because better matches lay elsewhere.
//
// The value is thread-local: searches on other threads never see it, and no lock is needed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "reelkit/index/sqlite.h"

namespace reelkit::search {

// none: the current search is not limited; else its ids in ascending code-point order.
std::optional<std::vector<std::string>> only_files();

// True when the search is not limited or `asset_id` is one of its files.
bool in_scope(std::string_view asset_id);

// (" AND <column> IN (?, ?, ...)", ids) for a limited search (an empty scope gives "IN ()",
// which matches nothing); ("", {}) otherwise. `column` is a fixed column expression.
std::pair<std::string, std::vector<index::Value>> sql_clause(std::string_view column);

// A scope guard: makes its argument this thread's scope and restores the previous one when it
// ends, normally or by an exception, so guards nest.
class LimitedTo {
 public:
  // none lifts any enclosing limit for the guard's life.
  explicit LimitedTo(std::nullopt_t);
  // Exactly one file (a text is one id, never a collection of characters).
  explicit LimitedTo(const std::string& asset_id);
  explicit LimitedTo(const char* asset_id) : LimitedTo(std::string(asset_id)) {}
  // These files, duplicates collapsed; an empty collection limits the search to no file.
  explicit LimitedTo(const std::vector<std::string>& asset_ids);
  // A file id when given, else not limited: the form the file filter comes in.
  explicit LimitedTo(const std::optional<std::string>& asset_id);
  ~LimitedTo();
  LimitedTo(const LimitedTo&) = delete;
  LimitedTo& operator=(const LimitedTo&) = delete;

 private:
  using IdSet = std::unordered_set<std::string>;
  void enter(std::unique_ptr<const IdSet> next);
  std::unique_ptr<const IdSet> own_;  // the scope this guard installed; null when unlimited
  const IdSet* previous_ = nullptr;
};

}  // namespace reelkit::search
