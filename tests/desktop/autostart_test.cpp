// Start at login through an XDG autostart entry: the entry's Exec line starts the shell with
// "--hidden", and the state read back follows enable and disable.
#include <gtest/gtest.h>

#include "desktop/webview/platform.h"
#include "tests/support/support.h"

namespace reelkit::webview {
namespace {

using testing::EnvGuard;
using testing::read_text;
using testing::Scratch;

TEST(Autostart, EntryFollowsEnableAndDisable) {
  Scratch s;
  EnvGuard env("XDG_CONFIG_HOME", (s / "config").string());
  auto autostart = make_xdg_autostart("com.reelkit.desktop", "Tavelin", "/opt/Tavelin app/reelkit_desktop", {"--hidden"});
  auto entry = s / "config" / "autostart" / "com.reelkit.desktop.desktop";
  EXPECT_EQ(autostart->is_enabled(), false);
  ASSERT_TRUE(autostart->enable());
  EXPECT_EQ(autostart->is_enabled(), true);
  std::string text = read_text(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Tavelin\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/Tavelin app/reelkit_desktop\" --hidden\n"), std::string::npos) << text;
  // Removing the package leaves this file in the user's folder: the session skips an entry whose
  // TryExec program is gone, so the entry names the program it starts.
  EXPECT_NE(text.find("\nTryExec=/opt/Tavelin app/reelkit_desktop\n"), std::string::npos) << text;
  ASSERT_TRUE(autostart->enable());  // again: the same entry, written whole
  EXPECT_EQ(read_text(entry), text);
  ASSERT_TRUE(autostart->disable());
  EXPECT_EQ(autostart->is_enabled(), false);
  EXPECT_TRUE(autostart->disable());  // nothing to remove is fine
  // An entry switched off by the desktop's own settings reads as off.
  testing::write_text(entry, "[Desktop Entry]\nExec=x --hidden\nHidden=true\n");
  EXPECT_EQ(autostart->is_enabled(), false);
}

TEST(Autostart, ExecArgumentsAreQuotedWhereNeeded) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/reelkit_desktop", "/usr/bin/reelkit_desktop"},
      {"--hidden", "--hidden"},
      {"/a b/c", "\"/a b/c\""},
      {"/a\"b$c`d\\e", "\"/a\\\"b\\$c\\`d\\\\e\""},
      {"50%", "\"50%%\""},
      {"", "\"\""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(desktop_exec_quote(in), out) << in;
}

TEST(Autostart, EntryValuesEscapeBackslashesAndLineBreaks) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/tavelin/reelkit_desktop", "/opt/tavelin/reelkit_desktop"},
      {"/a b/c", "/a b/c"},
      {"/a\\b", "/a\\\\b"},
      {"/a\nExec=evil", "/a\\nExec=evil"},
      {"/a\tb\rc", "/a\\tb\\rc"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(desktop_value_escape(in), out) << in;
}

}  // namespace
}  // namespace reelkit::webview
