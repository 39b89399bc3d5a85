// The page's shell commands against a scratch data folder, with a stand-in program for the
// agent that records how it was started.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "desktop/src/commands.h"
#include "desktop/update/detached.h"
#include "tests/support/odd_files.h"
#include "tests/support/support.h"

namespace reelkit::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::Scratch;
using testing::write_text;

// Filled by the ports through references, so each test declares it before them and it outlives
// them.
struct Recorded {
  std::vector<std::string> tray;
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<std::string> revealed;
};

// Tray, notify and reveal only record their calls. start is the real detached launcher, so a
// program named by a test truly runs; the test of start errors puts its own function there. A
// nullopt from reveal means that it worked.
ShellPorts ports_for(const fs::path& data, Recorded& rec) {
  ShellPorts p;
  p.env = {{"RK_DATA_DIR", data.string()}, {"HOME", "/nonexistent"}};
  p.set_tray_text = [&rec](const std::string& t) { rec.tray.push_back(t); };
  p.notify = [&rec](const std::string& t, const std::string& b) { rec.notes.emplace_back(t, b); };
  p.start = [](const std::vector<std::string>& argv) { return update::start_detached_errno(argv); };
  p.reveal = [&rec](const fs::path& path) -> std::optional<std::string> {
    rec.revealed.push_back(path.string());
    return std::nullopt;
  };
  return p;
}

// A program that writes its arguments, one per line, to <its own path>.ran.
fs::path stand_in(const fs::path& path) {
  // The arguments go to a temporary name that is then renamed, so .ran appears whole and
  // wait_for_file can read it the moment it exists.
  write_text(path, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$0.ran.tmp\" && mv \"$0.ran.tmp\" \"$0.ran\"\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::optional<std::string> wait_for_file(const fs::path& file) {
  // 600 tries of 50 ms give a program about 30 seconds to leave its file; nullopt means that it
  // didn't.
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
  fs::create_directories(s / "data");
  // The double space and the final line break would be lost if the text were parsed and written
  // out again, so equality proves that it is passed through. Pid 1 is a running process, which
  // keeps the file from reading as one left by an ended agent.
  const std::string text = "{\"port\": 5,  \"host\": \"127.0.0.1\", \"token\": \"t\", \"pid\": 1}\n";
  write_text(s / "data" / "agent.json", text);
  auto ok = agent_file(ports);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, text);

  // The bytes ff and fe occur nowhere in UTF-8, so this text can't be handed on as valid JSON and
  // the answer is an error.
  write_text(s / "data" / "agent.json", "{\"token\": \"\xff\xfe\"}");
  auto bad = agent_file(ports);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "stream did not contain valid UTF-8");

  fs::remove(s / "data" / "agent.json");
  fs::create_directories(s / "data" / "agent.json");
  auto folder = agent_file(ports);
  EXPECT_FALSE(folder.ok);
  EXPECT_EQ(folder.value, "Tavelin couldn't read " + (s / "data" / "agent.json").string() +
                              ", where its agent says how to reach it: it is a folder, not a file.");
}

// agent.json and launch.json are the agent's own files: a FIFO there is not waited on, a link
// not followed, a device not read.
TEST(ShellCommands, DataFolderFilesThatAreNoFilesOfTheirOwnAreRefused) {
  for (const auto& c : testing::odd_cases()) {
    Scratch s;
    Recorded rec;
    auto ports = ports_for(s / "data", rec);
    testing::OddFile agent(s / "data" / "agent.json", c.kind, s / "victims");
    testing::OddFile launch(s / "data" / "launch.json", c.kind, s / "victims");
    auto answer = agent_file(ports);
    EXPECT_FALSE(answer.ok) << c.name << ": " << answer.value;
    EXPECT_EQ(read_launch_file(launch.path()), std::nullopt) << c.name;
    // A refusal alone would not be enough, since a reader could hang on the FIFO for a while and
    // then refuse.
    EXPECT_FALSE(agent.waited_on() || launch.waited_on()) << c.name;
  }
}

// A pid of a process that has ended.
int ended_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  // The child is collected before its pid is handed out; until then the pid is still in use and
  // could read as a running agent.
  waitpid(child, &status, 0);
  return child;
}

// No agent to talk to reads as a sentence: that the agent isn't running, which program the shell
// would start (or where it looked, and how to start one), never a bare system error.
TEST(ShellCommands, NoAgentReadsAsASentenceNamingWhatToStart) {
  Scratch s;
  Recorded rec;
  const fs::path data = s / "data";
  fs::create_directories(data);
  auto ports = ports_for(data, rec);
  ports.resource_dir = s / "opt";
  const std::string file = (data / "agent.json").string();
  // Each expected sentence is put together from two halves: why there is no agent (no file, or a
  // file whose process has ended) and what comes next (nothing to start, or the program that would
  // be started).
  const std::string not_running = "The Tavelin agent isn't running (" + file + " doesn't exist)";
  const std::string gone = "The Tavelin agent that wrote " + file + " is no longer running";
  const std::string nothing = ", and there is no agent to start: Tavelin looked for " + (s / "opt" / "agent" / "reelkit-agent").string() +
                              " and for a launch.json in " + data.string() +
                              " naming one. Install the Tavelin package, or start the agent once with \"reelkit-agent serve\".";
  fs::path launched = stand_in(s / "bin" / "agent");
  fs::path installed = s / "opt" / "agent" / "reelkit-agent";
  struct Case {
    const char* name;
    std::optional<std::string> agent_json;
    bool launch_file, installed;
    std::string expected;
  };
  const std::string dead = "{\"host\": \"127.0.0.1\", \"port\": 9, \"token\": \"t\", \"pid\": " + std::to_string(ended_pid()) + "}";
  // In the third row a launch file and an installed agent are both there and the installed one is
  // named, the same preference that start_agent has.
  const Case cases[] = {
      {"no agent.json, nothing to start", std::nullopt, false, false, not_running + nothing},
      {"no agent.json, launch.json names a program", std::nullopt, true, false,
       not_running + "; Tavelin starts it from " + launched.string() + "."},
      {"no agent.json, the installed agent", std::nullopt, true, true,
       not_running + "; Tavelin starts it from " + installed.string() + "."},
      {"the recorded agent has ended", dead, false, false, gone + nothing},
      {"the recorded agent has ended, the installed agent", dead, false, true,
       gone + "; Tavelin starts it from " + installed.string() + "."},
  };
  for (const auto& c : cases) {
    // Every row starts from nothing and then gets just the files it names; otherwise the launch
    // file of one row would give the next one a program to start.
    fs::remove(data / "agent.json");
    fs::remove(data / "launch.json");
    fs::remove_all(s / "opt");
    if (c.agent_json) write_text(data / "agent.json", *c.agent_json);
    if (c.launch_file) write_text(data / "launch.json", "{\"command\": \"" + launched.string() + "\", \"args\": [\"serve\"]}");
    if (c.installed) {
      fs::create_directories(installed.parent_path());
      stand_in(installed);
    }
    auto answer = agent_file(ports);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.value, c.expected) << c.name;
  }
  // A running agent's file, and one naming no pid, are answered as they are.
  for (const std::string& text : {std::string("{\"port\": 9, \"token\": \"t\", \"pid\": ") + std::to_string(getpid()) + "}",
                                  std::string("{\"port\": 9, \"token\": \"t\"}")}) {
    // The test's own process is the live pid, and a file without a pid gives nothing to check, so
    // neither text is taken for an ended agent's, even though the table's last row has left an
    // installed agent that could be started.
    write_text(data / "agent.json", text);
    auto answer = agent_file(ports);
    EXPECT_TRUE(answer.ok) << text;
    EXPECT_EQ(answer.value, text);
  }
}

// A launch file that can't be used is not an error: ok stays true and the value is false, which
// tells "nothing to start" from a start that failed. To be used, the file has to hold a single
// object with a command and a list of texts as args, no key twice, and name a program that exists.
// A further key such as "v" does no harm.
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
    // A .ran left by an earlier row would pass for this row's start.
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
  // This reads what the table's last row left behind, so that row has to stay last. Its second
  // argument comes back as one line, which shows that arguments reach the program as given, with
  // no shell splitting them at spaces.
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
  // Were this file followed, /bin/false would run and write no .ran, so the wait below would end
  // in nullopt.
  write_text(s / "data" / "launch.json", "{\"command\": \"/bin/false\", \"args\": [\"no\"]}");
  for (int round = 0; round < 2; ++round) {
    fs::remove(installed.string() + ".ran");
    auto answer = start_agent(ports);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, true);
    // The launch file says "no", so the argument "serve" comes from start_agent itself.
    EXPECT_EQ(wait_for_file(installed.string() + ".ran"), "serve\n");
  }
  // A program that cannot be started is the start's error text.
  fs::remove(installed);
  write_text(installed, "not a program");
  // Without an execute bit the system refuses to run the file with EACCES, even for root. That
  // makes the answer an error, unlike an unusable launch file, because a program was found and
  // could not be run.
  fs::permissions(installed, fs::perms::owner_read | fs::perms::owner_write);
  auto refused = start_agent(ports);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Tavelin couldn't run its agent program " + installed.string() +
                               ": permission denied. Reinstalling the Tavelin package puts it right.");
}

TEST(ShellCommands, AStartThatFailsSaysWhatFailedAndWhatPutsItRight) {
  Scratch s;
  Recorded rec;
  auto ports = ports_for(s / "data", rec);
  fs::path program = stand_in(s / "dev" / "reelkit-agent");
  fs::path launch = s / "data" / "launch.json";
  write_text(launch, "{\"command\": \"" + program.string() + "\", \"args\": [\"serve\"]}");
  fs::create_directories(s / "install" / "agent");
  fs::path installed = s / "install" / "agent" / "reelkit-agent";
  const std::string reinstall = "Reinstalling the Tavelin package puts it right.";
  // error is the errno that the replaced start hands back, so each reason is tested without
  // bringing it about. EIO has no sentence of its own: the system's "Input/output error" appears
  // with a small first letter. For EACCES the advice also depends on the program's source:
  // reinstall for the installed one, start the agent once or install the package for the launch
  // file's.
  struct Case {
    const char* name;
    int error;
    bool from_launch_file;
    std::string reason_and_action;
  } cases[] = {
      {"refused", EACCES, false, "permission denied. " + reinstall},
      {"not allowed", EPERM, false, "permission denied. " + reinstall},
      {"gone", ENOENT, false, "the file, or a program it needs, is missing. " + reinstall},
      {"not a program", ENOEXEC, false, "it isn't a program this computer can run. " + reinstall},
      {"a folder", EISDIR, false, "it is a folder, not a file. " + reinstall},
      {"being replaced", ETXTBSY, false, "the file is being replaced (an update may be under way). Wait a moment, then try again."},
      {"no memory", ENOMEM, false, "the system is short of memory or of open files. Close some programs, then try again."},
      {"another error, in the system's words", EIO, false, "input/output error. " + reinstall},
      {"the launch file's program", EACCES, true,
       "permission denied. Start the agent once with \"reelkit-agent serve\", or install the Tavelin package."},
  };
  for (const auto& c : cases) {
    // With no resource folder there is no installed agent to prefer, and start_agent turns to
    // launch.json, which is there in every row.
    ports.resource_dir = c.from_launch_file ? std::nullopt : std::optional<fs::path>(s / "install");
    // An empty file will do, because the replaced start never runs it.
    if (!c.from_launch_file) write_text(installed, "");
    int error = c.error;
    ports.start = [error](const std::vector<std::string>&) { return std::optional<int>(error); };
    auto answer = start_agent(ports);
    EXPECT_FALSE(answer.ok) << c.name;
    const std::string what = c.from_launch_file
                                 ? "the agent program that " + launch.string() + " names, " + program.string()
                                 : "its agent program " + installed.string();
    EXPECT_EQ(answer.value, "Tavelin couldn't run " + what + ": " + c.reason_and_action) << c.name;
    EXPECT_EQ(answer.value.get<std::string>().find("os error"), std::string::npos) << c.name;
  }
}

TEST(ShellCommands, TrayStatusAndRevealThroughTheDispatcher) {
  Scratch s;
  Recorded rec;
  auto ports = ports_for(s / "data", rec);
  // shell_command answers in two layers: an empty optional for a name it doesn't know, as with
  // quit at the end, and otherwise an answer whose ok tells success from failure.
  auto a = shell_command("tray_status", {{"text", "Scanning: 3 of 10 files"}}, ports);
  ASSERT_TRUE(a && a->ok);
  EXPECT_TRUE(a->value.is_null());
  // An empty finished text still counts as given and shows a note with an empty body; null in the
  // next call is the same as leaving it out. Three calls thus make three tray texts and one note.
  auto b = shell_command("tray_status", {{"text", "Tavelin"}, {"finished", ""}}, ports);
  ASSERT_TRUE(b && b->ok);
  auto c = shell_command("tray_status", {{"text", "Tavelin"}, {"finished", nullptr}}, ports);
  ASSERT_TRUE(c && c->ok);
  EXPECT_EQ(rec.tray, (std::vector<std::string>{"Scanning: 3 of 10 files", "Tavelin", "Tavelin"}));
  ASSERT_EQ(rec.notes.size(), 1u);
  EXPECT_EQ(rec.notes[0], std::make_pair(std::string("Scan finished"), std::string("")));

  // Malformed arguments fail before the command runs.
  for (const auto& args : {json::object(), json{{"text", 3}}, json{{"text", "x"}, {"finished", 1}}}) {
    // The third set has a good text and a wrong finished, so the tray count staying at 3 shows
    // that both arguments are checked before the tray is touched.
    auto bad = shell_command("tray_status", args, ports);
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->ok) << args.dump();
  }
  EXPECT_EQ(rec.tray.size(), 3u);

  write_text(s / "clip.mov", "x");
  auto shown = shell_command("reveal", {{"path", (s / "clip.mov").string()}}, ports);
  ASSERT_TRUE(shown && shown->ok);
  // A path that doesn't exist is answered before the port is called, so it never reaches
  // rec.revealed.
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
