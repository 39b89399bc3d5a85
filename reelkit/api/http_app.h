// The HTTP application: what a request is answered with, from its routes and the two security
// layers in front of them (trusted hosts, then CORS). A request is decided from its head alone
// (admit: Host, the framing of its body, the preflight, the route, the route's dependencies
// such as the token) before any byte of its body is read; only an admitted request has its
// body read and its handler run (complete). Usable without sockets: the server calls the same
// two steps.
//
// Threads: built before serving and only read afterwards; admit and complete run on any worker.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reelkit/api/request.h"
#include "reelkit/api/router.h"

namespace reelkit::api {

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

// Answers a request against the routes, as the server does.
class HttpApp {
 public:
  HttpApp(Router routes, HttpPolicy policy) : router_(std::move(routes)), policy_(std::move(policy)) {}
  // admit, then complete: the whole answer for a request whose body is already in `request`.
  Response handle(Request& request) const;
  // Everything decided from the head, in this order: the Host header (exactly one, strictly
  // host[:port]), the body's framing (framing.h's framing_refusal: one Content-Length of digits,
  // not with Transfer-Encoding, within MAX_BODY_BYTES, none on a GET or a HEAD), the CORS
  // preflight, the route (404, 405), then the route's dependencies.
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

// Comma list of a setting: pieces stripped, empty pieces dropped, order kept.
std::vector<std::string> comma_list(const std::string& text);

}  // namespace reelkit::api
