// The page's shell commands against a scratch data folder, with a stand-in program for the
// agent that records how it was started.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/src/commands.h"
#include "desktop/update/detached.h"
#include "tests/support/support.h"

namespace reelkit::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::Scratch;
using testing::write_text;

struct Recorded {
  std::vector<std::string> tray;
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<std::string> revealed;
};

ShellPorts ports_for(const fs::path& data, Recorded& rec) {
  ShellPorts p;
  p.env = {{"RK_DATA_DIR", data.string()}, {"HOME", "/nonexistent"}};
  p.set_tray_text = [&rec](const std::string& t) { rec.tray.push_back(t); };
  p.notify = [&rec](const std::string& t, const std::string& b) { rec.notes.emplace_back(t, b); };
  p.start = [](const std::vector<std::string>& argv) { return update::start_detached(argv); };
  p.reveal = [&rec](const fs::path& path) -> std::optional<std::string> {
    rec.revealed.push_back(path.string());
    return std::nullopt;
  };
  return p;
}

// A program that writes its arguments, one per line, to <its own path>.ran.
fs::path stand_in(const fs::path& path) {
  write_text(path, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$0.ran.tmp\" && mv \"$0.ran.tmp\" \"$0.ran\"\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::optional<std::string> wait_for_file(const fs::path& file) {
  for (int i = 0; i < 600; ++i) {
    if (fs::exists(file)) return read_text(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

TEST(ShellCommands, DataFolderFollowsTheAgentsRule) {
  EXPECT_EQ(resolve_data_dir({{"RK_DATA_DIR", "/no/such/folder"}}), fs::path("/no/such/folder"));
  EXPECT_EQ(resolve_data_dir({{"XDG_DATA_HOME", "/xdg"}}), fs::path("/xdg/Reelkit"));
  EXPECT_EQ(resolve_data_dir({{"HOME", "/home/x"}}), fs::path("/home/x/.local/share/Reelkit"));
}

TEST(ShellCommands, AgentFileAnswersTheTextUnchanged) {
  Scratch s;
  Recorded rec;
  auto ports = ports_for(s / "data", rec);
  auto missing = agent_file(ports);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "No such file or directory (os error 2)");

  fs::create_directories(s / "data");
  const std::string text = "{\"port\": 5,  \"host\": \"127.0.0.1\", \"token\": \"t\", \"pid\": 1}\n";
  write_text(s / "data" / "agent.json", text);
  auto ok = agent_file(ports);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, text);

  write_text(s / "data" / "agent.json", "{\"token\": \"\xff\xfe\"}");
  auto bad = agent_file(ports);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "stream did not contain valid UTF-8");

  fs::remove(s / "data" / "agent.json");
  fs::create_directories(s / "data" / "agent.json");
  auto folder = agent_file(ports);
  EXPECT_FALSE(folder.ok);
  EXPECT_EQ(folder.value, "Is a directory (os error 21)");
}

TEST(ShellCommands, StartAgentReadsTheLaunchFile) {
  Scratch s;
  Recorded rec;
  fs::create_directories(s / "data");
  auto ports = ports_for(s / "data", rec);
  fs::path program = stand_in(s / "agent-program");
  const std::string cmd = program.string();
  struct Case {
    const char* name;
    std::optional<std::string> launch;  // none: no file
    bool started;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"empty file", "", false},
      {"empty object", "{}", false},
      {"command without args", "{\"command\": \"" + cmd + "\"}", false},
      {"args not a list", "{\"command\": \"" + cmd + "\", \"args\": \"serve\"}", false},
      {"args not texts", "{\"command\": \"" + cmd + "\", \"args\": [1]}", false},
      {"program missing", "{\"command\": \"" + cmd + "-gone\", \"args\": [\"serve\"]}", false},
      {"key twice", "{\"command\": \"" + cmd + "\", \"args\": [\"serve\"], \"args\": [\"serve\"]}", false},
      {"two values", "{\"command\": \"" + cmd + "\", \"args\": [\"serve\"]} {}", false},
      {"a list", "[\"" + cmd + "\"]", false},
      {"good", "{\"command\": \"" + cmd + "\", \"args\": [\"serve\"]}", true},
      {"good with a further key", "{\"command\": \"" + cmd + "\", \"args\": [\"serve\", \"--x y\"], \"v\": 2}", true},
  };
  for (const auto& c : cases) {
    fs::remove(s / "data" / "launch.json");
    fs::remove(program.string() + ".ran");
    if (c.launch) write_text(s / "data" / "launch.json", *c.launch);
    auto answer = start_agent(ports);
    ASSERT_TRUE(answer.ok) << c.name;
    EXPECT_EQ(answer.value, c.started) << c.name;
    if (c.started) {
      auto ran = wait_for_file(program.string() + ".ran");
      ASSERT_TRUE(ran) << c.name;
      EXPECT_EQ(ran->substr(0, 6), "serve\n") << c.name;
    } else {
      EXPECT_FALSE(fs::exists(program.string() + ".ran")) << c.name;
    }
  }
  auto ran = read_text(program.string() + ".ran");
  EXPECT_EQ(ran, "serve\n--x y\n");
}

TEST(ShellCommands, StartAgentPrefersTheInstalledProgram) {
  Scratch s;
  Recorded rec;
  auto ports = ports_for(s / "data", rec);
  fs::create_directories(s / "install" / "agent");
  fs::path installed = stand_in(s / "install" / "agent" / "reelkit-agent");
  ports.resource_dir = s / "install";
  write_text(s / "data" / "launch.json", "{\"command\": \"/bin/false\", \"args\": [\"no\"]}");
  for (int round = 0; round < 2; ++round) {
    fs::remove(installed.string() + ".ran");
    auto answer = start_agent(ports);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, true);
    EXPECT_EQ(wait_for_file(installed.string() + ".ran"), "serve\n");
  }
  // A program that cannot be started is the start's error text.
  fs::remove(installed);
  write_text(installed, "not a program");
  fs::permissions(installed, fs::perms::owner_read | fs::perms::owner_write);
  auto refused = start_agent(ports);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Permission denied (os error 13)");
}

TEST(ShellCommands, TrayStatusAndRevealThroughTheDispatcher) {
  Scratch s;
  Recorded rec;
  auto ports = ports_for(s / "data", rec);
  auto a = shell_command("tray_status", {{"text", "Scanning: 3 of 10 files"}}, ports);
  ASSERT_TRUE(a && a->ok);
  EXPECT_TRUE(a->value.is_null());
  auto b = shell_command("tray_status", {{"text", "Tavelin"}, {"finished", ""}}, ports);
  ASSERT_TRUE(b && b->ok);
  auto c = shell_command("tray_status", {{"text", "Tavelin"}, {"finished", nullptr}}, ports);
  ASSERT_TRUE(c && c->ok);
  EXPECT_EQ(rec.tray, (std::vector<std::string>{"Scanning: 3 of 10 files", "Tavelin", "Tavelin"}));
  ASSERT_EQ(rec.notes.size(), 1u);
  EXPECT_EQ(rec.notes[0], std::make_pair(std::string("Scan finished"), std::string("")));

  // Malformed arguments fail before the command runs.
  for (const auto& args : {json::object(), json{{"text", 3}}, json{{"text", "x"}, {"finished", 1}}}) {
    auto bad = shell_command("tray_status", args, ports);
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->ok) << args.dump();
  }
  EXPECT_EQ(rec.tray.size(), 3u);

  write_text(s / "clip.mov", "x");
  auto shown = shell_command("reveal", {{"path", (s / "clip.mov").string()}}, ports);
  ASSERT_TRUE(shown && shown->ok);
  auto missing = shell_command("reveal", {{"path", (s / "gone.mov").string()}}, ports);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->value, "not found: " + (s / "gone.mov").string());
  EXPECT_EQ(rec.revealed, std::vector<std::string>{(s / "clip.mov").string()});
  EXPECT_FALSE(shell_command("reveal", json::object(), ports)->ok);
  EXPECT_FALSE(shell_command("quit", json::object(), ports).has_value());
}

}  // namespace
}  // namespace reelkit::desktop
