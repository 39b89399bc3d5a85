// The index's schema as the ordered list of steps that build it. Step n (counting from 1)
// brings a file from schema version n-1 to n; a new file runs all of them. Script steps are
// SQL text; the few steps that need program logic are functions over the open connection.
// The list is built once and never changes, so reading it is thread-safe.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "reelkit/index/sqlite.h"

namespace reelkit::index {

// How far a step or an update is: 0..1.
using StepProgress = std::function<void(double done)>;

struct Migration {
  std::string_view sql;                  // script step (empty for a callable step)
  std::function<void(Connection&)> call; // callable step (empty for a script step)
  // A callable step that says how far it is (a long fill over every line); never null.
  std::function<void(Connection&, const StepProgress&)> call_reporting;
  bool is_callable() const { return static_cast<bool>(call) || static_cast<bool>(call_reporting); }
};

// The schema version this build writes: the number of steps.
inline constexpr int SCHEMA_VERSION = 30;

// All steps in order; MIGRATIONS.size() == SCHEMA_VERSION.
extern const std::vector<Migration> MIGRATIONS;

}  // namespace reelkit::index
