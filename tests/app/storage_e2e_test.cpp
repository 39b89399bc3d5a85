// End to end: a real `serve` on a scratch data folder. Over HTTP the test makes index backups,
// lists them and restores the older one (the agent restarts into the restored index, and the
// restored backup survives the pruning after the before-restore copy), compares the disk-use
// answer with du, has a data move fail (the target holds a file where a folder must go) and
// undo itself, then moves the data for real (the agent restarts in the new folder), and reads
// the support report, the system answer and the warm-up answer.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/index/database.h"
#include "reelkit/settings/preferences.h"
#include "reelkit/settings/storage.h"
#include "reelkit/settings/storage_move.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/process.h"
#include "reelkit/util/pyjson.h"
#include "tests/support/served.h"
#include "tests/support/stalled_drive.h"
#include "tests/support/support.h"

namespace reelkit::testing {
namespace {

namespace fs = std::filesystem;
using util::json;

const std::string AGENT = std::string(RK_BINARY_DIR) + "/bin/reelkit-agent";

std::vector<std::string> keys_of(const json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

struct Client {
  int port = 0;
  std::string token;
  pid_t pid = 0;

  std::pair<int, json> call(const std::string& method, const std::string& path, const json& body = nullptr) {
    return testing::agent_call(port, token, method, path, body);
  }
};

// The agent that wrote agent.json, once its token differs from `old_token` and it answers.
// A restart on a loaded machine can take a while: the wait is for the new agent, its limit only
// keeps a broken build from hanging the suite.
std::optional<Client> wait_agent(const fs::path& data, const std::string& old_token = "") {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (std::chrono::steady_clock::now() < until) {
    std::optional<json> file = util::read_json_file(data / "agent.json");
    if (file && file->contains("token") && (*file)["token"] != old_token) {
      Client c{(*file)["port"].get<int>(), (*file)["token"].get<std::string>(), (*file)["pid"].get<pid_t>()};
      if (c.call("GET", "/api/storage").first == 200) return c;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

void add_library(const fs::path& db, const std::string& id) {
  index::Session s(db);
  s->execute("INSERT INTO libraries(id, name, root_path) VALUES (?, ?, ?)", {id, id, "/media/" + id});
  s.commit();
}

// How the tests run `serve`: on `data`, on a free port, without the watchdog, at normal
// priority.
util::ChildProcess::Options serve_options(const fs::path& data) {
  util::ChildProcess::Options o;
  o.env_set = {{"RK_DATA_DIR", data.string()},
               {"RK_PORT", std::to_string(free_port())},
               {"RK_WATCHDOG", "0"},
               {"RK_LOW_PRIORITY", "0"}};
  return o;
}

// The libraries one, two and three, which every start after a move must serve.
void add_three_libraries(const fs::path& db) {
  for (const char* id : {"one", "two", "three"}) add_library(db, id);
}

int64_t du_bytes(const std::vector<fs::path>& paths) {
  std::vector<std::string> argv = {"du", "-b", "-c", "-s"};
  for (const fs::path& p : paths) argv.push_back(p.string());
  // du fails when a file it listed is gone before it reads it (the agent's index journal and
  // download files come and go): measure again.
  util::ProcessResult r;
  for (int i = 0; i < 20; ++i) {
    if ((r = util::run_process(argv, {.timeout_s = 10})).exit_code == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string out = r.out;
  size_t last = out.rfind('\n', out.size() - 2);
  return std::stoll(out.substr(last == std::string::npos ? 0 : last + 1));
}

// Stops the agent running last (the earlier ones ended by restarting) and waits for it.
struct Agents {
  pid_t current = 0;
  ~Agents() {
    if (current <= 0 || !util::pid_alive(current)) return;
    kill(current, SIGTERM);
    for (int i = 0; i < 9000 && util::pid_alive(current); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};

TEST(StorageEndToEnd, BackupsRestoreDiskUseMovesAndReports) {
  Scratch scratch;
  const fs::path data = scratch / "data";
  const util::ChildProcess::Options o = serve_options(data);
  util::ChildProcess first({AGENT, "serve"}, o);
  Agents agents;
  std::optional<Client> api = wait_agent(data);
  ASSERT_TRUE(api);
  agents.current = api->pid;

  // ---- backups -------------------------------------------------------------------------
  auto listed = api->call("GET", "/api/storage/backups");
  ASSERT_EQ(listed.first, 200);
  EXPECT_EQ(listed.second.dump(), R"({"damaged":null,"backups":[]})");
  auto made = api->call("POST", "/api/storage/backups");
  ASSERT_EQ(made.first, 200) << made.second;
  const std::string older = made.second["name"];
  add_library(data / "index.db", "kept-in-newer");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  made = api->call("POST", "/api/storage/backups");
  ASSERT_EQ(made.first, 200) << made.second;
  const std::string newer = made.second["name"];
  add_library(data / "index.db", "added-after");
  listed = api->call("GET", "/api/storage/backups");
  ASSERT_EQ(listed.second["backups"].size(), 2u);
  EXPECT_EQ(listed.second["backups"][0]["name"], newer);
  EXPECT_EQ(keys_of(listed.second["backups"][0]), (std::vector<std::string>{"name", "bytes", "time"}));
  EXPECT_EQ(api->call("GET", "/api/libraries").second.size(), 2u);

  for (const std::string& bad : std::vector<std::string>{"../index.db", (data / "index.db").string(), "../backups/" + older})
    EXPECT_EQ(api->call("POST", "/api/storage/backups/restore", {{"name", bad}}).first, 404) << bad;

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto restored = api->call("POST", "/api/storage/backups/restore", {{"name", older}});
  ASSERT_EQ(restored.first, 200) << restored.second;
  EXPECT_EQ(restored.second.dump(), R"({"restored":")" + older + R"(","restarting":true})");
  EXPECT_TRUE(first.wait(180));
  api = wait_agent(data, api->token);
  ASSERT_TRUE(api);
  agents.current = api->pid;
  EXPECT_EQ(api->call("GET", "/api/libraries").second.size(), 0u);
  listed = api->call("GET", "/api/storage/backups");
  std::vector<std::string> names;
  for (const json& b : listed.second["backups"]) names.push_back(b["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), older), names.end()) << listed.second;
  EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                          [](const std::string& n) { return n.ends_with("-before-restore.db.gz"); }));

  // ---- disk use --------------------------------------------------------------------------
  write_text(data / "models" / "m" / "weights.onnx", std::string(3 << 20, 'm'));
  write_text(data / "thumbs" / "a" / "t.jpg", std::string(200000, 't'));
  write_text(data / "cache" / "c.bin", std::string(70000, 'c'));
  auto use = api->call("GET", "/api/storage");
  ASSERT_EQ(use.first, 200);
  std::vector<fs::path> index_files;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().starts_with("index.db")) index_files.push_back(e.path());
  EXPECT_EQ(use.second["index_bytes"].get<int64_t>(), du_bytes(index_files));
  // The figures count the files' bytes; du of the files gives the same, and du of the folder
  // (which adds the folders' own entries) the same to the page's one decimal.
  for (const auto& [key, folder] : std::vector<std::pair<std::string, fs::path>>{
           {"models_bytes", data / "models"}, {"thumbnails_bytes", data / "thumbs"},
           {"cache_bytes", data / "cache"}, {"backups_bytes", data / "backups"}}) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) files.push_back(e.path());
    EXPECT_EQ(use.second[key].get<int64_t>(), du_bytes(files)) << key;
    if (key == "models_bytes") {
      EXPECT_EQ(human(double(use.second[key].get<int64_t>())), human(double(du_bytes({folder}))));
    }
  }
  EXPECT_EQ(use.second["data_dir"], data.string());
  EXPECT_EQ(use.second["is_default"], true);
  EXPECT_TRUE(use.second["moving"].is_null());

  // ---- a move that fails and is undone ---------------------------------------------------
  const fs::path blocked = scratch / "blocked" / "Reelkit";
  write_text(blocked / "thumbs", "a file where the thumbnails folder must go");
  auto accepted = api->call("POST", "/api/storage/move", {{"folder", (scratch / "blocked").string()}});
  ASSERT_EQ(accepted.first, 202) << accepted.second;
  json record;
  // Until the move has ended, however long a loaded machine takes.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
       std::chrono::steady_clock::now() < until;) {
    record = api->call("GET", "/api/storage").second["moving"];
    if (record["status"] != "moving") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(record["status"], "error") << record;
  EXPECT_NE(record["error"].get<std::string>().find("Nothing was moved"), std::string::npos) << record;
  EXPECT_FALSE(fs::exists(blocked / "index.db"));
  EXPECT_FALSE(fs::exists(blocked / "models"));
  EXPECT_TRUE(fs::is_regular_file(blocked / "thumbs"));
  EXPECT_TRUE(fs::exists(data / "index.db"));
  EXPECT_EQ(api->call("GET", "/api/libraries").first, 200);

  // ---- a move that succeeds --------------------------------------------------------------
  const fs::path chosen = scratch / "new place";
  accepted = api->call("POST", "/api/storage/move", {{"folder", chosen.string()}});
  ASSERT_EQ(accepted.first, 202) << accepted.second;
  EXPECT_EQ(accepted.second["target"], (chosen / "Reelkit").string());
  const std::string moving_token = api->token;
  api = wait_agent(data, moving_token);
  ASSERT_TRUE(api);
  agents.current = api->pid;
  use = api->call("GET", "/api/storage");
  EXPECT_EQ(use.second["storage_dir"], (chosen / "Reelkit").string());
  EXPECT_EQ(use.second["is_default"], false);
  EXPECT_TRUE(use.second["moving"].is_null());
  EXPECT_EQ(use.second["models_bytes"], 3 << 20);
  EXPECT_TRUE(fs::exists(chosen / "Reelkit" / "index.db"));
  EXPECT_FALSE(fs::exists(data / "index.db"));
  EXPECT_FALSE(fs::exists(data / "models"));

  // ---- reports -----------------------------------------------------------------------------
  auto diag = api->call("GET", "/api/diagnostics?lines=5");
  ASSERT_EQ(diag.first, 200);
  EXPECT_EQ(keys_of(diag.second), (std::vector<std::string>{"report", "text"}));
  EXPECT_EQ(keys_of(diag.second["report"]),
            (std::vector<std::string>{"app", "version", "api_version", "os", "runtime", "hardware", "storage", "data",
                                      "index_damaged", "backups", "busy", "features", "preferences"}));
  EXPECT_EQ(diag.second["report"]["storage"], (chosen / "Reelkit").string());
  EXPECT_EQ(diag.second["report"]["preferences"]["storage_dir"], (chosen / "Reelkit").string());
  std::string text = diag.second["text"];
  EXPECT_TRUE(text.starts_with("Tavelin support report\n{\n \"app\": \"Tavelin\",\n"));
  EXPECT_NE(text.find("\n--- last log lines ---\n"), std::string::npos);
  auto sys = api->call("GET", "/api/system");
  ASSERT_EQ(sys.first, 200);
  EXPECT_EQ(keys_of(sys.second), (std::vector<std::string>{"hardware", "transcription", "low_priority"}));
  EXPECT_EQ(keys_of(sys.second["transcription"]),
            (std::vector<std::string>{"enabled", "engine", "device", "model", "threads", "compute_type", "language"}));
  EXPECT_EQ(sys.second["low_priority"], false);
  auto warm = api->call("POST", "/api/warm?kinds=dialogue");
  ASSERT_EQ(warm.first, 200);
  EXPECT_EQ(keys_of(warm.second), std::vector<std::string>{"warming"});
  EXPECT_TRUE(warm.second["warming"].is_boolean());
}


// A stop of the agent at any moment of a data move, however it comes, is followed by a start
// that serves every library from the folder preferences.json names, with nothing left that
// blocks the next move. The moments are told by the disk: the copy has begun (the target's
// index is there), or the new folder is saved (preferences.json names it).
TEST(StorageEndToEnd, AStopAtAnyMomentOfAMoveLeavesEveryLibraryServed) {
  struct Case {
    const char* name;
    int signal;
    bool after_saving;
  };
  const std::vector<Case> cases = {
      {"KILL during the copy", SIGKILL, false},
      {"TERM during the copy", SIGTERM, false},
      {"KILL once the folder is saved", SIGKILL, true},
      {"INT once the folder is saved", SIGINT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    const fs::path data = scratch / "data";
    const fs::path target = scratch / "big" / "Reelkit";
    const util::ChildProcess::Options o = serve_options(data);
    auto agent = std::make_unique<util::ChildProcess>(std::vector<std::string>{AGENT, "serve"}, o);
    Agents agents;
    std::optional<Client> api = wait_agent(data);
    ASSERT_TRUE(api);
    agents.current = api->pid;
    add_three_libraries(data / "index.db");
    // Enough files that the copy and the removal at the old place last a while.
    for (int i = 0; i < 3000; ++i) write_text(data / "thumbs" / std::to_string(i % 30) / (std::to_string(i) + ".jpg"), "jpeg");
    write_text(data / "cache" / "bulk.bin", std::string(32 << 20, 'b'));

    auto accepted = api->call("POST", "/api/storage/move", {{"folder", target.string()}});
    ASSERT_EQ(accepted.first, 202) << accepted.second;
    auto seen = [&] {
      if (!c.after_saving) return fs::exists(target / "index.db");
      std::optional<json> prefs = util::read_json_file(data / "preferences.json");
      return prefs && prefs->value("storage_dir", json()) == target.string();
    };
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
         !seen() && util::pid_alive(api->pid) && std::chrono::steady_clock::now() < until;)
      std::this_thread::yield();
    ::kill(api->pid, c.signal);
    ASSERT_TRUE(agent->wait(180));
    if (c.signal != SIGKILL) {
      EXPECT_EQ(agent->exit_code(), 0);
    }

    // A move that ended before the signal restarted the agent itself; else a new one starts.
    std::optional<Client> next;
    std::optional<json> file = util::read_json_file(data / "agent.json");
    std::unique_ptr<util::ChildProcess> again;
    if (file && file->value("pid", 0) != api->pid && util::pid_alive(file->value("pid", 0))) {
      next = wait_agent(data, api->token);
    } else {
      again = std::make_unique<util::ChildProcess>(std::vector<std::string>{AGENT, "serve"}, o);
      next = wait_agent(data, api->token);
    }
    ASSERT_TRUE(next);
    agents.current = next->pid;
    auto libraries = next->call("GET", "/api/libraries");
    EXPECT_EQ(libraries.second.size(), 3u) << libraries.second;
    json use = next->call("GET", "/api/storage").second;
    std::optional<json> prefs = util::read_json_file(data / "preferences.json");
    const json saved = prefs ? prefs->value("storage_dir", json()) : json();
    EXPECT_EQ(use["storage_dir"], saved.is_string() ? saved.get<std::string>() : data.string());
    if (c.after_saving) {
      EXPECT_EQ(use["storage_dir"], target.string());
      EXPECT_FALSE(fs::exists(data / "index.db"));
      EXPECT_FALSE(fs::exists(data / "thumbs"));
    } else {
      EXPECT_EQ(use["storage_dir"], data.string());
      EXPECT_FALSE(fs::exists(target / "index.db")) << "a partial copy blocks no later move";
      EXPECT_EQ(fs::file_size(data / "cache" / "bulk.bin"), 32u << 20);
    }
    if (c.signal == SIGKILL && !use["moving"].is_null()) {
      EXPECT_NE(use["moving"]["status"], "moving") << use["moving"];
    }
    EXPECT_FALSE(fs::exists(data / "move.json"));
  }
}

// The thumbnails below `root`, each with its text.
std::map<std::string, std::string> thumbs_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root / "thumbs", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out[it->path().lexically_relative(root).string()] = read_text(it->path());
  return out;
}

// A stop while the flush of a move's target is stuck behind a stalled drive (it sleeps in the
// kernel, where no signal reaches it) ends the agent at once, the flush still waiting in a
// program of its own that holds nothing of the agent's. Once the drive is back the next start
// serves every library from the folder it never left and clears the partial copy away.
TEST(StorageEndToEnd, AStopDuringAFlushStuckBehindAStalledDriveEndsTheAgent) {
  Scratch scratch;
  StalledDrive drive(scratch / "mnt");
  if (!drive.ready()) GTEST_SKIP() << drive.why_not();
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "TERM" : "INT");
    const fs::path data = scratch / ("data-" + std::to_string(signal));
    const fs::path chosen = drive.root() / ("to-" + std::to_string(signal));
    util::ChildProcess::Options o = serve_options(data);
    o.env_set["RK_MIN_FREE_GB"] = "0";  // the drive is a small one
    auto agent = std::make_unique<util::ChildProcess>(std::vector<std::string>{AGENT, "serve"}, o);
    Agents agents;
    std::optional<Client> api = wait_agent(data);
    ASSERT_TRUE(api);
    agents.current = api->pid;
    add_three_libraries(data / "index.db");
    for (int i = 0; i < 20; ++i) write_text(data / "thumbs" / (std::to_string(i) + ".jpg"), "jpeg");
    const auto thumbs = thumbs_of(data);

    // Nothing of the drive's may be on its way to its disk when it stalls: the loop device
    // reads behind a write held there, and the move's own check of the folder would wait
    // with it, before any flush.
    fs::create_directories(chosen);
    drive.settle();
    ASSERT_TRUE(drive.stall());
    auto accepted = api->call("POST", "/api/storage/move", {{"folder", chosen.string()}});
    std::optional<pid_t> flush;
    const bool stuck =
        accepted.first == 202 && wait_until([&] { return (flush = stuck_child(api->pid, "sync")).has_value(); });
    if (stuck) ::kill(api->pid, signal);
    const bool ended = stuck && agent->wait(kPatienceSeconds);
    const bool flush_waits = stuck && util::pid_alive(*flush);
    drive.resume();
    ASSERT_EQ(accepted.first, 202) << accepted.second;
    ASSERT_TRUE(stuck) << "no flush of the target waited on the drive";
    EXPECT_TRUE(ended) << "the agent waited for the stalled flush";
    if (ended) {
      EXPECT_EQ(agent->exit_code(), 0);
    }
    EXPECT_TRUE(flush_waits) << "the flush was left behind, not waited for";
    agent.reset();

    agent = std::make_unique<util::ChildProcess>(std::vector<std::string>{AGENT, "serve"}, o);
    std::optional<Client> next = wait_agent(data, api->token);
    ASSERT_TRUE(next);
    agents.current = next->pid;
    EXPECT_EQ(next->call("GET", "/api/libraries").second.size(), 3u);
    EXPECT_EQ(next->call("GET", "/api/storage").second["storage_dir"], data.string());
    EXPECT_EQ(thumbs_of(data), thumbs);
    EXPECT_FALSE(fs::exists(chosen / "Reelkit" / "index.db")) << "a partial copy blocks no later move";
    EXPECT_FALSE(fs::exists(data / MOVE_RECORD));
    ::kill(next->pid, SIGTERM);
    EXPECT_TRUE(agent->wait(kPatienceSeconds));
  }
}

// A start that goes on with the removal a stopped move left at the old place hears a stop at
// once, even one sent before it could take signals: it ends and leaves the rest again to the
// start after it, which removes it. No file of the moved data is lost on the way.
TEST(StorageEndToEnd, AStopDuringTheStartsRemovalLeavesItToTheNextStart) {
  Scratch scratch;
  const fs::path data = scratch / "data", target = scratch / "big" / "Reelkit";
  const util::ChildProcess::Options o = serve_options(data);
  {
    util::ChildProcess first({AGENT, "serve"}, o);
    std::optional<Client> api = wait_agent(data);
    ASSERT_TRUE(api);
    add_three_libraries(data / "index.db");
    ::kill(api->pid, SIGTERM);
    ASSERT_TRUE(first.wait(kPatienceSeconds));
  }
  for (int i = 0; i < 200; ++i) write_text(data / "thumbs" / std::to_string(i % 10) / (std::to_string(i) + ".jpg"), "jpeg");
  const auto thumbs = thumbs_of(data);
  // The data copied and the new folder saved, and the removal at the old place stopped before
  // its first file: what a stopped agent leaves.
  PreferenceStore prefs(data / "preferences.json");
  move_data(data, target, {}, {},
            MoveCommit{data / MOVE_RECORD,
                       [&] {
                         Preferences p = prefs.load();
                         p.storage_dir = target.string();
                         prefs.save(p);
                       },
                       [] { return true; }});
  ASSERT_TRUE(fs::exists(data / MOVE_RECORD));
  ASSERT_EQ(thumbs_of(data), thumbs);

  // A start with a TERM already waiting for it.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  for (const auto& [k, v] : o.env_set) environment.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = AGENT, serve = "serve";
  char* argv[] = {program.data(), serve.data(), nullptr};
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    kill(getpid(), SIGTERM);  // for the process, as a stop from outside is
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  int status = -1;
  const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::exists(data / MOVE_RECORD)) << "the stopped start left the rest to the next one";
  EXPECT_EQ(thumbs_of(data), thumbs);
  EXPECT_EQ(thumbs_of(target), thumbs);

  util::ChildProcess next_agent({AGENT, "serve"}, o);
  Agents agents;
  std::optional<Client> next = wait_agent(data);
  ASSERT_TRUE(next);
  agents.current = next->pid;
  EXPECT_EQ(next->call("GET", "/api/libraries").second.size(), 3u);
  EXPECT_EQ(next->call("GET", "/api/storage").second["storage_dir"], target.string());
  EXPECT_EQ(thumbs_of(target), thumbs);
  EXPECT_FALSE(fs::exists(data / "thumbs"));
  EXPECT_FALSE(fs::exists(data / "index.db"));
  EXPECT_FALSE(fs::exists(data / MOVE_RECORD));
}

}  // namespace
}  // namespace reelkit::testing
