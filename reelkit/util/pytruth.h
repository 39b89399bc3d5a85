// Python's truth value of a JSON value, for members that other programs wrote as loosely as
// Python reads them ("yes", 1, [] for booleans). Stateless; safe on any thread.
#pragma once

#include <string>

#include "reelkit/util/pyjson.h"

namespace reelkit::util {

// false for null, false, 0, "", [] and {}; true for everything else.
inline bool py_truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

}  // namespace reelkit::util
