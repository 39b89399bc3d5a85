// The agent's HTTP layer: our request, response, error and router types over cpp-httplib, which
// no other file includes. It owns what every route stands on and what a web framework would
// otherwise give: router-wide and per-route dependencies run in order, 404 against 405, the
// trusted-host and CORS layers, the request-body cap, JSON error answers (the busy index,
// a full disk and our own faults among them).
//
// Hostile clients: a request is decided from its head alone (Host, Content-Length, route,
// dependencies such as the token) before any byte of its body is read, and the body is read
// only for a request that will be handled. Request heads, and the bodies of admitted requests
// that have not arrived whole, are collected by one thread that waits on every idle or
// half-sent connection at once, each under its deadline, so the workers only ever see whole
// requests: slow or idle clients cannot occupy them, with or without a token. The bodies those
// requests announce share one total (ServerLimits::body_budget_bytes), so stalled senders
// cannot fill the memory either. How heads and bodies are framed is framing.h's; the total that
// bodies share, body_budget.h's.
//
// Threads: handlers run on the server's worker threads; a Router is built before serving and
// only read afterwards.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "reelkit/util/errors.h"
#include "reelkit/util/pyjson.h"

namespace reelkit::api {

using util::json;

struct Request {
  std::string method;
  std::string path;  // decoded, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string> path_params;
  std::string body;
  std::string remote_addr;
  // Takes `bytes` more of the server's body budget (ServerLimits::body_budget_bytes) for what
  // is built from the body, such as its parsed form; throws HttpError 503 when the budget has no
  // room left, 413 when the request would build more than one request may
  // (ServerLimits::built_body_bytes). Empty where nothing is counted: small bodies, and
  // requests handled without the server.
  std::function<void(size_t bytes)> charge_body_memory;
  // Case-insensitive header look-up; none when absent.
  std::optional<std::string> header(const std::string& name) const;
  std::optional<std::string> query_param(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  static Response json_body(const json& value, int status = 200);
  static Response text(std::string body, int status = 200);
};

// An HTTP error answer: {"detail": detail} with the status and any headers; the fields of
// `extra` (an object) go beside "detail" for clients that read more than the sentence.
struct HttpError : std::exception {
  int status;
  json detail;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string message;
  json extra = json::object();
  HttpError(int status_, json detail_, std::vector<std::pair<std::string, std::string>> headers_ = {})
      : status(status_), detail(std::move(detail_)), headers(std::move(headers_)),
        message(detail.is_string() ? detail.get<std::string>() : util::py_dumps(detail)) {}
  const char* what() const noexcept override { return message.c_str(); }
};

// The one table from an error's kind to its HTTP status. A route whose answer names another
// status throws HttpError instead.
int status_for(ErrorKind kind);

// A full drive, in a route's answer: "The disk is full, so Tavelin couldn't save <what>. Free
// up some space, then try again." ("this" where the route names nothing); status 507.
std::string disk_full_sentence(const std::string& what);
// The one answer to a request that found no room on a drive: 507 with `sentence` (what could not
// be done) followed by the user's next step, "Free up some space, then try again." (once). A
// LowDiskSpace answers with its own sentence, which names its step already. Every route's full-disk answer goes through here.
HttpError no_room(const std::string& sentence);
// The answer for a full drive met while saving `what`: no_room of disk_full_sentence.
HttpError disk_full_error(const std::string& what);
// True for the error of a write that found its drive full (ENOSPC, EDQUOT).
bool disk_full(const std::error_code& code);
// True for a failure that a full drive caused, whichever layer saw it: SQLite's "database or
// disk is full", or a system error of a full drive.
bool disk_full(const std::exception& e);

using Handler = std::function<Response(Request&)>;
// A dependency refuses by throwing HttpError; returning means the request passes.
using Dependency = std::function<void(Request&)>;

class Router {
 public:
  explicit Router(std::string prefix = "", std::vector<Dependency> dependencies = {})
      : prefix_(std::move(prefix)), dependencies_(std::move(dependencies)) {}

  // `path` may hold {name} segments, handed to the handler in Request::path_params.
  Router& add(const std::string& method, const std::string& path, Handler handler,
              std::vector<Dependency> dependencies = {});
  Router& get(const std::string& path, Handler h, std::vector<Dependency> d = {}) { return add("GET", path, std::move(h), std::move(d)); }
  Router& post(const std::string& path, Handler h, std::vector<Dependency> d = {}) { return add("POST", path, std::move(h), std::move(d)); }
  Router& put(const std::string& path, Handler h, std::vector<Dependency> d = {}) { return add("PUT", path, std::move(h), std::move(d)); }
  Router& patch(const std::string& path, Handler h, std::vector<Dependency> d = {}) { return add("PATCH", path, std::move(h), std::move(d)); }
  Router& del(const std::string& path, Handler h, std::vector<Dependency> d = {}) { return add("DELETE", path, std::move(h), std::move(d)); }
  // Takes every route of `other` under this router's prefix and dependencies (the other
  // router's own prefix and dependencies come after).
  Router& include(const Router& other);

  struct Route {
    std::string method;
    std::string path;  // full template
    std::vector<std::string> segments;
    std::vector<Dependency> dependencies;  // router-wide first, then the route's own
    Handler handler;
  };
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::string prefix_;
  std::vector<Dependency> dependencies_;
  std::vector<Route> routes_;
};

// What the two security layers allow.
struct HttpPolicy {
  std::vector<std::string> allowed_hosts;    // "*" and "*.domain" patterns allowed
  std::vector<std::string> allowed_origins;  // exact origins
};

// What the head of a request decides: an answer that needs no body (a refusal, a preflight),
// or the route that will take the request once its body is read.
struct Admission {
  std::optional<Response> answer;
  const Router::Route* route = nullptr;
};

// Answers a request against the routes, as the server does; usable without sockets in tests.
class HttpApp {
 public:
  HttpApp(Router routes, HttpPolicy policy) : router_(std::move(routes)), policy_(std::move(policy)) {}
  // admit, then complete: the whole answer for a request whose body is already in `request`.
  Response handle(Request& request) const;
  // Everything decided from the head, in this order: the Host header (exactly one, strictly
  // host[:port]), Content-Length (digits only, one value, not with Transfer-Encoding; 413 over
  // MAX_BODY_BYTES; 400 for a body on a GET or a HEAD), the CORS preflight, the route (404,
  // 405), then the route's dependencies.
  Admission admit(Request& request) const;
  // Runs the admitted route's handler on the request with its body.
  Response complete(Request& request, const Router::Route& route) const;
  // `response` with the CORS headers the request's origin gets, for answers made outside the
  // application (the server's own refusals).
  Response with_cors(const Request& request, Response response) const;
  const HttpPolicy& policy() const { return policy_; }

 private:
  std::optional<Response> security_layers(const Request& request) const;
  Router router_;
  HttpPolicy policy_;
};

// Body cap: a request that announces more is refused before its body is read.
inline constexpr size_t MAX_BODY_BYTES = 48u * 1024u * 1024u;
// What a handler may build from one body, as the body budget counts it (the parsed record's
// estimate): as much as the largest body. A record keeps a body's texts whole and little else
// of it, so the largest body a route takes, a picture of 40 million characters, builds a little
// more than its own size; only bodies of very many small values build more than the cap, and
// those are refused with 413.
inline constexpr size_t MAX_BUILT_BYTES = MAX_BODY_BYTES;

// Limits of the listening server against slow, idle and greedy clients.
struct ServerLimits {
  // A request head must arrive whole within this time after its connection was accepted or
  // its previous answer sent; otherwise the connection is closed (with 408 when part of a head
  // had come). Idle keep-alive connections end by the same rule.
  double head_deadline_s = 5.0;
  // A request body must arrive whole within this time after its head did; otherwise the
  // connection is closed with 408. Bodies still on their way are collected beside the heads,
  // never by a worker, so slow senders hold no worker while they send.
  double body_deadline_s = 10.0;
  // Each read or write of a body or an answer waits at most this long.
  double io_timeout_s = 5.0;
  size_t max_head_bytes = 65536;          // larger heads get 431
  int keepalive_max_requests = 1000;      // requests on one connection before it is closed
  int listen_backlog = 512;               // connections the kernel queues before accept
  // Beyond it the connection waiting longest is closed; well under the usual limit of 1024
  // open files, which the index, logs and children share.
  size_t max_waiting_connections = 512;
  // The bodies of admitted requests, and what their handlers build from them (a parsed JSON
  // body), count against one total from admission until their handlers are done: collected
  // beside the heads, a body waits in memory, and stalled senders could otherwise hold the cap
  // each. A request is admitted with its body and its room to build (twice the body, up to
  // built_body_bytes: body_budget.h's build_room), taken together before any of the body is
  // read; one whose share would pass the total is answered 503 at once, and so, later, is one
  // whose handler builds past its room when the total has no more. What a handler builds from
  // one body may reach built_body_bytes; past it the request is answered 413, however little
  // else is under way. So a request counts at most MAX_BODY_BYTES and MAX_BUILT_BYTES, and the
  // total holds two of those: the largest body a route takes, read into its record, always fits
  // beside another, and all of them together stay within four times the cap.
  // Bodies up to small_body_bytes are not counted (all of the waiting connections together
  // hold at most 32 MiB of them), so short requests never meet the total.
  size_t body_budget_bytes = 2 * (MAX_BODY_BYTES + MAX_BUILT_BYTES);
  size_t built_body_bytes = MAX_BUILT_BYTES;
  size_t small_body_bytes = 64 * 1024;
  // After a stop, requests under way get this long to finish; then the process ends (a hung
  // request's thread cannot be joined).
  double stop_wait_s = 10.0;
};

// The listening server. bind() then serve() (blocking) and stop() from any thread.
class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<const HttpApp> app, int threads = 16, ServerLimits limits = {});
  ~HttpServer();
  // Binds host:port (SO_REUSEADDR, never SO_REUSEPORT: a second agent must not share a port).
  bool bind(const std::string& host, int port);
  int port() const { return port_; }
  // Accepts connections until stop(); returns false when the socket failed.
  bool serve();
  void stop();
  bool running() const;
  // Called with the requests still running when they outlast ServerLimits::stop_wait_s after
  // a stop; the process ends with status 1 when it returns.
  void on_stop_overdue(std::function<void(const std::vector<std::string>& requests)> handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// True when a TCP port on the host can be bound now (then it is released at once).
bool port_bindable(const std::string& host, int port);

// One plain-HTTP GET on the loopback (no TLS, no redirects): status and body, or none when the
// connection failed or timed out. Used to ask an agent's /health.
struct HttpAnswer {
  int status = 0;
  std::string body;
};
std::optional<HttpAnswer> http_get(const std::string& host, int port, const std::string& path, double timeout_s,
                                   const std::vector<std::pair<std::string, std::string>>& headers = {});

// Comma list of a setting: pieces stripped, empty pieces dropped, order kept.
std::vector<std::string> comma_list(const std::string& text);

}  // namespace reelkit::api
