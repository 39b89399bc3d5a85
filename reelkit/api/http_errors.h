// Errors as HTTP answers: the error a check or a route throws to answer with a status of its
// own, the one table from an error's kind to its status, the full-disk answers, and the one
// wrapper that turns whatever a dependency or a handler throws into its JSON {"detail": ...}
// answer (the busy index, a full disk and our own faults among them).
//
// Thread-safe: no state.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "reelkit/util/errors.h"
#include "reelkit/util/pyjson.h"

namespace reelkit::api {

using util::json;

struct Request;
struct Response;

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

// The answer of an HttpError.
Response error_response(const HttpError& e);
// Runs `step` for `request`, turning what it throws into its answer: an HttpError as it says, a
// locked index 503 with Retry-After, a full disk 507, our errors by their kind; faults of ours
// are logged and answered 500 with unexpected_text.
Response guarded(const Request& request, const std::function<Response()>& step);
// The sentence of an answer to a failure no route names.
std::string unexpected_text();
// {"detail": text} as the compact UTF-8 text every answer body has.
std::string detail_body(const std::string& text);

}  // namespace reelkit::api
