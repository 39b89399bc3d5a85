#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <thread>

#include "reelkit/api/http.h"
#include "reelkit/app/launcher.h"
#include "reelkit/index/database.h"
#include "tests/support/support.h"
#include "tests/support/threads.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/process.h"

using namespace reelkit;
namespace fs = std::filesystem;
using reelkit::testing::wait_until;
using util::json;

namespace {

const std::string AGENT = std::string(RK_BINARY_DIR) + "/bin/reelkit-agent";
const std::string TESTS = std::string(RK_BINARY_DIR) + "/tests/";

struct Scratch {
  fs::path dir;
  explicit Scratch(const std::string& name) {
    dir = fs::temp_directory_path() / ("rk-life-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Scratch() { fs::remove_all(dir); }
};

// A listening socket that holds a port for the length of a test.
struct Holder {
  int fd = -1;
  explicit Holder(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;  // ports of earlier tests may still be in TIME_WAIT
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Holder() {
    if (fd >= 0) close(fd);
  }
};

// A base port with `span` free ports from it. Each test searches its own range: ctest runs
// them side by side. The ranges lie below the system's ephemeral ports (32768 on), where a
// client's connection elsewhere could take a test's port between two of its starts.
int free_base(int span, int from) {
  for (int base = from; base < from + 2000; base += span + 7) {
    bool all = true;
    for (int p = base; p < base + span && all; ++p) all = launcher::port_free("127.0.0.1", p);
    if (all) return base;
  }
  return 0;
}

std::map<std::string, std::string> env_for(const fs::path& data, int port) {
  return {{"RK_DATA_DIR", data.string()}, {"RK_PORT", std::to_string(port)}, {"RK_WATCHDOG", "0"},
          {"RK_LOW_PRIORITY", "0"}};
}

std::optional<json> wait_agent_file(const fs::path& data, double seconds, const std::string& not_token = "") {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    auto f = util::read_json_file(data / "agent.json");
    if (f && f->contains("token") && (*f)["token"] != not_token) return f;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

bool wait_dead(pid_t pid, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (!util::pid_alive(pid)) return true;
    waitpid(pid, nullptr, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !util::pid_alive(pid);
}

// The agent under test, stopped politely at the end of the test.
struct Agent {
  std::unique_ptr<util::ChildProcess> proc;
  Agent(const std::string& program, const std::map<std::string, std::string>& env) {
    util::ChildProcess::Options o;
    o.env_set = env;
    proc = std::make_unique<util::ChildProcess>(std::vector<std::string>{program, "serve"}, o);
  }
  ~Agent() { proc->stop(5); }
};

TEST(Lifecycle, OneAgentPerDataFolder) {
  Scratch s("single");
  int port = free_base(2, 17000);
  ASSERT_NE(port, 0);
  Agent first(AGENT, env_for(s.dir, port));
  auto file = wait_agent_file(s.dir, 20);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["port"], port);

  auto second = util::run_process({AGENT, "serve"}, {.timeout_s = 30, .env_set = env_for(s.dir, port)});
  EXPECT_EQ(second.exit_code, 0);
  std::string log = util::read_file(s.dir / "logs" / "agent.log").value_or("");
  EXPECT_NE(log.find("INFO    reelkit: an agent is already running; nothing to do"), std::string::npos) << log;
  // Request lines are logged only with -v.
  EXPECT_EQ(log.find("GET /health"), std::string::npos) << log;
  // The start's line names the SQLite the agent loaded.
  EXPECT_NE(log.find(", SQLite " + index::sqlite_library_version() + ")"), std::string::npos) << log;
  EXPECT_EQ(util::read_json_file(s.dir / "agent.json"), file);  // the running agent's file is untouched
  EXPECT_TRUE(fs::exists(s.dir / "launch.json"));

  // info shows the running agent's address and pid, never its token.
  auto info = util::run_process({AGENT, "info"}, {.timeout_s = 30, .env_set = env_for(s.dir, port)});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  json shown = json::parse(info.out)["agent"];
  EXPECT_EQ(shown, json({{"host", "127.0.0.1"}, {"port", port}, {"pid", (*file)["pid"]}}));

  // A stale agent.json naming a dead process is not a running agent, whatever answers its port.
  Scratch stale("stale");
  util::write_file_atomic(stale.dir / "agent.json",
                          util::py_dumps(json{{"host", "127.0.0.1"}, {"port", port}, {"token", "t"}, {"pid", 999999}}));
  Environment env;
  BuildContext ctx;
  ctx.warn = [](const std::string&) {};
  env["RK_DATA_DIR"] = stale.dir.string();
  EXPECT_FALSE(launcher::agent_running(build_settings(env, ctx)));
  env["RK_DATA_DIR"] = s.dir.string();
  EXPECT_TRUE(launcher::agent_running(build_settings(env, ctx)));
}

// Two `serve` started at the same moment on one data folder: exactly one serves, the other
// ends at once with status 0, and the index they would have shared is whole.
TEST(Lifecycle, SimultaneousStartsLeaveOneAgent) {
  constexpr int TRIALS = 30;
  constexpr int WAVE = 10;  // trials run side by side, each with its own data folder and port
  for (int first = 0; first < TRIALS; first += WAVE) {
    struct Trial {
      std::unique_ptr<Scratch> dir;
      int port = 0;
      std::vector<std::unique_ptr<util::ChildProcess>> agents;
    };
    std::vector<Trial> trials(WAVE);
    for (int i = 0; i < WAVE; ++i) {
      Trial& t = trials[static_cast<size_t>(i)];
      t.dir = std::make_unique<Scratch>("twice" + std::to_string(first + i));
      t.port = reelkit::testing::free_port();
      util::ChildProcess::Options o;
      o.env_set = env_for(t.dir->dir, t.port);
      for (int k = 0; k < 2; ++k)
        t.agents.push_back(std::make_unique<util::ChildProcess>(std::vector<std::string>{AGENT, "serve"}, o));
    }
    for (auto& t : trials) {
      const std::string name = t.dir->dir.filename().string();
      auto file = wait_agent_file(t.dir->dir, 20);
      ASSERT_TRUE(file) << name;
      // The one that lost ends by itself with status 0.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < until && !t.agents[0]->poll() && !t.agents[1]->poll())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      int ended = (t.agents[0]->poll() ? 1 : 0) + (t.agents[1]->poll() ? 1 : 0);
      ASSERT_EQ(ended, 1) << name;
      auto& loser = t.agents[0]->poll() ? t.agents[0] : t.agents[1];
      auto& winner = t.agents[0]->poll() ? t.agents[1] : t.agents[0];
      EXPECT_EQ(loser->exit_code(), 0) << name;
      EXPECT_EQ((*file)["pid"], winner->pid()) << name;
      EXPECT_EQ((*file)["port"], t.port) << name;
      auto health = api::http_get("127.0.0.1", t.port, "/health", 5.0);
      ASSERT_TRUE(health) << name;
      json h = json::parse(health->body);
      EXPECT_EQ(h["index_damaged"], nullptr) << name << " " << health->body;
      winner->stop(5);
      std::string log = util::read_file(t.dir->dir / "logs" / "agent.log").value_or("");
      EXPECT_NE(log.find("an agent is already running; nothing to do"), std::string::npos) << name;
      EXPECT_EQ(log.find("stopped unexpectedly"), std::string::npos) << name << log;
      index::Database opened(t.dir->dir / "index.db");
      auto check = opened.session([](index::Connection& c) { return c.query_one("PRAGMA integrity_check"); });
      ASSERT_TRUE(check) << name;
      EXPECT_EQ(check->text("integrity_check"), "ok") << name;
    }
  }
}

TEST(Lifecycle, InfoSaysNoAgentForAStaleFile) {
  Scratch s("infostale");
  util::write_file_atomic(s.dir / "agent.json",
                          util::py_dumps(json{{"host", "127.0.0.1"}, {"port", 47999}, {"token", "t"}, {"pid", 999999}}));
  auto info = util::run_process({AGENT, "info"}, {.timeout_s = 30, .env_set = env_for(s.dir, 47999)});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_EQ(json::parse(info.out)["agent"], nullptr) << info.out;
  // A live process that holds no instance lock is no agent either (a reused pid).
  util::write_file_atomic(s.dir / "agent.json", util::py_dumps(json{{"host", "127.0.0.1"}, {"port", 47999},
                                                                     {"token", "t"}, {"pid", getpid()}}));
  info = util::run_process({AGENT, "info"}, {.timeout_s = 30, .env_set = env_for(s.dir, 47999)});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_EQ(json::parse(info.out)["agent"], nullptr) << info.out;
}

TEST(Lifecycle, PortChoice) {
  Scratch s("port");
  int base = free_base(52, 19000);
  ASSERT_NE(base, 0);
  {
    Holder held(base);
    ASSERT_GE(held.fd, 0);
    Agent agent(AGENT, env_for(s.dir, base));
    auto file = wait_agent_file(s.dir, 20);
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["port"], base + 1);
    std::string log = util::read_file(s.dir / "logs" / "agent.log").value_or("");
    EXPECT_NE(log.find("port " + std::to_string(base) + " is in use by another program; using " +
                       std::to_string(base + 1)),
              std::string::npos);
  }
  Scratch t("noport");
  std::vector<std::unique_ptr<Holder>> all;
  for (int p = base; p <= base + 50; ++p) all.push_back(std::make_unique<Holder>(p));
  auto r = util::run_process({AGENT, "serve"}, {.timeout_s = 30, .env_set = env_for(t.dir, base)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(fs::exists(t.dir / "agent.json"));
  std::string log = util::read_file(t.dir / "logs" / "agent.log").value_or("");
  EXPECT_NE(log.find("no free port near " + std::to_string(base) + "; set RK_PORT to use another"), std::string::npos);
}

TEST(Lifecycle, RestartHandsOverThePortWithANewToken) {
  Scratch s("restart");
  int port = free_base(2, 21000);
  auto env = env_for(s.dir, port);
  util::ChildProcess::Options o;
  o.env_set = env;
  util::ChildProcess old({TESTS + "restart_driver", "serve"}, o);
  auto before = wait_agent_file(s.dir, 180);
  ASSERT_TRUE(before);
  std::string token = (*before)["token"];

  // Every wait below is for an event; the limits only keep a broken build from hanging.
  auto answer = api::http_get("127.0.0.1", port, "/health", 60);  // GET first: the route below is POST
  ASSERT_TRUE(answer);
  util::run_process({"curl", "-s", "-d", "", "-H", "X-RK-Token: " + token,
                     "http://127.0.0.1:" + std::to_string(port) + "/api/test/restart"},
                    {.timeout_s = 120});
  // The old agent ends on its own; how fast is a loaded machine's business, not this test's.
  EXPECT_TRUE(old.wait(180.0));
  EXPECT_EQ(old.exit_code(), 0);

  auto after = wait_agent_file(s.dir, 180, token);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["port"], port);
  EXPECT_NE((*after)["token"], token);
  auto health = api::http_get("127.0.0.1", port, "/health", 60);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  pid_t fresh = (*after)["pid"].get<pid_t>();
  kill(fresh, SIGTERM);
  EXPECT_TRUE(wait_dead(fresh, 180));
  EXPECT_FALSE(fs::exists(s.dir / "agent.json"));
  // A clean stop of the fresh agent leaves no running.json: no crash is offered next time.
  EXPECT_FALSE(fs::exists(s.dir / "running.json"));
}

// Every program the agent starts ends when the agent is killed, whichever way it was started.
TEST(Lifecycle, TiedChildEndsWithTheAgent) {
  for (const char* way : {"service", "run", "handle"}) {
    SCOPED_TRACE(way);
    Scratch s(std::string("tie-") + way);
    const fs::path pid_file = s.dir / "pid";
    util::ChildProcess driver({TESTS + "tie_driver", way, pid_file.string()}, {});
    pid_t child = 0;
    // Every wait here is for an event; the limits only keep a broken build from hanging.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (child <= 0 && std::chrono::steady_clock::now() < until) {
      if (auto text = util::read_file(pid_file)) child = std::atoi(text->c_str());
      if (child <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(child, 0);
    EXPECT_TRUE(util::pid_alive(child));
    kill(driver.pid(), SIGKILL);
    EXPECT_TRUE(driver.wait(60));
    EXPECT_TRUE(wait_dead(child, 60));
    if (util::pid_alive(child)) kill(child, SIGKILL);
  }
}

// `serve` started while the previous agent is still stopping (held up here by a request that
// never ends) waits for it and then serves; the hung request does not keep the old agent from
// ending, nor its agent.json from going, nor counts its end as an unexpected stop.
TEST(Lifecycle, ServeDuringAStopWaitsForItAndServes) {
  Scratch s("duringstop");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A port free now: the previous round's may still be held a moment after its agent ended.
    const int port = free_base(2, 23000);
    ASSERT_NE(port, 0);
    util::ChildProcess::Options o;
    o.env_set = env_for(s.dir, port);
    std::error_code ec;
    fs::remove(s.dir / "hanging", ec);
    util::ChildProcess old({TESTS + "restart_driver", "serve", "--stop-wait", "2"}, o);
    auto before = wait_agent_file(s.dir, 180);
    ASSERT_TRUE(before);
    ASSERT_EQ((*before)["pid"], old.pid());
    const std::string token = (*before)["token"];
    ASSERT_EQ((*before)["port"], port);
    std::thread hang([&] {
      util::run_process({"curl", "-s", "-d", "", "-H", "X-RK-Token: " + token,
                         "http://127.0.0.1:" + std::to_string(port) + "/api/test/hang"},
                        {.timeout_s = 300});
    });
    // However the round ends: the old agent is ended first, which ends the hung request.
    struct Joined {
      std::thread& t;
      util::ChildProcess& agent;
      ~Joined() {
        if (!agent.poll()) ::kill(agent.pid(), SIGKILL);
        t.join();
      }
    } joined{hang, old};
    ASSERT_TRUE(wait_until([&] { return fs::exists(s.dir / "hanging"); }));
    kill(old.pid(), SIGTERM);
    ASSERT_TRUE(wait_until([&] {
      auto rec = launcher::read_lock_record(s.dir);
      return rec && rec->pid == old.pid() && rec->phase == "stopping";
    }));
    util::ChildProcess fresh({AGENT, "serve"}, o);
    auto after = wait_agent_file(s.dir, 180, token);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["pid"], fresh.pid());
    EXPECT_EQ((*after)["port"], port);
    EXPECT_FALSE(fresh.poll());
    EXPECT_TRUE(old.wait(180.0));
    EXPECT_EQ(old.exit_code(), 1);  // ended by its stop limit, the hung request still open
    auto health = api::http_get("127.0.0.1", port, "/health", 30);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    fresh.stop(60);
    EXPECT_FALSE(fs::exists(s.dir / "agent.json"));
  }
  std::string log = util::read_file(s.dir / "logs" / "agent.log").value_or("");
  EXPECT_NE(log.find("request(s) still running 2 s after the stop (POST /api/test/hang)"), std::string::npos) << log;
  EXPECT_EQ(log.find("an agent is already running; nothing to do"), std::string::npos) << log;
  // The agent ended by its stop limit was asked to stop: the next start offers no problem report.
  EXPECT_EQ(log.find("stopped unexpectedly"), std::string::npos) << log;
}

// Serving that ends without a stop signal (here the listening socket fails) still ends the
// agent: the wait for a stop signal sees serving over and the app is shut down. Left waiting,
// the agent would never end.
TEST(Lifecycle, ServingThatEndsWithoutASignalEndsTheAgent) {
  Scratch s("listenerfails");
  int port = free_base(2, 27300);
  ASSERT_NE(port, 0);
  util::ChildProcess::Options o;
  o.env_set = env_for(s.dir, port);
  util::ChildProcess agent({TESTS + "restart_driver", "serve"}, o);
  auto file = wait_agent_file(s.dir, 180);
  ASSERT_TRUE(file);
  const std::string token = (*file)["token"];
  // Every wait below is for an event; the limits only keep a broken build from hanging.
  util::run_process({"curl", "-s", "-d", "", "-H", "X-RK-Token: " + token,
                     "http://127.0.0.1:" + std::to_string(port) + "/api/test/close-listener"},
                    {.timeout_s = 120});
  ASSERT_TRUE(agent.wait(180.0)) << "the agent did not end once serving had";
  EXPECT_EQ(agent.exit_code(), 1);  // serving failed
  const std::string log = util::read_file(s.dir / "logs" / "agent.log").value_or("");
  EXPECT_EQ(log.find("stopping (signal"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(s.dir / "agent.json")) << "the app was not shut down";
}

// An agent started by a user at the limit of threads it may have either serves or fails as a
// start-up does, wherever the thread was refused: status 3 and a sentence, nothing left that
// says an agent runs (agent.json) or that this start ended unexpectedly (running.json, which the
// next start would report as a crash). Started as a user of its own with fewer and fewer
// threads, so that each start is refused a thread at a later point.
TEST(Lifecycle, AStartAtTheLimitOfThreadsServesOrFailsAsAStartUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting the agent as another user takes root";
  if (!fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no setpriv or prlimit";
  // The limit counts every thread of the user: one no other test run shares.
  const std::string uid = std::to_string(61000 + getpid() % 4000);
  Scratch s("threadlimit");
  fs::permissions(s.dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  int failed = 0, served = 0;
  // From two: the sanitizer build's leak check at the exit needs a thread beside the last one.
  for (int threads = 2; threads <= 64 && served < 2; ++threads) {
    SCOPED_TRACE(threads);
    const fs::path data = s.dir / std::to_string(threads);
    fs::create_directories(data);
    ASSERT_EQ(::chown(data.c_str(), static_cast<uid_t>(std::stoi(uid)), static_cast<gid_t>(std::stoi(uid))), 0);
    const int port = free_base(2, 27700);
    ASSERT_NE(port, 0);
    util::ChildProcess::Options o;
    o.env_set = env_for(data, port);
    o.env_set["RK_WARM_SEARCH"] = "0";
    util::ChildProcess agent({"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                              "/usr/bin/prlimit", "--nproc=" + std::to_string(threads), AGENT, "serve"},
                             o);
    bool up = false;
    ASSERT_TRUE(wait_until([&] {
      up = fs::exists(data / "agent.json");
      return up || agent.poll();
    })) << "the agent neither served nor ended";
    const std::string log = util::read_file(data / "logs" / "agent.log").value_or("");
    if (up) {
      ++served;
      ::kill(agent.pid(), SIGTERM);
      ASSERT_TRUE(agent.wait(reelkit::testing::kPatienceSeconds));
      EXPECT_EQ(agent.exit_code(), 0) << log;
    } else {
      ++failed;
      EXPECT_EQ(agent.exit_code(), 3) << log;
      EXPECT_NE(log.find("Application startup failed: The computer has no thread to spare"), std::string::npos) << log;
      EXPECT_EQ(log.find("uncaught error"), std::string::npos) << log;
      EXPECT_EQ(log.find("ready on"), std::string::npos) << log;
    }
    EXPECT_FALSE(fs::exists(data / "agent.json"));
    EXPECT_FALSE(fs::exists(data / "running.json")) << log;
  }
  EXPECT_GT(failed, 0);
  EXPECT_EQ(served, 2);
}

// A restart's old agent ends by itself a moment after its answer, even when no thread can be
// had for the wait: agent.json is gone and the new agent waits for this one to let go.
TEST(Lifecycle, TheRestartsExitComesWithoutAThreadToWaitOn) {
  for (const size_t threads : {size_t(0), size_t(1)}) {
    SCOPED_TRACE(threads);
    int returned[2];
    ASSERT_EQ(::pipe(returned), 0);
    const int status = reelkit::testing::in_child_with_threads(threads, [&] {
      ::close(returned[0]);
      launcher::exit_after(0.05);
      // Only the exit itself may end the child: it returns first, then waits for ever.
      if (::write(returned[1], "r", 1) != 1) return 3;
      for (;;) ::pause();
    });
    ::close(returned[1]);
    char c = 0;
    EXPECT_EQ(::read(returned[0], &c, 1), 1) << "exit_after did not return first";
    ::close(returned[0]);
    EXPECT_EQ(status, 0);
  }
}

// The first line a child writes on the pipe `fd`; empty when it ends first.
std::string first_line(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line += c;
  }
}

// A restarted `serve --wait` is started by the agent it replaces, while that agent still holds
// the data folder, still answers, and may still have its agent.json in place. The new one waits
// for that agent to end and then serves: it never takes the old one for a running agent and
// gives up. Here the old agent is a stand-in that ends only when the test ends it.
TEST(Lifecycle, RestartedServeWaitsForTheHolderToEnd) {
  struct Case {
    std::string name;
    bool agent_file;  // the holder's agent.json says an agent runs, and one answers there
    int from;         // where the case's ports are searched
  };
  const std::vector<Case> cases = {{"holder-file", true, 26000}, {"holder-no-file", false, 26600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s(c.name);
    int port = free_base(2, c.from);
    ASSERT_NE(port, 0);
    util::ChildProcess::Options o;
    o.env_set = env_for(s.dir, port);
    o.pipe_stdout = true;
    std::vector<std::string> argv{TESTS + "lock_holder"};
    if (c.agent_file) argv.push_back("--agent-file");
    util::ChildProcess holder(argv, o);
    ASSERT_EQ(first_line(holder.stdout_fd()), "ready");
    if (c.agent_file) {
      auto file = util::read_json_file(s.dir / "agent.json");
      ASSERT_TRUE(file);
      ASSERT_EQ((*file)["pid"], holder.pid());
      auto health = api::http_get("127.0.0.1", port, "/health", 30);
      ASSERT_TRUE(health);
      ASSERT_EQ(health->status, 200);
    }

    o.pipe_stdout = false;
    util::ChildProcess fresh({AGENT, "serve", "--wait"}, o);
    const auto log = [&] { return util::read_file(s.dir / "logs" / "agent.log").value_or(""); };
    const std::string waiting = "waiting for the agent (pid " + std::to_string(holder.pid()) + ") to end";
    ASSERT_TRUE(wait_until([&] { return fresh.poll() || log().find(waiting) != std::string::npos; })) << log();
    ASSERT_FALSE(fresh.poll()) << "the restarted agent gave up: " << log();
    auto rec = launcher::read_lock_record(s.dir);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->pid, holder.pid());  // still the old agent's folder

    kill(holder.pid(), SIGTERM);
    ASSERT_TRUE(holder.wait(180.0));
    auto after = wait_agent_file(s.dir, 180, "stale");
    ASSERT_TRUE(after) << log();
    EXPECT_EQ((*after)["pid"], fresh.pid());
    EXPECT_EQ((*after)["port"], port);
    auto health = api::http_get("127.0.0.1", port, "/health", 30);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    fresh.stop(60);
    EXPECT_EQ(log().find("an agent is already running"), std::string::npos) << log();
  }
}

// A holder of the data folder that is neither starting nor stopping and answers nothing: the
// new `serve` names it and ends with status 1 instead of claiming an agent runs.
TEST(Lifecycle, ServeNamesAHolderThatDoesNotAnswer) {
  Scratch s("silent");
  int port = free_base(2, 24000);
  ASSERT_NE(port, 0);
  int fd = ::open((s.dir / "agent.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string record = util::py_dumps(json{{"pid", getpid()}, {"phase", "serving"}, {"host", "127.0.0.1"}, {"port", port}});
  ASSERT_EQ(::write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
  auto r = util::run_process({AGENT, "serve"}, {.timeout_s = 180, .env_set = env_for(s.dir, port)});
  ::close(fd);
  EXPECT_EQ(r.exit_code, 1);
  std::string log = util::read_file(s.dir / "logs" / "agent.log").value_or("");
  EXPECT_NE(log.find("an agent (pid " + std::to_string(getpid()) + ") holds the data folder " + s.dir.string() +
                     " but doesn't answer"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("an agent is already running"), std::string::npos) << log;
}

// agent.json left by a killed agent goes as soon as a new agent holds the data folder, before
// its start-up can fail or take long: here no port is free, so the start-up never gets to
// write its own.
TEST(Lifecycle, StaleAgentFileGoesOnceTheFolderIsHeld) {
  Scratch s("stalefile");
  int base = free_base(52, 25000);
  ASSERT_NE(base, 0);
  util::write_file_atomic(s.dir / "agent.json",
                          util::py_dumps(json{{"host", "127.0.0.1"}, {"port", base}, {"token", "t"}, {"pid", 999999}}));
  std::vector<std::unique_ptr<Holder>> all;
  for (int p = base; p <= base + 50; ++p) all.push_back(std::make_unique<Holder>(p));
  auto r = util::run_process({AGENT, "serve"}, {.timeout_s = 180, .env_set = env_for(s.dir, base)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(fs::exists(s.dir / "agent.json"));
}

// The picture library is a module kept beside the program. A program without it still starts
// (it loads no picture code until a picture comes), and where a picture is needed it names the
// file it looked for.
TEST(Lifecycle, ProgramWithoutItsPictureModuleNamesIt) {
  Scratch s("alone");
  const fs::path alone = s.dir / "prog" / "reelkit-agent";
  fs::create_directories(alone.parent_path());
  std::error_code ec;
  fs::create_hard_link(AGENT, alone, ec);  // the program file is large; a copy only across drives
  if (ec) fs::copy_file(AGENT, alone);
  auto env = env_for(s.dir / "data", 47331);
  auto help = util::run_process({alone.string(), "--help"}, {.timeout_s = 30, .env_set = env});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  auto self = util::run_process({alone.string(), "self-test"}, {.timeout_s = 120, .env_set = env});
  EXPECT_EQ(self.exit_code, 1);
  EXPECT_EQ(self.out, "");
  const std::string said = "error: the picture library could not be loaded: " +
                           (s.dir / "prog" / "librk_vips.so").string() + " (missing), " +
                           (s.dir / "bin" / "librk_vips.so").string() + " (missing); librk_vips.so belongs beside the program";
  EXPECT_NE(self.err.find(said), std::string::npos) << self.err;
}

TEST(Lifecycle, LaunchFileAndCommandLineSurface) {
  Scratch s("cli");
  auto env = env_for(s.dir, 47321);
  auto none = util::run_process({AGENT}, {.timeout_s = 10, .env_set = env});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err.rfind("Tavelin local agent.", 0), 0u) << none.err;
  auto help = util::run_process({AGENT, "--help"}, {.timeout_s = 10, .env_set = env});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Tavelin local agent.", 0), 0u);
  EXPECT_EQ(help.out.find("self-test"), std::string::npos);  // hidden
  EXPECT_EQ(help.out.find("write-launch"), std::string::npos);
  for (auto args : std::vector<std::vector<std::string>>{{"nope"}, {"serve", "--no-verbose"}, {"trace"}, {"trace", "/tmp"}})
  {
    args.insert(args.begin(), AGENT);
    EXPECT_EQ(util::run_process(args, {.timeout_s = 10, .env_set = env}).exit_code, 2) << args[1];
  }

  auto first = util::run_process({AGENT, "write-launch"}, {.timeout_s = 10, .env_set = env});
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, (s.dir / "launch.json").string() + "\n");
  std::string text = util::read_file(s.dir / "launch.json").value_or("");
  EXPECT_EQ(text, "{\n  \"command\": \"" + AGENT + "\",\n  \"args\": [\n    \"serve\"\n  ]\n}");
  util::run_process({AGENT, "write-launch"}, {.timeout_s = 10, .env_set = env});
  EXPECT_EQ(util::read_file(s.dir / "launch.json"), text);
  EXPECT_FALSE(fs::exists(s.dir / "launch.tmp"));

  auto selftest = util::run_process({AGENT, "self-test"}, {.timeout_s = 120, .env_set = env});
  EXPECT_EQ(selftest.exit_code, 0) << selftest.err;
  auto report = json::parse(selftest.out);
  EXPECT_EQ(std::count(selftest.out.begin(), selftest.out.end(), '\n'), 1);
  EXPECT_EQ(report["ffmpeg"].get<std::string>().rfind("ffmpeg version", 0), 0u);
  EXPECT_EQ(report.size(), 16u);
  // The SQLite loaded, which LD_LIBRARY_PATH may have put in place of the one built against.
  EXPECT_EQ(report["sqlite"], index::sqlite_library_version());
  EXPECT_EQ(report["data_files"].size(), 6u) << selftest.out;
  auto missing_env = env;
  missing_env["RK_FFMPEG_PATH"] = "/nope";
  // A file that exists but cannot be run is reported with the system's own reason.
  util::write_file_atomic(s.dir / "not-a-program", "plain text");
  missing_env["RK_FFPROBE_PATH"] = (s.dir / "not-a-program").string();
  auto missing = util::run_process({AGENT, "self-test"}, {.timeout_s = 120, .env_set = missing_env});
  EXPECT_EQ(missing.exit_code, 0);
  json missing_report = json::parse(missing.out);
  EXPECT_EQ(missing_report["ffmpeg"], std::string("not found: ") + std::strerror(ENOENT));
  EXPECT_EQ(missing_report["ffprobe"], std::string("not found: ") + std::strerror(EACCES));

  auto info = util::run_process({AGENT, "info"}, {.timeout_s = 30, .env_set = env});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  json shown = json::parse(info.out);
  std::vector<std::string> keys;
  for (auto it = shown.begin(); it != shown.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"data_dir", "db", "agent", "hardware", "transcription"}));
  EXPECT_EQ(shown["agent"], nullptr);
  EXPECT_GT(std::count(info.out.begin(), info.out.end(), '\n'), 5);

  auto feedback = util::run_process({AGENT, "feedback", (s.dir / "fb.json").string()}, {.timeout_s = 30, .env_set = env});
  EXPECT_EQ(feedback.exit_code, 0) << feedback.err;
  EXPECT_EQ(feedback.out, "0 searches, 0 results rated -> " + (s.dir / "fb.json").string() + "\n");
  EXPECT_EQ(util::read_file(s.dir / "fb.json"), "[]");

  auto trace = util::run_process({AGENT, "trace", (s.dir / "out.json").string()}, {.timeout_s = 10, .env_set = env});
  EXPECT_EQ(trace.exit_code, 1);
  EXPECT_EQ(trace.out, "No scan timeline found (one is written for each scan).\n");
  EXPECT_FALSE(fs::exists(s.dir / "out.json"));
}

}  // namespace
