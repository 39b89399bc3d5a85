/*
 * Finds where to cut by moving an index over the bytes, one character per step, then copies one
 * side of it.
 */
#include "reelkit/util/utf8_ends.h"

namespace reelkit::util {

namespace {
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::string last_chars(const std::string& text, size_t n) {
  size_t count = 0, i = text.size();
  while (i > 0 && count < n) {
    // Moves before testing, so a step takes at least one byte.
    --i;
    while (i > 0 && continuation(text[i])) --i;
    ++count;
  }
  return text.substr(i);
}

std::string first_chars(const std::string& text, size_t n) {
  size_t count = 0, i = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && continuation(text[i])) ++i;
    ++count;
  }
  return text.substr(0, i);
}

}  // namespace reelkit::util
