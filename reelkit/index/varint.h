// SQLite's varint, as its records and FTS5's pages are written with it: big-endian groups of
// seven bits, the high bit set on every byte but the last; a ninth byte gives all eight bits.
#pragma once

#include <cstdint>

namespace reelkit::index {

// Reads one varint from [p, end), moving p past it; false when it runs past `end`.
inline bool read_varint(const unsigned char*& p, const unsigned char* end, uint64_t& out) {
  uint64_t x = 0;
  for (int i = 0; p < end; ++i) {
    const unsigned char c = *p++;
    if (i == 8) {
      out = (x << 8) | c;
      return true;
    }
    x = (x << 7) | (c & 0x7f);
    if (!(c & 0x80)) {
      out = x;
      return true;
    }
  }
  return false;
}

}  // namespace reelkit::index
