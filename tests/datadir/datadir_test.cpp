// The data-folder rule the agent and the desktop shell share.
#include "reelkit/datadir/datadir.h"

#include <gtest/gtest.h>

namespace reelkit::datadir {
namespace {

struct Case {
  const char* name;
  Environment env;
  std::string expected;
};

// A row's environment holds nothing but the variables it names, so a row that sets two shows which
// wins. An explicit folder is taken as given, /x/y staying /x/y, while the other sources get a
// tail: /xdg becomes /xdg/Reelkit and /h becomes /h/.local/share/Reelkit.
TEST(DataDir, ResolvesInOrder) {
  const Case cases[] = {
      {"explicit folder wins, unchanged", {{"RK_DATA_DIR", "/x/y"}, {"XDG_DATA_HOME", "/xdg"}}, "/x/y"},
      {"explicit folder that is relative stays relative", {{"RK_DATA_DIR", "rel"}}, "rel"},
      {"any spelling of the name", {{"rk_data_dir", "/lower"}, {"HOME", "/h"}}, "/lower"},
      {"capital spelling wins over others", {{"rk_data_dir", "/lower"}, {"RK_DATA_DIR", "/upper"}}, "/upper"},
      {"empty explicit folder counts as unset", {{"RK_DATA_DIR", ""}, {"XDG_DATA_HOME", "/xdg"}}, "/xdg/Reelkit"},
      {"xdg data home", {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/h"}}, "/xdg/Reelkit"},
      {"empty xdg falls to home", {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/Reelkit"},
      {"home", {{"HOME", "/home/ann"}}, "/home/ann/.local/share/Reelkit"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_data_dir(c.env).string(), c.expected) << c.name;
}

TEST(DataDir, WithoutHomeUsesTheAccountsFolder) {
  // With no HOME to build on, the start of the path depends on the account running the test, so
  // only its last two parts and its being absolute are checked.
  auto path = default_data_dir({});
  EXPECT_EQ(path.filename(), "Reelkit");
  EXPECT_EQ(path.parent_path().filename(), "share");
  EXPECT_TRUE(path.is_absolute());
}

}  // namespace
}  // namespace reelkit::datadir
