/*
 * Compares the text of py_dumps and py_float_repr with fixed strings and with what strtod reads
 * back. Values go in as json objects, and DumpOptions selects key order, ASCII escaping,
 * indentation or compact separators. Random doubles test the float form without a table, and a
 * special character slid through padding tests that escaping does not depend on position.
 */
#include "reelkit/util/pyjson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

using reelkit::util::DumpOptions;
using reelkit::util::json;
using reelkit::util::py_dumps;
using reelkit::util::py_float_repr;

namespace {

// Expected texts are what CPython 3.11's json.dumps printed for the same values.
struct Case {
  const char* name;
  json value;
  const char* plain;
  const char* sorted;
};

TEST(PyJson, MatchesPythonByteForByte) {
  // The emoji U+1F600 lies above U+FFFF and prints as a surrogate pair: less 0x10000 it is 0xF600,
  // whose top ten bits give d83d and low ten de00.
  const Case cases[] = {
      {"quotes", "say \"hi\" \\ there", R"("say \"hi\" \\ there")", R"("say \"hi\" \\ there")"},
      {"controls", "a\nb\tc\x01\x1f\x7f", R"("a\nb\tc\u0001\u001f\u007f")", R"("a\nb\tc\u0001\u001f\u007f")"},
      {"accent", "\xc3\xa9", R"("\u00e9")", R"("\u00e9")"},
      {"emoji", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {"floats", json::array({2.0, 0.1, 1e-07, 1e16, 1e15, 123456789.125, -0.0, 0.0001, 1.5e300}),
       "[2.0, 0.1, 1e-07, 1e+16, 1000000000000000.0, 123456789.125, -0.0, 0.0001, 1.5e+300]",
       "[2.0, 0.1, 1e-07, 1e+16, 1000000000000000.0, 123456789.125, -0.0, 0.0001, 1.5e+300]"},
      {"nested", json::parse(R"({"b": [1, {"z": null, "a": true}], "a": "x"})"),
       R"({"b": [1, {"z": null, "a": true}], "a": "x"})", R"({"a": "x", "b": [1, {"a": true, "z": null}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_dumps(c.value), c.plain) << c.name;
    DumpOptions sorted;
    sorted.sort_keys = true;
    // Sorting must reach inner objects as well: in the nested row both b, a and the inner z, a
    // change places.
    EXPECT_EQ(py_dumps(c.value, sorted), c.sorted) << c.name;
  }
}

// Any double prints with the fewest significant digits that read back as it: one digit fewer,
// correctly rounded, reads back as another double.
TEST(PyJson, FloatsPrintShortestAndReadBack) {
  std::mt19937_64 bits(20261219);
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    double d;
    const uint64_t b = bits();
    std::memcpy(&d, &b, sizeof d);
    // NaN is unequal even to itself, so the read-back check could not hold for it.
    if (!std::isfinite(d) || d == 0) continue;
    const std::string text = py_float_repr(d);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    std::string digits;
    for (char c : text.substr(0, text.find('e')))
      if (c >= '0' && c <= '9') digits += c;
    // Zeros at either end only hold places: 0.00012 has the two significant digits 12.
    digits.erase(0, digits.find_first_not_of('0'));
    digits.erase(digits.find_last_not_of('0') + 1);
    // One digit leaves nothing to drop, and the precision below would be -1, which snprintf treats
    // as not given.
    if (digits.size() <= 1) continue;
    char shorter[64];
    // %e prints one digit before the point, so 17 digits give precision 15 and a text of 16.
    std::snprintf(shorter, sizeof shorter, "%.*e", static_cast<int>(digits.size()) - 2, d);
    EXPECT_NE(std::strtod(shorter, nullptr), d) << text << " could be " << shorter;
    ++checked;
  }
  EXPECT_GT(checked, 15000);
}

TEST(PyJson, LayoutOptions) {
  DumpOptions raw;
  raw.ensure_ascii = false;
  EXPECT_EQ(py_dumps(json("\xc3\xa9\xf0\x9f\x98\x80\x7f"), raw), "\"\xc3\xa9\xf0\x9f\x98\x80\x7f\"");

  DumpOptions indented;
  indented.indent = 2;
  EXPECT_EQ(py_dumps(json::parse(R"({"b": [1, 2], "a": {}, "c": []})"), indented),
            "{\n  \"b\": [\n    1,\n    2\n  ],\n  \"a\": {},\n  \"c\": []\n}");

  EXPECT_EQ(py_dumps(json::parse(R"({"b": [1, 2.5], "a": "\u00e9"})"), DumpOptions::compact()),
            R"({"b":[1,2.5],"a":"\u00e9"})");
}

TEST(PyJson, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split because a hex escape would take the b as one more digit.
  EXPECT_EQ(py_dumps(json(std::string("a\xff" "b"))), R"("a\ufffdb")");
}

}  // namespace

namespace {

// Plain runs are looked at sixteen bytes at a time, then eight: a character that needs escaping
// is found wherever it lies in or after such a run, and in either mode.
TEST(PyJson, EscapesAreFoundAtEveryPlaceInALongText) {
  struct Special {
    const char* name;
    std::string text, ascii, utf8;
  };
  const Special specials[] = {
      {"quote", "\"", "\\\"", "\\\""},         {"backslash", "\\", "\\\\", "\\\\"},
      {"newline", "\n", "\\n", "\\n"},         {"control", "\x01", "\\u0001", "\\u0001"},
      {"unit separator", "\x1f", "\\u001f", "\\u001f"}, {"delete", "\x7f", "\\u007f", "\x7f"},
      {"accent", "\xc3\xa9", "\\u00e9", "\xc3\xa9"},  {"space", " ", " ", " "},
      {"tilde", "~", "~", "~"},
  };
  for (const auto& sp : specials)
    for (size_t at = 0; at <= 40; ++at) {
      // Offsets 0 to 40 pass through two runs of sixteen and one of eight, and at 40 nothing
      // follows. At 15 the two bytes of the accent straddle a sixteen-byte boundary.
      const std::string before(at, 'a'), after(40 - at, 'Z');
      DumpOptions utf8;
      utf8.ensure_ascii = false;
      EXPECT_EQ(py_dumps(json(before + sp.text + after)), "\"" + before + sp.ascii + after + "\"")
          << sp.name << " at " << at;
      EXPECT_EQ(py_dumps(json(before + sp.text + after), utf8), "\"" + before + sp.utf8 + after + "\"")
          << sp.name << " at " << at;
    }
}

}  // namespace
