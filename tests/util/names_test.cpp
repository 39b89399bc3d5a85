/*
 * Runs tables of UTF-8 texts through the checks for names and folders and compares each answer
 * with the expected one. without_unfit cleans a text and unfit_in_name has to accept what it
 * returns, so those two are tested against each other as well as against the table. shows_nothing
 * and unfit_folder answer yes or no, the latter for a whole path. The tests share no state and can
 * run in any order; a new rule needs a case that is refused and a near neighbour that passes.
 */
#include "reelkit/util/names.h"

#include <gtest/gtest.h>

namespace reelkit::util {
namespace {

// Texts that are notes rather than names (a clip's label) keep what shows and lose the rest;
// a joiner stranded by what was dropped goes too.
TEST(Names, WithoutUnfitKeepsWhatShows) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // A hex escape takes in every hex digit that follows it, so a literal is cut where the next
  // letter could be one: "\x8f" "b" is a byte and a letter, while "\x8fb" would be a single escape
  // too large for a char. Dropped characters leave no space behind: "first line\r\nsecond" becomes
  // "first linesecond".
  const Case cases[] = {
      {"plain", "Ep 01 - the duel", "Ep 01 - the duel"},
      {"line breaks", "first line\r\nsecond", "first linesecond"},
      {"override", "\xe2\x80\xae" "gnp.exe", "gnp.exe"},
      {"zero-width space and mark", "a\xe2\x80\x8b\xe2\x80\x8f" "b", "ab"},
      {"joiner left alone", "a\xe2\x80\x8b\xe2\x80\x8d", "a"},
      {"joiner in an emoji", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"},
      {"only invisible", "\xef\xbb\xbf\xe2\x80\x8b", ""},
      {"hidden tag text", "Kira\xf3\xa0\x81\xa9\xf3\xa0\x81\xa7\xf3\xa0\x81\xae", "Kira"},
      {"soft hyphen", "Ki\xc2\xadra", "Kira"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_unfit(c.in), c.out) << c.name;
    // The cleaned text must pass the check itself. Dropping just the zero-width space from "joiner
    // left alone" would leave "a" with a joiner at its end, which is still unfit, so cleaning has
    // to look again at the neighbours that remain.
    EXPECT_FALSE(unfit_in_name(without_unfit(c.in))) << c.name;
  }
  // The answer is the refused character itself, not its position, so a caller can name it.
  EXPECT_EQ(unfit_in_name("ab\xe2\x80\x8f" "c"), U'\u200f');
  EXPECT_FALSE(unfit_in_name("ab"));
}

// "Kira" with a character of each invisible kind Unicode has, from its own properties
// (Default_Ignorable_Code_Point, format characters), refused wherever it stands; the joiners
// between two visible characters, variation selectors right after one and the recommended
// emoji flag tag sequences pass.
TEST(Names, InvisibleCharactersAreRefusedAsUnicodeMarksThem) {
  // `unfit` is the first refused character in the order of the text, or nullopt when the text
  // passes: of the six tags after "Kira" only the first, U+E0069, is reported.
  struct Case {
    const char* name;
    std::string text;
    std::optional<char32_t> unfit;
  };
  const std::string kira = "Kira";
  // Used twice: bare after letters, and between a flag emoji and a cancel tag. Both report the
  // first tag, so a flag in front does not excuse tags that name no known flag.
  const std::string tags_ignore = "\xf3\xa0\x81\xa9\xf3\xa0\x81\xa7\xf3\xa0\x81\xae\xf3\xa0\x81\xaf\xf3\xa0\x81\xb2\xf3\xa0\x81\xa5";
  // Several characters stand here both refused and accepted, because the neighbours decide. The
  // variation selector fails alone and after a blank but passes after a visible character; the
  // joiner after a virama passes even at the end of a word, yet fails when no letter comes before
  // the virama.
  const Case cases[] = {
      {"plain", kira, std::nullopt},
      {"tag characters spelling ignore", kira + tags_ignore, U'\U000E0069'},
      {"tag space", kira + "\xf3\xa0\x80\xa0", U'\U000E0020'},
      {"cancel tag", kira + "\xf3\xa0\x81\xbf", U'\U000E007F'},
      {"function application", "Ki\xe2\x81\xa1ra", U'\u2061'},
      {"invisible plus", "Ki\xe2\x81\xa4ra", U'\u2064'},
      {"Mongolian vowel separator", "Ki\xe1\xa0\x8era", U'\u180E'},
      {"interlinear annotation anchor", "Ki\xef\xbf\xb9ra", U'\uFFF9'},
      {"interlinear annotation terminator", "Ki\xef\xbf\xbbra", U'\uFFFB'},
      {"inhibit symmetric swapping", "Ki\xe2\x81\xaara", U'\u206A'},
      {"nominal digit shapes", "Ki\xe2\x81\xafra", U'\u206F'},
      {"musical symbol begin beam", "Ki\xf0\x9d\x85\xb3ra", U'\U0001D173'},
      {"musical symbol end phrase", "Ki\xf0\x9d\x85\xbara", U'\U0001D17A'},
      {"soft hyphen", "Ki\xc2\xadra", U'\u00AD'},
      {"Hangul filler", "\xe3\x85\xa4" + kira, U'\u3164'},
      {"Hangul choseong filler", kira + "\xe1\x85\x9f", U'\u115F'},
      {"combining grapheme joiner", "Ki\xcd\x8fra", U'\u034F'},
      {"right-to-left override", "\xe2\x80\xae" + kira, U'\u202E'},
      {"zero-width space", "Ki\xe2\x80\x8bra", U'\u200B'},
      {"variation selector alone", "\xef\xb8\x8f", U'\uFE0F'},
      {"variation selector after a blank", "Kira \xef\xb8\x8f", U'\uFE0F'},
      {"emoji variation selector", "Kira \xe2\x9d\xa4\xef\xb8\x8f", std::nullopt},
      {"text variation selector", "\xe2\x98\x80\xef\xb8\x8e Kira", std::nullopt},
      {"joiner after a variation selector", "\xe2\x9d\xa4\xef\xb8\x8f\xe2\x80\x8d\xf0\x9f\x94\xa5", std::nullopt},
      {"Persian non-joiner", "\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xb1\xd9\x88\xd9\x85", std::nullopt},
      {"Devanagari joiner after a virama", "\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8d\xe0\xa4\xb7", std::nullopt},
      {"Malayalam chillu written with a joiner, ending the word", "\xe0\xb4\x85\xe0\xb4\xb5\xe0\xb4\xa8\xe0\xb5\x8d\xe2\x80\x8d", std::nullopt},
      {"the same chillu before a space", "\xe0\xb4\x85\xe0\xb4\xb5\xe0\xb4\xa8\xe0\xb5\x8d\xe2\x80\x8d \xe0\xb4\xb5", std::nullopt},
      {"joiner after a virama with no letter before it", "\xe0\xb5\x8d\xe2\x80\x8d", U'\u200D'},
      {"emoji family", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", std::nullopt},
      {"joiner at the start", "\xe2\x80\x8d" + kira, U'\u200D'},
      {"flag of Scotland",
       "\xf0\x9f\x8f\xb4\xf3\xa0\x81\xa7\xf3\xa0\x81\xa2\xf3\xa0\x81\xb3\xf3\xa0\x81\xa3\xf3\xa0\x81\xb4\xf3\xa0\x81\xbf",
       std::nullopt},
      {"flag with tags that name no flag", "\xf0\x9f\x8f\xb4" + tags_ignore + "\xf3\xa0\x81\xbf", U'\U000E0069'},
      {"Arabic number sign (drawn)", "\xd8\x80\xd9\xa1\xd9\xa2", std::nullopt},
      {"Japanese", "\xe3\x82\xa2\xe3\x83\x8b\xe3\x83\xa1", std::nullopt},
  };
  // Two optionals are equal if both are empty or both hold the same value, so this checks at once
  // whether a text is refused and for which character.
  for (const auto& c : cases) EXPECT_EQ(unfit_in_name(c.text), c.unfit) << c.name;
}

// Blanks, invisible characters and combining marks without a base add up to nothing, alone or
// mixed. One visible character is enough to turn the answer: the lone mark is true, "e" with a
// mark is false.
TEST(Names, ShowsNothing) {
  struct Case {
    std::string text;
    bool nothing;
  };
  // The empty text shows nothing, although unfit_in_name finds no fault in it (the "only
  // invisible" case above ends as ""). Code that needs a name people can see therefore has to ask
  // both questions.
  const Case cases[] = {
      {"", true},
      {" \xe3\x85\xa4\xc2\xad\xe2\x80\x8b", true},
      {"\xe1\x85\x9f", true},
      {"\xcd\x8f", true},
      {"\xef\xb8\x8f", true},
      {"\xf3\xa0\x81\xa9\xf3\xa0\x81\xa7", true},
      {"\xef\xbf\xb9", true},
      {"\xe2\xa0\x80", true},
      {"\xf0\x9d\x85\x99", true},
      {"\xcc\x80", true},
      {" \xcc\x80\xe2\x83\x9d ", true},
      {"e\xcc\x81", false},
      {"a\xe2\xa0\x80" "b", false},
      {" a ", false},
      {"\xe3\x82\xa2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shows_nothing(c.text), c.nothing) << c.text;
}

// A folder is judged part by part: a part may not show nothing, and "/" is no visible neighbour
// for a joiner.
TEST(Names, FoldersAreJudgedPartByPart) {
  struct Case {
    const char* name;
    std::string path;
    bool unfit;
  };
  // The empty pieces before the first "/" and after the last one are not judged as parts:
  // "/media/Exports/" passes even though shows_nothing("") is true. A space within "Season 1"
  // passes too, while a part made of one space alone is refused.
  const Case cases[] = {
      {"plain", "/media/Exports/Season 1", false},
      {"trailing separator", "/media/Exports/", false},
      {"Windows form", "D:\\Media\\Exports", false},
      {"Hangul filler part", "/media/\xe3\x85\xa4", true},
      {"Hangul filler part in the middle", "/media/\xe3\x85\xa4/Exports", true},
      {"choseong filler part", "/media/\xe1\x85\x9f", true},
      {"combining grapheme joiner part", "/media/\xcd\x8f", true},
      {"variation selector part", "/media/\xef\xb8\x8f", true},
      {"blank part", "/media/ /Exports", true},
      {"braille blank part", "/media/\xe2\xa0\x80", true},
      {"lone combining mark part", "/media/\xcc\x80/Exports", true},
      {"joiner at the start of a part", "/media/\xe2\x80\x8dx", true},
      {"joiner at the end of a part", "/media/x\xe2\x80\x8d/y", true},
      {"variation selector at the start of a part", "/media/\xef\xb8\x8fx", true},
      {"joiner inside a part", "/media/\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", false},
      {"override", "/media/\xe2\x80\xae" "gnp", true},
      {"tag characters", "/media/Kira\xf3\xa0\x81\xa9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(unfit_folder(c.path), c.unfit) << c.name;
}

}  // namespace
}  // namespace reelkit::util
