// End to end over raw sockets: the HTTP layer of a real `serve` against what a hostile or odd
// client sends. Stalled large bodies meet one budget (the agent refuses past it at once and
// keeps answering), a page from a file (the opaque origin "null") passes its preflight while
// the token still decides, and a GET's body is never read as the next request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <map>
#include <set>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include "reelkit/api/body_budget.h"
#include "reelkit/api/http.h"
#include "reelkit/util/fs.h"
#include "tests/support/served.h"
#include "tests/support/raw_socket.h"
#include "tests/support/support.h"

namespace reelkit::testing {
namespace {

// Bounds for a failure only: every answer here comes at once.
int connect_to(int port) { return ::reelkit::testing::connect_to(port, 20); }

// One answer: its head, and as many body bytes as its Content-Length names.
std::string read_answer(int fd) {
  std::string buf;
  char chunk[4096];
  while (true) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      size_t cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) length = std::stoul(buf.substr(cl + 16));
      if (buf.size() >= end + 4 + length) return buf.substr(0, end + 4 + length);
    }
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return buf;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// Everything until the agent ends the connection.
std::string read_to_end(int fd) {
  std::string all;
  char chunk[4096];
  for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) all.append(chunk, static_cast<size_t>(n));
  return all;
}

std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

class ServedHttp : public ::testing::Test {
 protected:
  Scratch scratch;
  ServedAgent agent{scratch / "data"};
};

// Clients with the token announce a 40 MB export body and send none of it yet ("Expect:
// 100-continue" shows each one admitted): as many as the budget holds are admitted and wait;
// every further one is refused with 503 and a sentence before any of its body is read, and
// /health and a short request answer while they wait.
TEST_F(ServedHttp, StalledLargeBodiesMeetOneBudget) {
  ASSERT_TRUE(agent.ready());
  constexpr size_t kBody = 40000000;
  const std::string head = "POST /api/export HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RK-Token: " + agent.token() +
                           "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                           std::to_string(kBody) + "\r\n\r\n";
  const api::ServerLimits limits;
  const size_t admitted = limits.body_budget_bytes / api::admission_share(kBody, limits.built_body_bytes);
  ASSERT_GE(admitted, 2u) << "two of the largest bodies fit side by side";
  std::vector<int> open;
  for (size_t i = 0; i < admitted + 3; ++i) {
    const bool refused = i >= admitted;
    const std::string name = "body " + std::to_string(i + 1) + (refused ? " (past the budget)" : "");
    int fd = connect_to(agent.port());
    ASSERT_GE(fd, 0) << name;
    open.push_back(fd);
    ASSERT_TRUE(send_all(fd, head)) << name;
    const std::string answer = read_answer(fd);
    EXPECT_EQ(answer.rfind(refused ? "HTTP/1.1 503" : "HTTP/1.1 100", 0), 0u) << name << ": " << answer;
    if (refused) {
      EXPECT_EQ(body_of(answer),
                R"({"detail":"Tavelin is receiving too many large requests at once to take this one. Try again in a moment."})")
          << name;
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << name << ": " << answer;
    }
  }
  auto health = agent.call("GET", "/health");
  EXPECT_EQ(health.first, 200);
  EXPECT_EQ(health.second["status"], "ok");
  auto jobs = agent.call("GET", "/api/jobs");
  EXPECT_EQ(jobs.first, 200) << jobs.second.dump();
  for (int fd : open) close(fd);
}

// A panel page loaded from a file sends Origin "null": its preflight passes with the CORS
// headers, and the token still decides every route but /health.
TEST_F(ServedHttp, PagesFromFilesPassThePreflightAndStillNeedTheToken) {
  ASSERT_TRUE(agent.ready());
  struct Case {
    const char* name;
    std::string sent;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"preflight",
       "OPTIONS /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: null\r\nAccess-Control-Request-Method: GET\r\n"
       "Access-Control-Request-Headers: x-rk-token\r\n\r\n",
       "HTTP/1.1 200"},
      {"no token", "GET /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: null\r\n\r\n", "HTTP/1.1 401"},
      {"the token", "GET /api/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: null\r\nX-RK-Token: " + agent.token() + "\r\n\r\n",
       "HTTP/1.1 200"},
      {"health", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: null\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    int fd = connect_to(agent.port());
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_TRUE(send_all(fd, c.sent)) << c.name;
    const std::string answer = read_answer(fd);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.name << ": " << answer;
    EXPECT_NE(answer.find("Access-Control-Allow-Origin: null\r\n"), std::string::npos) << c.name << ": " << answer;
    close(fd);
  }
}

// A GET whose body is a whole request gets one answer, a refusal, and its connection ends.
TEST_F(ServedHttp, AGetsBodyIsNotReadAsTheNextRequest) {
  ASSERT_TRUE(agent.ready());
  const std::string inner = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int fd = connect_to(agent.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(inner.size()) +
                               "\r\n\r\n" + inner));
  const std::string all = read_to_end(fd);
  EXPECT_EQ(all.rfind("HTTP/1.1 400", 0), 0u) << all;
  EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all;
  EXPECT_EQ(body_of(all), R"({"detail":"A GET request can't carry a body."})");
  close(fd);
}

}  // namespace
// With the lower priority on (its default), the agent's background threads run at niceness 10
// and the threads that take and answer requests at the one it was started with: a search the
// user waits for behind a build otherwise got a tenth of a core's weight.
TEST(ServedPriority, RequestsAreAnsweredAtTheStartingPriorityAndTheRestRunsLow) {
  Scratch scratch;
  ServedAgent agent{scratch / "data", {{"RK_LOW_PRIORITY", "1"}}};
  ASSERT_TRUE(agent.ready());
  EXPECT_EQ(agent.call("GET", "/health").first, 200);
  const int base = ::getpriority(PRIO_PROCESS, 0);
  const int low = std::min(base + 10, 19);
  std::map<std::string, std::set<int>> nice_by_name;
  auto read_threads = [&] {
    nice_by_name.clear();
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(agent.pid()) + "/task")) {
      // A thread that ends while it is read has no state to give: its read fails, not the scan.
      const std::optional<std::string> text = util::read_file(task.path() / "stat", 4096);
      if (!text) continue;
      const std::string& all = *text;
      const size_t name_from = all.find('('), name_to = all.rfind(')');
      if (name_from == std::string::npos || name_to == std::string::npos) continue;
      std::istringstream rest(all.substr(name_to + 2));
      std::vector<std::string> fields;
      for (std::string f; rest >> f;) fields.push_back(f);
      if (fields.size() < 17) continue;
      nice_by_name[all.substr(name_from + 1, name_to - name_from - 1)].insert(std::stoi(fields[16]));
    }
  };
  // The background threads start beside the serving ones, not before the first answer: on a
  // loaded machine they came later.
  EXPECT_TRUE(wait_until([&] {
    read_threads();
    return nice_by_name.count("maintenance") && nice_by_name.count("download-watch");
  }));
  for (const char* serving : {"http", "http-heads", "http-worker"})
    EXPECT_EQ(nice_by_name[serving], std::set<int>{base}) << serving;
  for (const char* background : {"maintenance", "download-watch"})
    EXPECT_EQ(nice_by_name[background], std::set<int>{low}) << background;
}

}  // namespace reelkit::testing
