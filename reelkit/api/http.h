// The agent's HTTP server, and the one module that includes cpp-httplib: the listening server
// that runs the application (http_app.h) on its workers, and a small loopback GET. The rest of
// the agent sees our types only; this header brings them all to the routes: requests and
// answers (request.h), errors as answers (http_errors.h), routes and dependencies (router.h),
// the application with its security layers (http_app.h) and the server's limits
// (server_limits.h).
//
// Hostile clients: a request is decided from its head alone before any byte of its body is
// read, and the body is read only for a request that will be handled. Request heads, and the
// bodies of admitted requests that have not arrived whole, are collected by one thread beside
// the workers (reception.h), so the workers only ever see whole requests: slow or idle clients
// cannot occupy them, with or without a token. The bodies those requests announce share one
// total (ServerLimits::body_budget_bytes), so stalled senders cannot fill the memory either.
// How heads and bodies are framed is framing.h's; the total that bodies share, body_budget.h's.
//
// Threads: handlers run on the server's worker threads; stop() may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/api/http_app.h"
#include "reelkit/api/http_errors.h"
#include "reelkit/api/request.h"
#include "reelkit/api/router.h"
#include "reelkit/api/server_limits.h"
#include "reelkit/api/socket_io.h"

namespace reelkit::api {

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

// One plain-HTTP GET on the loopback (no TLS, no redirects): status and body, or none when the
// connection failed or timed out. Used to ask an agent's /health.
struct HttpAnswer {
  int status = 0;
  std::string body;
};
std::optional<HttpAnswer> http_get(const std::string& host, int port, const std::string& path, double timeout_s,
                                   const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace reelkit::api
