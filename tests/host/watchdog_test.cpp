/*
 * Checks the health request, the loop that counts missed answers, and the thread dump written
 * before a restart. HealthServer supplies real connections, while most loop tests pass a scripted
 * check and a very short interval, so no network is needed. In the loop a miss leads to a warning,
 * enough misses in a row to a dump, and then the restart callback runs and watch returns true. A
 * stop event ends the loop with false. The last test joins the real request, loop and dump.
 */
#include "reelkit/host/watchdog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "probes_test_support.h"
#include "reelkit/util/text.h"

namespace {

using namespace reelkit;
namespace fs = std::filesystem;
using probes_test::LogCapture;
using probes_test::read_text;
using probes_test::TempDir;
using probes_test::write_text;

// A loopback server that answers every connection with `reply` (none: holds it open unanswered;
// empty: closes it at once) and keeps the request heads it received.
class HealthServer {
 public:
  // Binds with port 0, so the system picks a free port, and reads the number back with
  // getsockname. The thread starts last, when the descriptor is listening and the fields it uses
  // are set.
  explicit HealthServer(std::optional<std::string> reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loop, and the join makes sure the thread no longer uses
  // the listening socket or adds to held_, which has no lock. Only then are the descriptors
  // closed.
  ~HealthServer() {
    done_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, since the server thread may be adding a request at the
  // same time.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop look at done_ regularly; a plain accept would block and the
      // destructor's join would never finish.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[1024];
      // A request head may arrive in several pieces, so reading goes on until the blank line that
      // ends it, or until the client closes.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        // Recorded before any reply is sent, so a caller that has its answer will find the request
        // in the list.
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      if (!reply_) {
        // The connection is kept open so that the client runs into its own timeout rather than
        // seeing a close.
        held_.push_back(c);
        continue;
      }
      // Without MSG_NOSIGNAL, writing to a client that has already left could end the whole test
      // process with SIGPIPE.
      if (!reply_->empty()) ::send(c, reply_->data(), reply_->size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::optional<std::string> reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::vector<int> held_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The whole status must match: "2000" begins with 200 but doesn't count. Each kind of failure
// gives false within the 0.3 s limit and no exception.
TEST(HealthCheck, OnlyStatus200Answers) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    bool expected;
  } cases[] = {
      {"ok", std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"), true},
      {"http/1.0 ok", std::string("HTTP/1.0 200 OK\r\n\r\n"), true},
      {"error status", std::string("HTTP/1.1 503 Service Unavailable\r\n\r\n"), false},
      {"2000 is not 200", std::string("HTTP/1.1 2000 Odd\r\n\r\n"), false},
      {"not http", std::string("hello there\r\n"), false},
      {"closed without answer", std::string(""), false},
      {"never answers", std::nullopt, false},
  };
  for (const auto& k : cases) {
    HealthServer server(k.reply);
    EXPECT_EQ(watchdog::answers(server.url(), 0.3), k.expected) << k.name;
    auto reqs = server.requests();
    // Exactly one request per check, so a failed one isn't retried inside answers.
    ASSERT_EQ(reqs.size(), 1u) << k.name;
    EXPECT_EQ(reqs[0].rfind("GET /health HTTP/1.1\r\n", 0), 0u) << reqs[0];
    EXPECT_EQ(reqs[0].find("X-RK-Token"), std::string::npos);
  }
  int port;
  {
    HealthServer gone(std::string(""));
    // The server's scope ends right after its port is read, so nothing listens there when the
    // check below connects.
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  EXPECT_FALSE(watchdog::answers("http://127.0.0.1:" + std::to_string(port), 0.3));  // refused
  EXPECT_FALSE(watchdog::answers("https://127.0.0.1:1", 0.3));
  EXPECT_FALSE(watchdog::answers("not a url", 0.3));
}

struct WatchCase {
  const char* name;
  std::vector<bool> answers;  // check results in turn; after the last one the stop event is set
  bool restarted;
  std::vector<std::string> lines;
};

// The third row has three misses in all, but the answer after the first sets the count back to 0.
// It ends at 2 of 3 without a restart, while three in a row bring one.
TEST(Watch, MissesCountOnlyInARow) {
  WatchCase cases[] = {
      {"always answers", {true, true, true}, false, {}},
      {"two misses then an answer", {false, false, true}, false,
       {"warning the agent didn't answer its own health check (1 of 3)",
        "warning the agent didn't answer its own health check (2 of 3)",
        "info the agent answers again after 2 missed check(s)"}},
      {"miss, answer, miss, miss", {false, true, false, false}, false,
       {"warning the agent didn't answer its own health check (1 of 3)",
        "info the agent answers again after 1 missed check(s)",
        "warning the agent didn't answer its own health check (1 of 3)",
        "warning the agent didn't answer its own health check (2 of 3)"}},
      {"three misses", {false, false, false}, true,
       {"warning the agent didn't answer its own health check (1 of 3)",
        "warning the agent didn't answer its own health check (2 of 3)",
        "warning the agent didn't answer its own health check (3 of 3)",
        "error the agent stopped answering requests; restarting it (threads saved to DUMP)"}},
  };
  for (const auto& k : cases) {
    TempDir tmp;
    util::Event stop;
    size_t calls = 0;
    int restarts = 0;
    LogCapture cap("reelkit.watchdog");
    bool result = watchdog::watch(
        "http://127.0.0.1:1", tmp / "logs", [&] { ++restarts; }, stop,
        [&](const std::string& url) {
          EXPECT_EQ(url, "http://127.0.0.1:1");
          // at() throws if the loop asks more often than the row allows, so one check too many
          // fails the test.
          bool a = k.answers.at(calls++);
          // Stop is set while the last check is still running. In the three-miss row it is
          // therefore already set when the limit is reached, and the restart must happen all the
          // same.
          if (calls == k.answers.size()) stop.set();
          return a;
        },
        0.01);
    EXPECT_EQ(result, k.restarted) << k.name;
    EXPECT_EQ(restarts, k.restarted ? 1 : 0) << k.name;
    EXPECT_EQ(calls, k.answers.size()) << k.name;
    auto lines = cap.lines();
    std::vector<std::string> dumps;
    std::error_code ec;
    // With no dump the logs folder may not exist. The error_code form then gives an empty range
    // instead of throwing.
    for (auto& e : fs::directory_iterator(tmp / "logs", ec)) dumps.push_back(e.path().string());
    if (k.restarted) {
      ASSERT_EQ(dumps.size(), 1u) << k.name;
      for (auto& l : lines) {
        auto pos = l.find(dumps[0]);
        // The dump's path differs on each run, so it is replaced by the fixed word used in the
        // table.
        if (pos != std::string::npos) l.replace(pos, dumps[0].size(), "DUMP");
      }
    } else {
      EXPECT_TRUE(dumps.empty()) << k.name;
    }
    EXPECT_EQ(lines, k.lines) << k.name;
  }
}

TEST(Watch, StopBeforeTheFirstCheckAndErrorsOfTheCallbacks) {
  util::Event stop;
  stop.set();
  int calls = 0;
  // The stop event is looked at before the first check, so the callback isn't called even once.
  EXPECT_FALSE(watchdog::watch("u", "/nonexistent", [] {}, stop, [&](const std::string&) { return ++calls, false; }, 5));
  EXPECT_EQ(calls, 0);

  util::Event running;
  int restarts = 0;
  // An exception from the check isn't counted as a miss: it leaves watch and reaches the caller,
  // with no restart.
  EXPECT_THROW(watchdog::watch("u", "/nonexistent", [&] { ++restarts; }, running,
                               [](const std::string&) -> bool { throw std::runtime_error("broken check"); }, 0.01),
               std::runtime_error);
  EXPECT_EQ(restarts, 0);
}

TEST(Watch, FailedDumpStillRestarts) {
  TempDir tmp;
  // A plain file has the folder's name, so the dump can't be created. That must cost only a
  // warning, and the restart still goes ahead.
  write_text(tmp / "logs", "a file where the logs folder should be");
  util::Event stop;
  int restarts = 0;
  LogCapture cap("reelkit.watchdog");
  // The last argument lowers the limit to one miss. This gives the three lines checked below: the
  // miss, the failed dump and the restart, with None in place of a path.
  EXPECT_TRUE(watchdog::watch("u", tmp / "logs", [&] { ++restarts; }, stop, [](const std::string&) { return false; },
                              0.01, 1));
  EXPECT_EQ(restarts, 1);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("warning couldn't save the threads' stacks: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "error the agent stopped answering requests; restarting it (threads saved to None)");
}

TEST(StuckDump, OneBlockPerThreadNamedAfterTheLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  TempDir tmp;
  util::Event release, started_a, started_b;
  auto a = util::start_thread("scan-a", [&] {
    started_a.set();
    release.wait();
  });
  auto b = util::start_thread("scan-b", [&] {
    started_b.set();
    release.wait();
  });
  // Both threads must be running before they are counted and dumped, or the number of tasks and
  // the number of blocks could differ.
  started_a.wait();
  started_b.wait();
  // Linux lists one entry per thread in this folder, including any that don't belong to the test.
  size_t threads = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  // The clock is injected: 1797416100 is 10:15:00 on 16 December 2026 in UTC, the zone set above,
  // which gives the name stuck-20261216-101500.txt. The nested folder doesn't exist yet and has to
  // be made.
  auto path = watchdog::dump_threads(tmp / "logs" / "new", [] { return 1797416100.0; });
  // Release and join come before the first ASSERT, which would return from the test while the
  // threads still wait on its local events.
  release.set();
  a.join();
  b.join();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, tmp / "logs" / "new" / "stuck-20261216-101500.txt");
  std::string text = read_text(*path);
  auto block_of = [&](const std::string& head) { return text.find(head); };
  EXPECT_NE(block_of("Thread \"scan-a\" (tid "), std::string::npos) << text;
  EXPECT_NE(block_of("Thread \"scan-b\" (tid "), std::string::npos) << text;
  // Just one block may carry the "current thread" mark, that of the thread writing the dump.
  util::Regex current("Thread \"[^\"]*\" \\(tid \\d+, current thread\\), most recent call first:\n");
  EXPECT_EQ(current.finditer(text).size(), 1u);
  // Blocks are separated by one empty line, and the waiting threads show where they wait.
  util::Regex heads("(^|\n\n)Thread \"");
  size_t blocks = heads.finditer(text).size();
  EXPECT_EQ(blocks, threads) << text;
  // A frame naming this source file shows that stacks are resolved to file and line, not just
  // addresses.
  EXPECT_NE(text.find("watchdog_test.cpp\", line "), std::string::npos) << text;
  EXPECT_EQ(text.find("(no answer)"), std::string::npos) << text;
}

// The real check times out after 0.3 s each time, and the default limit applies, so three
// unanswered requests lead to one dump and one restart.
TEST(Watch, RestartsAnAgentWhoseHealthBlocks) {
  HealthServer server(std::nullopt);  // accepts, never answers
  TempDir tmp;
  util::Event stop;
  std::atomic<int> restarts{0};
  LogCapture cap("reelkit.watchdog");
  bool restarted = false;
  // The loop runs on a named thread because that thread writes the dump itself: its block must
  // show the name "watchdog" and the mark of the current thread.
  auto t = util::start_thread("watchdog", [&] {
    restarted = watchdog::watch(server.url(), tmp / "logs", [&] { ++restarts; }, stop,
                                [](const std::string& url) { return watchdog::answers(url, 0.3); }, 1.0);
  });
  t.join();
  // A plain bool is enough here, since the join above comes between the other thread's write and
  // this read.
  EXPECT_TRUE(restarted);
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(server.requests().size(), 3u);
  int warnings = 0;
  // The comparison adds 1 for each line that starts with "warning "; the error line about the
  // restart isn't counted.
  for (const auto& l : cap.lines()) warnings += l.rfind("warning ", 0) == 0;
  EXPECT_EQ(warnings, 3);
  std::vector<fs::path> dumps;
  for (auto& e : fs::directory_iterator(tmp / "logs")) dumps.push_back(e.path());
  ASSERT_EQ(dumps.size(), 1u);
  std::string text = read_text(dumps[0]);
  EXPECT_NE(text.find("Thread \"watchdog\" (tid "), std::string::npos) << text;
  EXPECT_NE(text.find(", current thread)"), std::string::npos) << text;
}

}  // namespace
