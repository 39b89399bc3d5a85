/*
 * Turns one POST into either parsed JSON or one of two exceptions. call() completes the record
 * with a request id, serialises it and runs a blocking libcurl transfer whose callbacks fill a
 * local Exchange. A failed transfer, an oversized answer, an unreadable 2xx body or a 5xx status
 * becomes AccountUnavailable; other statuses outside 2xx become ServerRefused with the server's
 * error record. Calls share nothing but the one-time start of libcurl.
 */
#include "reelkit/account/maker_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "reelkit/account/platform_info.h"
#include "reelkit/util/branding.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/text.h"
#include "reelkit/util/version.h"
#include "reelkit/util/pytruth.h"

namespace reelkit::account {

namespace {

// An answer larger than this is no answer of the maker's server; reading stops there.
constexpr size_t MAX_ANSWER_BYTES = 4u * 1024u * 1024u;

std::string as_text(const json& v) { return v.is_string() ? v.get<std::string>() : util::py_dumps(v); }

// Falls back from the message to the code and then to the bare status: an empty record with status
// 404 gives "refused (404)". Null or empty members count as absent, and other values that are not
// text are shown as JSON.
std::string refusal_text(int status, const json& error) {
  auto message = error.find("message");
  if (message != error.end() && util::py_truthy(*message)) return as_text(*message);
  auto code = error.find("code");
  if (code != error.end() && util::py_truthy(*code)) return as_text(*code);
  return "refused (" + std::to_string(status) + ")";
}

const char* standard_reason(long status) {
  switch (status) {
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Server Error";
  }
}

// A body that is no object becomes an empty one, so only the id is sent. An id that is null or
// empty counts as missing and is overwritten.
json request_record(const json& body) {
  json record = body.is_object() ? body : json::object();
  auto id = record.find("request_id");
  if (id != record.end() && util::py_truthy(*id)) return record;
  std::string fresh = util::uuid4();
  if (id != record.end())
    *id = fresh;  // keeps its place among the members
  else
    record["request_id"] = fresh;
  return record;
}

struct Exchange {
  std::string body;
  std::string reason;  // of the last status line seen
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t bytes = size * n;
  // Checked before appending, so the body never grows past the limit. The zero returned makes
  // curl_easy_perform fail, and the flag lets call() name the size as the cause instead of
  // libcurl's write error.
  if (ex->body.size() + bytes > MAX_ANSWER_BYTES) {
    ex->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  ex->body.append(data, bytes);
  return bytes;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string line(data, size * n);
  // One transfer can bring several status lines, such as an interim answer before the final one;
  // each overwrites the reason. A line with no text after the code, as in HTTP/2, leaves it empty.
  if (line.rfind("HTTP/", 0) == 0) {
    // "HTTP/1.1 503 Service Unavailable": the reason is whatever follows the code.
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    ex->reason = sp2 == std::string::npos ? "" : util::strip(line.substr(sp2 + 1));
  }
  return size * n;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The order matters: error_ is read for the message and the code before it is moved into the last
// member. Members are initialised in their declared order, so declaring error ahead of code would
// make code read a moved-from record.
ServerRefused::ServerRefused(int status_, json error_)
    : Error(ErrorKind::invalid, refusal_text(status_, error_)),
      status(status_),
      code(error_.contains("code") ? error_["code"] : json(nullptr)),
      error(std::move(error_)) {}

std::string user_agent() {
  return std::string(branding::APP_NAME) + "/" + VERSION + " (" + os_name() + ")";
}

json call(const std::string& server, const std::string& path, const json& body, double timeout) {
  if (server.empty()) throw AccountUnavailable(NO_SERVER_YET);
  json record = request_record(body);
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + path;
  std::string payload = util::py_dumps(record);
  std::string agent = user_agent();

  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw AccountUnavailable("The maker's server can't be reached: the network library failed to start");
  curl_slist* raw_headers = curl_slist_append(nullptr, "Content-Type: application/json");
  raw_headers = curl_slist_append(raw_headers, "Expect:");  // no 100-continue round trip
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, curl_slist_free_all);

  // Rounded up to whole seconds with a floor of 1, because CURLOPT_TIMEOUT reads 0 as no limit:
  // 2.5 gives 3, while 0.2 and 0 give 1.
  long wait_s = std::max(1L, static_cast<long>(std::ceil(timeout)));
  Exchange ex;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the bytes, so payload has to stay alive and
  // unchanged until the transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so the record goes to no other address; a 3xx status ends as
  // ServerRefused.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, wait_s);
  // The whole exchange is bounded too: libcurl's low-speed check does not cover the wait for
  // the first byte of the answer, and a server that trickles bytes must not hold the caller's
  // thread either. The bodies are small, so the time-out is ample for a whole call.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, wait_s);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string why = ex.too_large ? "the answer was too large"
                                   : (error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(rc));
    throw AccountUnavailable("The maker's server can't be reached: " + why);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  json answer;
  bool parsed = false;
  if (util::strip(ex.body).empty()) {
    answer = json::object();
    parsed = true;
  } else if (util::is_valid_utf8(ex.body)) {
    // A parse failure is not thrown here because its meaning depends on the status: it fails a 2xx
    // answer, but costs an error status only its details.
    try {
      answer = json::parse(ex.body);
      parsed = true;
    } catch (const std::exception&) {
    }
  }

  if (status >= 200 && status < 300) {
    // Callers only expect the two error types: an answer that is not JSON counts as the
    // server failing.
    if (!parsed) throw AccountUnavailable("The maker's server had a problem: its answer wasn't readable");
    return answer;
  }

  json error = json::object();
  if (parsed && answer.is_object()) {
    auto it = answer.find("error");
    // A plain value is wrapped so that later code finds it in one place: an "error" of "full"
    // becomes {"message": "full"}.
    if (it != answer.end() && util::py_truthy(*it)) error = it->is_object() ? *it : json{{"message", as_text(*it)}};
  }
  if (status >= 500) {
    auto message = error.find("message");
    std::string detail = message != error.end() && util::py_truthy(*message)
                             ? as_text(*message)
                             : (ex.reason.empty() ? standard_reason(status) : ex.reason);
    throw AccountUnavailable("The maker's server had a problem: " + detail);
  }
  throw ServerRefused(static_cast<int>(status), std::move(error));
}

}  // namespace reelkit::account
