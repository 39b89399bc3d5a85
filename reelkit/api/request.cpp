#include "reelkit/api/request.h"

#include <algorithm>
#include <cctype>

#include "reelkit/api/http_errors.h"
#include "reelkit/util/text.h"

namespace reelkit::api {

bool same_header_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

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

}  // namespace reelkit::api
