/*
 * Checks how a set of process names is turned into the editor or game in use, and how that set is
 * read from /proc. The tables feed made-up names to editing and playing; running_processes is
 * given a made-up proc folder, and its result goes through the same two functions. The last test
 * reads the real machine.
 */
#include <gtest/gtest.h>

#include "probes_test_support.h"
#include "reelkit/host/editors.h"
#include "reelkit/host/games.h"

namespace {

using namespace reelkit;
namespace fs = std::filesystem;
using probes_test::TempDir;
using probes_test::write_text;

TEST(EditorDetection, Table) {
  // Case does not matter, but .exe does. With several editors running, the first by display name
  // wins: DaVinci Resolve comes before Premiere Pro, although adobe premiere pro.exe sorts before
  // resolve.exe.
  struct Case {
    std::set<std::string> processes;
    std::optional<std::string> expected;
  } cases[] = {
      {{"AfterFX.exe"}, "After Effects"},
      {{"Adobe Premiere Pro.exe", "Resolve.exe"}, "DaVinci Resolve"},
      {{"adobe premiere pro.exe"}, "Premiere Pro"},
      {{"Adobe Premiere Elements.exe", "Filmora.exe", "AlightMotion.exe", "CapCut.exe"}, "Alight Motion"},
      {{"vegas200.exe"}, "Vegas Pro"},
      {{"VEGAS.EXE"}, "Vegas Pro"},
      {{"vegas200.exe", "capcut.exe"}, "CapCut"},
      {{"vegas200"}, std::nullopt},
      {{"explorer.exe", "bash.exe"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(editing(k.processes), k.expected) << *k.processes.begin();
  EXPECT_EQ(known_editors().size(), 7u);
}

TEST(GameDetection, Table) {
  // Names are lowered before they are compared: in raw byte order "StarRail.exe" would come before
  // "eldenring.exe".
  struct Case {
    const char* name;
    std::set<std::string> processes;
    bool fullscreen;
    std::optional<std::string> expected;
  } cases[] = {
      {"case ignored", {"CS2.exe"}, false, "cs2.exe"},
      {"lowest of two", {"StarRail.exe", "eldenring.exe"}, false, "eldenring.exe"},
      {"game beats full screen", {"GenshinImpact.exe"}, true, "genshinimpact.exe"},
      {"full screen alone", {"vlc.exe"}, true, "a full-screen app"},
      {"nothing", {"vlc.exe"}, false, std::nullopt},
      {"empty list, full screen", {}, true, "a full-screen app"},
  };
  for (const auto& k : cases) EXPECT_EQ(playing(k.processes, k.fullscreen), k.expected) << k.name;
  EXPECT_EQ(known_games().size(), 8u);
  EXPECT_FALSE(fullscreen());
}

TEST(ProcessList, ReadFromProcInImageNameForm) {
  TempDir proc;
  write_text(proc / "1/comm", "systemd\n");
  write_text(proc / "200/comm", "resolve\n");
  write_text(proc / "201/comm", "eldenring.exe\n");
  // The kernel cut this one to 15 bytes; the program path has the whole name.
  write_text(proc / "202/comm", "fortniteclient-\n");
  // cmdline separates arguments with NUL bytes. They are added as characters because a literal
  // would be cut at the first one.
  std::string cmd = std::string("Z:\\games\\FortniteClient-Win64-Shipping.exe") + '\0' + "-arg" + '\0';
  write_text(proc / "202/cmdline", cmd);
  write_text(proc / "203/comm", "");  // ended while listed
  // Not a numeric name, so it is no process and gets skipped.
  write_text(proc / "self/comm", "ignored\n");
  fs::create_directories(proc / "204");  // no comm at all
  auto names = running_processes(proc.path());
  // .exe is added where it is missing, and the long name is what follows the last backslash of the
  // first argument.
  EXPECT_EQ(names, (std::set<std::string>{"systemd.exe", "resolve.exe", "eldenring.exe",
                                          "FortniteClient-Win64-Shipping.exe"}));
  EXPECT_EQ(editing(names), "DaVinci Resolve");
  EXPECT_EQ(playing(names, false), "eldenring.exe");
  EXPECT_TRUE(running_processes(proc / "missing").empty());
}

TEST(ProcessList, ThisMachineListsThisTest) {
  auto names = running_processes();
  EXPECT_TRUE(names.count("test_host.exe")) << "own process not listed";
  // editor_running takes its own reading, so this holds as long as no editor starts or ends in
  // between.
  EXPECT_EQ(editor_running(), editing(names));
}

}  // namespace
