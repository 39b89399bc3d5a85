/*
 * Keeps the scan's stage functions by name, plus one prepare and one read-ahead function; a
 * refused registration throws and leaves what was stored before unchanged.
 */
#include "reelkit/ingest/stage.h"

#include <stdexcept>

namespace reelkit::ingest {

void StageRegistry::add(const std::string& name, StageFn fn) {
  if (!is_stage(name)) throw std::invalid_argument("unknown scan stage: " + name);
  if (!fn) throw std::invalid_argument("scan stage without a function: " + name);
  // emplace does not overwrite, so on a second "probe" the first function stays and .second is
  // false.
  if (!stages_.emplace(name, std::move(fn)).second)
    throw std::invalid_argument("scan stage registered twice: " + name);
}

void StageRegistry::set_prepare(PrepareFn fn) {
  if (prepare_) throw std::invalid_argument("the transcription's preparation is registered twice");
  prepare_ = std::move(fn);
}

void StageRegistry::set_read_ahead(const std::string& stage, PrepareFn fn) {
  if (!is_stage(stage)) throw std::invalid_argument("unknown scan stage: " + stage);
  if (read_ahead_) throw std::invalid_argument("a read-ahead is registered twice");
  read_ahead_stage_ = stage;
  read_ahead_ = std::move(fn);
}

// The pointer leads into a map node, which later adds do not move; null means the name was not
// added.
const StageFn* StageRegistry::find(const std::string& name) const {
  auto it = stages_.find(name);
  return it == stages_.end() ? nullptr : &it->second;
}

std::vector<std::string> StageRegistry::names() const {
  std::vector<std::string> out;
  // Map order is alphabetical, not run order: "frames" comes before "visual" however they were
  // added.
  for (const auto& [name, fn] : stages_) out.push_back(name);
  return out;
}

}  // namespace reelkit::ingest
