// Improvements the owner may accept: steps done with an older recipe of an improvable stage
// (a better model or setting brought by an update) are not redone on their own; they are
// offered per stage with the number of files, and an accepted stage is redone at every later
// scan of this agent run (the runner keeps the accepted set; it is not stored).
// Threads: both calls are safe from request threads while scans run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/ingest/pipeline.h"

namespace reelkit::ingest {

struct Improvement {
  std::string stage;
  std::string label;
  int64_t files = 0;
  bool operator==(const Improvement&) const = default;
};

// The improvements of one library, or of every library when none.
std::vector<Improvement> improvements(index::Connection& conn, const IngestRunner& runner,
                                      const std::optional<std::string>& library_id = std::nullopt);
// Throws reelkit::Error (invalid) "not an improvable step: <stage>" outside the improvable stages.
void accept_improvement(IngestRunner& runner, const std::string& stage);

}  // namespace reelkit::ingest
