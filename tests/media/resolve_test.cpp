// The Resolve picks file's place, the menu script's Lua literals (checked by luac when it is
// installed) and installing the script only when its text changed.
#include <gtest/gtest.h>

#include "reelkit/media/resolve.h"
#include "reelkit/util/process.h"
#include "tests/media/media_fixture.h"

namespace reelkit::media {
namespace {

using mediatest::TempDir;
namespace fs = std::filesystem;

// Sets or clears one environment variable for the length of a scope and puts the former state back
// at its end, even when an ASSERT leaves the test early. The environment belongs to the whole
// process, so a change left behind would reach later tests.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
    const char* old = std::getenv(name);
    // The value is copied before setenv runs, because the pointer from getenv may stop being valid
    // once the variable changes.
    if (old) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    // An empty optional means the variable did not exist, which is different from existing with an
    // empty value; the first is restored by removing it.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard. The tests pass string literals,
  // which do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Resolve, PicksPathAndNames) {
  EXPECT_EQ(picks_path("/data/store"), fs::path("/data/store/resolve/picks.xml"));
  EXPECT_EQ(SCRIPT_NAME, "Tavelin - import picks.lua");
  EXPECT_EQ(BIN_NAME, "Tavelin picks");
}

TEST(Resolve, LuaLiteralsEscapeEverythingThatEndsOrBendsAString) {
  EXPECT_EQ(lua_string("a\\b\"c\nd"), "\"a\\\\b\\\"c\\nd\"");
  // Control characters become decimal escapes of exactly three digits. The padding matters when a
  // digit follows: a tab and then 1 must give \0091, as Lua would read \91 as one character.
  EXPECT_EQ(lua_string("x\ry\t1\x7f"), "\"x\\013y\\0091\\127\"");
  // UTF-8 bytes pass unchanged, and so do ]] and --, which have no meaning inside a double-quoted
  // Lua string.
  EXPECT_EQ(lua_string("D:\\Ca\xC3\xA9\\]]--"), "\"D:\\\\Ca\xC3\xA9\\\\]]--\"");
}

// Each path tries to break out of the literal it is written into: by a quote, a line end, a
// closing long bracket, or a final backslash that would escape the closing quote.
TEST(Resolve, HostilePathsGiveAScriptLuacAccepts) {
  TempDir d;
  const std::vector<std::string> paths = {
      "C:\\Users\\x\\picks.xml", "/a/\"quote\"/b", "/a/\n/os.execute('rm -rf /')--", "/a/\r\n\\\"]]\x01\x1b[0m",
      "/ends/with/backslash\\"};
  for (size_t i = 0; i < paths.size(); ++i) {
    const fs::path folder = d.path() / std::to_string(i);
    auto script = install_script(paths[i], folder);
    ASSERT_TRUE(script);
    const std::string text = mediatest::read_all(*script);
    EXPECT_EQ(text.find("{{"), std::string::npos);
    EXPECT_NE(text.find(lua_string(paths[i])), std::string::npos);
    // Holds for the paths with a carriage return too, since theirs must appear as \013 and not as
    // a raw byte.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    auto luac = util::which("luac5.4") ? util::which("luac5.4") : util::which("luac");
    // Without luac only the syntax check is left out; the text checks above have already run for
    // this path.
    if (!luac) continue;
    util::ProcessOptions o;
    o.timeout_s = 60;
    // With -p luac only parses the script: it is not run and no compiled file is written.
    auto r = util::run_process({*luac, "-p", script->string()}, o);
    EXPECT_EQ(r.exit_code, 0) << paths[i] << ": " << r.err;
  }
}

TEST(Resolve, InstallsOnlyWhereResolveIsAndOnlyWhenChanged) {
  TempDir d;
  // Points at a folder that doesn't exist yet, so the first half can prove that looking for
  // Resolve creates nothing.
  EnvGuard appdata("APPDATA", (d.path() / "roaming").string());
  // No Resolve: nothing created, the template not even read.
  detail::set_template_path(d.path() / "missing.lua");
  EXPECT_EQ(scripts_dir(), std::nullopt);
  EXPECT_EQ(install_script("/p.xml"), std::nullopt);
  EXPECT_FALSE(fs::exists(d.path() / "roaming"));
  // Resolve's support folder present: the scripts folder is made under it.
  fs::create_directories(d.path() / "roaming" / "Blackmagic Design" / "DaVinci Resolve");
  // Mixes CR LF with LF and uses {{PICKS}} twice, to show that each occurrence is filled in and
  // that the result has LF line ends only.
  mediatest::write_file(d.path() / "t.lua", "a={{PICKS}}\r\nb={{PICKS}} {{BIN}} {{APP}}\n");
  detail::set_template_path(d.path() / "t.lua");
  auto script = install_script("/p.xml");
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, d.path() / "roaming/Blackmagic Design/DaVinci Resolve/Support/Fusion/Scripts/Utility" /
                         "Tavelin - import picks.lua");
  EXPECT_EQ(mediatest::read_all(*script), "a=\"/p.xml\"\nb=\"/p.xml\" \"Tavelin picks\" \"Tavelin\"\n");
  // Unchanged text (even with CR LF on disk) is not rewritten.
  mediatest::write_file(*script, "a=\"/p.xml\"\r\nb=\"/p.xml\" \"Tavelin picks\" \"Tavelin\"\r\n");
  auto before = fs::last_write_time(*script);
  // Moves the file's time an hour back so that a rewrite would show clearly; two writes close
  // together could carry the same stamp. The time is then read again, because the file system may
  // have rounded it.
  fs::last_write_time(*script, before - std::chrono::hours(1));
  before = fs::last_write_time(*script);
  EXPECT_EQ(install_script("/p.xml"), script);
  EXPECT_EQ(fs::last_write_time(*script), before);
  // The CR LF is still on disk, a second sign that the file was left alone and only compared with
  // line ends evened out.
  EXPECT_NE(mediatest::read_all(*script).find('\r'), std::string::npos);
  // A new picks path rewrites it with LF line ends.
  install_script("/q.xml");
  EXPECT_EQ(mediatest::read_all(*script), "a=\"/q.xml\"\nb=\"/q.xml\" \"Tavelin picks\" \"Tavelin\"\n");
  // The template override is shared by the whole process, so it is cleared for tests that read the
  // shipped template.
  detail::set_template_path({});
}

// On Linux Resolve reads user scripts from ~/.local/share/DaVinciResolve/Fusion/Scripts; it is
// installed when that per-user folder or the system-wide /opt/resolve/Fusion/Scripts exists.
TEST(Resolve, LinuxScriptsFolder) {
  struct Case {
    const char* what;
    bool user_folder;
    bool system_folder;
    bool config_folder;  // a ~/.config/Blackmagic Design folder, which Resolve never reads here
    bool found;
  };
  const Case cases[] = {
      {"per-user folder", true, false, false, true},
      {"system-wide scripts only", false, true, false, true},
      {"both", true, true, false, true},
      {"neither", false, false, false, false},
      {"only a config folder", false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    // With APPDATA set, the lookup would find the folder the way the test above does, so it is
    // unset to reach the Linux rules.
    EnvGuard appdata("APPDATA", std::nullopt);
    EnvGuard home("HOME", d.path().string());
    EnvGuard config("XDG_CONFIG_HOME", std::nullopt);
    const fs::path system = d.path() / "opt" / "resolve" / "Fusion" / "Scripts";
    // Replaces the real system folder, so a Resolve installed on the test machine can't turn the
    // "neither" row into a find.
    detail::set_system_scripts_dir(system);
    if (c.user_folder) fs::create_directories(d.path() / ".local/share/DaVinciResolve");
    if (c.system_folder) fs::create_directories(system);
    if (c.config_folder) fs::create_directories(d.path() / ".config/Blackmagic Design/DaVinci Resolve");
    const auto dir = scripts_dir();
    if (c.found) {
      ASSERT_TRUE(dir);
      // The per-user folder is the target even when only the system-wide one exists: the system
      // folder proves that Resolve is installed, but the script is not written there.
      EXPECT_EQ(*dir, d.path() / ".local/share/DaVinciResolve/Fusion/Scripts/Utility");
      mediatest::write_file(d.path() / "t.lua", "a={{PICKS}}\n");
      detail::set_template_path(d.path() / "t.lua");
      const auto script = install_script("/p.xml");
      ASSERT_TRUE(script);
      EXPECT_EQ(*script, *dir / "Tavelin - import picks.lua");
      EXPECT_EQ(mediatest::read_all(*script), "a=\"/p.xml\"\n");
      detail::set_template_path({});
    } else {
      EXPECT_EQ(dir, std::nullopt);
      EXPECT_EQ(install_script("/p.xml"), std::nullopt);
      EXPECT_FALSE(fs::exists(d.path() / ".local/share/DaVinciResolve"));
    }
    // Clearing the override brings back the built-in path, which the check after the loop depends
    // on.
    detail::set_system_scripts_dir({});
  }
  // The real system-wide folder is Resolve's own.
  EXPECT_EQ(detail::system_scripts_dir(), fs::path("/opt/resolve/Fusion/Scripts"));
}

TEST(Resolve, ShippedTemplateKeepsItsPlaceholders) {
  // Reads the real template. Tests that write their own t.lua would not notice a placeholder lost
  // from this one.
  const std::string text = mediatest::read_all(detail::template_path());
  for (const char* p : {"{{PICKS}}", "{{BIN}}", "{{APP}}"}) EXPECT_NE(text.find(p), std::string::npos) << p;
}

}  // namespace
}  // namespace reelkit::media
