#include "reelkit/api/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// cpp-httplib's compile-time limits: a listen backlog of 5 refuses bursts of connections, and 5
// requests per keep-alive connection makes busy clients reconnect all the time. The packaged
// library is compiled with its own values, so the server below applies the same limits again at
// run time (a second listen() with the backlog, its own keep-alive count); these defines matter
// where httplib is built from the header alone.
#define CPPHTTPLIB_LISTEN_BACKLOG 512
#define CPPHTTPLIB_KEEPALIVE_MAX_COUNT 1000
#include <httplib.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "reelkit/api/body_budget.h"
#include "reelkit/api/framing.h"
#include "reelkit/index/sqlite.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/branding.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"
#include "reelkit/util/threads.h"

namespace reelkit::api {

namespace {

util::Logger app_log() { return util::get_logger("reelkit.api.app"); }

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool match_segments(const std::vector<std::string>& tmpl, const std::vector<std::string>& actual,
                    std::map<std::string, std::string>* params) {
  if (tmpl.size() != actual.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    const std::string& t = tmpl[i];
    if (t.size() > 2 && t.front() == '{' && t.back() == '}') {
      found[t.substr(1, t.size() - 2)] = actual[i];
    } else if (t != actual[i]) {
      return false;
    }
  }
  if (params) *params = std::move(found);
  return true;
}

// The host of a Host header: "name", "name:port", "[v6]" or "[v6]:port", lower-cased, brackets
// of an IPv6 address kept. None for anything else ("[::1]evil", "127.0.0.1:evil", an empty or
// out-of-range port, blanks).
std::optional<std::string> host_part(const std::string& header) {
  if (header.empty()) return std::nullopt;
  std::string host, rest;
  if (header.front() == '[') {
    size_t close = header.find(']');
    if (close == std::string::npos || close == 1) return std::nullopt;
    for (size_t i = 1; i < close; ++i) {
      char c = header[i];
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    }
    host = header.substr(0, close + 1);
    rest = header.substr(close + 1);
  } else {
    size_t colon = header.find(':');
    host = header.substr(0, colon);
    rest = colon == std::string::npos ? "" : header.substr(colon);
    if (host.empty()) return std::nullopt;
    for (char c : host)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return std::nullopt;
  }
  if (!rest.empty()) {
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    for (size_t i = 1; i < rest.size(); ++i)
      if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return std::nullopt;
    int port = std::stoi(rest.substr(1));
    if (port < 1 || port > 65535) return std::nullopt;
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

bool host_allowed(const std::string& host, const std::vector<std::string>& allowed) {
  for (const auto& given : allowed) {
    std::string pattern = given;
    for (char& c : pattern) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (pattern == "*") return true;
    if (pattern.rfind("*.", 0) == 0) {
      std::string suffix = pattern.substr(1);  // ".domain"
      if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
        return true;
    } else if (host == pattern) {
      return true;
    }
  }
  return false;
}

// The answers to failures that no route names: every error answer has the {"detail": ...} shape
// the clients read, with a sentence a user can act on.
std::string unexpected_text() {
  return std::string(branding::APP_NAME) +
         " hit an unexpected problem and couldn't finish this. The details are in agent.log.";
}
// The reason phrase of a status the HTTP library answers by itself.
const char* reason_for(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return status >= 500 ? "Internal Server Error" : "Bad Request";
  }
}

std::string detail_body(const std::string& text) {
  util::DumpOptions o = util::DumpOptions::compact();
  o.ensure_ascii = false;
  return util::py_dumps(json{{"detail", text}}, o);
}

Response error_response(const HttpError& e) {
  json body{{"detail", e.detail}};
  if (e.extra.is_object())
    for (const auto& [k, v] : e.extra.items()) body[k] = v;
  Response r = Response::json_body(body, e.status);
  for (const auto& h : e.headers) r.headers.push_back(h);
  return r;
}

}  // namespace

std::optional<std::string> Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (same_header_name(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> Request::query_param(const std::string& name) const {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  // Every handler works on text: bytes that are not UTF-8 (a "%FF" in the address) are the
  // client's fault, answered like any other unparsable parameter rather than failing deeper
  // down (in a regex, a JSON answer or a request to another server).
  if (!util::is_valid_utf8(it->second))
    throw HttpError(422, json::array({json{{"type", "string_unicode"},
                                           {"loc", json::array({"query", name})},
                                           {"msg", "Input should be a valid string, unable to parse raw data as a unicode string"},
                                           {"input", util::utf8_replace(it->second)}}}));
  return it->second;
}

Response Response::json_body(const json& value, int status) {
  Response r;
  r.status = status;
  // Compact and UTF-8 as it is: what clients of the API were written against.
  util::DumpOptions o = util::DumpOptions::compact();
  o.ensure_ascii = false;
  r.body = util::py_dumps(value, o);
  r.content_type = "application/json";
  return r;
}

Response Response::text(std::string body, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

Router& Router::add(const std::string& method, const std::string& path, Handler handler,
                    std::vector<Dependency> dependencies) {
  Route route;
  route.method = method;
  route.path = prefix_ + path;
  route.segments = split_path(route.path);
  route.dependencies = dependencies_;
  for (auto& d : dependencies) route.dependencies.push_back(std::move(d));
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  return *this;
}

Router& Router::include(const Router& other) {
  for (const auto& r : other.routes_) {
    Route copy = r;
    copy.path = prefix_ + r.path;
    copy.segments = split_path(copy.path);
    copy.dependencies = dependencies_;
    for (const auto& d : r.dependencies) copy.dependencies.push_back(d);
    routes_.push_back(std::move(copy));
  }
  return *this;
}

std::optional<Response> HttpApp::security_layers(const Request& request) const {
  // Trusted hosts come first: a foreign, malformed or repeated Host header is refused before
  // anything else, preflight requests and oversized bodies included.
  int hosts = 0;
  for (const auto& [k, v] : request.headers) hosts += same_header_name(k, "Host") ? 1 : 0;
  auto host_header = request.header("Host");
  auto host = host_part(host_header.value_or(""));
  if (hosts != 1 || !host || !host_allowed(*host, policy_.allowed_hosts))
    return Response::json_body(json{{"detail", "Invalid host header"}}, 400);

  // The body's framing is judged before anything reads the body.
  if (auto refused = framing_refusal(request)) return refused;

  auto origin = request.header("Origin");
  if (request.method == "OPTIONS" && origin && request.header("Access-Control-Request-Method")) {
    std::vector<std::string> failures;
    bool origin_ok = std::find(policy_.allowed_origins.begin(), policy_.allowed_origins.end(), *origin) !=
                     policy_.allowed_origins.end();
    if (!origin_ok) failures.push_back("origin");
    if (request.header("Access-Control-Request-Private-Network")) failures.push_back("private-network");
    if (!failures.empty()) {
      std::string text = "Disallowed CORS ";
      for (size_t i = 0; i < failures.size(); ++i) text += (i ? ", " : "") + failures[i];
      Response r = Response::json_body(json{{"detail", text}}, 400);
      r.headers.emplace_back("Vary", "Origin");
      return r;
    }
    Response r = Response::text("OK", 200);
    r.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    r.headers.emplace_back("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    r.headers.emplace_back("Access-Control-Max-Age", "600");
    if (auto asked = request.header("Access-Control-Request-Headers"))
      r.headers.emplace_back("Access-Control-Allow-Headers", *asked);
    r.headers.emplace_back("Vary", "Origin");
    return r;
  }
  return std::nullopt;
}

namespace {
constexpr std::string_view kFreeUpSpace = "Free up some space, then try again.";

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}
}  // namespace

std::string disk_full_sentence(const std::string& what) {
  return std::string("The disk is full, so ") + branding::APP_NAME + " couldn't save " + what + ". " +
         std::string(kFreeUpSpace);
}

HttpError no_room(const std::string& sentence) {
  if (ends_with(sentence, kFreeUpSpace)) return HttpError(507, sentence);
  return HttpError(507, sentence + " " + std::string(kFreeUpSpace));
}

HttpError disk_full_error(const std::string& what) { return no_room(disk_full_sentence(what)); }

bool disk_full(const std::error_code& code) {
  return code == std::errc::no_space_on_device || code == std::error_condition(EDQUOT, std::generic_category());
}

// SQLite says SQLITE_FULL (13) where a file write says ENOSPC or EDQUOT.
bool disk_full(const std::exception& e) {
  constexpr int kSqliteFull = 13;
  if (const auto* q = dynamic_cast<const index::SqliteError*>(&e))
    return q->code == kSqliteFull || (q->extended_code & 0xff) == kSqliteFull;
  if (const auto* f = dynamic_cast<const std::system_error*>(&e)) return disk_full(f->code());
  return false;
}

int status_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid: return 400;
    case ErrorKind::not_found: return 404;
    case ErrorKind::conflict: return 409;
    case ErrorKind::busy: return 409;
    case ErrorKind::too_large: return 413;
    case ErrorKind::unavailable: return 503;
    case ErrorKind::internal: break;
  }
  return 500;
}

namespace {

// Runs `step`, turning the errors a route may raise into their answers; a full disk is 507,
// and faults of ours are logged and answered with a 500, each with a sentence.
template <class F>
Response guarded(const Request& request, F&& step) {
  try {
    try {
      return step();
    } catch (const HttpError& e) {
      return error_response(e);
    } catch (const index::SqliteError& e) {
      if (!e.is_locked()) throw;
      app_log()->warn("{} {}: index busy ({})", request.method, request.path, e.what());
      Response r =
          Response::json_body(json{{"detail", "Tavelin is saving a scan's results. Try again in a minute."}}, 503);
      r.headers.emplace_back("Retry-After", "60");
      return r;
    } catch (const LowDiskSpace& e) {
      // The check before a bulky write (a clip, a search's vectors, a download): the request's
      // sentence, which ends with trying again rather than with a rescan.
      return Response::json_body(json{{"detail", e.for_request()}}, 507);
    } catch (const Error& e) {
      // Our own errors carry a sentence meant for the user; only faults of ours are a 500.
      if (e.kind() == ErrorKind::internal) throw;
      return Response::json_body(json{{"detail", e.what()}}, status_for(e.kind()));
    }
  } catch (const std::exception& e) {
    if (disk_full(e)) {
      app_log()->warn("{} {}: the disk is full ({})", request.method, request.path, e.what());
      return error_response(disk_full_error("this"));
    }
    util::get_logger("reelkit.api.http")->error("Exception in request {} {}: {}", request.method, request.path, e.what());
  } catch (...) {
    util::get_logger("reelkit.api.http")->error("Exception in request {} {}", request.method, request.path);
  }
  return Response::json_body(json{{"detail", unexpected_text()}}, 500);
}

}  // namespace

Response HttpApp::with_cors(const Request& request, Response response) const {
  auto origin = request.header("Origin");
  if (origin && std::find(policy_.allowed_origins.begin(), policy_.allowed_origins.end(), *origin) !=
                    policy_.allowed_origins.end()) {
    response.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    response.headers.emplace_back("Vary", "Origin");
  }
  return response;
}

Admission HttpApp::admit(Request& request) const {
  Admission out;
  if (auto refused = security_layers(request)) {
    // A preflight answer names its own origin rules; every other refusal (a bad Host, a bad or
    // too large length) reaches the page like any answer, so the panel can tell a refused
    // request from an agent that does not answer.
    const bool preflight = request.method == "OPTIONS" && request.header("Origin") &&
                           request.header("Access-Control-Request-Method");
    out.answer = preflight ? std::move(*refused) : with_cors(request, std::move(*refused));
    return out;
  }
  auto actual = split_path(request.path);
  std::vector<std::string> allowed_methods;
  for (const auto& route : router_.routes()) {
    std::map<std::string, std::string> params;
    if (!match_segments(route.segments, actual, &params)) continue;
    bool same = route.method == request.method || (request.method == "HEAD" && route.method == "GET");
    if (!same) {
      allowed_methods.push_back(route.method);
      continue;
    }
    request.path_params = std::move(params);
    // The dependencies (the token, the availability check, ...) read the head only, so they
    // run before the body is read: a refused request never costs its body.
    Response refused = guarded(request, [&]() -> Response {
      for (const auto& dep : route.dependencies) dep(request);
      Response passed;
      passed.status = 0;
      return passed;
    });
    if (refused.status != 0) {
      out.answer = with_cors(request, std::move(refused));
      return out;
    }
    out.route = &route;
    return out;
  }
  if (!allowed_methods.empty()) {
    std::string allow;
    for (size_t i = 0; i < allowed_methods.size(); ++i) allow += (i ? ", " : "") + allowed_methods[i];
    Response r = Response::json_body(json{{"detail", "Method Not Allowed"}}, 405);
    r.headers.emplace_back("Allow", allow);
    out.answer = with_cors(request, std::move(r));
    return out;
  }
  out.answer = with_cors(request, Response::json_body(json{{"detail", "Not Found"}}, 404));
  return out;
}

Response HttpApp::complete(Request& request, const Router::Route& route) const {
  return with_cors(request, guarded(request, [&] { return route.handler(request); }));
}

Response HttpApp::handle(Request& request) const {
  Admission a = admit(request);
  if (a.answer) return std::move(*a.answer);
  return complete(request, *a.route);
}

// ---- server ------------------------------------------------------------------------------
//
// How a connection moves: httplib's accept loop hands each new socket to Reception (through a
// task queue that runs inline), whose one thread polls every connection that has not yet sent
// a whole request head. A connection whose head is complete goes to a worker, which runs
// httplib's request processing on it with the bytes already received in front (ConnStream);
// the worker decides the request from its head (AgentServer::decide) and reads the body only
// for a request that will be handled. A body that has not all arrived is not waited for: the
// connection goes back to Reception with the admitted request (AgentServer::hand_off), which
// hands it to a worker again once the body is whole, and the request is then processed from
// its head once more, with the decision kept. After the answer, a keep-alive connection goes
// back to Reception with any bytes of the next request that came early. A connection whose
// head or body does not arrive whole in time is closed there, so slow or idle clients never
// hold a worker.

namespace {

using Clock = std::chrono::steady_clock;

int to_ms(double seconds) { return static_cast<int>(std::max(0.0, seconds) * 1000.0); }

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  while (true) {
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

void send_best_effort(int fd, const char* text) { (void)::send(fd, text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT); }

// Sends all of `text` unless the peer stops reading for `timeout_ms`.
void send_for(int fd, const std::string& text, int timeout_ms) {
  size_t off = 0;
  while (off < text.size()) {
    if (!wait_for(fd, POLLOUT, timeout_ms)) return;
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Ends a connection. After an answer sent without reading the request's body, the body still
// in flight is read and dropped for a moment, so the client gets to read the answer instead
// of a reset.
void close_connection(int fd, bool body_unread) {
  if (body_unread) {
    ::shutdown(fd, SHUT_WR);
    auto until = Clock::now() + std::chrono::milliseconds(100);
    char sink[16384];
    size_t dropped = 0;
    while (dropped < (64u << 20)) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (left <= 0 || !wait_for(fd, POLLIN, left)) break;
      ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
    }
  } else {
    ::shutdown(fd, SHUT_RDWR);
  }
  ::close(fd);
}

// A request's socket with the bytes already received in front of it.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(int fd, std::string received, int io_timeout_ms)
      : fd_(fd), buf_(std::move(received)), timeout_ms_(io_timeout_ms) {}
  bool is_readable() const override { return pos_ < buf_.size() || wait_for(fd_, POLLIN, timeout_ms_); }
  bool is_writable() const override { return muted_ || wait_for(fd_, POLLOUT, timeout_ms_); }
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < buf_.size()) {
      size_t n = std::min(size, buf_.size() - pos_);
      std::memcpy(ptr, buf_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!wait_for(fd_, POLLIN, timeout_ms_)) return -1;
    while (true) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (muted_) return static_cast<ssize_t>(size);
    if (!is_writable()) return -1;
    while (true) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  socket_t socket() const override { return fd_; }
  // Bytes received beyond the request just processed (the start of the next one).
  std::string leftover() const { return buf_.substr(std::min(pos_, buf_.size())); }
  // Bytes received and not yet read.
  size_t unread() const { return buf_.size() - std::min(pos_, buf_.size()); }
  // Takes in what has already arrived, without waiting, until `want` bytes are unread.
  void take_arrived(size_t want) {
    char chunk[16384];
    while (unread() < want) {
      ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, want - unread()), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Moves the bytes received and not yet read into `body`, up to `want` bytes in all there.
  void take_body(std::string& body, size_t want) {
    const size_t n = std::min(unread(), want - std::min(want, body.size()));
    body.append(buf_, pos_, n);
    pos_ += n;
  }
  // Lets go of the bytes already read (a request's head and body, once the library has copied
  // the body out): a large body would otherwise sit in memory twice while its handler runs.
  void drop_read() {
    buf_.erase(0, std::min(pos_, buf_.size()));
    buf_.shrink_to_fit();
    pos_ = 0;
  }
  // From now on, what the library writes is dropped: the request is answered on a later pass.
  void mute() { muted_ = true; }
  // Everything received of this request and after it, its head first.
  std::string take_received() { return std::move(buf_); }

 private:
  void address(bool local, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int rc = local ? getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len)
                   : getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    ip.clear();
    port = 0;
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = {0};
    if (a.ss_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  int timeout_ms_;
  bool muted_ = false;
};

// What one worker knows about the request it processes, between httplib's callbacks. A request
// whose body is still on its way travels with its connection to Reception and back.
struct Pending {
  bool decided = false;
  bool answered = false;   // an answer was made from the head; the body was not read
  bool body_unread = false;
  bool handed_off = false;  // admitted, body incomplete: Reception collects it
  bool resumed = false;     // the second pass, with the whole body received
  size_t body_length = 0;
  Request request;
  const Router::Route* route = nullptr;
  ConnStream* stream = nullptr;
  BodyHold hold;  // the body's share of the budget, from admission until the handler is done
};
thread_local Pending* current = nullptr;

// The one thread that waits for request heads, and for the bodies of admitted requests that
// did not come with their heads.
class Reception {
 public:
  // `resume` is set for a connection whose request was admitted and whose body is now whole.
  using Dispatch = std::function<void(int fd, std::string head, int served, std::shared_ptr<Pending> resume)>;
  Reception(Dispatch dispatch, const ServerLimits& limits, std::vector<std::string> allowed_origins)
      : dispatch_(std::move(dispatch)), limits_(limits), allowed_origins_(std::move(allowed_origins)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    thread_ = util::start_serving_thread("http-heads", [this] { loop(); });
  }
  ~Reception() {
    stop();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  // Takes over `fd`; `received` holds bytes of its next request that came already.
  void park(int fd, std::string received, int served) { park(fd, std::move(received), served, nullptr); }

  // Takes over `fd` until the admitted request `resume` holds its whole body, read into the
  // request, or the body deadline passes; `received` holds its head to process it again.
  void park(int fd, std::string received, int served, std::shared_ptr<Pending> resume) {
    const auto limit = resume ? limits_.body_deadline_s : limits_.head_deadline_s;
    add(Conn{fd, std::move(received), served, Clock::now() + seconds(limit), std::move(resume)});
  }

  // Takes over `fd`, whose request was answered without reading its body, to read and drop the
  // `left` bytes of that body still to come, then closes it; closed at the body deadline in any
  // case. A client that sends its body before it reads (as most do without "Expect:
  // 100-continue") then gets to read the answer: a connection closed with bytes still coming is
  // reset, and the answer is lost with it.
  void drain(int fd, size_t left) {
    if (left == 0) {
      close_connection(fd, false);
      return;
    }
    Conn c{fd, std::string(), 0, Clock::now() + seconds(limits_.body_deadline_s), nullptr};
    c.drain = left;
    add(std::move(c));
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    char one = 1;
    (void)!::write(wake_[1], &one, 1);
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Conn {
    int fd;
    std::string buf;
    int served;
    Clock::time_point deadline;
    std::shared_ptr<Pending> resume;  // set while a body is collected into its request
    std::optional<size_t> drain;      // set while a refused body is dropped: the bytes still to come
  };

  void add(Conn c) {
    int fd = c.fd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!stopping_) {
        incoming_.push_back(std::move(c));
        fd = -1;
      }
    }
    if (fd >= 0) {
      close_connection(fd, false);
      return;
    }
    char one = 1;
    (void)!::write(wake_[1], &one, 1);
  }

  // The bytes still to come of the body that `c` collects.
  static size_t body_left(const Conn& c) {
    return c.resume->body_length - std::min(c.resume->body_length, c.resume->request.body.size());
  }

  static Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, s)));
  }

  // Hands the connection on when its head (or its admitted request's body) is whole; false
  // when it must wait for more.
  bool ready(Conn& c) {
    if (c.drain || (c.resume ? body_left(c) > 0 : !head_arrived(c.buf))) return false;
    dispatch_(c.fd, std::move(c.buf), c.served, std::move(c.resume));
    return true;
  }

  void loop() {
    std::vector<Conn> conns;
    std::vector<pollfd> polled;
    std::vector<char> chunk(16384);
    while (true) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) break;
        for (auto& c : incoming_)
          if (!ready(c)) conns.push_back(std::move(c));
        incoming_.clear();
      }
      // Too many waiting connections: the one waiting longest goes first.
      while (conns.size() > limits_.max_waiting_connections) {
        auto oldest = std::min_element(conns.begin(), conns.end(),
                                       [](const Conn& x, const Conn& y) { return x.deadline < y.deadline; });
        close_connection(oldest->fd, false);
        conns.erase(oldest);
      }
      auto now = Clock::now();
      int timeout_ms = 1000;
      for (const auto& c : conns) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count() + 1;
        timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, timeout_ms));
      }
      polled.assign(1, pollfd{wake_[0], POLLIN, 0});
      for (const auto& c : conns) polled.push_back(pollfd{c.fd, POLLIN, 0});
      int rc = ::poll(polled.data(), polled.size(), timeout_ms);
      if (rc < 0 && errno != EINTR) break;
      if (polled[0].revents) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      now = Clock::now();
      std::vector<Conn> kept;
      kept.reserve(conns.size());
      for (size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        bool open = true;
        if (rc > 0 && polled[i + 1].revents) {
          while (open) {
            // A body is read up to its end: what follows is the next request, read later.
            const size_t room = c.drain ? *c.drain : c.resume ? body_left(c) : chunk.size();
            if (room == 0) break;
            ssize_t n = ::recv(c.fd, chunk.data(), std::min(room, chunk.size()), MSG_DONTWAIT);
            if (n > 0) {
              if (c.drain)
                *c.drain -= static_cast<size_t>(n);
              else if (c.resume)
                c.resume->request.body.append(chunk.data(), static_cast<size_t>(n));
              else
                c.buf.append(chunk.data(), static_cast<size_t>(n));
              if (!c.resume && !c.drain && c.buf.size() > limits_.max_head_bytes) break;
              continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            open = false;  // the client closed, or the socket failed
          }
          if (c.drain && *c.drain == 0) open = false;  // all of the refused body came: done with
          if (open && !c.resume && !c.drain && c.buf.size() > limits_.max_head_bytes && !head_complete(c.buf)) {
            send_best_effort(c.fd, closing_answer(431, "Request Header Fields Too Large",
                                                  cors_lines(c.buf, allowed_origins_)).c_str());
            open = false;
          }
          if (!open) {
            close_connection(c.fd, false);
            continue;
          }
          if (ready(c)) continue;
        }
        if (now >= c.deadline) {
          // The body's share goes back before the client can read the answer.
          if (c.resume) c.resume->hold.release();
          if (!c.buf.empty() && !c.drain)
            send_best_effort(c.fd, closing_answer(408, "Request Timeout", cors_lines(c.buf, allowed_origins_)).c_str());
          close_connection(c.fd, false);
          continue;
        }
        kept.push_back(std::move(c));
      }
      conns = std::move(kept);
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns) close_connection(c.fd, false);
    for (auto& c : incoming_) close_connection(c.fd, false);
    incoming_.clear();
  }

  Dispatch dispatch_;
  ServerLimits limits_;
  std::vector<std::string> allowed_origins_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<Conn> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

// Runs each task where it is given: the accept loop's hand-over to Reception is immediate.
struct InlineQueue : httplib::TaskQueue {
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// After a request whose body took at least this much, the memory it freed is handed back to
// the system: the allocator keeps freed memory for reuse otherwise, and a few large bodies
// would leave the agent hundreds of megabytes larger for good.
constexpr size_t kTrimAfterBytes = 1u << 20;

void fill(httplib::Response& res, const Response& out) {
  res.status = out.status;
  for (const auto& [k, v] : out.headers) res.set_header(k, v);
  res.set_content(out.body, out.content_type.c_str());
}

}  // namespace

class AgentServer : public httplib::Server {
  // The pool's threads answer the requests: each counts itself as serving (one task each, held
  // until all have), so that the agent's lower priority for its background work leaves them.
  void count_workers_as_serving(size_t n) {
    struct Count {
      std::mutex m;
      std::condition_variable cv;
      size_t marked = 0;
    };
    auto count = std::make_shared<Count>();
    for (size_t i = 0; i < n; ++i)
      workers_.enqueue([count, n] {
        util::name_this_thread("http-worker");
        util::serve_at_this_priority();
        std::unique_lock lock(count->m);
        ++count->marked;
        count->cv.notify_all();
        count->cv.wait(lock, [&] { return count->marked == n; });
      });
    std::unique_lock lock(count->m);
    count->cv.wait(lock, [&] { return count->marked == n; });
  }

 public:
  AgentServer(std::shared_ptr<const HttpApp> app, int threads, const ServerLimits& limits)
      : app_(std::move(app)), limits_(limits), budget_(limits.body_budget_bytes),
        workers_(static_cast<size_t>(std::max(1, threads))),
        reception_([this](int fd, std::string head, int served,
                          std::shared_ptr<Pending> resume) { dispatch(fd, std::move(head), served, std::move(resume)); },
                   limits, app_->policy().allowed_origins) {
    new_task_queue = [] { return new InlineQueue; };
    count_workers_as_serving(static_cast<size_t>(std::max(1, threads)));
    set_keep_alive_max_count(static_cast<size_t>(std::max(1, limits.keepalive_max_requests)));
    set_keep_alive_timeout(static_cast<time_t>(std::max(1.0, limits.head_deadline_s)));
    set_payload_max_length(MAX_BODY_BYTES);
    set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      // httplib writes the head and the body of an answer separately; with Nagle's algorithm
      // on, the body then waits for the client's delayed ACK (about 40 ms on every keep-alive
      // request). Accepted sockets inherit this from the listening one.
      setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    auto decide_expect = [this](const httplib::Request& req, httplib::Response& res) {
      // "Expect: 100-continue": the client waits for our word before sending the body, so a
      // refusal goes out instead of the 100. The library writes that answer without working
      // out its length, so it is named here: the client would otherwise read an empty body.
      if (!decide(req, res)) return 100;
      res.set_header("Content-Length", std::to_string(res.body.size()));
      return res.status;
    };
    set_expect_100_continue_handler(decide_expect);
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return decide(req, res) || hand_off() ? HandlerResponse::Handled : HandlerResponse::Unhandled;
    });
    auto with_body = [this](const httplib::Request& req, httplib::Response& res) { run_with_body(req, res); };
    const char* any = R"(/.*)";
    Get(any, with_body);
    Post(any, with_body);
    Put(any, with_body);
    Patch(any, with_body);
    Delete(any, with_body);
    Options(any, with_body);
    set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        util::get_logger("reelkit.api.http")->error("Exception in request {} {}: {}", req.method, req.path, e.what());
      } catch (...) {
      }
      res.status = 500;
      res.set_content(detail_body(unexpected_text()), "application/json");
    });
    // Answers the library makes itself (a request it could not read) get the same shape as
    // ours; those from the application already carry their body.
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return HandlerResponse::Unhandled;
      res.set_content(detail_body(reason_for(res.status)), "application/json");
      return HandlerResponse::Handled;
    }));
    set_logger([](const httplib::Request& req, const httplib::Response& res) {
      if (current && current->handed_off) return;  // answered, and logged, on its second pass
      util::get_logger("reelkit.access")->info("{}:{} - \"{} {} HTTP/1.1\" {}", req.remote_addr, req.remote_port,
                                                req.method, req.path, res.status);
    });
  }

  ~AgentServer() override { finish(); }

  // The packaged library listened with its own backlog; listening again sets ours.
  void widen_backlog() {
    socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, limits_.listen_backlog);
  }

  // httplib's own stop() does nothing until its accept loop runs, so a stop signal taken
  // between bind and serve was lost and the agent served on. Closing the listening socket
  // works at any moment: the loop does not start on a closed socket, or wakes and ends.
  void stop_listening() {
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }

  // After the accept loop ended: parked connections are closed, requests under way finish.
  // A request that does not finish within the stop limit (a handler that hangs) must not keep
  // the process from ending: its thread cannot be joined, so the overdue handler ends the
  // process.
  void finish() {
    stopping_ = true;
    reception_.stop();
    std::lock_guard<std::mutex> lock(finish_mu_);
    if (!workers_done_) {
      std::vector<std::string> still;
      if (!wait_idle(&still)) {
        if (overdue_) overdue_(still);
        std::string list;
        for (const auto& what : still) list += (list.empty() ? "" : ", ") + what;
        util::get_logger("reelkit.api.http")
            ->error("{} request(s) still running {:.0f} s after the stop ({}); ending the process", still.size(),
                    limits_.stop_wait_s, list);
        util::flush_logs();
        std::_Exit(EXIT_FAILURE);
      }
      workers_.shutdown();
      workers_done_ = true;
    }
  }

  void on_overdue(std::function<void(const std::vector<std::string>&)> handler) { overdue_ = std::move(handler); }

 private:
  // Called by the accept loop for every new connection (httplib's private hook, overridden).
  bool process_and_close_socket(socket_t sock) override {
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    // A client sends its request as soon as it is connected, and it is mostly here by now: a
    // whole head goes to a worker at once, without the pass through Reception (a thread woken
    // for it, a good part of a small request's time on an idle machine).
    std::string received;
    char chunk[16384];
    const ssize_t n = ::recv(sock, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) received.assign(chunk, static_cast<size_t>(n));
    if (head_arrived(received) && dispatch(sock, received, 0, nullptr, /*unless_stopping=*/true)) return true;
    reception_.park(sock, std::move(received), 0);
    return true;
  }

  // False (and nothing done) when `unless_stopping` and the server stops: the stop waits for
  // the requests counted busy, so one counted after it began could outlive the workers.
  bool dispatch(int fd, std::string head, int served, std::shared_ptr<Pending> resume, bool unless_stopping = false) {
    {
      std::lock_guard<std::mutex> lock(busy_mu_);
      if (unless_stopping && stopping_) return false;
      ++busy_;
    }
    ++queued_;
    workers_.enqueue([this, fd, head = std::move(head), served, resume = std::move(resume)]() mutable {
      --queued_;
      serve_connection(fd, std::move(head), served, std::move(resume));
      std::lock_guard<std::mutex> lock(busy_mu_);
      --busy_;
      running_.erase(std::this_thread::get_id());
      if (busy_ == 0) idle_.notify_all();
    });
    return true;
  }

  // What this worker is answering, for the log line of a stop that requests hold up.
  void note_running(const Request& r) {
    std::lock_guard<std::mutex> lock(busy_mu_);
    running_[std::this_thread::get_id()] = r.method + " " + r.path;
  }

  // Waits up to the limit for the requests under way; true when none is left.
  bool wait_idle(std::vector<std::string>* still) {
    std::unique_lock<std::mutex> lock(busy_mu_);
    bool idle = idle_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, limits_.stop_wait_s)),
                               [this] { return busy_ == 0; });
    if (!idle && still)
      for (const auto& [id, what] : running_) still->push_back(what);
    return idle;
  }

  // Answers the request whose head is in `head`, then the next ones on the same connection as
  // long as they come at once; a connection that goes quiet goes back to Reception, and so does
  // an admitted request whose body has not all come. With `resume`, `head` holds that request
  // again with its whole body.
  void serve_connection(int fd, std::string head, int served, std::shared_ptr<Pending> resume) {
    while (true) {
      if (!resume && !head_arrived(head)) {
        reception_.park(fd, std::move(head), served);
        return;
      }
      if (auto fault = resume ? std::nullopt : head_fault(head)) {
        util::get_logger("reelkit.api.http")->debug("refused a request head: {} {}", fault->status, fault->reason);
        send_for(fd, closing_answer(fault->status, fault->reason, cors_lines(head, app_->policy().allowed_origins)),
                 to_ms(limits_.io_timeout_s));
        close_connection(fd, true);
        return;
      }
      ConnStream strm(fd, std::move(head), to_ms(limits_.io_timeout_s));
      Pending pending;
      if (resume) {
        pending = std::move(*resume);
        resume.reset();
        pending.resumed = true;
        note_running(pending.request);
      }
      pending.stream = &strm;
      current = &pending;
      const bool last = served + 1 >= limits_.keepalive_max_requests || stopping_;
      bool closed = false;
      bool ok = false;
      try {
        ok = process_request(strm, last, closed, nullptr);
      } catch (...) {
        ok = false;
      }
      current = nullptr;
      pending.stream = nullptr;
      if (ok && pending.handed_off && !stopping_) {
        collect_body(fd, strm, std::move(pending), served);
        return;
      }
      // Not decided: the library answered the request itself (it could not read it), so where
      // that request ended, and the next began, is unknown.
      if (!ok || closed || last || pending.body_unread || stopping_ || !pending.decided) {
        // A body refused from its head is dropped as it comes, beside the heads, unless the client
        // waits for "100 Continue" and so sends none.
        std::optional<size_t> length;
        if (ok && pending.body_unread && !stopping_ && !pending.request.header("Expect"))
          length = announced_length(pending.request);
        if (length) {
          reception_.drain(fd, *length - std::min(*length, strm.unread()));
          return;
        }
        close_connection(fd, pending.body_unread);
        return;
      }
      ++served;
      head = strm.leftover();
      // A client on a keep-alive connection usually sends its next request right after
      // reading the answer: while no other connection waits for a worker, wait a moment for it
      // here instead of a round trip through Reception.
      if (!head_arrived(head) && queued_ == 0 && !linger(fd, head)) return;
      if (!head_arrived(head)) {
        reception_.park(fd, std::move(head), served);
        return;
      }
    }
  }

  // Gives the connection of an admitted request whose body is still coming to Reception, which
  // hands it back once head and body are whole.
  // The body goes into the request as it comes, and the request is then processed again from
  // its head with a length of 0: the library never reads it, so it is held once, never also in a
  // buffer of the connection's.
  void collect_body(int fd, ConnStream& strm, Pending pending, int served) {
    const std::string past_body = strm.leftover();  // the next request's start, when the body came whole
    std::string received = strm.take_received();
    const size_t end = received.find("\r\n\r\n") + 4;  // head_fault accepted the head: CR LF lines
    std::string again = head_without_body(received.substr(0, end)) + past_body;
    pending.handed_off = false;
    reception_.park(fd, std::move(again), served, std::make_shared<Pending>(std::move(pending)));
  }

  // After an admission that needs the body: true when the body has not all arrived, so that
  // no worker waits for it. The library's answer to this pass is then dropped.
  bool hand_off() {
    Pending* p = current;
    if (!p || p->resumed || p->answered || !p->route || !p->stream) return false;
    auto length = announced_length(p->request);
    if (!length) return false;  // chunked bodies are refused at admission
    const size_t want = *length;
    // A short body that came with its head is read by the library; any other is collected
    // into the request, starting with what came already.
    if (want <= limits_.small_body_bytes) {
      p->stream->take_arrived(want);
      if (p->stream->unread() >= want) return false;
    }
    p->request.body.reserve(want);
    p->stream->take_body(p->request.body, want);
    p->handed_off = true;
    p->body_length = want;
    p->stream->mute();
    return true;
  }

  // Reads what arrives on `fd` within the linger time into `head`; false when the connection
  // ended (it is closed then).
  bool linger(int fd, std::string& head) {
    auto until = Clock::now() + std::chrono::microseconds(1500);
    char chunk[16384];
    while (!head_arrived(head) && head.size() <= limits_.max_head_bytes) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      timespec ts{0, static_cast<long>(left) * 1000};
      int rc = ::ppoll(&p, 1, &ts, nullptr);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        head.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      close_connection(fd, false);
      return false;
    }
    return true;
  }

  // Decides a request from its head. True when `res` holds the answer (the request needs no
  // body, or is refused); false when the body is to be read and run_with_body takes over.
  bool decide(const httplib::Request& req, httplib::Response& res) {
    Pending* p = current;
    if (!p) return false;
    if (p->decided) {
      // The second pass of a body collected beside the heads, into the request: its head now
      // says it has none.
      return p->answered;
    }
    p->decided = true;
    Request& r = p->request;
    r.method = req.method;
    r.path = req.path;
    note_running(r);
    r.remote_addr = req.remote_addr;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);
    const bool body = announces_body(r);
    Admission a = app_->admit(r);
    if (a.answer) {
      p->answered = true;
      p->body_unread = body;
      fill(res, *a.answer);
      if (body) {
        // The unread body ends the connection. Said through the request: the library then
        // writes "Connection: close" itself and no "Keep-Alive" beside it.
        auto& headers = const_cast<httplib::Request&>(req).headers;
        headers.erase("Connection");
        headers.emplace("Connection", "close");
      }
      return true;
    }
    if (!body) {
      // Without a length and without chunks a request has no body (RFC 9112 6.3); the library
      // would instead read until the connection's time-out and answer 400.
      p->answered = true;
      fill(res, app_->complete(r, *a.route));
      return true;
    }
    // Chunked bodies are refused at admission: the length is known and within the cap.
    const size_t length = std::stoull(r.header("Content-Length").value_or("0"));
    if (length > limits_.small_body_bytes) {
      // The body and its room to build, before any of it is read: an admitted body is never
      // refused later for want of room (its handler only where it builds past its room).
      const size_t share = admission_share(length, limits_.built_body_bytes);
      if (!budget_.take(share)) {
        util::get_logger("reelkit.api.http")
            ->info("refused a body of {} bytes for {} {}: it needs {} bytes with its room to build, and {} bytes "
                   "of bodies are already under way",
                   length, r.method, r.path, share, budget_.used());
        p->answered = true;
        p->body_unread = true;
        fill(res, app_->with_cors(r, error_response(over_budget_error())));
        auto& headers = const_cast<httplib::Request&>(req).headers;
        headers.erase("Connection");
        headers.emplace("Connection", "close");
        return true;
      }
      p->hold = BodyHold(&budget_, length, share - length, limits_.built_body_bytes);
      // What the handler builds from the body counts too. Looked up when it is called: the
      // request's record moves between passes, but the worker running it always knows it.
      r.charge_body_memory = [this](size_t bytes) {
        Pending* running = current;
        if (!running) return;
        const BodyHold::Growth growth = running->hold.grow(bytes);
        if (growth == BodyHold::Growth::taken) return;
        const Request& q = running->request;
        if (growth == BodyHold::Growth::over_cap) {
          util::get_logger("reelkit.api.http")
              ->info("refused {} {}: its body builds past the {} bytes one request may build", q.method, q.path,
                     limits_.built_body_bytes);
          throw over_cap_error();
        }
        util::get_logger("reelkit.api.http")
            ->info("refused {} {}: its body needs {} bytes more than the {} bytes of bodies under way leave", q.method,
                   q.path, bytes, budget_.used());
        throw over_budget_error();
      };
    }
    p->route = a.route;
    // One allocation, no growing copies.
    const_cast<httplib::Request&>(req).body.reserve(length);
    return false;
  }

  void run_with_body(const httplib::Request& req, httplib::Response& res) {
    Pending* p = current;
    if (!p || !p->route) {
      res.status = 500;
      res.set_content(detail_body(unexpected_text()), "application/json");
      return;
    }
    // The library's request is ours to take from: it is not read again after this handler. A
    // body collected beside the heads is in the request already.
    if (!p->resumed) p->request.body = std::move(const_cast<httplib::Request&>(req).body);
    if (p->stream) p->stream->drop_read();
    const size_t length = p->request.body.size();
    fill(res, app_->complete(p->request, *p->route));
    // Done with before the answer goes out: a client that has read it finds the share free.
    std::string().swap(p->request.body);
    p->hold.release();
    if (length >= kTrimAfterBytes) malloc_trim(0);
  }

  std::shared_ptr<const HttpApp> app_;
  ServerLimits limits_;
  BodyBudget budget_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> queued_{0};  // connections with a whole head waiting for a worker
  std::mutex busy_mu_;
  std::condition_variable idle_;
  int busy_ = 0;  // connections handed to the workers and not yet done with
  std::map<std::thread::id, std::string> running_;
  std::function<void(const std::vector<std::string>&)> overdue_;
  httplib::ThreadPool workers_;
  Reception reception_;  // last: its thread hands connections to the members above
  std::mutex finish_mu_;
  bool workers_done_ = false;
};

struct HttpServer::Impl {
  std::unique_ptr<AgentServer> server;
  std::atomic<bool> bound{false};
};

HttpServer::HttpServer(std::shared_ptr<const HttpApp> app, int threads, ServerLimits limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<AgentServer>(std::move(app), threads, limits);
}

HttpServer::~HttpServer() {
  stop();
  impl_->server->finish();
}

bool HttpServer::bind(const std::string& host, int port) {
  if (!impl_->server->bind_to_port(host, port)) return false;
  impl_->server->widen_backlog();
  port_ = port;
  impl_->bound = true;
  return true;
}

bool HttpServer::serve() {
  bool ok = impl_->server->listen_after_bind();
  impl_->server->finish();
  return ok;
}

void HttpServer::on_stop_overdue(std::function<void(const std::vector<std::string>&)> handler) {
  impl_->server->on_overdue(std::move(handler));
}

void HttpServer::stop() {
  if (impl_->bound) impl_->server->stop_listening();
}

bool HttpServer::running() const { return impl_->server->is_running(); }

bool port_bindable(const std::string& host, int port) {
  int fd = socket(host.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  bool ok = false;
  if (host.find(':') != std::string::npos) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ok = inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) == 1 &&
         ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    std::string h = host == "localhost" ? "127.0.0.1" : host;
    ok = inet_pton(AF_INET, h.c_str(), &a.sin_addr) == 1 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  close(fd);
  return ok;
}

std::optional<HttpAnswer> http_get(const std::string& host, int port, const std::string& path, double timeout_s,
                                   const std::vector<std::pair<std::string, std::string>>& headers) {
  httplib::Client client(host, port);
  auto secs = static_cast<time_t>(timeout_s);
  auto usecs = static_cast<time_t>((timeout_s - static_cast<double>(secs)) * 1e6);
  client.set_connection_timeout(secs, usecs);
  client.set_read_timeout(secs, usecs);
  client.set_write_timeout(secs, usecs);
  httplib::Headers h;
  for (const auto& [k, v] : headers) h.emplace(k, v);
  auto res = client.Get(path.c_str(), h);
  if (!res) return std::nullopt;
  return HttpAnswer{res->status, res->body};
}

std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find(',', i);
    if (j == std::string::npos) j = text.size();
    std::string piece = util::strip(text.substr(i, j - i));
    if (!piece.empty()) out.push_back(piece);
    i = j + 1;
  }
  return out;
}

}  // namespace reelkit::api
