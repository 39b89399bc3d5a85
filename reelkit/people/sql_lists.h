// Small pieces the character code's statements share: placeholder lists and row values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "reelkit/index/sqlite.h"

namespace reelkit::people {

using index::marks;

inline std::vector<index::Value> values_of(const std::vector<std::string>& ids) {
  return std::vector<index::Value>(ids.begin(), ids.end());
}

inline index::Value opt_value(const std::optional<std::string>& s) {
  return s ? index::Value(*s) : index::Value(index::Null{});
}

// "ou"->"o", "uu"->"u", "oo"->"o", "ii"->"i", each one left-to-right pass, in that order.
std::string fold_vowels(std::string s);

}  // namespace reelkit::people
