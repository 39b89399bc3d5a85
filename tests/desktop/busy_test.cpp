// The update's busy check: canned answers from a loopback stand-in, and the real agent while it
// scans (its ffprobe is a stand-in that takes its time while a marker file exists).
#include <httplib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/update/updates.h"
#include "reelkit/util/process.h"
#include "tests/desktop/shell_fixture.h"
#include "tests/support/support.h"

namespace reelkit::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Scratch;
using testing::write_text;

// Answers one connection with a fixed text, after reading the request head.
class OneAnswer {
 public:
  // The thread starts in the body, when the listener is already built, so port() can be used as
  // soon as the constructor returns.
  explicit OneAnswer(std::string answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      int c = listener_.accept_one();
      // When no client comes, the destructor's shut is what ends accept_one, and the negative
      // result lets the thread finish. The test of a file left by an ended agent depends on this
      // way out.
      if (c < 0) return;
      char buf[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      // An empty answer_ sends nothing, and the close that follows is all the client sees, which
      // is the "nothing at all" row. MSG_NOSIGNAL turns a client that has already gone into a
      // failed send instead of a SIGPIPE that would end the test program.
      send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      close(c);
    });
  }
  ~OneAnswer() {
    // Shutting comes first, since join would otherwise wait on a thread still in accept_one. The
    // join can't be dropped either: destroying a joinable std::thread ends the process.
    listener_.shut();
    thread_.join();
  }
  int port() const { return listener_.port(); }
  const std::string& request() const { return request_; }

 private:
  std::string answer_, request_;
  testing::LoopbackListener listener_;
  std::thread thread_;
};

std::string http(const std::string& status_line, const std::string& body) {
  return status_line + "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Busy takes one of two forms here: a 200 whose list holds an object with the status text queued
// or running, or a 503 whose state is updating_index. The other rows count as not busy, so a reply
// that can't be understood doesn't hold an update up. The 401 row carries a running job to show
// that the status code matters as well as the list.
TEST(AgentBusy, ReadsTheJobList) {
  struct Case {
    const char* name;
    std::string answer;
    bool busy;
  };
  const Case cases[] = {
      {"queued", http("HTTP/1.1 200 OK", R"([{"status": "completed"}, {"status": "queued"}])"), true},
      {"running", http("HTTP/1.1 200 OK", R"([{"id": "a", "status": "running"}])"), true},
      {"HTTP/1.0 form", http("HTTP/1.0 200 OK", R"([{"status": "running"}])"), true},
      {"nothing active", http("HTTP/1.1 200 OK", R"([{"status": "paused"}, {"status": "completed"}, {"status": "failed"}, {"status": "cancelled"}])"), false},
      {"empty list", http("HTTP/1.1 200 OK", "[]"), false},
      {"odd elements", http("HTTP/1.1 200 OK", R"([1, "running", {"status": ["running"]}])"), false},
      {"stale token", http("HTTP/1.1 401 Unauthorized", R"([{"status": "running"}])"), false},
      {"reduced mode", http("HTTP/1.1 503 Service Unavailable", R"([{"status": "running"}])"), false},
      // The agent's answer to every route while it backs up and updates its index.
      {"updating its index",
       http("HTTP/1.1 503 Service Unavailable", R"({"detail": "Updating your index (70 %)\u2026", "state": "updating_index", "percent": 70})"),
       true},
      {"starting", http("HTTP/1.1 503 Service Unavailable", R"({"detail": "Tavelin is starting\u2026", "state": "starting", "percent": 0})"),
       false},
      {"updating, but not a 503", http("HTTP/1.1 500 Internal Server Error", R"({"state": "updating_index"})"), false},
      {"object, not a list", http("HTTP/1.1 200 OK", R"({"status": "running"})"), false},
      {"not JSON", http("HTTP/1.1 200 OK", "running"), false},
      {"no head end", "HTTP/1.1 200 OK\r\n[{\"status\": \"running\"}]", false},
      {"not UTF-8", http("HTTP/1.1 200 OK", "[{\"status\": \"running\", \"x\": \"\xff\"}]"), false},
      {"nothing at all", "", false},
  };
  for (const auto& c : cases) {
    Scratch s;
    OneAnswer agent(c.answer);
    // Process 1 is running on any Linux system, so the file passes as a live agent's and the
    // request is sent.
    write_text(s / "agent.json", json{{"host", "127.0.0.1"}, {"port", agent.port()}, {"token", "tok-1"}, {"pid", 1}}.dump());
    EXPECT_EQ(agent_busy(s.root()), c.busy) << c.name;
    if (!c.answer.empty()) {
      EXPECT_EQ(agent.request(), "GET /api/jobs HTTP/1.0\r\nHost: 127.0.0.1\r\nX-RK-Token: tok-1\r\n\r\n") << c.name;
    }
  }
}

TEST(AgentBusy, AnUnaskableAgentIsNotBusy) {
  Scratch s;
  EXPECT_FALSE(agent_busy(s.root()));  // no agent.json
  // Nothing listens on this port, so the last row gets as far as connecting and fails there. The
  // rows before it hold no usable pair of port and token.
  int closed_port = testing::free_port();
  const std::string files[] = {
      "not json",
      "[]",
      json{{"port", "47321"}, {"token", "t"}}.dump(),
      json{{"port", -1}, {"token", "t"}}.dump(),
      json{{"port", 47321}, {"token", 5}}.dump(),
      json{{"port", 47321}}.dump(),
      json{{"port", closed_port}, {"token", "t"}}.dump(),
  };
  for (const auto& f : files) {
    write_text(s / "agent.json", f);
    EXPECT_FALSE(agent_busy(s.root())) << f;
  }
}

// agent.json left behind by an agent that was killed: whatever answers on its port now is not
// that agent, so it is not asked at all.
TEST(AgentBusy, AFileLeftByAnEndedAgentIsNotAsked) {
  Scratch s;
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  // Until it is waited for, an ended child stays as a zombie whose pid still looks taken.
  waitpid(child, &status, 0);
  // 0 and -4 can't name one process: kill() reads 0 and negative numbers as groups of processes,
  // so a plain existence check with them could succeed.
  for (int pid : {static_cast<int>(child), 0, -4}) {
    OneAnswer other(http("HTTP/1.1 200 OK", R"([{"status": "running"}])"));
    write_text(s / "agent.json", json{{"host", "127.0.0.1"}, {"port", other.port()}, {"token", "t"}, {"pid", pid}}.dump());
    EXPECT_FALSE(agent_busy(s.root())) << pid;
    // The waiting listener would have answered with a running job, so false together with an empty
    // request shows that the pid settled it before anything was sent.
    EXPECT_EQ(other.request(), "") << pid;
  }
  // The same file naming a live process is asked.
  OneAnswer live(http("HTTP/1.1 200 OK", R"([{"status": "running"}])"));
  write_text(s / "agent.json", json{{"host", "127.0.0.1"}, {"port", live.port()}, {"token", "t"}, {"pid", getpid()}}.dump());
  EXPECT_TRUE(agent_busy(s.root()));
}

const std::string AGENT = std::string(RK_BINARY_DIR) + "/bin/reelkit-agent";

// The whole attempt against the real agent: while its scan runs, the update waits (asking again
// after each 300 s pause, here cut short) and says "Update ready" once; once the scan is done
// the package goes to the installer.
TEST(AgentBusy, TheUpdateWaitsWhileTheRealAgentScans) {
  Scratch s;
  const fs::path data = s / "data", footage = s / "footage", slow = s / "slow";
  fs::create_directories(footage);
  auto made = util::run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc=size=64x48:rate=10:duration=1", "-c:v", "mpeg4", (footage / "a.mp4").string()},
                                {.timeout_s = 60});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  for (int i = 0; i < 6; ++i) fs::copy_file(footage / "a.mp4", footage / ("take " + std::to_string(i) + ".mp4"));
  write_text(slow, "");
  const fs::path probe = s / "ffprobe";
  // Each probe loops here while the marker file exists, which is how the test holds the scan open.
  // After that, exec puts the real ffprobe in the shell's place, so its output and exit code reach
  // the agent unchanged.
  write_text(probe, "#!/bin/sh\nwhile [ -e '" + slow.string() + "' ]; do sleep 0.2; done\nexec ffprobe \"$@\"\n");
  fs::permissions(probe, fs::perms::owner_all);

  util::ChildProcess::Options o;
  o.env_set = {{"RK_DATA_DIR", data.string()},     {"RK_PORT", std::to_string(testing::free_port())},
               {"RK_WATCHDOG", "0"},               {"RK_LOW_PRIORITY", "0"},
               {"RK_FFPROBE_PATH", probe.string()}, {"RK_REQUIRE_TERMS", "0"}};
  util::ChildProcess agent({AGENT, "serve"}, o);
  const std::optional<json> file = testing::wait_for_agent_file(data, [&] { return agent.poll(); });
  ASSERT_TRUE(file) << "the agent did not start";
  httplib::Client api("127.0.0.1", (*file)["port"].get<int>());
  api.set_read_timeout(static_cast<time_t>(testing::kPatienceSeconds), 0);
  httplib::Headers h{{"X-RK-Token", (*file)["token"].get<std::string>()}};
  auto added = api.Post("/api/libraries", h, json{{"path", footage.string()}}.dump(), "application/json");
  ASSERT_TRUE(added);
  ASSERT_LT(added->status, 300) << added->body;
  // The update may start only once the agent reports the scan. Were it run earlier, its first
  // check could find no job and it would install with no pause at all.
  ASSERT_TRUE(testing::wait_until([&] { return agent_busy(data); })) << "the scan never showed as queued or running";

  // A stand-in release: minisign keys, a signed package and an installer that keeps it.
  auto run = [](const std::vector<std::string>& argv) {
    auto r = util::run_process(argv, {.timeout_s = 60});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  // -W makes a key without a password, so nothing stops to ask for one.
  run({"minisign", "-G", "-W", "-p", (s / "k.pub").string(), "-s", (s / "k.key").string()});
  write_text(s / "pkg.deb", "package bytes");
  run({"minisign", "-S", "-s", (s / "k.key").string(), "-m", (s / "pkg.deb").string()});
  httplib::Server release;
  int release_port = testing::free_port();
  std::string sig = testing::read_text(s / "pkg.deb.minisig");
  std::string pub = testing::read_text(s / "k.pub");
  // Plain base64: bytes are shifted into v from the right and taken out six bits at a time from
  // the top. "M" is 01001101, so 010011 gives T, the two bits left are filled up to 010000 for Q,
  // and padding makes it TQ==. Bits that the shift pushes out of v have been written already.
  auto b64 = [](const std::string& raw) {
    std::string out;
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned v = 0;
    int bits = 0;
    for (unsigned char c : raw) {
      v = (v << 8) | c;
      bits += 8;
      while (bits >= 6) out += a[(v >> (bits -= 6)) & 63];
    }
    if (bits) out += a[(v << (6 - bits)) & 63];
    while (out.size() % 4) out += '=';
    return out;
  };
  std::string base = "http://127.0.0.1:" + std::to_string(release_port);
  release.Get("/releases/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"version", "0.6.0"}, {"platforms", {{"linux-x86_64", {{"url", base + "/pkg.deb"}, {"signature", b64(sig)}}}}}}.dump(),
                    "application/json");
  });
  release.Get("/pkg.deb", [](const httplib::Request&, httplib::Response& res) { res.set_content("package bytes", "application/octet-stream"); });
  std::thread serving([&] { release.listen("127.0.0.1", release_port); });
  // listen blocks, hence the thread, and the flow must not ask for latest.json before the server
  // takes connections.
  testing::wait_until([&] { return release.is_running(); });
  // The copy keeps the bytes handed over, and the version file is what the query script prints, so
  // the query can report 0.6.0 only after the installer has run.
  write_text(s / "installer", "#!/bin/sh\ncp \"$1\" '" + (s / "installed").string() + "'\necho 0.6.0 > '" +
                                (s / "version").string() + "'\n");
  write_text(s / "query", "#!/bin/sh\nexec cat '" + (s / "version").string() + "'\n");
  fs::permissions(s / "installer", fs::perms::owner_all);
  fs::permissions(s / "query", fs::perms::owner_all);

  UpdatePorts ports;
  ports.updater.endpoints = {base + "/releases/latest.json"};
  ports.updater.public_key = b64(pub);
  ports.updater.current_version = "0.5.0";
  ports.updater.install_command = {(s / "installer").string()};
  ports.updater.version_query = {(s / "query").string()};
  ports.whats_new = "tavelin.app/whatsnew.html";
  std::vector<std::pair<std::string, std::string>> shown;
  std::vector<double> pauses;
  std::atomic<bool> busy_at_install{false};
  ports.notify = [&](const std::string& t, const std::string& b) {
    shown.emplace_back(t, b);
    // Asks the real agent at the moment the install is announced, so an update that went ahead
    // during the scan shows up in busy_at_install.
    if (t.rfind("Updating to", 0) == 0) busy_at_install = agent_busy(data);
  };
  // Takes the place of the 300 s wait and also drives the scan. The marker goes at the second
  // pause, so at least two checks find the agent busy; later pauses give the probes time to
  // finish. At 300 ms each, the limit of 2000 allows about ten minutes.
  ports.sleep = [&](double seconds) {
    pauses.push_back(seconds);
    // Two pauses with the scan held, then it may go on; each pause is short here.
    if (pauses.size() == 2) fs::remove(slow);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_LT(pauses.size(), 2000u) << "the scan never finished";
  };
  auto outcome = run_update_flow(ports, data, false);
  release.stop();
  serving.join();

  EXPECT_FALSE(outcome.error) << *outcome.error;
  EXPECT_TRUE(outcome.installed);
  ASSERT_GE(pauses.size(), 2u);
  for (double p : pauses) EXPECT_EQ(p, 300.0);
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[0], std::make_pair(std::string("Update ready"), std::string("Version 0.6.0 installs when the scan finishes.")));
  // However many pauses there were, waiting is announced once; the other message is the install's.
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown.back().first, "Updating to Tavelin 0.6.0");
  EXPECT_EQ(shown.back().second, "Fixes and improvements. Full list: tavelin.app/whatsnew.html");
  EXPECT_FALSE(busy_at_install);
  testing::wait_until([&] { return fs::exists(s / "installed"); });
  EXPECT_EQ(testing::read_text(s / "installed"), "package bytes");
  agent.stop();
}

}  // namespace
}  // namespace reelkit::update
