// The code-point walk: one row per kind of text, each with the units it must read as (where
// each starts, how many bytes, which code point, well-formed or not).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reelkit/util/utf8.h"

namespace reelkit::util {
namespace {

struct Unit {
  size_t offset, size;
  char32_t cp;
  bool valid;
  bool operator==(const Unit&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Unit& u) {
  return os << "{" << u.offset << ", " << u.size << ", U+" << std::hex << static_cast<uint32_t>(u.cp) << std::dec
            << (u.valid ? "" : ", ill-formed") << "}";
}

std::vector<Unit> walk(std::string_view text) {
  std::vector<Unit> out;
  for (const CodeUnit& u : CodePoints(text)) {
    EXPECT_EQ(u.bytes.data(), text.data() + u.offset) << "the unit's bytes are not the text's own";
    out.push_back({u.offset, u.bytes.size(), u.cp, u.valid});
  }
  return out;
}

constexpr char32_t R = 0xFFFD;

TEST(CodePoints, ReadsEachKindOfText) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Unit> units;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"ASCII, NUL and DEL", std::string("a\0\x7f", 3), {{0, 1, 'a', true}, {1, 1, 0, true}, {2, 1, 0x7f, true}}},
      {"two bytes", "\xc3\xa9\xc2\x80\xdf\xbf", {{0, 2, 0xe9, true}, {2, 2, 0x80, true}, {4, 2, 0x7ff, true}}},
      {"three bytes", "\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf", {{0, 3, 0x800, true}, {3, 3, 0x20ac, true}, {6, 3, 0xffff, true}}},
      {"four bytes", "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
       {{0, 4, 0x10000, true}, {4, 4, 0x1f600, true}, {8, 4, 0x10ffff, true}}},
      {"around the surrogates", "\xed\x9f\xbf\xee\x80\x80", {{0, 3, 0xd7ff, true}, {3, 3, 0xe000, true}}},
      // Cut short: the bytes read so far are one stretch, and the walk goes on after them.
      {"two-byte lead at the end", "a\xc3", {{0, 1, 'a', true}, {1, 1, R, false}}},
      {"three bytes cut after two", "\xe2\x82", {{0, 2, R, false}}},
      {"four bytes cut after three", "\xf0\x9f\x98" "b", {{0, 3, R, false}, {3, 1, 'b', true}}},
      {"a lead before ASCII", "\xe2" "A\xf0\x9f" "B", {{0, 1, R, false}, {1, 1, 'A', true}, {2, 2, R, false}, {4, 1, 'B', true}}},
      {"a lead before another lead", "\xc3\xc3\xa9", {{0, 1, R, false}, {1, 2, 0xe9, true}}},
      // Overlong forms: C0 and C1 never lead; E0 and F0 need a high enough second byte.
      {"overlong two bytes", "\xc0\xaf\xc1\xbf", {{0, 1, R, false}, {1, 1, R, false}, {2, 1, R, false}, {3, 1, R, false}}},
      {"overlong three bytes", "\xe0\x9f\xbf", {{0, 1, R, false}, {1, 1, R, false}, {2, 1, R, false}}},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", {{0, 1, R, false}, {1, 1, R, false}, {2, 1, R, false}, {3, 1, R, false}}},
      // Surrogates are not characters of UTF-8: each byte stands alone.
      {"high surrogate", "\xed\xa0\x80", {{0, 1, R, false}, {1, 1, R, false}, {2, 1, R, false}}},
      {"low surrogate", "\xed\xbf\xbf", {{0, 1, R, false}, {1, 1, R, false}, {2, 1, R, false}}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {{0, 1, R, false}, {1, 1, R, false}, {2, 1, R, false}, {3, 1, R, false}}},
      {"F5 and FF", "\xf5\x80\xff", {{0, 1, R, false}, {1, 1, R, false}, {2, 1, R, false}}},
      {"stray continuation bytes", "\x80" "a\xbf\xbf", {{0, 1, R, false}, {1, 1, 'a', true}, {2, 1, R, false}, {3, 1, R, false}}},
      {"continuation after a whole character", "\xc3\xa9\xa9", {{0, 2, 0xe9, true}, {2, 1, R, false}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk(c.text), c.units) << c.name;
    for (const Unit& u : c.units) {
      const CodeUnit at = decode_utf8_at(c.text, u.offset);
      EXPECT_EQ((Unit{at.offset, at.bytes.size(), at.cp, at.valid}), u) << c.name << " at byte " << u.offset;
    }
  }
}

TEST(CodePoints, TheUnitsCoverEveryByteOnce) {
  // Every two-byte text: whatever the bytes, the walk moves forward and misses none.
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      const std::string text{static_cast<char>(a), static_cast<char>(b), '\xa0'};
      std::string seen;
      for (const CodeUnit& u : CodePoints(text)) {
        ASSERT_FALSE(u.bytes.empty());
        ASSERT_EQ(u.offset, seen.size());
        seen.append(u.bytes);
      }
      ASSERT_EQ(seen, text) << a << " " << b;
    }
}

}  // namespace
}  // namespace reelkit::util
