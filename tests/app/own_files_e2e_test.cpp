// The real agent over a data folder whose own file names hold something other than files of its
// own: FIFOs, links to someone else's files or to devices, folders, huge sparse files. It comes
// up, answers, never writes through a link, and a stop ends it at once.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reelkit/host/trace.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/process.h"
#include "tests/support/odd_files.h"
#include "tests/support/served.h"
#include "tests/support/support.h"

namespace reelkit {
namespace {

namespace fs = std::filesystem;
using testing::Odd;
using testing::OddFile;

// Every file the agent keeps for itself in its data folder that a start or the offer of the last
// stop touches.
const std::vector<std::string> kOwnNames = {
    "agent.json",        "agent.lock",       "launch.json",   "running.json",      "last-stop.json",
    "crash-prompt.json", "preferences.json", "terms.json",    "installation.json", "feedback.json",
    "logs/agent.log",    "logs/faults.txt",
};

TEST(OwnFilesServed, TheAgentServesAndStopsWhateverStandsAtItsFileNames) {
  const struct {
    const char* name;
    Odd kind;
  } cases[] = {
      {"FIFOs", Odd::fifo},           {"links to other files", Odd::link_to_file},
      {"links to /dev/zero", Odd::link_to_zero}, {"folders", Odd::folder},
      {"sparse files of 1 GiB", Odd::huge},
  };
  for (const auto& c : cases) {
    testing::Scratch dir;
    const fs::path data = dir / "data";
    std::vector<std::unique_ptr<OddFile>> odd;
    // Another process waits on a FIFO, if anything does: the agent's own start and stop show it.
    for (const auto& name : kOwnNames)
      odd.push_back(std::make_unique<OddFile>(data / name, c.kind, dir / "victims", /*guard_fifo=*/false));
    testing::ServedAgent agent(data);
    ASSERT_TRUE(agent.ready()) << c.name << ": the agent never wrote agent.json";
    // More requests than the server has workers: none of them may hold one.
    for (int i = 0; i < 24; ++i) {
      auto [status, body] = agent.call("GET", "/api/last-stop");
      ASSERT_EQ(status, 200) << c.name << ": " << body.dump();
    }
    EXPECT_EQ(agent.call("GET", "/health", nullptr, false).first, 200) << c.name;
    // A stop that waited on a FIFO would never end; how soon it ends is the stop benchmark's.
    EXPECT_TRUE(agent.stop_within(testing::kPatienceSeconds)) << c.name << ": the agent did not end after its stop";
    for (const auto& o : odd) EXPECT_TRUE(o->victim_unchanged()) << c.name << ": written through " << o->path();
    const std::string log = testing::read_text(data / "logs" / "agent.log");
    // The start says what it set aside, naming the file.
    EXPECT_NE(log.find((data / "running.json").string() + " was "), std::string::npos) << c.name << ":\n" << log;
  }
}

// A data folder restored with `cp -al` (or made by snapshot backups) shares the files the agent
// writes in place with the backup: none of them is written through, each is set aside, and the
// panel hears of it.
TEST(OwnFilesServed, HardLinksToABackupLeaveTheBackupAsItWas) {
  testing::Scratch dir;
  const fs::path data = dir / "data";
  const std::vector<std::string> in_place = {"agent.lock", "logs/agent.log", "logs/faults.txt"};
  std::vector<std::unique_ptr<OddFile>> odd;
  for (const auto& name : in_place)
    odd.push_back(std::make_unique<OddFile>(data / name, Odd::hard_link, dir / "backup" / fs::path(name).parent_path()));
  testing::ServedAgent agent(data);
  ASSERT_TRUE(agent.ready()) << "the agent never wrote agent.json";
  auto [status, health] = agent.call("GET", "/health");
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(health["notices"].is_array()) << health.dump();
  for (const auto& name : in_place) {
    bool told = false;
    for (const auto& n : health["notices"])
      told = told || n.get<std::string>().rfind((data / name).string() + " was a file of ", 0) == 0;
    EXPECT_TRUE(told) << name << ": " << health.dump();
  }
  EXPECT_TRUE(agent.stop_within(testing::kPatienceSeconds));
  for (const auto& o : odd) {
    EXPECT_TRUE(o->victim_unchanged()) << "written through " << o->path();
    EXPECT_TRUE(o->set_aside()) << o->path();
  }
}

// Something put back at one of the agent's names before every start leaves at most the kept
// number of set-aside copies, and the log says which older ones went.
TEST(OwnFilesServed, StartsWithAnOddFilePutBackKeepAFewCopies) {
  testing::Scratch dir;
  const fs::path data = dir / "data";
  for (int start = 0; start < 5; ++start) {
    OddFile odd(data / "running.json", Odd::fifo, dir / "victims", /*guard_fifo=*/false);
    testing::ServedAgent agent(data);
    ASSERT_TRUE(agent.ready()) << "start " << start;
    EXPECT_TRUE(agent.stop_within(testing::kPatienceSeconds)) << "start " << start;
  }
  int copies = 0;
  for (const auto& e : fs::directory_iterator(data))
    copies += e.path().filename().string().rfind("running.json.refused", 0) == 0;
  EXPECT_EQ(copies, util::SET_ASIDE_KEPT);
  const std::string log = testing::read_text(data / "logs" / "agent.log");
  EXPECT_NE(log.find("running.json.refused-5, and running.json.refused-2, set aside before, is removed"), std::string::npos)
      << log;
}

// A dotfile manager keeps preferences.json as a link into the user's repository, naming a storage
// folder with the user's index: the agent serves that index, and a change of preferences
// rewrites the file the link leads to while the link stays.
TEST(OwnFilesServed, LinkedPreferencesServeTheIndexTheyName) {
  testing::Scratch dir;
  const fs::path data = dir / "data";
  const fs::path storage = dir / "store";
  const fs::path repo = dir / "dotfiles" / "tavelin" / "preferences.json";
  fs::create_directories(data);
  fs::create_directories(storage);
  testing::write_text(repo, "{\"storage_dir\": \"" + storage.string() + "\"}");
  fs::create_symlink(repo, data / "preferences.json");
  testing::ServedAgent agent(data);
  ASSERT_TRUE(agent.ready());
  auto [status, answer] = agent.call("GET", "/api/storage");
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["storage_dir"], storage.string());
  EXPECT_TRUE(fs::exists(storage / "index.db"));
  EXPECT_FALSE(fs::exists(data / "index.db"));
  EXPECT_EQ(agent.call("GET", "/health").second["notices"], nullptr);
  auto put = agent.call("PUT", "/api/preferences", {{"scan_order", "dialogue_first"}});
  EXPECT_EQ(put.first, 200) << put.second.dump();
  EXPECT_TRUE(agent.stop_within(testing::kPatienceSeconds));
  EXPECT_TRUE(fs::is_symlink(data / "preferences.json"));
  const std::string saved = testing::read_text(repo);
  EXPECT_NE(saved.find("\"scan_order\": \"dialogue_first\""), std::string::npos) << saved;
  EXPECT_NE(saved.find(storage.string()), std::string::npos) << saved;
}

// A link to what is no file at preferences.json: the agent starts on the data folder's index and
// says so, in the log and on /health, naming what stood there.
TEST(OwnFilesServed, PreferencesThatCantBeReadAreSaidToLeaveAnotherIndex) {
  testing::Scratch dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir / "pipe", data / "preferences.json");
  testing::ServedAgent agent(data);
  ASSERT_TRUE(agent.ready());
  auto [status, health] = agent.call("GET", "/health");
  ASSERT_EQ(status, 200);
  const std::string told = health["notices"].dump();
  EXPECT_NE(told.find("can't be read (it is a link to " + (dir / "pipe").string() + ", a FIFO)"), std::string::npos) << told;
  EXPECT_NE(told.find("the index in " + data.string() + " is used instead."), std::string::npos) << told;
  EXPECT_NE(told.find("it is set aside as preferences.json.refused."), std::string::npos) << told;
  EXPECT_TRUE(agent.stop_within(testing::kPatienceSeconds));
  const std::string log = testing::read_text(data / "logs" / "agent.log");
  EXPECT_NE(log.find("is used instead."), std::string::npos) << log;
}

TEST(OwnFilesServed, TraceCommandNeverWaitsOnItsInputOrItsOutput) {
  testing::Scratch dir;
  const fs::path data = dir / "data";
  const std::map<std::string, std::string> env = {{"RK_DATA_DIR", data.string()}, {"RK_WATCHDOG", "0"}};
  auto trace = [&](const fs::path& out, const std::string& job) {
    return util::run_process({testing::agent_program(), "trace", out.string(), "--job", job},
                             {.timeout_s = 60, .env_set = env});
  };
  for (Odd kind : {Odd::fifo, Odd::link_to_zero, Odd::link_to_file, Odd::huge}) {
    OddFile input(data / "traces" / "odd.jsonl", kind, dir / "victims", /*guard_fifo=*/false);
    auto r = trace(dir / "out.json", "odd");
    EXPECT_FALSE(r.timed_out) << static_cast<int>(kind);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "No scan timeline found (one is written for each scan).\n");
    EXPECT_TRUE(input.victim_unchanged());
    fs::remove_all(data / "traces");
  }
  {
    ScanTrace steps(data / "traces", "real");
    steps.step("ep01.mkv", "probe", 1.0, 2.0, "picture");
  }
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto r = trace(dir / "pipe", "real");
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("cannot write " + (dir / "pipe").string() + ": it is a FIFO, not a file"), std::string::npos)
      << r.err;
  r = trace(dir / "out.json", "real");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(testing::read_text(dir / "out.json").find("\"traceEvents\""), std::string::npos);
}

}  // namespace
}  // namespace reelkit
