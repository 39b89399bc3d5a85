/*
 * Checks that regex_literal turns a text into a pattern matching that text itself, and that
 * py_truthy judges JSON values as Python's bool() does.
 */
#include "reelkit/util/regex_literal.h"

#include <gtest/gtest.h>

#include "reelkit/util/pytruth.h"
#include "reelkit/util/text.h"

namespace reelkit::util {
namespace {

TEST(RegexLiteral, EscapesAsciiPunctuationOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"abc123", "abc123"},
      {"a.b*c", "a\\.b\\*c"},
      {"under_score and space", "under\\_score\\ and\\ space"},
      {"caf\xC3\xA9 (x)", "caf\xC3\xA9\\ \\(x\\)"},
  };
  for (const auto& c : cases) EXPECT_EQ(regex_literal(c.in), c.out) << c.in;
}

TEST(RegexLiteral, MatchesItsOwnTextOnly) {
  const std::string text = "1+1=2? [yes] $5 ^_^ caf\xC3\xA9";
  Regex re(regex_literal(text));
  // Left unescaped, the + would be a repeat wanting 11, and the text would not find itself.
  EXPECT_TRUE(re.search(text).has_value());
  EXPECT_FALSE(re.search("11=2? [yes] $5 ^_^ caf\xC3\xA9").has_value());
}

TEST(PyTruthy, FollowsPythonTruthValues) {
  struct Case {
    json value;
    bool truthy;
  } cases[] = {
      {json(nullptr), false}, {json(false), false}, {json(true), true},    {json(0), false},
      {json(0.0), false},     {json(-1), true},     {json(0.5), true},     {json(""), false},
      {json("0"), true},      {json::array(), false}, {json::array({0}), true}, {json::object(), false},
      {json{{"a", nullptr}}, true},
  };
  // Strings and containers count by length, not content: "0", [0] and {"a": null} are true, while
  // their empty forms are false.
  for (const auto& c : cases) EXPECT_EQ(py_truthy(c.value), c.truthy) << c.value.dump();
}

}  // namespace
}  // namespace reelkit::util
