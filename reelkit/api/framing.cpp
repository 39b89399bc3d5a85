/*
 * Judges and rewrites request heads as raw text, and decides from the parsed headers how a body is
 * framed. A head goes through head_arrived first, since head_fault expects the request line at the
 * very start of the buffer. Later body_framing reduces the length and encoding headers to one
 * verdict, which framing_refusal turns into an answer. A head refused early is answered with
 * closing_answer, using cors_lines on the same bytes.
 */
#include "reelkit/api/framing.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "reelkit/api/server_limits.h"
#include "reelkit/util/text.h"

namespace reelkit::api {

namespace {

// The longest request line and header line we read, line end included: the HTTP library's own
// limit for the request line (CPPHTTPLIB_REQUEST_URI_MAX_LENGTH).
constexpr size_t kMaxRequestLine = 8192;
constexpr size_t kMaxHeaderLine = 8192;

// A lone CR at the end stays until its LF arrives. A buffer of nothing but blank lines ends up
// empty.
void drop_leading_blank_lines(std::string& buf) {
  size_t i = 0;
  while (buf.compare(i, 2, "\r\n") == 0) i += 2;
  if (i) buf.erase(0, i);
}

bool token_char(char c) {
  // strchr also finds the string's terminator, so without the test for 0 a NUL byte would count as
  // a token character.
  return std::isalnum(static_cast<unsigned char>(c)) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

}  // namespace

bool head_complete(const std::string& buf) {
  // A bare LF pair ends a head too, although head_fault refuses such lines: the head then gets its
  // 400 instead of waiting for a CR LF that never comes.
  return buf.find("\r\n\r\n") != std::string::npos || buf.find("\n\n") != std::string::npos;
}

bool head_arrived(std::string& buf) {
  drop_leading_blank_lines(buf);
  return head_complete(buf);
}

std::string head_without_body(const std::string& head) {
  std::string out;
  size_t pos = 0;
  bool request_line = true;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    next = next == std::string::npos ? head.size() : next + 2;
    const std::string line = head.substr(pos, next - pos);
    const size_t colon = line.find(':');
    // The request line gets no name even if its target holds a colon, so it is copied unchanged,
    // as is the blank line at the end.
    const std::string name = request_line || colon == std::string::npos ? "" : line.substr(0, colon);
    if (same_header_name(name, "Content-Length"))
      out += name + ": 0\r\n";
    else if (!same_header_name(name, "Expect"))
      out += line;
    request_line = false;
    pos = next;
  }
  return out;
}

std::optional<HeadFault> head_fault(const std::string& buf) {
  const HeadFault bad{400, "Bad Request"};
  size_t eol = buf.find('\n');
  // The size is judged even before the line end has come, so 8193 bytes without an LF already get
  // the 414.
  if ((eol == std::string::npos ? buf.size() : eol + 1) > kMaxRequestLine) return HeadFault{414, "URI Too Long"};
  if (eol == std::string::npos || eol == 0 || buf[eol - 1] != '\r') return bad;
  const std::string line = buf.substr(0, eol - 1);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces, with a non-empty method and target between them: "GET /a HTTP/1.1" gives
  // sp1 = 3 and sp2 = 6.
  if (sp1 == std::string::npos || sp1 == 0 || sp2 == std::string::npos || sp2 == sp1 + 1 ||
      line.find(' ', sp2 + 1) != std::string::npos)
    return bad;
  for (size_t i = 0; i < sp1; ++i)
    if (line[i] < 'A' || line[i] > 'Z') return bad;
  for (size_t i = sp1 + 1; i < sp2; ++i)
    if (static_cast<unsigned char>(line[i]) <= 0x20 || line[i] == 0x7f) return bad;
  const std::string version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad;
  size_t pos = eol + 1;
  while (true) {
    size_t next = buf.find('\n', pos);
    if (next == std::string::npos) return std::nullopt;  // the rest of the head is still coming
    if (next == pos || buf[next - 1] != '\r') return bad;
    if (next + 1 - pos > kMaxHeaderLine) return HeadFault{431, "Request Header Fields Too Large"};
    const size_t length = next - 1 - pos;
    if (length == 0) return std::nullopt;  // the blank line: a head we can read
    const size_t colon = buf.find(':', pos);
    // The search for the colon is not bounded by this line, so it may find one in a later line or
    // none at all (npos). Both lie at or past next - 1 and are refused here, which also keeps the
    // loop below inside the line.
    if (colon == pos || colon >= next - 1) return bad;
    // A space is no token character, so this also refuses a space before the colon and a
    // continuation line that starts with one.
    for (size_t i = pos; i < colon; ++i)
      if (!token_char(buf[i])) return bad;
    pos = next + 1;
  }
}

BodyFraming body_framing(const Request& request) {
  BodyFraming out;
  // The header's presence is enough, whatever its value, so an encoding other than chunked is
  // handled the same way.
  const bool chunked = request.header("Transfer-Encoding").has_value();
  const std::string* length = nullptr;
  for (const auto& [k, v] : request.headers) {
    if (!same_header_name(k, "Content-Length")) continue;
    // Nineteen digits at most keep the value below 2^64 (about 1.8e19), so stoull further down
    // can't throw for range.
    const bool digits = !v.empty() && v.size() <= 19 &&
                        std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Lengths are compared as text, so "5" beside "05" is invalid. Comparing with the last one is
    // enough, as all before it were equal.
    if (!digits || (length && *length != v)) {
      out.kind = BodyFraming::Kind::invalid;
      return out;
    }
    length = &v;
  }
  if (length && chunked) {
    out.kind = BodyFraming::Kind::invalid;
  } else if (length) {
    out.kind = BodyFraming::Kind::length;
    out.length = static_cast<size_t>(std::stoull(*length));
  } else if (chunked) {
    out.kind = BodyFraming::Kind::chunked;
  }
  return out;
}

std::optional<Response> framing_refusal(const Request& request) {
  const BodyFraming framing = body_framing(request);
  if (framing.kind == BodyFraming::Kind::invalid)
    return Response::json_body(json{{"detail", "Invalid Content-Length"}}, 400);
  // Comes before the method check, so a GET announcing an oversized body gets 413 rather than 400.
  if (framing.kind == BodyFraming::Kind::length && framing.length > MAX_BODY_BYTES)
    return Response::json_body(json{{"detail", "Request body too large"}}, 413);
  // The HTTP library reads a chunked body whole past the cap; every client of ours announces
  // its length.
  if (framing.kind == BodyFraming::Kind::chunked)
    return Response::json_body(json{{"detail", "Length Required"}}, 411);
  // Refused, the connection ends with the body unread.
  if (framing.carries_body() && (request.method == "GET" || request.method == "HEAD"))
    return Response::json_body(json{{"detail", "A " + request.method + " request can't carry a body."}}, 400);
  return std::nullopt;
}

std::string cors_lines(const std::string& head, const std::vector<std::string>& allowed_origins) {
  // Starting at the first LF skips the request line.
  size_t pos = head.find('\n');
  while (pos != std::string::npos) {
    pos += 1;
    size_t next = head.find('\n', pos);
    // A line whose end hasn't come is ignored, so an origin cut short is never compared with the
    // list.
    if (next == std::string::npos) break;
    std::string line = head.substr(pos, next - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    const size_t colon = line.find(':');
    // The colon at index 6 fits the length of "Origin", so the value starts at 7. The first such
    // line decides; later ones are not looked at.
    if (colon == 6 && same_header_name(line.substr(0, 6), "Origin")) {
      const std::string origin = util::strip(line.substr(7));
      if (std::find(allowed_origins.begin(), allowed_origins.end(), origin) != allowed_origins.end())
        return "Access-Control-Allow-Origin: " + origin + "\r\nVary: Origin\r\n";
      return "";
    }
    pos = next;
  }
  return "";
}

// `reason` goes unescaped into both the status line and the JSON, so it must hold no quotes,
// backslashes or line breaks. `cors` must be empty or end in CR LF, or it would run into the next
// header.
std::string closing_answer(int status, const char* reason, const std::string& cors) {
  const std::string body = std::string("{\"detail\":\"") + reason + "\"}";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\n" + cors +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace reelkit::api
