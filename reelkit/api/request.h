// What a route handler is given and gives back: a request as the HTTP layer read it, and the
// answer it makes. Plain records; the server fills a Request from the library's and turns a
// Response into the library's.
//
// Threads: one request belongs to one worker at a time; never shared between requests.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  // Throws HttpError 422 for a value that is not UTF-8.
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

// Header names compare without regard to case (RFC 9110 5.1).
bool same_header_name(const std::string& a, const std::string& b);

}  // namespace reelkit::api
