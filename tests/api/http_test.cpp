#include "reelkit/api/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "reelkit/api/framing.h"
#include "reelkit/api/schemas.h"
#include "reelkit/api/state.h"
#include "reelkit/index/database.h"
#include "reelkit/index/sqlite.h"
#include "reelkit/settings/storage.h"
#include "tests/support/raw_socket.h"
#include "tests/support/support.h"

using namespace reelkit::api;
using reelkit::testing::send_all;

namespace {

Request req(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  bool has_host = false;
  for (auto& [k, v] : r.headers) has_host = has_host || k == "Host";
  if (!has_host) r.headers.emplace_back("Host", "127.0.0.1:47321");
  return r;
}

std::optional<std::string> header(const Response& r, const std::string& name) {
  for (auto& [k, v] : r.headers)
    if (k == name) return v;
  return std::nullopt;
}

HttpApp make_app(std::vector<std::string>* order = nullptr) {
  Router api("/api", {[order](Request&) { if (order) order->push_back("router"); }});
  Router area;
  area.get("/libraries/{lib_id}", [](Request& r) { return Response::json_body({{"id", r.path_params["lib_id"]}}); },
           {[order](Request&) { if (order) order->push_back("route"); }});
  area.post("/libraries/{lib_id}", [](Request&) { return Response::json_body({}); });
  area.get("/locked", [](Request&) -> Response { throw reelkit::index::SqliteError("database is locked", 5, 5); });
  area.get("/broken", [](Request&) -> Response { throw reelkit::index::SqliteError("no such table: x", 1, 1); });
  area.get("/index-full", [](Request&) -> Response { throw reelkit::index::SqliteError("database or disk is full", 13, 13); });
  area.get("/drive-full", [](Request&) -> Response {
    throw std::filesystem::filesystem_error("can't write the file", "/x/preferences.json",
                                            std::make_error_code(std::errc::no_space_on_device));
  });
  area.get("/odd", [](Request&) -> Response { throw 7; });
  area.get("/low-disk", [](Request&) -> Response {
    reelkit::FreeBytesOverride none([](const std::filesystem::path&) { return std::int64_t{0}; });
    reelkit::ensure_free("/", 1024, 0.0, "the search index's vectors");
    return Response::json_body({});
  });
  area.get("/busy", [](Request&) -> Response { throw reelkit::index::SqliteError("cannot commit now", 5, 5); });
  area.get("/missing", [](Request&) -> Response { throw reelkit::Error(reelkit::ErrorKind::not_found, "No such library."); });
  area.get("/full", [](Request&) -> Response { throw reelkit::Error(reelkit::ErrorKind::too_large, "Too big."); });
  area.get("/ours", [](Request&) -> Response { throw reelkit::Error(reelkit::ErrorKind::internal, "secret detail"); });
  area.get("/refused", [](Request&) -> Response { throw HttpError(409, json{{"why", "busy"}}, {{"X-Why", "1"}}); });
  api.include(area);
  Router root;
  root.include(api);
  HttpPolicy policy{{"127.0.0.1", "localhost", "[::1]", "*.example.org"}, {"null", "http://localhost:5173"}};
  return HttpApp(std::move(root), policy);
}

// Every error answer has the {"detail": ...} shape, with a sentence for failures no route names.
const char* const UNEXPECTED =
    R"({"detail":"Tavelin hit an unexpected problem and couldn't finish this. The details are in agent.log."})";
const char* const DISK_FULL =
    R"({"detail":"The disk is full, so Tavelin couldn't save this. Free up some space, then try again."})";
const char* const BAD_HOST = R"({"detail":"Invalid host header"})";

TEST(Http, RoutingDependenciesAndErrors) {
  std::vector<std::string> order;
  HttpApp app = make_app(&order);
  auto ok = req("GET", "/api/libraries/abc");
  Response r = app.handle(ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":"abc"})");
  EXPECT_EQ(order, (std::vector<std::string>{"router", "route"}));

  struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/api/nothing", 404, R"({"detail":"Not Found"})"},
      {"GET", "/docs", 404, R"({"detail":"Not Found"})"},
      {"DELETE", "/api/libraries/abc", 405, R"({"detail":"Method Not Allowed"})"},
      {"GET", "/api/locked", 503, R"({"detail":"Tavelin is saving a scan's results. Try again in a minute."})"},
      {"GET", "/api/broken", 500, UNEXPECTED},
      {"GET", "/api/index-full", 507, DISK_FULL},
      {"GET", "/api/drive-full", 507, DISK_FULL},
      // The check before a bulky write: its own sentence, ending as a request's does.
      {"GET", "/api/low-disk", 507,
       R"({"detail":"Not enough disk space on / for the search index's vectors: needs 1 KB and keeps 0 GB free, but only 0 B is available. Free up space, then try again."})"},
      {"GET", "/api/odd", 500, UNEXPECTED},
      {"GET", "/api/busy", 503, R"({"detail":"Tavelin is saving a scan's results. Try again in a minute."})"},
      {"GET", "/api/missing", 404, R"({"detail":"No such library."})"},
      {"GET", "/api/full", 413, R"({"detail":"Too big."})"},
      {"GET", "/api/ours", 500, UNEXPECTED},
      {"GET", "/api/refused", 409, R"({"detail":{"why":"busy"}})"},
  };
  for (auto& c : cases) {
    auto q = req(c.method, c.path);
    Response res = app.handle(q);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
  }
  auto locked = req("GET", "/api/locked");
  EXPECT_EQ(header(app.handle(locked), "Retry-After"), "60");
  auto refused = req("GET", "/api/refused");
  EXPECT_EQ(header(app.handle(refused), "X-Why"), "1");
}

TEST(Http, TrustedHosts) {
  HttpApp app = make_app();
  struct {
    const char* host;
    bool passes;
  } cases[] = {{"127.0.0.1:47321", true},  {"localhost:47321", true},   {"[::1]:47321", true},
               {"localhost", true},        {"a.example.org", true},     {"LocalHost:47321", true},
               {"[::1]", true},            {"127.0.0.1:65535", true},   {"example.org", false},
               {"evil.example", false},    {"", false},                 {"[::1", false},
               {"[::1]evil", false},       {"[::1]:evil", false},       {"127.0.0.1:evil", false},
               {"127.0.0.1:", false},      {"127.0.0.1:65536", false},  {"127.0.0.1:0", false},
               {"127.0.0.1:47321:1", false}, {"127.0.0.1 evil", false}, {"[evil.example]", false},
               {"127.0.0.1:+80", false},   {"localhost@evil.example", false}};
  for (auto& c : cases) {
    auto q = req("GET", "/api/libraries/x", {{"Host", c.host}});
    Response r = app.handle(q);
    if (c.passes) {
      EXPECT_EQ(r.status, 200) << c.host;
    } else {
      EXPECT_EQ(r.status, 400) << c.host;
      EXPECT_EQ(r.body, BAD_HOST) << c.host;
    }
  }
}

TEST(Http, HeadChecksInOrder) {
  HttpApp app = make_app();
  const std::string big = std::to_string(MAX_BODY_BYTES + 1);
  struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;
  } cases[] = {
      // A second Host after a good one is refused, even when it repeats the first.
      {"two hosts", {{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, 400, BAD_HOST},
      {"same host twice", {{"Host", "127.0.0.1"}, {"Host", "127.0.0.1"}}, 400, BAD_HOST},
      // The host is checked before the length: a foreign client learns nothing of the cap.
      {"oversized, foreign host", {{"Host", "evil.example"}, {"Content-Length", big}}, 400, BAD_HOST},
      {"oversized", {{"Content-Length", big}}, 413, R"({"detail":"Request body too large"})"},
      {"negative length", {{"Content-Length", "-1"}}, 400, R"({"detail":"Invalid Content-Length"})"},
      {"signed length", {{"Content-Length", "+5"}}, 400, R"({"detail":"Invalid Content-Length"})"},
      {"length list", {{"Content-Length", "5, 5"}}, 400, R"({"detail":"Invalid Content-Length"})"},
      {"lengths differ", {{"Content-Length", "5"}, {"Content-Length", "6"}}, 400, R"({"detail":"Invalid Content-Length"})"},
      {"length and chunks", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, 400,
       R"({"detail":"Invalid Content-Length"})"},
      {"huge number", {{"Content-Length", "99999999999999999999999"}}, 400, R"({"detail":"Invalid Content-Length"})"},
      {"chunks without a length", {{"Transfer-Encoding", "chunked"}}, 411, R"({"detail":"Length Required"})"},
      {"fine", {{"Content-Length", "2"}}, 200, "null"},
  };
  for (auto& c : cases) {
    auto q = req("POST", "/api/libraries/x", c.headers);
    Response r = app.handle(q);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

// Every decision about a body (its refusal, whether one follows the head, how much of it to
// wait for or to drop) reads the head's framing the same way: every length line counts.
TEST(Http, ABodysFramingIsReadOneWay) {
  using Kind = BodyFraming::Kind;
  struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    Kind kind;
    size_t length;
    bool carries_body;
  } cases[] = {
      {"no body", {}, Kind::none, 0, false},
      {"a length", {{"Content-Length", "5"}}, Kind::length, 5, true},
      {"an empty body", {{"Content-Length", "0"}}, Kind::length, 0, false},
      {"zero in two digits", {{"Content-Length", "00"}}, Kind::length, 0, false},
      {"a length in other letters", {{"content-length", "7"}}, Kind::length, 7, true},
      {"the same length twice", {{"Content-Length", "5"}, {"Content-Length", "5"}}, Kind::length, 5, true},
      {"lengths differ", {{"Content-Length", "5"}, {"Content-Length", "6"}}, Kind::invalid, 0, true},
      {"a zero, then a length", {{"Content-Length", "0"}, {"Content-Length", "5"}}, Kind::invalid, 0, true},
      {"not digits", {{"Content-Length", "12abc"}}, Kind::invalid, 0, true},
      {"empty", {{"Content-Length", ""}}, Kind::invalid, 0, true},
      {"twenty digits", {{"Content-Length", "10000000000000000000"}}, Kind::invalid, 0, true},
      {"the largest of nineteen", {{"Content-Length", "9999999999999999999"}}, Kind::length, 9999999999999999999u, true},
      {"chunks", {{"Transfer-Encoding", "chunked"}}, Kind::chunked, 0, true},
      {"chunks and a length", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, Kind::invalid, 0, true},
  };
  for (const auto& c : cases) {
    const BodyFraming framing = body_framing(req("POST", "/api/x", c.headers));
    EXPECT_EQ(framing.kind, c.kind) << c.name;
    EXPECT_EQ(framing.carries_body(), c.carries_body) << c.name;
    EXPECT_EQ(framing.known_length(), c.kind == Kind::length ? std::optional<size_t>(c.length) : std::nullopt) << c.name;
  }
}

// The head alone decides: an unknown path, a refusing dependency and a wrong method are
// answered by admit, with no body and without running the handler.
TEST(Http, AdmissionFromTheHeadAlone) {
  int handled = 0;
  Router api("/api", {[](Request& r) {
               if (r.header("X-RK-Token") != "t") throw HttpError(401, "Missing or wrong token");
             }});
  api.post("/echo", [&](Request& r) {
    ++handled;
    return Response::text(std::to_string(r.body.size()));
  });
  Router root;
  root.include(api);
  HttpApp app(std::move(root), HttpPolicy{{"127.0.0.1"}, {}});
  struct {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {{"POST", "/api/nothing", {}, 404},
               {"POST", "/api/echo", {}, 401},
               {"POST", "/api/echo", {{"X-RK-Token", "wrong"}}, 401},
               {"PUT", "/api/echo", {{"X-RK-Token", "t"}}, 405}};
  for (auto& c : cases) {
    auto q = req(c.method, c.path, c.headers);
    q.headers.emplace_back("Content-Length", "1000");
    Admission a = app.admit(q);
    ASSERT_TRUE(a.answer) << c.path;
    EXPECT_EQ(a.answer->status, c.status) << c.path;
  }
  auto ok = req("POST", "/api/echo", {{"X-RK-Token", "t"}, {"Content-Length", "3"}});
  Admission a = app.admit(ok);
  ASSERT_FALSE(a.answer);
  ASSERT_TRUE(a.route);
  EXPECT_EQ(handled, 0);
  ok.body = "abc";
  EXPECT_EQ(app.complete(ok, *a.route).body, "3");
  EXPECT_EQ(handled, 1);
}

TEST(Http, CorsPreflightAndSimpleRequests) {
  HttpApp app = make_app();
  auto pre = req("OPTIONS", "/api/libraries/x",
                 {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "GET"},
                  {"Access-Control-Request-Headers", "content-type,x-rk-token"}});
  Response ok = app.handle(pre);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "OK");
  EXPECT_EQ(header(ok, "Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(header(ok, "Access-Control-Allow-Headers"), "content-type,x-rk-token");
  EXPECT_EQ(header(ok, "Access-Control-Max-Age"), "600");
  EXPECT_FALSE(header(ok, "Access-Control-Allow-Credentials"));

  auto foreign = req("OPTIONS", "/api/libraries/x", {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"}});
  Response no = app.handle(foreign);
  EXPECT_EQ(no.status, 400);
  EXPECT_EQ(no.body, R"({"detail":"Disallowed CORS origin"})");
  auto pna = req("OPTIONS", "/api/libraries/x",
                 {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"},
                  {"Access-Control-Request-Private-Network", "true"}});
  EXPECT_EQ(app.handle(pna).body, R"({"detail":"Disallowed CORS origin, private-network"})");

  auto simple = req("GET", "/api/libraries/x", {{"Origin", "null"}});
  Response s = app.handle(simple);
  EXPECT_EQ(header(s, "Access-Control-Allow-Origin"), "null");
  EXPECT_EQ(header(s, "Vary"), "Origin");
  auto other = req("GET", "/api/libraries/x", {{"Origin", "https://evil.example"}});
  Response o = app.handle(other);
  EXPECT_EQ(o.status, 200);  // handled, but the browser keeps the answer from the page
  EXPECT_FALSE(header(o, "Access-Control-Allow-Origin"));
}

// The opaque origin "null" is what an editing program's extension panel sends (a page loaded
// from a file): it is on the agent's own list, so the panel's preflights pass and its answers
// carry the CORS headers, while the token still decides every route but /health.
TEST(Http, PanelOriginsHoldTheOpaqueOrigin) {
  Router api("/api", {[](Request& r) {
               if (r.header("X-RK-Token") != "t") throw HttpError(401, "Missing or wrong token");
             }});
  api.get("/jobs", [](Request&) { return Response::json_body(json::array()); });
  Router root;
  root.get("/health", [](Request&) { return Response::json_body({{"status", "ok"}}); });
  root.include(api);
  HttpApp app(std::move(root), HttpPolicy{TRUSTED_HOSTS, PANEL_ORIGINS});
  ASSERT_FALSE(PANEL_ORIGINS.empty());
  EXPECT_EQ(PANEL_ORIGINS.front(), "null");
  auto pre = req("OPTIONS", "/api/jobs", {{"Origin", "null"}, {"Access-Control-Request-Method", "GET"},
                                          {"Access-Control-Request-Headers", "x-rk-token"}});
  Response passed = app.handle(pre);
  EXPECT_EQ(passed.status, 200);
  EXPECT_EQ(header(passed, "Access-Control-Allow-Origin"), "null");
  EXPECT_EQ(header(passed, "Access-Control-Allow-Headers"), "x-rk-token");
  EXPECT_TRUE(header(passed, "Access-Control-Allow-Methods"));
  struct Case {
    const char* name;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"with the token", "/api/jobs", {{"Origin", "null"}, {"X-RK-Token", "t"}}, 200},
      {"without the token", "/api/jobs", {{"Origin", "null"}}, 401},
      {"a wrong token", "/api/jobs", {{"Origin", "null"}, {"X-RK-Token", "guess"}}, 401},
      {"health needs none", "/health", {{"Origin", "null"}}, 200},
      {"the shell's page", "/api/jobs", {{"Origin", "http://reelkit.localhost"}}, 401},
  };
  for (const auto& c : cases) {
    auto r = req("GET", c.path, c.headers);
    Response answer = app.handle(r);
    EXPECT_EQ(answer.status, c.status) << c.name;
    // Refusals reach the page too, so it can tell a missing token from an agent that is gone.
    EXPECT_EQ(header(answer, "Access-Control-Allow-Origin"), c.headers.front().second) << c.name;
  }
}

// A request admitted before a data move whose handler opens the index after it: 503 with a
// sentence, and no empty index made at the old place.
TEST(Http, AnIndexGoneUnderARequestAnswers503) {
  reelkit::testing::Scratch scratch;
  const std::filesystem::path db = scratch / "data/index.db";
  reelkit::index::Database database(db);
  Router root;
  root.get("/api/libraries", [&](Request&) {
    database.session([](reelkit::index::Connection& c) { c.query("SELECT * FROM libraries"); });
    return Response::json_body(json::array());
  });
  HttpApp app(std::move(root), HttpPolicy{TRUSTED_HOSTS, PANEL_ORIGINS});
  std::filesystem::rename(scratch / "data", scratch / "moved");
  auto after = req("GET", "/api/libraries");
  Response r = app.handle(after);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"detail\":\"The index " + db.string() +
                        " isn't there any more (it was moved or deleted while Tavelin was running). Try again once "
                        "Tavelin has restarted.\"}");
  EXPECT_FALSE(std::filesystem::exists(scratch / "data"));
}

TEST(Http, JsonAnswersKeepUtf8) {
  EXPECT_EQ(Response::json_body({{"detail", "caf\xc3\xa9 \xf0\x9f\x98\x80"}}).body, "{\"detail\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}");
}

TEST(Http, CommaLists) {
  EXPECT_EQ(comma_list(""), std::vector<std::string>{});
  EXPECT_EQ(comma_list(" a.local , ,, b.local "), (std::vector<std::string>{"a.local", "b.local"}));
}

TEST(Http, ServerRefusesOversizedBodyBeforeReadingIt) {
  Router root;
  root.post("/echo", [](Request& r) { return Response::text(std::to_string(r.body.size())); });
  auto app = std::make_shared<const HttpApp>(std::move(root), HttpPolicy{{"127.0.0.1"}, {}});
  HttpServer server(app, 2);
  int port = 0;
  for (int p = 47600; p < 47700 && !port; ++p)
    if (port_bindable("127.0.0.1", p) && server.bind("127.0.0.1", p)) port = p;
  ASSERT_NE(port, 0);
  std::thread t([&] { server.serve(); });
  EXPECT_TRUE(reelkit::testing::wait_until([&] { return server.running(); }, reelkit::testing::kPatienceSeconds,
                                           std::chrono::milliseconds(5)));

  // Sends a request head and keeps the connection open: the answer must come without waiting
  // for a body that never comes.
  auto answer_to = [port](const std::string& head) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size())) {
      timeval tv{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[256] = {0};
      ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
  };
  // Announces 49 MiB and sends none of it.
  std::string big = answer_to("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(49 * 1024 * 1024) + "\r\nContent-Type: application/json\r\n\r\n");
  EXPECT_EQ(big.rfind("HTTP/1.1 413", 0), 0u) << big;
  // Neither a length nor chunks: the request has no body (and is not read until the time-out).
  std::string bare = answer_to("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(bare.rfind("HTTP/1.1 200", 0), 0u) << bare;
  EXPECT_NE(bare.find("Content-Length: 1\r\n"), std::string::npos) << bare;  // the body "0"

  auto small = http_get("127.0.0.1", port, "/nothing", 2.0);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 404);
  server.stop();
  t.join();
}

// ---- the listening server under slow, idle and greedy clients ------------------------------

// A connection whose reads and writes give up after 3 s: for the tests that end on a silence.
// Tests that must be answered connect with the shared patience instead.
int connect_to(int port) { return ::reelkit::testing::connect_to(port, 3); }

// Reads answers until `count` complete ones (head and Content-Length body) have arrived, the
// peer closes, or a read times out.
std::vector<std::string> read_answers(int fd, size_t count) {
  std::vector<std::string> out;
  std::string buf;
  char chunk[4096];
  while (out.size() < count) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      size_t cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) length = std::stoul(buf.substr(cl + 16));
      if (buf.size() >= end + 4 + length) {
        out.push_back(buf.substr(0, end + 4 + length));
        buf.erase(0, end + 4 + length);
        continue;
      }
    }
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

// A server on a free loopback port with /health, a token-checked /api/echo and /api/size.
struct Served {
  std::unique_ptr<HttpServer> server;
  std::thread thread;
  int port = 0;
  explicit Served(ServerLimits limits = {}, int threads = 16, std::vector<std::string> origins = {}) {
    start(test_app(std::move(origins)), limits, threads);
  }
  // Serves `app` instead.
  Served(std::shared_ptr<const HttpApp> app, ServerLimits limits, int threads = 16) {
    start(std::move(app), limits, threads);
  }
  ~Served() {
    server->stop();
    thread.join();
  }

 private:
  static std::shared_ptr<const HttpApp> test_app(std::vector<std::string> origins) {
    Router root;
    root.get("/health", [](Request&) { return Response::json_body({{"status", "ok"}}); });
    Router api("/api", {[](Request& r) {
                 if (r.header("X-RK-Token") != "t") throw HttpError(401, "Missing or wrong token");
               }});
    api.post("/echo", [](Request& r) { return Response::text(r.body); });
    api.post("/size", [](Request& r) { return Response::text(std::to_string(r.body.size())); });
    root.include(api);
    return std::make_shared<const HttpApp>(std::move(root), HttpPolicy{{"127.0.0.1"}, std::move(origins)});
  }
  void start(std::shared_ptr<const HttpApp> app, const ServerLimits& limits, int threads) {
    server = std::make_unique<HttpServer>(std::move(app), threads, limits);
    for (int attempt = 0; attempt < 50 && !port; ++attempt) {
      int p = reelkit::testing::free_port();
      if (server->bind("127.0.0.1", p)) port = p;
    }
    thread = std::thread([this] { server->serve(); });
    EXPECT_TRUE(reelkit::testing::wait_until([&] { return server->running(); }, reelkit::testing::kPatienceSeconds,
                                             std::chrono::milliseconds(5)));
  }
};

// A stop that comes before serving (a stop signal while the agent starts up) still ends
// serve() instead of leaving it to wait for connections, and lets go of the port.
TEST(HttpServer, StopBeforeServeEndsServing) {
  Router root;
  root.get("/health", [](Request&) { return Response::json_body({{"status", "ok"}}); });
  auto app = std::make_shared<const HttpApp>(std::move(root), HttpPolicy{{"127.0.0.1"}, {}});
  HttpServer server(app, 2);
  int port = 0;
  for (int attempt = 0; attempt < 50 && !port; ++attempt) {
    int p = reelkit::testing::free_port();
    if (server.bind("127.0.0.1", p)) port = p;
  }
  ASSERT_NE(port, 0);
  server.stop();
  EXPECT_TRUE(server.serve());
  EXPECT_FALSE(server.running());
  EXPECT_TRUE(port_bindable("127.0.0.1", port));
}

TEST(HttpServer, KeepAliveCarriesManyRequestsAndPipelining) {
  Served s;
  ASSERT_NE(s.port, 0);
  int fd = connect_to(s.port);
  ASSERT_GE(fd, 0);
  // More than the library's own limit of 5 requests per connection.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(send_all(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto got = read_answers(fd, 1);
    ASSERT_EQ(got.size(), 1u) << "request " << i;
    EXPECT_EQ(got[0].rfind("HTTP/1.1 200", 0), 0u) << got[0];
    EXPECT_EQ(got[0].find("Connection: close"), std::string::npos) << "request " << i;
  }
  // Two requests in one write, the second with a body: both answered, in order.
  ASSERT_TRUE(send_all(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                           "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RK-Token: t\r\nContent-Length: 5\r\n\r\nhello"));
  auto two = read_answers(fd, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NE(two[0].find("\"status\":\"ok\""), std::string::npos);
  EXPECT_EQ(two[1].substr(two[1].size() - 5), "hello");
  close(fd);
}

TEST(HttpServer, SlowHeadsLeaveHealthAnswering) {
  ServerLimits limits;
  limits.head_deadline_s = 1.5;
  Served s(limits);
  ASSERT_NE(s.port, 0);
  // 32 clients, twice the workers, each sending its head a byte at a time.
  std::vector<int> slow;
  for (int i = 0; i < 32; ++i) {
    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (size_t byte = 0; byte < 3; ++byte) {
    for (int fd : slow) send(fd, head.data() + byte, 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  auto health = http_get("127.0.0.1", s.port, "/health", 1.0);
  ASSERT_TRUE(health) << "no answer while 32 heads trickle in";
  EXPECT_EQ(health->status, 200);
  // A head still incomplete at its deadline gets 408 and the connection ends.
  auto answers = read_answers(slow[0], 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].rfind("HTTP/1.1 408", 0), 0u) << answers[0];
  char c;
  EXPECT_EQ(recv(slow[0], &c, 1, 0), 0);
  for (int fd : slow) close(fd);
}

// Admitted requests whose bodies trickle in hold no worker: with four times as many slow
// senders as workers, each with a valid token, /health and a short request still answer, and
// every slow body ends with 408 once its deadline passes.
TEST(HttpServer, SlowBodiesLeaveHealthAnswering) {
  ServerLimits limits;
  limits.body_deadline_s = 1.0;
  Served s(limits, 2);
  ASSERT_NE(s.port, 0);
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "POST /api/size HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RK-Token: t\r\n"
                             "Content-Length: 100000\r\n\r\nx"));
    slow.push_back(fd);
  }
  // Bounds for a failure only: a starved server would not answer for 5 s per slow request.
  auto health = http_get("127.0.0.1", s.port, "/health", 4.0);
  ASSERT_TRUE(health) << "no answer while 8 bodies trickle in";
  EXPECT_EQ(health->status, 200);
  int quick = connect_to(s.port);
  ASSERT_TRUE(send_all(quick, "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RK-Token: t\r\nContent-Length: 2\r\n\r\nok"));
  auto echoed = read_answers(quick, 1);
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_EQ(echoed[0].substr(echoed[0].size() - 2), "ok") << echoed[0];
  close(quick);
  for (int fd : slow) {
    auto answers = read_answers(fd, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].rfind("HTTP/1.1 408", 0), 0u) << answers[0];
    EXPECT_NE(answers[0].find("{\"detail\":"), std::string::npos) << answers[0];
    char c;
    EXPECT_EQ(recv(fd, &c, 1, 0), 0);
    close(fd);
  }
}

// Bodies announced by admitted requests share one total, each with its room to build (none
// where the cases build nothing): a request whose share would pass it is answered 503 at once, before any of it is sent, while the bodies already admitted wait
// on; a body that is done with (answered, or timed out) gives its share back; bodies of up to
// 64 KiB are not counted; /health and short requests answer all along. "Expect: 100-continue"
// shows when a request was admitted with its share.
TEST(HttpServer, BodiesOnTheirWayShareOneBudget) {
  enum Kind { open, open_bare, finish, expire };
  struct Step {
    Kind kind;
    size_t value;  // open: the announced length; finish, expire: which opened connection
    int status;    // the answer the step waits for
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    double deadline_s = 60.0;  // the body deadline
    size_t built = 0;          // what one request may build: a body's room to build is at most this
  };
  const std::vector<Case> cases = {
      {"two fit, a third does not", {{open, 400000, 100}, {open, 400000, 100}, {open, 400000, 503}}},
      {"the budget exactly", {{open, 600000, 100}, {open, 400000, 100}, {open, 70000, 503}}},
      {"a byte past it", {{open, 600000, 100}, {open, 400001, 503}}},
      {"refused before the body, without Expect", {{open, 600000, 100}, {open_bare, 400001, 503}}},
      {"larger than the budget alone", {{open, 1000001, 503}}},
      {"small bodies are not counted", {{open, 1000000, 100}, {open, 65536, 100}, {open, 65537, 503}}},
      {"an answered body gives its share back",
       {{open, 600000, 100}, {open, 600000, 503}, {finish, 0, 200}, {open, 600000, 100}, {open, 400000, 100}}},
      {"a timed-out body gives its share back",
       {{open, 900000, 100}, {open, 200000, 503}, {expire, 0, 408}, {open, 1000000, 100}},
       1.0},
      // Each body is admitted with its room to build, twice its size up to what one request
      // may build.
      {"room to build comes with the body",
       {{open, 300000, 100}, {open, 300000, 100}, {open, 100001, 503}, {open, 99999, 100}}, 60.0, 100000},
      {"the room is twice the body at most",
       {{open, 200000, 100}, {open, 133334, 503}, {open, 133333, 100}}, 60.0, 1000000},
  };
  const std::string refusal =
      R"({"detail":"Tavelin is receiving too many large requests at once to take this one. Try again in a moment."})";
  for (const auto& c : cases) {
    ServerLimits limits;
    limits.body_budget_bytes = 1000000;
    limits.body_deadline_s = c.deadline_s;
    limits.built_body_bytes = c.built;
    Served s(limits, 4, {"null"});
    ASSERT_NE(s.port, 0) << c.name;
    std::vector<int> opened;
    std::vector<size_t> lengths;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const std::string at = std::string(c.name) + ", step " + std::to_string(i);
      std::vector<std::string> got;
      if (step.kind == open || step.kind == open_bare) {
        int fd = connect_to(s.port);
        ASSERT_GE(fd, 0) << at;
        ASSERT_TRUE(send_all(fd, "POST /api/size HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RK-Token: t\r\nOrigin: null\r\n" +
                                     std::string(step.kind == open ? "Expect: 100-continue\r\n" : "") +
                                     "Content-Length: " + std::to_string(step.value) + "\r\n\r\n"))
            << at;
        opened.push_back(fd);
        lengths.push_back(step.value);
        got = read_answers(fd, 1);
      } else if (step.kind == finish) {
        ASSERT_TRUE(send_all(opened[step.value], std::string(lengths[step.value], 'x'))) << at;
        got = read_answers(opened[step.value], 1);
      } else {
        got = read_answers(opened[step.value], 1);
      }
      ASSERT_EQ(got.size(), 1u) << at;
      EXPECT_EQ(got[0].rfind("HTTP/1.1 " + std::to_string(step.status), 0), 0u) << at << ": " << got[0];
      if (step.status == 503) {
        EXPECT_EQ(got[0].substr(got[0].find("\r\n\r\n") + 4), refusal) << at;
        EXPECT_NE(got[0].find("Retry-After: 5\r\n"), std::string::npos) << at << ": " << got[0];
        EXPECT_NE(got[0].find("Access-Control-Allow-Origin: null\r\n"), std::string::npos) << at << ": " << got[0];
        EXPECT_NE(got[0].find("Connection: close\r\n"), std::string::npos) << at << ": " << got[0];
      }
      if (step.kind == finish) {
        const std::string size = std::to_string(lengths[step.value]);
        EXPECT_EQ(got[0].substr(got[0].size() - size.size()), size) << at;
      }
    }
    // The admitted bodies still wait; the server answers what is short.
    auto health = http_get("127.0.0.1", s.port, "/health", 5.0);
    ASSERT_TRUE(health) << c.name;
    EXPECT_EQ(health->status, 200) << c.name;
    int quick = connect_to(s.port);
    ASSERT_TRUE(send_all(quick, "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RK-Token: t\r\nContent-Length: 2\r\n\r\nok"));
    auto echoed = read_answers(quick, 1);
    ASSERT_EQ(echoed.size(), 1u) << c.name;
    EXPECT_EQ(echoed[0].substr(echoed[0].size() - 2), "ok") << c.name;
    close(quick);
    for (int fd : opened) close(fd);
  }
}

// A body that comes after its head, in parts, is answered once and in order with what follows
// it on the connection; after "Expect: 100-continue" the client gets one 100, not two.
TEST(HttpServer, BodiesThatComeLaterAreAnsweredOnce) {
  Served s({}, 2);
  ASSERT_NE(s.port, 0);
  int fd = connect_to(s.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RK-Token: t\r\n"
                           "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
  auto go = read_answers(fd, 1);
  ASSERT_EQ(go.size(), 1u);
  EXPECT_EQ(go[0].rfind("HTTP/1.1 100", 0), 0u) << go[0];
  ASSERT_TRUE(send_all(fd, "hello"));
  ASSERT_TRUE(send_all(fd, "worldGET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto got = read_answers(fd, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rfind("HTTP/1.1 200", 0), 0u) << got[0];
  EXPECT_EQ(got[0].substr(got[0].size() - 10), "helloworld") << got[0];
  EXPECT_NE(got[1].find("\"status\":\"ok\""), std::string::npos) << got[1];
  // The connection goes on; a second 100 would now be read as this answer.
  ASSERT_TRUE(send_all(fd, "POST /api/size HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RK-Token: t\r\nContent-Length: 3\r\n\r\n"));
  ASSERT_TRUE(send_all(fd, "abc"));
  auto third = read_answers(fd, 1);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].rfind("HTTP/1.1 200", 0), 0u) << third[0];
  EXPECT_EQ(third[0].substr(third[0].size() - 1), "3") << third[0];
  close(fd);
}

// Empty lines in front of a request line are ignored, on a new connection and between
// requests on one (some clients end a body with an extra CR LF).
TEST(HttpServer, EmptyLinesBeforeARequestAreIgnored) {
  Served s({}, 2);
  ASSERT_NE(s.port, 0);
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string sent;
    size_t answers;
  };
  const Case cases[] = {
      {"one empty line", "\r\n" + health, 1},
      {"three empty lines", "\r\n\r\n\r\n" + health, 1},
      {"after a body", "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RK-Token: t\r\nContent-Length: 2\r\n\r\nok\r\n" + health, 2},
  };
  for (const auto& c : cases) {
    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_TRUE(send_all(fd, c.sent)) << c.name;
    auto got = read_answers(fd, c.answers);
    ASSERT_EQ(got.size(), c.answers) << c.name;
    for (const auto& answer : got) EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << c.name << ": " << answer;
    EXPECT_NE(got.back().find("\"status\":\"ok\""), std::string::npos) << c.name << ": " << got.back();
    close(fd);
  }
}

// The HTTP library reads no body for a GET or a HEAD: one announced there is refused with 400
// and the connection ends, so a request sent as that body is never answered as the next one.
TEST(HttpServer, BodiesOnGetAreRefusedNotReadAsRequests) {
  Served s({}, 2);
  ASSERT_NE(s.port, 0);
  const std::string inner = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string length = std::to_string(inner.size());
  struct Case {
    const char* name;
    std::string sent;
    const char* first;      // start of the first answer
    const char* detail;     // its body, when it is a refusal
    size_t answers;         // answers before the connection ends or waits
    bool closes;
  };
  const Case cases[] = {
      {"GET with a request as its body",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + length + "\r\n\r\n" + inner,
       "HTTP/1.1 400", R"({"detail":"A GET request can't carry a body."})", 1, true},
      {"HEAD with a request as its body",
       "HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + length + "\r\n\r\n" + inner,
       "HTTP/1.1 400", nullptr, 1, true},
      {"GET with a token and a body still coming",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RK-Token: t\r\nContent-Length: 5000\r\n\r\n" + inner,
       "HTTP/1.1 400", R"({"detail":"A GET request can't carry a body."})", 1, true},
      {"GET with chunks", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              std::to_string(inner.size()) + "\r\n" + inner + "\r\n0\r\n\r\n",
       "HTTP/1.1 411", nullptr, 1, true},
      {"GET with an empty body", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n" + inner,
       "HTTP/1.1 200", nullptr, 2, false},
  };
  for (const auto& c : cases) {
    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_TRUE(send_all(fd, c.sent)) << c.name;
    if (c.closes) {
      // Everything until the agent ends the connection: a second status line would be the body
      // read as a request. (A HEAD answer names a length and sends no body.)
      std::string all;
      char chunk[4096];
      for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) all.append(chunk, static_cast<size_t>(n));
      EXPECT_EQ(all.rfind(c.first, 0), 0u) << c.name << ": " << all;
      EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << c.name << ": " << all;
      EXPECT_NE(all.find("Connection: close"), std::string::npos) << c.name << ": " << all;
      if (c.detail) {
        EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), c.detail) << c.name;
      }
    } else {
      auto got = read_answers(fd, c.answers);
      ASSERT_EQ(got.size(), c.answers) << c.name;
      for (const auto& answer : got) EXPECT_EQ(answer.rfind(c.first, 0), 0u) << c.name << ": " << answer;
    }
    close(fd);
  }
}

// A head that frames its body twice (two lengths that differ, or a length beside chunks) is
// refused with 400 and the connection ends, whichever line comes first: a request hidden in
// the body the second framing announces is never answered, with a token or without.
TEST(HttpServer, TwoFramingsOfOneBodyEndTheConnection) {
  Served s({}, 2);
  ASSERT_NE(s.port, 0);
  const std::string inner = "DELETE /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RK-Token: t\r\n\r\n";
  const std::string n = std::to_string(inner.size());
  struct Case {
    const char* name;
    std::string head;  // the request line and the framing lines, before Host
  };
  const Case cases[] = {
      {"GET, no length then a length", "GET /health HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: " + n + "\r\n"},
      {"GET, a length then no length", "GET /health HTTP/1.1\r\nContent-Length: " + n + "\r\nContent-Length: 0\r\n"},
      {"POST with a token, no length then a length",
       "POST /api/echo HTTP/1.1\r\nX-RK-Token: t\r\nContent-Length: 0\r\nContent-Length: " + n + "\r\n"},
      {"POST, two lengths written apart", "POST /api/echo HTTP/1.1\r\nX-RK-Token: t\r\nContent-Length: 0\r\n"
                                          "Content-Length: 00\r\n"},
      {"POST, no length beside chunks",
       "POST /api/echo HTTP/1.1\r\nX-RK-Token: t\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n"},
  };
  for (const auto& c : cases) {
    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_TRUE(send_all(fd, c.head + "Host: 127.0.0.1\r\n\r\n" + inner)) << c.name;
    std::string all;
    char chunk[4096];
    for (ssize_t got; (got = recv(fd, chunk, sizeof chunk, 0)) > 0;) all.append(chunk, static_cast<size_t>(got));
    EXPECT_EQ(all.rfind("HTTP/1.1 400", 0), 0u) << c.name << ": " << all;
    EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << c.name << ": " << all;
    EXPECT_NE(all.find("Connection: close"), std::string::npos) << c.name << ": " << all;
    EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), R"({"detail":"Invalid Content-Length"})") << c.name;
    close(fd);
  }
}

// What a handler builds from a body (its parsed record) counts against the body budget beside
// the body: a body whose reading would pass the budget is answered 503, while one of the same
// size that the record keeps little of is read and answered.
TEST(HttpServer, ReadingABodyCountsAgainstTheBudget) {
  ServerLimits limits;
  limits.body_budget_bytes = 4u << 20;
  Router root;
  root.put("/show", [](Request& r) {
    json out = validate_body(body_record("ShowLabel"), r);
    return Response::json_body(json{{"paths", out["paths"].size()}});
  });
  root.post("/export", [](Request& r) {
    json out = validate_body(body_record("ExportBody"), r);
    return Response::json_body(json{{"clips", out["clips"].size()}});
  });
  auto app = std::make_shared<const HttpApp>(std::move(root), HttpPolicy{{"127.0.0.1"}, {}});
  HttpServer server(app, 2, limits);
  int port = 0;
  for (int attempt = 0; attempt < 50 && !port; ++attempt) {
    int p = reelkit::testing::free_port();
    if (server.bind("127.0.0.1", p)) port = p;
  }
  ASSERT_NE(port, 0);
  std::thread serving([&] { server.serve(); });
  auto list_of = [](const std::string& item, size_t bytes) {
    std::string out = "[" + item;
    while (out.size() < bytes) out += "," + item;
    return out + "]";
  };
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    const char* status;
  };
  const Case cases[] = {
      {"a million bytes of paths, all kept", "PUT /show", R"({"paths": )" + list_of(R"("a")", 1u << 20) + "}",
       "HTTP/1.1 503"},
      {"a million bytes of clips, a thousand kept", "POST /export",
       R"({"clips": )" + list_of(R"({"asset_id": "a", "start_sec": 0, "end_sec": 1})", 1u << 20) + "}",
       "HTTP/1.1 422"},
      {"a few paths", "PUT /show", R"({"paths": )" + list_of(R"("/m/a.mkv")", 70000) + "}", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_TRUE(send_all(fd, c.head + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                      "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body))
        << c.name;
    auto got = read_answers(fd, 1);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].rfind(c.status, 0), 0u) << c.name << ": " << got[0].substr(0, 300);
    close(fd);
  }
  server.stop();
  serving.join();
}

// What one request builds from its body has a cap of its own: past it the request is answered
// 413 with the total all but free, and a body that builds less is read and answered.
TEST(HttpServer, WhatOneBodyBuildsHasACap) {
  ServerLimits limits;
  limits.built_body_bytes = 4u << 20;
  Router root;
  root.put("/show", [](Request& r) {
    json out = validate_body(body_record("ShowLabel"), r);
    return Response::json_body(json{{"paths", out["paths"].size()}});
  });
  auto app = std::make_shared<const HttpApp>(std::move(root), HttpPolicy{{"127.0.0.1"}, {}});
  Served s(app, limits, 2);
  ASSERT_NE(s.port, 0);
  auto paths = [](const std::string& path, size_t bytes) {
    std::string out = R"({"paths": [")" + path + "\"";
    while (out.size() < bytes) out += R"(, ")" + path + "\"";
    return out + "]}";
  };
  const struct {
    const char* name;
    std::string body;
    const char* answer;
  } cases[] = {
      {"a million bytes of short paths, all kept", paths("a", 1u << 20),
       R"({"detail":"This request holds more than Tavelin can read at once. Send it in smaller parts."})"},
      {"a million bytes of long paths", paths("/media/" + std::string(200, 'm') + ".mkv", 1u << 20), nullptr},
  };
  for (const auto& c : cases) {
    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_TRUE(send_all(fd, "PUT /show HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body))
        << c.name;
    auto got = read_answers(fd, 1);
    close(fd);
    ASSERT_EQ(got.size(), 1u) << c.name;
    const std::string body = got[0].substr(got[0].find("\r\n\r\n") + 4);
    if (c.answer) {
      EXPECT_EQ(got[0].rfind("HTTP/1.1 413", 0), 0u) << c.name << ": " << got[0].substr(0, 300);
      EXPECT_EQ(body, c.answer) << c.name;
    } else {
      EXPECT_EQ(got[0].rfind("HTTP/1.1 200", 0), 0u) << c.name << ": " << got[0].substr(0, 300);
    }
  }
}

// Where the handlers of a test wait inside, counted as they come, until the test lets them
// answer; the clients' own counts go beside.
struct Meeting {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, refused = 0, other = 0;
  bool go = false;  // the handlers may answer
  void enter() {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  }
  void let_go() {
    std::lock_guard<std::mutex> lock(mu);
    go = true;
    cv.notify_all();
  }
};

// The largest body a route takes, read into its record, fits beside another: two pictures of
// the longest text the picture search takes are read at once, each handler waiting inside for
// the other, and are both answered. While both are inside, the total still refuses another
// large body before any of it is read, and takes one again once they are done.
TEST(HttpServer, TwoOfTheLargestBodiesAreReadSideBySide) {
  Meeting meeting;
  Router root;
  root.post("/picture", [&meeting](Request& r) {
    json out = validate_body(body_record("ImageSearchBody"), r);
    meeting.enter();
    return Response::json_body(json{{"chars", out["image"].get_ref<const std::string&>().size()}});
  });
  auto app = std::make_shared<const HttpApp>(std::move(root), HttpPolicy{{"127.0.0.1"}, {}});
  Served s(app, {}, 4);
  ASSERT_NE(s.port, 0);
  const size_t chars = body_record("ImageSearchBody").fields[0].max_len.value();
  const std::string body = R"({"image": ")" + std::string(chars, 'A') + R"(", "limit": 5})";
  auto head = [](size_t length, bool expect) {
    return "POST /picture HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           std::string(expect ? "Expect: 100-continue\r\n" : "") + "Content-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  std::string answers[2];
  std::vector<std::thread> senders;
  for (auto& answer : answers)
    senders.emplace_back([&, port = s.port] {
      int fd = reelkit::testing::connect_to(port, 300);
      if (fd >= 0 && send_all(fd, head(body.size(), false)) && send_all(fd, body)) {
        auto got = read_answers(fd, 1);
        if (!got.empty()) answer = got[0];
      }
      if (fd >= 0) close(fd);
      // A refused picture never comes inside: the other is let go rather than left waiting.
      if (answer.rfind("HTTP/1.1 200", 0) != 0) meeting.let_go();
    });
  bool both_inside = false;
  {
    std::unique_lock<std::mutex> lock(meeting.mu);
    meeting.cv.wait(lock, [&] { return meeting.inside == 2 || meeting.go; });
    both_inside = meeting.inside == 2;
  }
  std::string third;
  if (both_inside) {
    int fd = reelkit::testing::connect_to(s.port, 60);
    ASSERT_TRUE(send_all(fd, head(MAX_BODY_BYTES, true)));
    auto got = read_answers(fd, 1);
    close(fd);
    if (!got.empty()) third = got[0];
  }
  meeting.let_go();
  for (auto& t : senders) t.join();
  EXPECT_TRUE(both_inside);
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 400);
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), R"({"chars":)" + std::to_string(chars) + "}");
  }
  if (both_inside) {
    EXPECT_EQ(third.rfind("HTTP/1.1 503", 0), 0u) << third;
  }
  // Done with, the two give their shares back: the same large body is taken again.
  int fd = reelkit::testing::connect_to(s.port, 60);
  ASSERT_TRUE(send_all(fd, head(MAX_BODY_BYTES, true)));
  auto again = read_answers(fd, 1);
  close(fd);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].rfind("HTTP/1.1 100", 0), 0u) << again[0];
}

// A client that sends a small body before it reads gets the refusal made from its head: the
// body is dropped as it comes, to its end, and the connection then ends in order rather than
// being reset with the answer unread.
TEST(HttpServer, RefusedBodiesSentAnywayStillGetTheirAnswer) {
  Served s;
  ASSERT_NE(s.port, 0);
  const struct {
    const char* name;
    const char* head;
    const char* status;
  } cases[] = {
      {"without the token", "POST /api/size", "HTTP/1.1 401"},
      {"no such route", "POST /api/nothing", "HTTP/1.1 404"},
      {"a body on a GET", "GET /health", "HTTP/1.1 400"},
  };
  const std::string body(60 * 1024, 'x');
  for (const auto& c : cases) {
    int fd = reelkit::testing::connect_to(s.port, long(reelkit::testing::kPatienceSeconds));
    ASSERT_GE(fd, 0) << c.name;
    EXPECT_TRUE(send_all(fd, std::string(c.head) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body))
        << c.name << ": the connection ended while the body was sent";
    auto got = read_answers(fd, 1);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].rfind(c.status, 0), 0u) << c.name << ": " << got[0];
    char more;
    EXPECT_EQ(recv(fd, &more, 1, 0), 0) << c.name << ": the connection did not end in order";
    close(fd);
  }
}

// A refused body is not read to its end, however long it is and however long its client goes
// on sending: what comes of it in a moment is dropped, up to a small amount, and the connection
// then ends. The client, which sends without end and reads only when its connection fails, still
// finds the refusal. Its socket holds little, so what it got to send is close to what the server
// read.
TEST(HttpServer, ARefusedBodyIsDroppedOnlyInPart) {
  Served s;
  ASSERT_NE(s.port, 0);
  const struct {
    const char* name;
    std::string head;
    const char* status;
  } cases[] = {
      {"past the cap", "POST /api/size HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n", "HTTP/1.1 413"},
      {"without the token", "POST /api/size HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 47000000\r\n\r\n", "HTTP/1.1 401"},
      {"chunks without a length", "POST /api/size HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RK-Token: t\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 411"},
      {"a head that can't be read", "POST /api/size HTTP/1.1\r\nHost: 127.0.0.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400"},
  };
  constexpr size_t kEnough = 100000000;  // more than any of the bodies
  constexpr size_t kRead = 4u << 20;     // far more than the server reads, and than the sockets hold
  static const std::string chunk(65536, 'x');
  for (const auto& c : cases) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0) << c.name;
    int small = 65536;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    timeval patience{long(reelkit::testing::kPatienceSeconds), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << c.name;
    ASSERT_TRUE(send_all(fd, c.head)) << c.name;
    size_t sent = 0;
    while (sent < kEnough) {
      ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    EXPECT_LT(sent, kRead) << c.name << ": the server read on";
    auto got = read_answers(fd, 1);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].rfind(c.status, 0), 0u) << c.name << ": " << got[0];
    close(fd);
  }
  auto health = http_get("127.0.0.1", s.port, "/health", reelkit::testing::kPatienceSeconds);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// Five clients send 40 MB export bodies at once, each its whole body before it reads: two are
// admitted with their room to build and read side by side, and the three past the budget are
// answered 503 with Retry-After before any of their body is read, each reading that answer
// once its connection ends, early in its body. No client is left without one.
TEST(HttpServer, LargeBodiesSentAtOnceAreEachAnswered) {
  Meeting meeting;
  Router root;
  root.post("/export", [&meeting](Request& r) {
    json out = validate_body(body_record("ExportBody"), r);
    meeting.enter();
    return Response::json_body(json{{"clips", out["clips"].size()}});
  });
  auto app = std::make_shared<const HttpApp>(std::move(root), HttpPolicy{{"127.0.0.1"}, {}});
  Served s(app, {}, 8);
  ASSERT_NE(s.port, 0);
  // One clip, then 40 MB under a key the record does not read.
  std::string body = R"({"clips": [{"asset_id": "a1", "start_sec": 0, "end_sec": 1}], "pad": [)";
  while (body.size() < 40000000) body += "0,";
  body += "0]}";
  const std::string head = "POST /export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  std::vector<std::string> answers(5);
  std::vector<std::thread> clients;
  for (auto& answer : answers)
    clients.emplace_back([&, port = s.port] {
      int fd = reelkit::testing::connect_to(port, 300);
      if (fd >= 0 && send_all(fd, head)) {
        send_all(fd, body);  // a refused body ends its connection before it is all sent
        auto got = read_answers(fd, 1);
        if (!got.empty()) answer = got[0];
      }
      if (fd >= 0) close(fd);
      std::lock_guard<std::mutex> lock(meeting.mu);
      (answer.rfind("HTTP/1.1 503", 0) == 0 ? meeting.refused : meeting.other) += 1;
      meeting.cv.notify_all();
    });
  {
    // Until two are inside and three refused, or anything else happens.
    std::unique_lock<std::mutex> lock(meeting.mu);
    EXPECT_TRUE(meeting.cv.wait_for(lock, std::chrono::minutes(5), [&] {
      return (meeting.inside == 2 && meeting.refused == 3) || meeting.inside > 2 || meeting.other > 0;
    }));
    EXPECT_EQ(meeting.inside, 2);
  }
  meeting.let_go();
  for (auto& t : clients) t.join();
  int read = 0, refused = 0;
  for (const auto& answer : answers) {
    if (answer.rfind("HTTP/1.1 200", 0) == 0) {
      ++read;
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), R"({"clips":1})");
    } else {
      ++refused;
      EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << (answer.empty() ? "no answer" : answer.substr(0, 300));
      EXPECT_NE(answer.find("Retry-After: 5\r\n"), std::string::npos) << answer.substr(0, 300);
    }
  }
  EXPECT_EQ(read, 2);
  EXPECT_EQ(refused, 3);
}

// Answers go out as the handler made them, whatever encodings the client names: compressing
// them for a client on the same machine only costs time (a second of the server's for a search
// answer with its thumbnails, where a browser names "br"). A body that came after its head,
// answered on the request's second pass, goes out the same way.
TEST(HttpServer, AnswersAreNotCompressed) {
  Served s({}, 4);
  ASSERT_NE(s.port, 0);
  const std::string later(100000, 'z');
  const struct {
    const char* name;
    std::string head, body, answer;
  } cases[] = {
      {"a GET", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n", "", R"({"status":"ok"})"},
      {"a body that comes later", "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RK-Token: t\r\nContent-Length: 100000\r\n",
       later, later},
  };
  for (const auto& c : cases) {
    int fd = reelkit::testing::connect_to(s.port, long(reelkit::testing::kPatienceSeconds));
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_TRUE(send_all(fd, c.head + "Accept-Encoding: gzip, deflate, br\r\n\r\n")) << c.name;
    if (!c.body.empty()) {
      ASSERT_TRUE(send_all(fd, c.body)) << c.name;
    }
    auto got = read_answers(fd, 1);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].rfind("HTTP/1.1 200", 0), 0u) << c.name << ": " << got[0].substr(0, 200);
    EXPECT_EQ(got[0].find("Content-Encoding"), std::string::npos) << c.name << ": " << got[0].substr(0, 200);
    EXPECT_EQ(got[0].substr(got[0].find("\r\n\r\n") + 4), c.answer) << c.name;
    close(fd);
  }
}

// Answers the HTTP library makes itself carry the same {"detail": ...} shape as the agent's.
TEST(HttpServer, LibraryAnswersHaveTheErrorShape) {
  Served s({}, 2);
  ASSERT_NE(s.port, 0);
  int fd = connect_to(s.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=z\r\n\r\n"));
  auto got = read_answers(fd, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("HTTP/1.1 416", 0), 0u) << got[0];
  EXPECT_NE(got[0].find("Content-Type: application/json"), std::string::npos) << got[0];
  EXPECT_EQ(got[0].substr(got[0].find("\r\n\r\n") + 4), R"({"detail":"Range Not Satisfiable"})") << got[0];
  close(fd);
}

TEST(HttpServer, WaitingConnectionsAreCapped) {
  ServerLimits limits;
  limits.max_waiting_connections = 4;
  Served s(limits);
  ASSERT_NE(s.port, 0);
  std::vector<int> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(connect_to(s.port));
    ASSERT_GE(idle.back(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a known order of arrival
  }
  // The two that waited longest were let go; the newest still wait for their heads.
  char c;
  EXPECT_EQ(recv(idle[0], &c, 1, 0), 0);
  EXPECT_EQ(recv(idle[1], &c, 1, 0), 0);
  ASSERT_TRUE(send_all(idle[5], "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto got = read_answers(idle[5], 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("HTTP/1.1 200", 0), 0u);
  for (int fd : idle) close(fd);
}

// Connections whose refused bodies are being dropped never crowd out connections that may still
// bring a request: past their own cap, or past the cap of all waiting connections, the oldest
// of them ends first, and fresh connections that have not sent their heads yet are still
// answered once they do.
TEST(HttpServer, RefusedBodiesNeverCrowdOutFreshConnections) {
  const struct {
    const char* name;
    size_t draining;  // the cap of connections whose bodies are being dropped
  } cases[] = {{"past their own cap", 4}, {"past the cap of all", 32}};
  for (const auto& c : cases) {
    ServerLimits limits;
    limits.max_waiting_connections = 8;
    limits.max_draining_connections = c.draining;
    limits.drain_s = reelkit::testing::kPatienceSeconds;  // only the caps end them
    Served s(limits);
    ASSERT_NE(s.port, 0) << c.name;
    // Refused from their heads (no token), each announcing a small body it never sends.
    std::vector<int> refused;
    for (int i = 0; i < 12; ++i) {
      int fd = reelkit::testing::connect_to(s.port, long(reelkit::testing::kPatienceSeconds));
      ASSERT_GE(fd, 0) << c.name;
      ASSERT_TRUE(send_all(fd, "POST /api/size HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n"));
      auto got = read_answers(fd, 1);
      ASSERT_EQ(got.size(), 1u) << c.name << ", " << i;
      EXPECT_EQ(got[0].rfind("HTTP/1.1 401", 0), 0u) << got[0];
      refused.push_back(fd);
    }
    // Connected, and waiting for their heads: a connection accepted after them and answered
    // shows that the server has taken them in.
    std::vector<int> fresh;
    for (int i = 0; i < 4; ++i) {
      fresh.push_back(reelkit::testing::connect_to(s.port, long(reelkit::testing::kPatienceSeconds)));
      ASSERT_GE(fresh.back(), 0) << c.name;
    }
    auto health = http_get("127.0.0.1", s.port, "/health", reelkit::testing::kPatienceSeconds);
    ASSERT_TRUE(health) << c.name;
    for (size_t i = 0; i < fresh.size(); ++i) {
      EXPECT_TRUE(send_all(fresh[i], "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << i;
      auto got = read_answers(fresh[i], 1);
      ASSERT_EQ(got.size(), 1u) << c.name << ": fresh connection " << i << " was closed";
      EXPECT_EQ(got[0].rfind("HTTP/1.1 200", 0), 0u) << got[0];
    }
    // Four dropping connections are left of twelve, or three where the probe waited for its
    // head beside them: the rest ended to make room. A fresh connection goes back to waiting
    // only after its answer is written, so the room it takes may be made just after we read it.
    auto still_open = [&] {
      int open = 0;
      for (int fd : refused) {
        char byte;
        open += recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN ? 1 : 0;
      }
      return open;
    };
    EXPECT_TRUE(reelkit::testing::wait_until([&] { return still_open() <= 4; })) << c.name << ": " << still_open();
    EXPECT_GE(still_open(), 3) << c.name;
    for (int fd : fresh) close(fd);
    for (int fd : refused) close(fd);
  }
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST(HttpServer, RefusedBodiesAreNeverRead) {
  Served s;
  ASSERT_NE(s.port, 0);
  // A token-checked route and a path that does not exist, each announcing 47 MB; the head
  // decides, the body is not waited for.
  const std::string length = std::to_string(47u * 1024 * 1024);
  for (const char* path : {"/api/size", "/api/nothing"}) {
    int fd = connect_to(s.port);
    ASSERT_TRUE(send_all(fd, std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + length + "\r\n\r\n"));
    auto got = read_answers(fd, 1);
    ASSERT_EQ(got.size(), 1u) << path;
    EXPECT_EQ(got[0].rfind(std::string("HTTP/1.1 ") + (path == std::string("/api/size") ? "401" : "404"), 0), 0u) << got[0];
    EXPECT_NE(got[0].find("Connection: close"), std::string::npos);
    EXPECT_EQ(got[0].find("Keep-Alive"), std::string::npos) << got[0];
    close(fd);
  }
  // "Expect: 100-continue": the refusal goes out in place of the 100.
  int fd = connect_to(s.port);
  ASSERT_TRUE(send_all(fd, "POST /api/size HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " + length + "\r\n\r\n"));
  auto got = read_answers(fd, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("HTTP/1.1 401", 0), 0u) << got[0];
  // With its length named: the client reads the sentence, not an empty body.
  EXPECT_EQ(got[0].substr(got[0].find("\r\n\r\n") + 4), R"({"detail":"Missing or wrong token"})") << got[0];
  close(fd);

  // 16 clients push 47 MB bodies without a token at once: resident memory stays bounded.
  const long before = rss_kib();
  std::atomic<long> peak{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      long now = rss_kib();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&, i] {
      int c = reelkit::testing::connect_to(s.port, long(reelkit::testing::kPatienceSeconds));
      if (c < 0) return;
      std::string head = std::string("POST ") + (i % 2 ? "/api/size" : "/api/nothing") +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + length + "\r\n\r\n";
      static const std::string chunk(65536, 'x');
      bool ok = send_all(c, head);
      for (size_t sent = 0; ok && sent < 47u * 1024 * 1024; sent += chunk.size()) ok = send_all(c, chunk);
      auto answer = read_answers(c, 1);
      if (!answer.empty() && (answer[0].rfind("HTTP/1.1 401", 0) == 0 || answer[0].rfind("HTTP/1.1 404", 0) == 0))
        ++refused;
      close(c);
    });
  }
  for (auto& t : clients) t.join();
  sampling = false;
  sampler.join();
  EXPECT_LT(peak - before, 100 * 1024) << "resident memory grew by " << (peak - before) / 1024 << " MB";
  EXPECT_EQ(refused.load(), 16) << "every client reads its refusal";
  // The server still serves, and a body it does take arrives whole.
  int ok = reelkit::testing::connect_to(s.port, long(reelkit::testing::kPatienceSeconds));
  std::string body(3 * 1024 * 1024, 'b');
  ASSERT_TRUE(send_all(ok, "POST /api/size HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RK-Token: t\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body));
  auto size = read_answers(ok, 1);
  ASSERT_EQ(size.size(), 1u);
  EXPECT_EQ(size[0].substr(size[0].size() - 7), "3145728");
  close(ok);
}

}  // namespace

// Every request head the server cannot read as one request is answered once, with the page's
// CORS headers and "Connection: close", and the connection ends: what follows on it (here a
// good request) is never read as requests. Refusals made from a readable head carry the CORS
// headers too, so the panel can read them.
TEST(HttpServer, RefusedHeadsCarryCorsAndEndTheConnection) {
  const std::string panel = "http://localhost:5173";
  Served s({}, 4, {panel});
  ASSERT_NE(s.port, 0);
  const std::string next = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string origin = "Origin: " + panel + "\r\n";
  struct Case {
    std::string name, head, status;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"request line without a version", "GARBAGE\r\nHost: 127.0.0.1\r\n" + origin + "X-A: 1\r\nX-B: 2\r\n\r\n", "400", true},
      {"lowercase method", "get /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin + "\r\n", "400", true},
      {"unknown version", "GET /health HTTP/2.7\r\nHost: 127.0.0.1\r\n" + origin + "\r\n", "400", true},
      {"bare line feeds", "GET /health HTTP/1.1\nHost: 127.0.0.1\n" + origin.substr(0, origin.size() - 2) + "\n\n", "400", true},
      {"header line without a colon", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin + "Bad Header\r\n\r\n", "400", true},
      {"blank before the colon", "GET /health HTTP/1.1\r\nHost : 127.0.0.1\r\n" + origin + "\r\n", "400", true},
      {"long target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin + "Connection: close\r\n\r\n", "414", true},
      {"long header line", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin + "X-Long: " + std::string(9000, 'b') + "\r\n\r\n", "431", true},
      {"bad length", "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin + "Content-Length: 12abc\r\n\r\n", "400", true},
      {"too large", "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin + "Content-Length: 60000000\r\n\r\n", "413", true},
      {"chunks without a length", "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin + "Transfer-Encoding: chunked\r\n\r\n", "411", true},
      {"foreign host", "GET /health HTTP/1.1\r\nHost: evil.example\r\n" + origin + "\r\n", "400", false},
  };
  for (const auto& c : cases) {
    int fd = connect_to(s.port);
    ASSERT_GE(fd, 0) << c.name;
    // Long enough for any machine: a connection left open would be seen as a second answer.
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_TRUE(send_all(fd, c.head + next)) << c.name;
    auto got = read_answers(fd, 2);
    ASSERT_GE(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].rfind("HTTP/1.1 " + c.status, 0), 0u) << c.name << ": " << got[0];
    EXPECT_NE(got[0].find("Access-Control-Allow-Origin: " + panel + "\r\n"), std::string::npos) << c.name << ": " << got[0];
    if (c.closes) {
      EXPECT_EQ(got.size(), 1u) << c.name << ": " << (got.size() > 1 ? got[1] : "");
      EXPECT_NE(got[0].find("Connection: close\r\n"), std::string::npos) << c.name << ": " << got[0];
    }
    close(fd);
  }
  // A foreign origin is not named in a refusal.
  int fd = connect_to(s.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n\r\n"));
  auto got = read_answers(fd, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("HTTP/1.1 414", 0), 0u) << got[0];
  EXPECT_EQ(got[0].find("Access-Control-Allow-Origin"), std::string::npos) << got[0];
  close(fd);
  // The server still answers good requests.
  auto health = http_get("127.0.0.1", s.port, "/health", 30);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// A head that never ends is refused with the page's CORS headers too.
TEST(HttpServer, HeadLimitAnswersCarryCors) {
  const std::string panel = "http://localhost:5173";
  ServerLimits limits;
  limits.head_deadline_s = 1.0;
  Served s(limits, 2, {panel});
  ASSERT_NE(s.port, 0);
  timeval tv{60, 0};
  int fd = connect_to(s.port);
  ASSERT_GE(fd, 0);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(send_all(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + panel + "\r\n"));  // never ends
  auto got = read_answers(fd, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("HTTP/1.1 408", 0), 0u) << got[0];
  EXPECT_NE(got[0].find("Access-Control-Allow-Origin: " + panel + "\r\n"), std::string::npos) << got[0];
  close(fd);
}
