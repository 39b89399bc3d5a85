/*
 * Turns failures into HTTP answers whose JSON body carries a "detail". guarded runs a step and
 * chooses the answer from the type of what it throws, using error_response, status_for and the
 * disk_full tests; what none of them recognises is logged and answered 500 with unexpected_text. A
 * full disk found there goes through disk_full_error to no_room, which sets status 507. The
 * functions keep no state, but the order of guarded's handlers matters.
 */
#include "reelkit/api/http_errors.h"

#include <cerrno>
#include <string_view>

#include "reelkit/api/request.h"
#include "reelkit/index/sqlite.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/branding.h"
#include "reelkit/util/log.h"

namespace reelkit::api {

namespace {

constexpr std::string_view kFreeUpSpace = "Free up some space, then try again.";

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

std::string unexpected_text() {
  return std::string(branding::APP_NAME) +
         " hit an unexpected problem and couldn't finish this. The details are in agent.log.";
}

std::string detail_body(const std::string& text) {
  util::DumpOptions o = util::DumpOptions::compact();
  o.ensure_ascii = false;
  return util::py_dumps(json{{"detail", text}}, o);
}

// The fields of extra are copied after detail is set, so one named "detail" replaces it; an extra
// that is not an object is ignored.
Response error_response(const HttpError& e) {
  json body{{"detail", e.detail}};
  if (e.extra.is_object())
    for (const auto& [k, v] : e.extra.items()) body[k] = v;
  Response r = Response::json_body(body, e.status);
  for (const auto& h : e.headers) r.headers.push_back(h);
  return r;
}

std::string disk_full_sentence(const std::string& what) {
  return std::string("The disk is full, so ") + branding::APP_NAME + " couldn't save " + what + ". " +
         std::string(kFreeUpSpace);
}

// The suffix test keeps the advice from appearing twice: disk_full_sentence already ends with it
// and passes unchanged, while "The copy stopped." gains it.
HttpError no_room(const std::string& sentence) {
  if (ends_with(sentence, kFreeUpSpace)) return HttpError(507, sentence);
  return HttpError(507, sentence + " " + std::string(kFreeUpSpace));
}

HttpError disk_full_error(const std::string& what) { return no_room(disk_full_sentence(what)); }

bool disk_full(const std::error_code& code) {
  // std::errc has no name for a used-up quota, so EDQUOT is compared as a generic condition, which
  // also matches a system-category code of the same errno.
  return code == std::errc::no_space_on_device || code == std::error_condition(EDQUOT, std::generic_category());
}

// SQLite says SQLITE_FULL (13) where a file write says ENOSPC or EDQUOT.
bool disk_full(const std::exception& e) {
  constexpr int kSqliteFull = 13;
  if (const auto* q = dynamic_cast<const index::SqliteError*>(&e))
    return q->code == kSqliteFull || (q->extended_code & 0xff) == kSqliteFull;
  if (const auto* f = dynamic_cast<const std::system_error*>(&e)) return disk_full(f->code());
  return false;
}

int status_for(ErrorKind kind) {
  // internal leaves the switch and gets 500, as would a value that matches no case.
  switch (kind) {
    case ErrorKind::invalid: return 400;
    case ErrorKind::not_found: return 404;
    case ErrorKind::conflict: return 409;
    case ErrorKind::busy: return 409;
    case ErrorKind::too_large: return 413;
    case ErrorKind::unavailable: return 503;
    case ErrorKind::internal: break;
  }
  return 500;
}

Response guarded(const Request& request, const std::function<Response()>& step) {
  try {
    // Two try blocks are needed because an exception rethrown from one handler is not offered to
    // its siblings. A bare throw in the inner block passes a SqliteError that is not a lock, or an
    // internal Error, to the outer block, which tests for a full disk before it settles on 500.
    try {
      return step();
    } catch (const HttpError& e) {
      return error_response(e);
    } catch (const index::SqliteError& e) {
      if (!e.is_locked()) throw;
      util::get_logger("reelkit.api.app")->warn("{} {}: index busy ({})", request.method, request.path, e.what());
      Response r =
          Response::json_body(json{{"detail", "Tavelin is saving a scan's results. Try again in a minute."}}, 503);
      r.headers.emplace_back("Retry-After", "60");
      return r;
    } catch (const LowDiskSpace& e) {
      // The check before a bulky write (a clip, a search's vectors, a download): the request's
      // sentence, which ends with trying again rather than with a rescan.
      return Response::json_body(json{{"detail", e.for_request()}}, 507);
    } catch (const Error& e) {
      // Our own errors carry a sentence meant for the user; only faults of ours are a 500.
      if (e.kind() == ErrorKind::internal) throw;
      return Response::json_body(json{{"detail", e.what()}}, status_for(e.kind()));
    }
  } catch (const std::exception& e) {
    if (disk_full(e)) {
      util::get_logger("reelkit.api.app")->warn("{} {}: the disk is full ({})", request.method, request.path, e.what());
      return error_response(disk_full_error("this"));
    }
    util::get_logger("reelkit.api.http")->error("Exception in request {} {}: {}", request.method, request.path, e.what());
  } catch (...) {
    util::get_logger("reelkit.api.http")->error("Exception in request {} {}", request.method, request.path);
  }
  return Response::json_body(json{{"detail", unexpected_text()}}, 500);
}

}  // namespace reelkit::api
