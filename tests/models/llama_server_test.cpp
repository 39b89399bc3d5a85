// Model-server processes against the stand-in llama-server (tests/fakes): start, readiness,
// requests from many threads, idle stop, crash and restart, make-room, the CPU retry, stop
// with a server that ignores SIGTERM, and children that die with the agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include "reelkit/models/llama_server.h"
#include "reelkit/util/process.h"
#include "reelkit/util/threads.h"
#include "tests/models/support.h"
#include "tests/support/support.h"
#include "tests/support/threads.h"

namespace reelkit::models {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using reelkit::testing::EnvGuard;
using reelkit::testing::Scratch;

// Runs the server manager on real child processes of a fake program, whose behaviour comes from
// the JSON stored where the model file belongs. A test seeds such a script, builds a manager on it
// and sends a request, which is what starts the process. The outcome is then read from outside:
// the answer's pid, the marker file, /proc and captured log lines. Processes and threads end in
// their own time, so checks on them often poll with a deadline. The last tests run a separate
// driver, since an agent's exit can't be tried inside the test process.
const std::string REPO = "stand-in/served";
const std::string REV = "89abcdef0123456789abcdef0123456789abcdef";

fs::path fake_program() { return fs::path(RK_BINARY_DIR) / "tests" / "fake_llama_server"; }

// True once the process is gone or a zombie nobody reaped yet.
bool gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // No stat file means the kernel has dropped the process, so it has ended and been reaped.
  if (!stat) return true;
  std::string all;
  std::getline(stat, all);
  // The name in parentheses may itself hold spaces or a ')', so the state letter is found from the
  // last ')': in "12 (a) b) Z 1" it stands two characters after it.
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

// Polls every 20 ms until the check holds or the time is up. The monotonic clock keeps a change of
// the system time from stretching or cutting the wait.
bool eventually(const std::function<bool()>& check, double seconds = 10) {
  double end = llama::monotonic() + seconds;
  while (llama::monotonic() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for a condition that came true during the final sleep.
  return check();
}

// A file that can't be opened gives an empty list, so callers check the size or use at() before
// they rely on a line.
std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Managers live in a test's local variables, which are released before the fixture's members are
// destroyed, so the scratch folder outlives the servers that use it.
class LlamaServerTest : public ::testing::Test {
 protected:
  LlamaServerTest() : env_("RK_LLAMA_SERVER", fake_program().string()) {}

  // A stand-in model whose JSON scripts the fake's behaviour, seeded in the hub cache.
  GgufModel seed(const std::string& file, const json& script) {
    // The manager finds its model by repo, file and revision, so the script has to lie at exactly
    // the path the hub cache would use; nothing is downloaded then.
    fs::path p = HubClient::cache_path(models(), REPO, file, REV);
    fs::create_directories(p.parent_path());
    reelkit::testing::write_text(p, script.dump());
    return GgufModel{REPO, REV, file, "", std::nullopt, std::nullopt, 0, 0};
  }

  std::shared_ptr<LlamaServer> server(const GgufModel& m, const std::string& name,
                                      std::function<void(LlamaServerOptions&)> tweak = nullptr) {
    LlamaServerOptions o;
    o.models_dir = models();
    o.model = m;
    o.name = name;
    o.args = {"-c", "2048", "--parallel", "4"};
    o.start_timeout = 20;
    o.stop_grace = 2;
    // Runs last, so a test can override any of the defaults above. The short start and stop times
    // keep a failing test from hanging for long.
    if (tweak) tweak(o);
    return LlamaServer::make(o);
  }

  fs::path models() const { return scratch_.root() / "models"; }
  // The fake records its command line here while it runs and removes the file when it ends
  // politely. A file that is gone after a stop therefore tells SIGTERM from SIGKILL.
  fs::path marker(const std::string& name) const { return scratch_.root() / (name + ".argv"); }

  Scratch scratch_{"rk-llama"};
  EnvGuard env_;
};

// Building the manager starts nothing: there is no process and the start time is 0 until the first
// request, which waits for readiness and then gets its answer.
TEST_F(LlamaServerTest, StartsOnFirstRequestWithTheCommandLineAndTheKeyInItsEnvironment) {
  auto s = server(seed("m.gguf", {{"loading_polls", 3}, {"marker", marker("m").string()}}), "records");
  EXPECT_FALSE(s->running());
  EXPECT_EQ(s->started_at(), 0.0);
  test::LogCapture logs("reelkit.providers.llama");

  json answer = s->request("/v1/chat/completions", json{{"messages", json::array()}});
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "a fixed answer");
  EXPECT_EQ(answer["content_type"], "application/json");
  EXPECT_TRUE(s->running());
  EXPECT_GT(s->started_at(), 0.0);
  EXPECT_EQ(logs.count("starting records on port " + std::to_string(s->port()) + " (GPU)"), 1u);

  auto argv = lines_of(marker("m"));
  ASSERT_GE(argv.size(), 2u);
  // The marker's last line is the key behind a four-character prefix, which substr cuts off. The
  // line is then taken away so that only the real arguments are compared.
  std::string key = argv.back().substr(4);
  argv.pop_back();
  // The comparison is exact, order included: the manager's own arguments come first and the
  // options' args last. An argument added to the manager has to be added here too.
  std::vector<std::string> expected = {
      fake_program().string(), "-m", HubClient::cache_path(models(), REPO, "m.gguf", REV).string(),
      "--host", "127.0.0.1", "--port", std::to_string(s->port()), "-ngl", "99", "--no-webui",
      "--cache-ram", "0", "-c", "2048", "--parallel", "4"};
  EXPECT_EQ(argv, expected);
  EXPECT_EQ(key.size(), 32u);  // 24 random bytes, URL-safe base64 without padding
  // Other users can read a process's command line in /proc, so the key must not be part of any
  // argument.
  for (const auto& a : argv) EXPECT_EQ(a.find(key), std::string::npos) << "key on the command line";
}

TEST_F(LlamaServerTest, GetWithoutBodyPostWithEmptyObjectAndNonAsciiEscaped) {
  auto s = server(seed("m.gguf", json::object()), "text");
  // A request without a body is a GET. An empty object is still a body, so the next call is a POST
  // that sends "{}".
  EXPECT_EQ(s->request("/v1/chat/completions")["method"], "GET");
  EXPECT_EQ(s->request("/v1/chat/completions", json::object())["received"], "{}");
  EXPECT_EQ(s->request("/v1/chat/completions", json{{"t", "\xc3\xa9"}})["received"], "{\"t\":\"\\u00e9\"}");
  json emb = s->request("/v1/embeddings", json{{"input", {"a", "b"}}});
  EXPECT_EQ(emb["data"].size(), 2u);
}

TEST_F(LlamaServerTest, EightConcurrentFirstRequestsStartOneProcess) {
  auto s = server(seed("m.gguf", {{"loading_polls", 4}}), "embedder");
  test::LogCapture logs("reelkit.providers.llama");
  std::vector<std::future<json>> calls;
  // The async policy gives each call its own thread. With the default policy a call could be
  // deferred until get() and the requests would run one after another.
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return s->request("/v1/chat/completions", json{{"i", 1}});
    }));
  std::set<int> pids;
  // get() rethrows what a request threw, so a failed call fails the test. One distinct pid at the
  // end means that one process answered all eight.
  for (auto& c : calls) pids.insert(c.get()["pid"].get<int>());
  EXPECT_EQ(pids.size(), 1u);
  EXPECT_EQ(logs.count("starting embedder"), 1u);
  EXPECT_EQ(s->inflight(), 0);
}

TEST_F(LlamaServerTest, ErrorStatusAndStopOfANeverStartedServer) {
  auto s = server(seed("m.gguf", json::object()), "text");
  // A stop before any start must be harmless, since callers needn't know whether a request ever
  // came.
  s->stop();  // nothing to stop
  EXPECT_FALSE(s->running());
  try {
    s->request("/no-such-path");
    FAIL() << "expected an error status";
  } catch (const LlamaRequestFailed& e) {
    EXPECT_EQ(e.status, 404);
    EXPECT_FALSE(e.timed_out);
  }
  // A reply that can't be used has an exception type of its own, apart from the error status
  // above.
  EXPECT_THROW(s->request("/v1/plain"), LlamaBadAnswer);
  EXPECT_TRUE(s->running());  // an error status or a bad answer is no reason to stop
  EXPECT_EQ(s->inflight(), 0);
}

// Children of this process that have not ended (a zombie has).
size_t children_running() {
  size_t n = 0;
  std::error_code ec;
  // Processes come and go during the scan, so the iterator moves with an error code; a plain ++
  // would throw when the listing fails.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    // Only the numeric names in /proc are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name_end = stat.rfind(')');
    // A process that ended between the listing and the read leaves an empty text and is skipped.
    if (name_end == std::string::npos) continue;
    std::istringstream rest(stat.substr(name_end + 1));
    char state = 0;
    long parent = 0;
    // Behind the name stand the state letter and the parent's pid: "71 (fake) S 70" gives 'S' and
    // 70, and counts only if 70 is this process.
    rest >> state >> parent;
    n += parent == ::getpid() && state != 'Z';
  }
  return n;
}

// With few threads to be had, a server starts whole or says it couldn't: a child started with
// no thread to read its output is ended again, never left running.
TEST_F(LlamaServerTest, WithFewThreadsAServerStartsWholeOrLeavesNoChild) {
  const GgufModel m = seed("m.gguf", {{"marker", marker("m").string()}});
  std::set<int> outcomes;
  // Raising the limit one thread at a time moves the point of failure along the start, so that
  // each thread the start needs is refused in some round.
  for (size_t threads = 0; threads <= 8; ++threads) {
    SCOPED_TRACE(threads);
    // The body runs in a child process and reports by exit status: 10 no manager, 11 no thread for
    // the request, 12 a whole start, 13 a start refused with a message. 3 and 4 mean that a child
    // was left running or the message was wrong.
    const int status = reelkit::testing::in_child_with_threads(threads, [&] {
      std::shared_ptr<LlamaServer> s;
      try {
        s = server(m, "few");
      } catch (const util::ThreadUnavailable&) {
        return 10;
      }
      try {
        s->request("/v1/chat/completions", json::object());
      } catch (const util::ThreadUnavailable&) {
        return children_running() == 0 ? 11 : 3;
      } catch (const LlamaUnavailable& e) {
        // rfind with position 0 tests only the start of the text, so this is a "begins with"
        // check.
        const bool said = std::string(e.what()).rfind("few couldn't start: ", 0) == 0;
        return said && children_running() == 0 ? 13 : 4;
      }
      s->stop();
      return 12;
    });
    EXPECT_TRUE(status == 10 || status == 11 || status == 12 || status == 13) << status;
    outcomes.insert(status);
  }
  // Without these two checks the loop would also pass if each limit failed at the same early point
  // and the case of interest never came up.
  EXPECT_EQ(outcomes.count(12), 1u) << "no limit let the server start";
  EXPECT_EQ(outcomes.count(13), 1u) << "no limit refused only the reader of the server's output";
}

TEST_F(LlamaServerTest, IdleServerStopsAndTheNextRequestStartsAFreshOne) {
  auto s = server(seed("m.gguf", json::object()), "idle", [](auto& o) { o.idle_sec = 0.3; });
  int first_pid = s->request("/v1/chat/completions", json::object())["pid"];
  double first_start = s->started_at();
  // The second half needs a stopped server, so the test ends here if the idle stop never comes.
  ASSERT_TRUE(eventually([&] { return !s->running(); }));
  EXPECT_TRUE(eventually([&] { return gone(first_pid); }));
  int second_pid = s->request("/v1/chat/completions", json::object())["pid"];
  EXPECT_NE(first_pid, second_pid);
  EXPECT_GT(s->started_at(), first_start);
}

TEST_F(LlamaServerTest, IdleCheckSparesAServerWithARequestInFlight) {
  // The answer takes 1.2 s against an idle time of 0.2 s, so the idle check comes due several
  // times over while the request is in flight.
  auto s = server(seed("m.gguf", {{"delay_ms", 1200}}), "busy", [](auto& o) { o.idle_sec = 0.2; });
  // The exchange lasts far longer than the idle time; stopping the server would break it.
  json answer = s->request("/v1/chat/completions", json::object());
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "a fixed answer");
  // The request only puts the stop off: once it is answered, the idle time counts again.
  EXPECT_TRUE(eventually([&] { return !s->running(); }));
}

TEST_F(LlamaServerTest, SetIdle) {
  auto s = server(seed("m.gguf", json::object()), "idle", [](auto& o) { o.idle_sec = 300; });
  s->request("/props");
  s->set_idle(300);  // the same value: the armed timer keeps its time
  EXPECT_EQ(s->idle_sec(), 300);
  s->set_idle(0.2);  // shorter: applies at once
  EXPECT_TRUE(eventually([&] { return !s->running(); }));
  // No value means a return to the idle time the server was built with, 300 here, not to the last
  // one set.
  s->set_idle(std::nullopt);
  EXPECT_EQ(s->idle_sec(), 300);
  EXPECT_EQ(s->default_idle_sec(), 300);
}

TEST_F(LlamaServerTest, IdleZeroNeverStops) {
  // An idle time of 0 switches the idle stop off; it doesn't mean "stop at once".
  auto s = server(seed("m.gguf", json::object()), "keep", [](auto& o) { o.idle_sec = 0; });
  s->request("/props");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_TRUE(s->running());
}

TEST_F(LlamaServerTest, AProcessEndedFromOutsideIsStartedAgainByTheNextRequest) {
  auto s = server(seed("m.gguf", json::object()), "crash");
  s->request("/props");
  int pid = *s->pid();
  double first = s->started_at();
  ::kill(pid, SIGKILL);
  // The manager has to notice the end by itself, with no request to make it look; that takes a
  // moment, hence the poll.
  ASSERT_TRUE(eventually([&] { return !s->running(); }));
  json answer = s->request("/v1/chat/completions", json::object());
  EXPECT_NE(answer["pid"].get<int>(), pid);
  EXPECT_GT(s->started_at(), first);
}

TEST_F(LlamaServerTest, ExitWhileStartingCarriesTheCleanedErrorLine) {
  struct Case {
    json script;
    std::string expected;
  };
  // An error line is cut to 200 characters, so 300 come back as 200. The quiet case has no line,
  // and the message then ends after the exit code.
  std::string long_line(300, 'x');
  std::vector<Case> cases = {
      {{{"exit_line", "ggml_vulkan: out of device memory"}},
       "oom exited while starting (code 1): ggml_vulkan: out of device memory"},
      {{{"exit_line", long_line}}, "oom exited while starting (code 1): " + std::string(200, 'x')},
      {{{"exit_quiet", true}}, "oom exited while starting (code 1)"},
  };
  for (const auto& c : cases) {
    auto s = server(seed("m.gguf", c.script), "oom");
    test::LogCapture logs("reelkit.providers.llama");
    try {
      s->request("/props");
      ADD_FAILURE() << "expected a failed start";
    } catch (const LlamaUnavailable& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
    // The retry is for a start that failed while idle servers held memory. With none to stop, a
    // second try would only fail the same way.
    EXPECT_EQ(logs.count("no room to start"), 0u);  // nothing else was running
  }
}

TEST_F(LlamaServerTest, NoHealthWithinTheStartTimeStopsTheChild) {
  auto s = server(seed("m.gguf", {{"hang_health", true}, {"marker", marker("h").string()}}), "stuck",
                  [](auto& o) { o.start_timeout = 1.0; });
  try {
    s->request("/props");
    FAIL() << "expected a time-out";
  } catch (const LlamaUnavailable& e) {
    EXPECT_EQ(std::string(e.what()), "stuck didn't start in 1 s");
  }
  EXPECT_FALSE(s->running());
  // A failed start must leave no trace of the child, or a later stop could act on a pid that is no
  // longer ours.
  EXPECT_FALSE(s->pid().has_value());
  EXPECT_FALSE(fs::exists(marker("h")));  // terminated politely
  EXPECT_THROW(s->request("/props"), LlamaUnavailable);  // the lock is free: a new attempt
}

TEST_F(LlamaServerTest, AMissingProgramIsReportedAsUnavailable) {
  // Replaces the fixture's program path for this test. Building the manager still works; the error
  // comes with the first request and names the path.
  EnvGuard missing("RK_LLAMA_SERVER", (scratch_.root() / "no-such-llama-server").string());
  auto s = server(seed("m.gguf", json::object()), "nothing");
  try {
    s->request("/props");
    FAIL() << "expected a failed start";
  } catch (const LlamaUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-llama-server"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(s->running());
}

TEST_F(LlamaServerTest, AProgramThatDoesNotKnowOurKeyIsNotTakenForOurServer) {
  // A port picked as free can be taken by another program before the child binds it, so an answer
  // on the port alone doesn't prove that our child gave it.
  auto s = server(seed("m.gguf", {{"foreign", true}}), "strange");
  try {
    s->request("/props");
    FAIL() << "expected a refusal";
  } catch (const LlamaUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("another program answers on port"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(s->running());
}

TEST_F(LlamaServerTest, MakeRoomStopsIdleServersAndRetriesOnce) {
  fs::path room = marker("idle-a");
  auto a = server(seed("a.gguf", {{"marker", room.string()}}), "first");
  a->request("/props");
  ASSERT_TRUE(fs::exists(room));
  // B cannot start while A's process lives (its marker exists).
  auto b = server(seed("b.gguf", {{"exit_if_exists", room.string()}}), "second");
  test::LogCapture logs("reelkit.providers.llama");
  // The first process of B finds A's marker and exits. The manager then stops the idle A, whose
  // polite end removes the marker, and B's second process starts. The caller sees only the answer.
  json answer = b->request("/v1/chat/completions", json::object());
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "a fixed answer");
  EXPECT_FALSE(a->running());
  EXPECT_EQ(logs.count("second: no room to start; stopped idle servers, retrying"), 1u);
}

TEST_F(LlamaServerTest, MakeRoomSparesServersWithRequestsInFlight) {
  fs::path room = marker("busy-a");
  auto a = server(seed("a.gguf", {{"marker", room.string()}, {"delay_ms", 2500}}), "first");
  a->request("/props");
  auto pending = std::async(std::launch::async, [&] { return a->request("/v1/chat/completions", json::object()); });
  // Until the request is counted as in flight, A would still look idle and B's start would stop
  // it.
  ASSERT_TRUE(eventually([&] { return a->inflight() == 1; }));
  auto b = server(seed("b.gguf", {{"exit_if_exists", room.string()}, {"exit_line", "no memory"}}), "second");
  try {
    b->request("/props");
    FAIL() << "expected the first failure";
  } catch (const LlamaUnavailable& e) {
    // With no idle server to stop there is no retry, and the caller gets the first failure with
    // its error line.
    EXPECT_EQ(std::string(e.what()), "second exited while starting (code 1): no memory");
  }
  EXPECT_EQ(pending.get()["choices"][0]["message"]["content"], "a fixed answer");
  EXPECT_TRUE(a->running());
}

TEST_F(LlamaServerTest, NoAnswerOnTheCardMovesTheServerToTheCpuOnce) {
  auto s = server(seed("m.gguf", {{"gpu_stall", true}, {"marker", marker("g").string()}}), "vision");
  test::LogCapture logs("reelkit.providers.llama");
  // The stall outlasts the 1 s limit. The manager restarts the server without the GPU and sends
  // the request again, so the caller gets an answer instead of a time-out.
  json answer = s->request("/v1/chat/completions", json::object(), 1.0);
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "a fixed answer");
  EXPECT_FALSE(s->gpu());
  EXPECT_EQ(logs.count("vision: no answer on the GPU in 1 s; restarting it on the CPU"), 1u);
  auto argv = lines_of(marker("g"));
  EXPECT_NE(std::find(argv.begin(), argv.end(), "0"), argv.end());
  EXPECT_EQ(s->inflight(), 0);
}

TEST_F(LlamaServerTest, NoAnswerOnTheCpuGoesToTheCaller) {
  // Already on the CPU, so there is nothing to fall back to: the time-out reaches the caller, and
  // the server keeps running for the next request.
  auto s = server(seed("m.gguf", {{"delay_ms", 3000}}), "slow", [](auto& o) { o.gpu = false; });
  try {
    s->request("/v1/chat/completions", json::object(), 0.5);
    FAIL() << "expected a time-out";
  } catch (const LlamaRequestFailed& e) {
    EXPECT_TRUE(e.timed_out);
  }
  EXPECT_TRUE(s->running());
  EXPECT_EQ(s->inflight(), 0);
}

TEST_F(LlamaServerTest, AServerIgnoringTerminateIsKilledAfterTheGraceTime) {
  auto s = server(seed("m.gguf", {{"ignore_term", true}}), "stubborn", [](auto& o) { o.stop_grace = 10; });
  s->request("/props");
  int pid = *s->pid();
  double t0 = llama::monotonic();
  s->stop();
  // Half a second less than the grace time leaves room for timer error.
  EXPECT_GE(llama::monotonic() - t0, 9.5);  // it really waited for a polite end first
  // No poll here: stop() returns only after the process has ended.
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(s->running());
}

size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& t : util::registered_threads()) n += t.name == name;
  return n;
}

// The thread reading a server's output is the server's: its stop joins it, even when the
// server left a program behind (out of its process group, so out of the stop's reach) that
// still holds the output open. The next request starts a server with a reader of its own.
TEST_F(LlamaServerTest, TheStopJoinsTheReaderOfTheServersOutput) {
  const fs::path stray = scratch_.root() / "stray.pid";
  auto s = server(seed("m.gguf", {{"stray", stray.string()}}), "leaves");
  s->request("/props");
  // The reader may enter itself in the thread registry a little after the request is answered, so
  // its arrival is polled for.
  EXPECT_TRUE(eventually([] { return threads_named("llama-drain") == 1; }));
  ASSERT_TRUE(eventually([&] { return fs::exists(stray); }));
  const int left = std::stoi(lines_of(stray).at(0));
  s->stop();
  EXPECT_FALSE(s->running());
  // The stray still holds the pipe's write end, so no end of file comes. A reader that waited for
  // one would block the join, and the stop with it.
  EXPECT_EQ(threads_named("llama-drain"), 0u);
  ::kill(left, SIGKILL);
  // Without this the wait below would find the old file and read the first stray's pid.
  fs::remove(stray);
  s->request("/props");
  EXPECT_TRUE(eventually([] { return threads_named("llama-drain") == 1; }));
  ASSERT_TRUE(eventually([&] { return fs::exists(stray); }));
  const int again = std::stoi(lines_of(stray).at(0));
  // Dropping the last reference has to stop the server and join its reader just as stop() does.
  s.reset();
  EXPECT_EQ(threads_named("llama-drain"), 0u);
  ::kill(again, SIGKILL);
}

TEST_F(LlamaServerTest, InstalledLooksOnlyAtTheCache) {
  GgufModel m = seed("m.gguf", json::object());
  EXPECT_TRUE(server(m, "a")->installed());
  GgufModel vision = m;
  // A model that names a projector counts as installed only when both files are in the cache.
  vision.mmproj = "proj.gguf";
  EXPECT_FALSE(server(vision, "b")->installed());
  seed("proj.gguf", json::object());
  EXPECT_TRUE(server(vision, "c")->installed());
  GgufModel missing = m;
  missing.file = "missing.gguf";
  EXPECT_FALSE(server(missing, "d")->installed());
}

TEST_F(LlamaServerTest, StopAllStopsEveryServer) {
  auto a = server(seed("a.gguf", json::object()), "a");
  auto b = server(seed("b.gguf", json::object()), "b");
  a->request("/props");
  b->request("/props");
  // A static call: it finds the running servers itself, though the test still holds both managers.
  LlamaServer::stop_all();
  EXPECT_FALSE(a->running());
  EXPECT_FALSE(b->running());
}

// Runs the driver and answers the pid of its server's child.
int start_driver(util::ChildProcess& driver) {
  std::string out;
  char buf[256];
  // A read may return only part of the line, so the pieces are gathered until the newline. End of
  // file or an error first means that the driver ended early, which gives -1.
  while (out.find('\n') == std::string::npos) {
    ssize_t n = ::read(driver.stdout_fd(), buf, sizeof buf);
    if (n <= 0) return -1;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.rfind("pid ", 0) != 0) return -1;
  // stoi stops at the newline: "pid 1234\n" gives 1234.
  return std::stoi(out.substr(4));
}

std::vector<std::string> driver_argv(const fs::path& models, const std::string& extra = "") {
  std::vector<std::string> argv = {(fs::path(RK_BINARY_DIR) / "tests" / "llama_tie_driver").string(),
                                   models.string(), REPO, REV, "tied.gguf"};
  // With "exit" the driver ends normally after its report; without it the test has to kill it.
  if (!extra.empty()) argv.push_back(extra);
  return argv;
}

TEST_F(LlamaServerTest, NormalExitStopsTheServersPolitely) {
  seed("tied.gguf", {{"marker", marker("exit").string()}});
  util::ChildProcess::Options o;
  o.pipe_stdout = true;
  util::ChildProcess driver(driver_argv(models(), "exit"), o);
  int child = start_driver(driver);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(driver.wait(30));
  EXPECT_EQ(driver.exit_code(), 0);
  // The server was the driver's child, not ours, so it can't be waited for and its pid is polled.
  EXPECT_TRUE(eventually([&] { return gone(child); }));
  EXPECT_FALSE(fs::exists(marker("exit")));  // ended by SIGTERM, not by the tie's SIGKILL
}

TEST_F(LlamaServerTest, TheServerDiesWithTheAgent) {
  seed("tied.gguf", json::object());
  util::ChildProcess::Options o;
  o.pipe_stdout = true;
  util::ChildProcess driver(driver_argv(models()), o);
  int child = start_driver(driver);
  ASSERT_GT(child, 0) << "the driver ended before its server answered";
  // Shows that the server was alive before the kill; otherwise the last check would prove nothing.
  ASSERT_FALSE(gone(child));
  ::kill(driver.pid(), SIGKILL);
  driver.wait();
  // SIGKILL leaves the driver no chance to run any code of its own, so the server's end must come
  // from its tie to the parent process.
  EXPECT_TRUE(eventually([&] { return gone(child); }));
}

}  // namespace
}  // namespace reelkit::models
