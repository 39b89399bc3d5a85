/*
 * Works byte by byte, putting a backslash before ASCII punctuation, blanks and controls: "a-b"
 * becomes "a\-b".
 */
#include "reelkit/util/regex_literal.h"

#include <cctype>

namespace reelkit::util {

std::string regex_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u)) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace reelkit::util
