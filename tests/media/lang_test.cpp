/*
 * Pins how language tags are reduced to a short code and when two tags count as the same language.
 */
#include "reelkit/media/lang.h"

#include <gtest/gtest.h>

#include <tuple>

namespace reelkit::media {
namespace {

TEST(LanguageCodes, Normalize) {
  // Case, outer blanks and everything from the first '-' or '_' are dropped, so "Eng_GB" becomes
  // "eng" and then "en". Unknown codes pass through; "-en" has nothing before its hyphen and gives
  // none.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"ENG", "en"},   {" jpn ", "ja"},  {"chi", "zh"},     {"fre-CA", "fr"},      {"en-US", "en"},
      {"pt_BR", "pt"}, {"zh-Hant", "zh"}, {"Eng_GB", "en"},  {"nob", "no"},         {"und", "und"},
      {"x", "x"},      {"iw", "iw"},      {"may", "ms"},     {"per", "fa"},         {std::nullopt, std::nullopt},
      {"", std::nullopt}, {"   ", std::nullopt}, {"-en", std::nullopt}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize(in), out) << in.value_or("<none>");
}

TEST(LanguageCodes, SameLanguage) {
  using O = std::optional<std::string>;
  // Two missing tags are not the same language, though two empty optionals would compare equal.
  // "nob" becomes "no" while "nb" does not, so that pair differs.
  const std::vector<std::tuple<O, O, bool>> cases = {
      {"eng", "en", true},   {"ger", "de-DE", true}, {"fre", "fra", true},   {"nor", "nob", true},
      {"und", "und", true},  {"xx", "XX", true},     {std::nullopt, std::nullopt, false},
      {"", "", false},       {"en", std::nullopt, false}, {std::nullopt, "en", false},
      {"nob", "nb", false},  {"iw", "heb", false},   {"dut", "nld", true},   {"en", "eng-US", true}};
  for (const auto& [a, b, same] : cases)
    EXPECT_EQ(same_language(a, b), same) << a.value_or("<none>") << " / " << b.value_or("<none>");
}

}  // namespace
}  // namespace reelkit::media
