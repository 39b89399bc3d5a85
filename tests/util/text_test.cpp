/*
 * Holds the text, number and regex helpers to Python's results, mostly through tables of input and
 * expected output. Non-ASCII text is spelled as UTF-8 bytes, so the expectations do not depend on
 * the source file's encoding. Parsers report bad input as an empty optional, whereas a malformed
 * pattern throws when the Regex is built.
 */
#include "reelkit/util/text.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "reelkit/util/log.h"

#include <gtest/gtest.h>

using namespace reelkit::util;
namespace util = reelkit::util;

TEST(Text, CaseRulesFollowPython) {
  EXPECT_EQ(casefold("Stra\xc3\x9f" "e"), "strasse");                  // ß folds to ss
  EXPECT_EQ(lower("\xc4\xb0"), "i\xcc\x87");                           // İ -> i + combining dot
  // The same capital sigma lowers in two ways: to cf 83 at the start of the word and to cf 82 at
  // its end, so lower must look at the neighbouring letters.
  EXPECT_EQ(lower("\xce\xa3\xce\x91\xce\xa3"), "\xcf\x83\xce\xb1\xcf\x82");  // final sigma
  EXPECT_EQ(upper("\xef\xac\x81"), "FI");                             // ligature fi
  EXPECT_EQ(nfc("e\xcc\x81"), "\xc3\xa9");
  EXPECT_EQ(strip("\xe3\x80\x80 a b\t\n"), "a b");                    // ideographic space
  EXPECT_EQ(char_count("\xc3\xa9\xf0\x9f\x98\x80"), 2u);
}

TEST(Text, RoundingMatchesPython) {
  struct {
    double x;
    int nd;
    double want;
  } cases[] = {{2.675, 2, 2.67}, {0.125, 2, 0.12}, {1.0005, 3, 1.0}, {2.5, 0, 2.0}, {-0.5, 0, -0.0}, {1250, -2, 1200}};
  // The stored binary value decides, not the decimal as written: 2.675 is held slightly below the
  // tie and gives 2.67. 0.125 is held exactly, a true tie, and goes to the even 0.12. A negative
  // nd rounds left of the point, so 1250 becomes 1200.
  for (auto& c : cases) EXPECT_EQ(round_half_even(c.x, c.nd), c.want) << c.x << " " << c.nd;
  EXPECT_EQ(round_to_int(2.5), 2);
  EXPECT_EQ(round_to_int(3.5), 4);
  EXPECT_EQ(format_fixed(0.05, 1), "0.1");
  EXPECT_EQ(format_fixed(2.675, 2), "2.67");
  EXPECT_EQ(format_fixed(0.5, 0), "0");
  EXPECT_EQ(floor_div(-7, 2), -4);
  // The remainder takes the divisor's sign and agrees with floor_div: -7 - (-4 * 2) = 1, where
  // C++'s % gives -1.
  EXPECT_EQ(py_mod(-7, 2), 1);
  EXPECT_EQ(py_mod(7, -2), -1);
}

TEST(Text, RegexHasPythonMeaning) {
  Regex words(R"(\w*)");
  std::vector<std::string> found;
  for (auto& m : words.finditer("ab c")) found.push_back(m.str());
  // An empty match may directly follow a non-empty one: after "ab" comes an empty match at the
  // space, and after "c" another at the end.
  EXPECT_EQ(found, (std::vector<std::string>{"ab", "", "c", ""}));

  Regex mail(R"((\w+)@(?P<d>\w+))");
  EXPECT_EQ(mail.sub("me@host x@y", R"(\2-\g<d>-\1)"), "host-host-me y-y-x");
  EXPECT_EQ(Regex(R"(\s+)").split("a  b c"), (std::vector<std::string>{"a", "b", "c"}));

  // Unicode classes and look-behind, which std::regex lacks.
  EXPECT_TRUE(Regex(R"(^\w+$)").search("\xe6\x97\xa5\xe6\x9c\xac\xc3\xa9"));
  auto m = Regex(R"((?<=S)\d{2})").search("S01E02");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "01");
  EXPECT_TRUE(Regex("CAF\xc3\x89", {.ignore_case = true}).search("un caf\xc3\xa9"));
  EXPECT_FALSE(Regex("abc").fullmatch("abcd"));
  EXPECT_THROW(Regex("(unclosed"), RegexError);
}

// The Python text rules every layer shares, one row per case; the expected values are what
// CPython 3.11 gives.
TEST(Text, PythonTextRules) {
  struct StripCase { std::string in, out; };
  for (const auto& c : std::vector<StripCase>{
           {"  a b \t\n", "a b"},
           {"\x1c\x1d\x1e\x1fx\x1f", "x"},               // str.isspace() takes the separators
           {"\xc2\x85x\xc2\xa0", "x"},                     // NEL and no-break space
           {"\xe3\x80\x80x\xe2\x80\xaf", "x"},             // ideographic and narrow no-break space
           {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero width space is not space
           {"", ""},
           {" \t ", ""}}) {
    EXPECT_EQ(util::strip(c.in), c.out) << c.in;
    EXPECT_EQ(util::strip_view(c.in), c.out) << c.in;
  }

  struct DecodeCase { std::string in, out; };
  const std::string R = "\xef\xbf\xbd";
  for (const auto& c : std::vector<DecodeCase>{
           {"abc", "abc"},
           {"a\xff" "b", "a" + R + "b"},
           {"\xe2\x82", R},                    // one maximal subpart, one replacement
           {"\xe2\x82" "A", R + "A"},
           {"\xf0\x9f\x98", R},
           {"\xed\xa0\x80", R + R + R},       // a surrogate: each byte on its own
           {"\xc0\xaf", R + R},               // overlong
           {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
           {"\xe2\x82\xac", "\xe2\x82\xac"}}) {
    // A cut-off sequence gives one replacement for the bytes that could still have begun a
    // character, so e2 82 yields one. In ed a0 80 the second byte can never follow ed, so each of
    // the three is replaced.
    EXPECT_EQ(util::utf8_replace(c.in), c.out);
    EXPECT_EQ(util::is_valid_utf8(c.in), c.in == c.out);
  }

  EXPECT_EQ(util::char_count("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), 4u);
  EXPECT_EQ(util::code_point_offset("a\xc3\xa9" "b", 2), 3u);
  // An index past the last character stops at the text's length in bytes.
  EXPECT_EQ(util::code_point_offset("ab", 9), 2u);

  struct IntCase { std::string in; std::optional<long long> out; };
  for (const auto& c : std::vector<IntCase>{
           {" 42 ", 42}, {"-7", -7}, {"+3", 3}, {"\xd9\xa1\xd9\xa2", 12},  // Arabic-Indic digits
           {"4.0", std::nullopt}, {"", std::nullopt}, {"- 1", std::nullopt},
           {"9999999999999999999999", std::nullopt}}) {
    // Space around the number and non-ASCII digits are accepted, space after the sign is not, and
    // a value too large for long long gives no result instead of a wrapped one.
    EXPECT_EQ(util::py_int(c.in), c.out) << c.in;
  }
  EXPECT_EQ(util::py_float(" 2.5e1 "), 25.0);
  EXPECT_TRUE(std::isinf(*util::py_float("-Infinity")));
  // strtod would read this as hexadecimal 16, but Python's float() refuses it.
  EXPECT_FALSE(util::py_float("0x10").has_value());
  EXPECT_FALSE(util::py_float(".").has_value());

  EXPECT_EQ(util::normalize_newlines("a\r\nb\rc\n"), "a\nb\nc\n");
  EXPECT_EQ(util::ascii_lower("SubRip.SRT"), "subrip.srt");
  EXPECT_EQ(util::demangle(typeid(std::runtime_error).name()), "std::runtime_error");
  EXPECT_EQ(util::demangle("not a mangled name"), "not a mangled name");
}
