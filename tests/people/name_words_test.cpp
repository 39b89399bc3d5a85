/*
 * Two tables run names through the helpers that compare people's names. The first covers
 * name_words, which turns a full name into a set of words. The second covers the helpers that take
 * one word: strip_honorific, norm_word and name_skeleton. Both hold plain inputs and expected
 * outputs, so they need no database.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "reelkit/people/casts.h"

namespace reelkit::people {
namespace {

using Words = std::set<std::string>;

// Long vowels shrink in one pass that is not repeated: "ouu" gives "ou", not "o", and "uuu" gives
// "uu". Single letters such as "x" are dropped, yet "II" survives as "i", so length counts before
// shrinking. A bracketed note goes only when it closes on the same line.
TEST(NameWords, Table) {
  const struct {
    std::string name;
    Words words;
  } cases[] = {
      {"Kouta Mirelo-kun (ミレロ)", {"kota", "mirelo"}},
      {"Yuuki Ooka", {"yuki", "oka"}},
      {"A Brave Tale (2019) - Part II", {"brave", "tale", "part", "i"}},
      {"Fort（要塞）Line", {"fort", "line"}},
      {"Café Noir", {"café", "noir"}},
      {"Night_Owl", {"night_owl"}},
      {"O'Neil", {"neil"}},
      {"Ara-Bel-sama", {"ara", "bel"}},
      {"Torin-Dono,", {"torin", "dono"}},
      {"", {}},
      {"(note)", {}},
      {"x", {}},
      {"II", {"i"}},
      {"Oo", {"o"}},
      {"ouu", {"ou"}},
      {"uuu", {"uu"}},
      {"Alpha (Beta (Gamma) Delta) Omega", {"alpha", "delta", "omega"}},
      {"Unit (note", {"unit", "note"}},
      {"Unit (one\nline) end", {"unit", "one", "line", "end"}},
      {"STRASSE Straße", {"strasse"}},
      {"ミレロ 要塞", {"ミレロ", "要塞"}},
      {"-kun Balsan", {"kun", "balsan"}},
  };
  for (const auto& c : cases) EXPECT_EQ(name_words(c.name), c.words) << c.name;
}

// Each helper gets the original word, so norm and skeleton still carry the honorific: "Mirelo-kun"
// gives "mirelokun" and "mrlkn". The skeleton drops vowels and y, then repeats left side by side,
// so "Lulu" ends as "l".
TEST(NameWords, HonorificsAndRomanisations) {
  const struct {
    std::string word, stripped, norm, skeleton;
  } cases[] = {
      {"Mirelo-kun", "Mirelo", "mirelokun", "mrlkn"},
      {"Mirelo-KUN", "Mirelo", "mirelokun", "mrlkn"},
      {"Torin-SAMA", "Torin", "torinsama", "trnsm"},
      {"Ara-Bel-sama", "Ara-Bel", "arabelsama", "rblsm"},
      {"-kun", "-kun", "kun", "kn"},
      {"Balsan", "Balsan", "balsan", "blsn"},
      {"Torin-donovan", "Torin-donovan", "torindonovan", "trndnvn"},
      {"Torin-Dono,", "Torin-Dono,", "torindono", "trndn"},
      {"Marrow", "Marrow", "marrow", "mrw"},
      {"Merow", "Merow", "merow", "mrw"},
      {"Hallie", "Hallie", "hallie", "hl"},
      {"Holly", "Holly", "holly", "hl"},
      {"Tyrell", "Tyrell", "tyrell", "trl"},
      {"Terrell", "Terrell", "terrell", "trl"},
      {"Kouji", "Kouji", "koji", "kj"},
      {"Yuuna", "Yuuna", "yuna", "n"},
      {"Abbey", "Abbey", "abbey", "b"},
      {"Lulu", "Lulu", "lulu", "l"},
      {"R2-D2", "R2-D2", "r2d2", "r2d2"},
      {"Café", "Café", "caf", "cf"},
      {"ミレロ", "ミレロ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_honorific(c.word), c.stripped) << c.word;
    EXPECT_EQ(norm_word(c.word), c.norm) << c.word;
    EXPECT_EQ(name_skeleton(c.word), c.skeleton) << c.word;
  }
}

}  // namespace
}  // namespace reelkit::people
