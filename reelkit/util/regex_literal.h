// Text made into a pattern that matches exactly that text, for Regex (text.h): every ASCII
// character other than a letter or digit is escaped (the way Python's re.escape did before
// 3.7), every other character, multi-byte UTF-8 included, stands for itself. Stateless; safe
// on any thread.
#pragma once

#include <string>
#include <string_view>

namespace reelkit::util {

std::string regex_literal(std::string_view text);

}  // namespace reelkit::util
