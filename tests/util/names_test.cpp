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
  const Case cases[] = {
      {"plain", "Ep 01 - the duel", "Ep 01 - the duel"},
      {"line breaks", "first line\r\nsecond", "first linesecond"},
      {"override", "\xe2\x80\xae" "gnp.exe", "gnp.exe"},
      {"zero-width space and mark", "a\xe2\x80\x8b\xe2\x80\x8f" "b", "ab"},
      {"joiner left alone", "a\xe2\x80\x8b\xe2\x80\x8d", "a"},
      {"joiner in an emoji", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"},
      {"only invisible", "\xef\xbb\xbf\xe2\x80\x8b", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_unfit(c.in), c.out) << c.name;
    EXPECT_FALSE(unfit_in_name(without_unfit(c.in))) << c.name;
  }
  EXPECT_EQ(unfit_in_name("ab\xe2\x80\x8f" "c"), U'\u200f');
  EXPECT_FALSE(unfit_in_name("ab"));
}

TEST(Names, ShowsNothing) {
  EXPECT_TRUE(shows_nothing(""));
  EXPECT_TRUE(shows_nothing(" \xe3\x85\xa4\xc2\xad\xe2\x80\x8b"));
  EXPECT_FALSE(shows_nothing(" a "));
  EXPECT_FALSE(shows_nothing("\xe3\x82\xa2"));
}

}  // namespace
}  // namespace reelkit::util
