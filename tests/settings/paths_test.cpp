/*
 * Checks how PathMap turns a string of agent=host entries into ordered pairs and then rewrites
 * paths between the two sides. The parse tests compare the resulting pairs or the error text, and
 * the translation tests send one path through to_host or to_agent. A path that no entry covers
 * comes back unchanged in either direction. Every row builds its own map, so rows cannot affect
 * each other.
 */
#include "reelkit/settings/paths.h"

#include <gtest/gtest.h>

#include <vector>

namespace reelkit {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(PathMapParse, EntriesAndBlanks) {
  struct Case {
    std::string mapping;
    Pairs pairs;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" ; ;; \t;", {}},
      {"  /footage  =  D:\\Footage ;  ", {{"/footage", "D:\\Footage"}}},
      {"/a=b=c", {{"/a", "b=c"}}},
      {"/a=X:\\A;/b=Y:\\B", {{"/a", "X:\\A"}, {"/b", "Y:\\B"}}},
  };
  for (const auto& c : cases) {
    PathMap m(c.mapping);
    EXPECT_EQ(m.pairs(), c.pairs) << c.mapping;
    // The map is true exactly when it holds a pair, so a string of blanks and semicolons counts as
    // no map.
    EXPECT_EQ(static_cast<bool>(m), !c.pairs.empty()) << c.mapping;
  }
}

// The message quotes the trimmed entry, so " = " is shown as '='. Backslashes are doubled and
// control characters escaped. Double quotes replace single ones when the entry holds an apostrophe
// but no double quote. A good entry before the bad one does not save the string.
TEST(PathMapParse, MalformedEntriesNameThemselves) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/footage", "bad RK_PATH_MAP entry '/footage'; expected agent=host"},
      {"=D:\\x", "bad RK_PATH_MAP entry '=D:\\\\x'; expected agent=host"},
      {"/a=", "bad RK_PATH_MAP entry '/a='; expected agent=host"},
      {"D:\\Footage", "bad RK_PATH_MAP entry 'D:\\\\Footage'; expected agent=host"},
      {"/ok=D:\\ok; it's", "bad RK_PATH_MAP entry \"it's\"; expected agent=host"},
      {"a'b\"c", "bad RK_PATH_MAP entry 'a\\'b\"c'; expected agent=host"},
      {"a\x01z", "bad RK_PATH_MAP entry 'a\\x01z'; expected agent=host"},
      {"a\tb\nc\x7f", "bad RK_PATH_MAP entry 'a\\tb\\nc\\x7f'; expected agent=host"},
      // Letters past ASCII, C1 controls and ill-formed bytes are kept as typed.
      {"caf\xc3\xa9\xc2\x9b\xff\xe2\x82", "bad RK_PATH_MAP entry 'caf\xc3\xa9\xc2\x9b\xff\xe2\x82'; expected agent=host"},
      {" = ", "bad RK_PATH_MAP entry '='; expected agent=host"},
  };
  for (const auto& [mapping, message] : cases) {
    try {
      PathMap m(mapping);
      // Reached only if the constructor did not throw; without it a wrongly accepted entry would
      // pass unnoticed.
      ADD_FAILURE() << "accepted " << mapping;
    } catch (const PathMapError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

struct Way {
  std::string mapping;
  std::string in;
  std::string out;
};

// Entries are tried in order and the first match wins, not the longest: with /footage listed
// before /footage/a, the path /footage/a/1.mov goes to D:\F\a\1.mov. Matches end at a whole
// component, so /footage2 is not under /footage.
TEST(PathMapTranslate, ToHost) {
  const std::vector<Way> cases = {
      {"", "/footage/a.mov", "/footage/a.mov"},
      {"/footage=D:\\Footage", "/footage/day1/a.mov", "D:\\Footage\\day1\\a.mov"},
      {"/footage=D:\\Footage", "/footage", "D:\\Footage"},
      {"/footage=D:\\Footage", "/footage/", "D:\\Footage"},
      {"/footage=D:\\Footage", "/footage//x", "D:\\Footage\\x"},
      {"/footage=D:\\Footage", "/footage2/a.mov", "/footage2/a.mov"},
      {"/footage=D:\\Footage", "/Footage/a.mov", "/Footage/a.mov"},
      {"/footage/=D:\\Footage\\", "/footage/a", "D:\\Footage\\a"},
      {"/footage=D:\\", "/footage", "D:\\"},
      {"/footage=D:\\", "/footage/a", "D:\\a"},
      {"/footage=D:", "/footage/a/b.mov", "D:/a/b.mov"},
      {"/footage=D:", "/footage", "D:/"},
      {"/nas=\\\\nas\\footage", "/nas/x/y.mov", "\\\\nas\\footage/x/y.mov"},
      {"/footage/a=X:\\A;/footage=D:\\F", "/footage/a/1.mov", "X:\\A\\1.mov"},
      {"/footage/a=X:\\A;/footage=D:\\F", "/footage/b/2.mov", "D:\\F\\b\\2.mov"},
      {"/footage=D:\\F;/footage/a=X:\\A", "/footage/a/1.mov", "D:\\F\\a\\1.mov"},
      {"/=/mnt/host", "/x/y", "/mnt/host/x/y"},
      {"C:\\Media=/media", "c:\\MEDIA\\Show\\e1.mkv", "/media/Show/e1.mkv"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PathMap(c.mapping).to_host(c.in), c.out) << c.mapping << " | " << c.in;
}

// Case is ignored for a prefix such as D:\Footage, but a bare D: and a \\nas share must match
// exactly. The rest of the path keeps its own case: d:/FOOTAGE/Day1/a.mov becomes
// /footage/Day1/a.mov.
TEST(PathMapTranslate, ToAgent) {
  const std::vector<Way> cases = {
      {"", "D:\\Footage\\a.mov", "D:\\Footage\\a.mov"},
      {"/footage=D:\\Footage", "D:\\Footage\\day1\\a.mov", "/footage/day1/a.mov"},
      {"/footage=D:\\Footage", "d:/FOOTAGE/Day1/a.mov", "/footage/Day1/a.mov"},
      {"/footage=D:\\Footage", "D:/Footage\\day1/a.mov", "/footage/day1/a.mov"},
      {"/footage=D:\\Footage", "D:\\Footage", "/footage"},
      {"/footage=D:\\Footage", "D:\\Footage2\\a", "D:\\Footage2\\a"},
      {"/footage=D:\\Footage", "E:\\x", "E:\\x"},
      {"/footage=D:", "d:\\a", "d:\\a"},
      {"/footage=D:", "D:\\a\\b", "/footage/a/b"},
      {"/nas=\\\\nas\\footage", "\\\\NAS\\footage\\x", "\\\\NAS\\footage\\x"},
      {"/nas=\\\\nas\\footage", "\\\\nas\\footage\\x\\y.mov", "/nas/x/y.mov"},
      {"C:\\Media=/media", "/media/Show/e1.mkv", "C:\\Media\\Show\\e1.mkv"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PathMap(c.mapping).to_agent(c.in), c.out) << c.mapping << " | " << c.in;
}

}  // namespace
}  // namespace reelkit
