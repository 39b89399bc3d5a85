// The one client of the maker's server (the maker's HTTP API that receives problem reports and
// feedback): call() POSTs one JSON object to a path under the server's base address and gives
// back the JSON it answers. The base address is the `server_url` setting; while it is empty
// nothing is ever sent. Every request names the program in its User-Agent and carries a
// "request_id", so that the server does a retried action once.
//
// Stateless: each call opens its own connection and closes it; nothing is retried or cached.
// Any thread may call; the call blocks that thread until the answer is read or it fails.
#pragma once

#include <string>

#include "reelkit/util/errors.h"
#include "reelkit/util/pyjson.h"

namespace reelkit::account {

using util::json;

inline constexpr double DEFAULT_CALL_TIMEOUT = 20.0;
inline constexpr const char* NO_SERVER_YET = "this isn't available yet: it opens with the shop";

// No server address, no connection, or a failure on the server's side (5xx).
class AccountUnavailable : public Error {
 public:
  explicit AccountUnavailable(const std::string& message) : Error(ErrorKind::unavailable, message) {}
};

// The server understood the request and said no (an error status below 500).
class ServerRefused : public Error {
 public:
  ServerRefused(int status, json error);
  const int status;
  const json code;   // the error record's "code", or null
  const json error;  // the server's error record (an object, possibly empty)
};

// "Tavelin/<version> (<system name>)".
std::string user_agent();

// POSTs `body` (a JSON object) to `server` without its trailing "/" followed by `path`. The
// body's own non-empty "request_id" is kept in its place; otherwise a new uuid4 is added as the
// last member (the caller's object is not changed). `timeout` bounds connecting and every wait
// for data. Returns the parsed answer ({} for an empty one). Throws AccountUnavailable or
// ServerRefused.
json call(const std::string& server, const std::string& path, const json& body,
          double timeout = DEFAULT_CALL_TIMEOUT);

}  // namespace reelkit::account
