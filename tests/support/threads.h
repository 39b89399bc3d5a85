// The threads of this process as the agent's registry lists them.
#pragma once

#include <cstddef>
#include <string>

#include "reelkit/util/threads.h"

namespace reelkit::testing {

// How many registered threads carry `name` now.
inline size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& t : util::registered_threads()) n += t.name == name;
  return n;
}

}  // namespace reelkit::testing
