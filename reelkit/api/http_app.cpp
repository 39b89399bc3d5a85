#include "reelkit/api/http_app.h"

#include <algorithm>
#include <cctype>

#include "reelkit/api/framing.h"
#include "reelkit/api/http_errors.h"
#include "reelkit/util/text.h"

namespace reelkit::api {

namespace {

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

}  // namespace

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
  Router::Match found = router_.match(request.method, request.path);
  if (found.route) {
    request.path_params = std::move(found.params);
    // The dependencies (the token, the availability check, ...) read the head only, so they
    // run before the body is read: a refused request never costs its body.
    Response refused = guarded(request, [&]() -> Response {
      for (const auto& dep : found.route->dependencies) dep(request);
      Response passed;
      passed.status = 0;
      return passed;
    });
    if (refused.status != 0) {
      out.answer = with_cors(request, std::move(refused));
      return out;
    }
    out.route = found.route;
    return out;
  }
  const auto& allowed_methods = found.allowed_methods;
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
