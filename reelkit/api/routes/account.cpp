// The account routes: the terms of use (read, accept), problem reports (the preview the user
// reads, and sending exactly that to the maker's server), the offer after an unexpected stop
// (read, dismiss, switch on or off) and opening an allowed page in the default browser. The
// handlers are thin: the terms file, the report, the server client, the scrub and the page
// allow-list belong to reelkit/account; the stop records to the crash bookkeeping. Nothing
// leaves the PC unless the user presses "Send". None of these routes carries the terms check,
// so the terms can be read and accepted first.
//
// No state of its own and no lock: the files touched are small and written whole.
#include "reelkit/api/routes/account.h"
#include "reelkit/api/routes/areas.h"

#include "reelkit/account/account.h"
#include "reelkit/api/deps.h"
#include "reelkit/api/schemas.h"
#include "reelkit/api/state.h"
#include "reelkit/host/report_offer.h"
#include "reelkit/util/data_files.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/text.h"
#include "reelkit/util/version.h"

namespace reelkit::api::routes {

namespace {

using K = Field::Kind;

Field field(std::string name, K kind, json default_value = nullptr, bool required = false) {
  Field f;
  f.name = std::move(name);
  f.kind = kind;
  f.required = required;
  f.default_value = std::move(default_value);
  return f;
}
Field required_text(std::string name, size_t max_len) {
  Field f = field(std::move(name), K::Text, nullptr, true);
  f.max_len = max_len;
  return f;
}

// The texts have generous bounds (far beyond what the panel sends) so that an oversized body
// is refused before it reaches the scrub's patterns.
const Record& accept_body() {
  static const Record r{"AcceptBody", {required_text("version", 100)}};
  return r;
}
const Record& report_body() {
  static const Record r = [] {
    Field area = field("area", K::Text, "other");
    area.max_len = 100;
    Field request_id = field("request_id", K::Text);
    request_id.nullable = true;
    request_id.max_len = 200;
    return Record{"ReportBody",
                  {required_text("what", 100000), field("include_log", K::Boolean, true), area, request_id,
                   field("crash", K::Boolean, false)}};
  }();
  return r;
}
const Record& last_stop_body() {
  static const Record r{"LastStopBody", {field("never", K::Boolean, false)}};
  return r;
}
const Record& asks_body() {
  static const Record r{"AsksBody", {field("asks", K::Boolean, nullptr, true)}};
  return r;
}
const Record& open_body() {
  static const Record r{"OpenBody", {required_text("url", 8192)}};
  return r;
}

std::filesystem::path terms_file(const Settings& settings) { return settings.data_dir / account::TERMS_FILE; }

// The pages the agent serves itself, by the name in their address; their texts are data files
// beside the agent.
struct LocalPage {
  const char* name;
  const char* file;
};
constexpr LocalPage LOCAL_PAGES[] = {
    {"licence", "licence.txt"}, {"privacy", "privacy.txt"}, {"third-party-licences", "third-party-licences.txt"}};

// The page on the maker's web site; without one, the agent's own copy of it.
json page(const Settings& settings, const char* name, const char* local) {
  if (settings.website.empty()) return std::string(account::LOCAL_PAGE_PREFIX) + local;
  std::string base = settings.website;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + name;
}

// The problem report preview shows and send sends, from one body.
json build_report(const json& body, const Settings& settings) {
  json hardware = account::hardware_summary();
  std::string what = body["what"].get<std::string>();
  std::optional<std::vector<std::string>> lines;
  if (body["crash"].get<bool>()) {
    auto stop = crash::last_stop(settings.data_dir);
    if (!stop) throw HttpError(404, "That stop was already reported or dismissed.");
    std::string own = util::strip(what);
    what = crash::what_happened(*stop) + (own.empty() ? "" : "\n\n" + own);
    lines = crash::report_log(*stop, settings.logs_dir());
  }
  return account::report(what, VERSION, hardware, settings.logs_dir() / "agent.log", body["include_log"].get<bool>(),
                         body["area"].get<std::string>(), lines);
}

Response empty(int status) {
  Response r;
  r.status = status;
  r.content_type.clear();
  return r;
}

}  // namespace

json maker_server(const Settings& settings, const std::string& path, const json& body) {
  try {
    return account::call(settings.server_url, path, body);
  } catch (const account::AccountUnavailable& e) {
    throw HttpError(503, e.what());
  } catch (const account::ServerRefused& e) {
    int status = e.status;
    if (status != 401 && status != 403 && status != 404 && status != 409 && status != 429) status = 400;
    json detail = {{"message", e.what()}, {"code", e.code}};
    for (const auto& [key, value] : e.error.items()) detail[key] = value;
    throw HttpError(status, detail);
  }
}

Router account_router(AppState& state) {
  AppState* st = &state;
  Router r;

  r.get("/terms", [st](Request&) {
    const Settings& s = app_settings(*st);
    json answer = account::terms_state(terms_file(s));
    answer["eula_url"] = page(s, "/eula.html", "licence");
    answer["privacy_url"] = page(s, "/privacy.html", "privacy");
    answer["licences_url"] = page(s, "/licences.html", "third-party-licences");
    return Response::json_body(answer);
  });

  // Readable before the terms are accepted, like the terms themselves.
  r.get("/legal/{page}", [](Request& req) {
    const std::string& wanted = req.path_params.at("page");
    for (const auto& p : LOCAL_PAGES) {
      if (wanted != p.name) continue;
      auto text = util::read_file(util::data_file_path(p.file));
      if (!text) throw HttpError(503, "The page's file " + std::string(p.file) + " is missing; reinstall Tavelin to put it back.");
      return Response::text(std::move(*text));
    }
    throw HttpError(404, "Not Found");
  });

  r.post("/terms", [st](Request& req) {
    json body = validate_body(accept_body(), req);
    try {
      return Response::json_body(account::accept_terms(terms_file(app_settings(*st)), body["version"].get<std::string>()));
    } catch (const account::NotCurrentTerms& e) {
      throw HttpError(409, e.what());
    }
  });

  r.post("/report/preview", [st](Request& req) {
    json body = validate_body(report_body(), req);
    return Response::json_body(build_report(body, app_settings(*st)));
  });

  r.post("/report", [st](Request& req) {
    json body = validate_body(report_body(), req);
    const Settings& s = app_settings(*st);
    bool crashed = body["crash"].get<bool>();
    if (!crashed && util::strip(body["what"].get<std::string>()).empty())
      throw HttpError(422, "Say what happened first.");
    json sent = build_report(body, s);
    const json identity = account::installation_members(s.data_dir);
    for (const auto& [key, value] : identity.items()) sent[key] = value;
    sent["request_id"] = body["request_id"];
    json answer = maker_server(s, "/report", sent);
    if (crashed) crash::dismiss(s.data_dir, false);
    return Response::json_body(answer);
  });

  r.get("/last-stop", [st](Request&) {
    const Settings& s = app_settings(*st);
    auto stop = crash::pending(s.data_dir);
    return Response::json_body({{"stop", stop ? *stop : json(nullptr)}, {"asks", crash::asks(s.data_dir)}});
  });

  r.post("/last-stop/dismiss", [st](Request& req) {
    json body = validate_body(last_stop_body(), req);
    crash::dismiss(app_settings(*st).data_dir, body["never"].get<bool>());
    return empty(204);
  });

  r.put("/last-stop/asks", [st](Request& req) {
    json body = validate_body(asks_body(), req);
    bool asks = body["asks"].get<bool>();
    crash::set_asks(app_settings(*st).data_dir, asks);
    return Response::json_body({{"asks", asks}});
  });

  r.post("/open", [st](Request& req) {
    json body = validate_body(open_body(), req);
    std::string url = body["url"].get<std::string>();
    if (!account::may_open(url, app_settings(*st).website)) throw HttpError(403, "not a page this app opens");
    account::open_in_browser(url);
    return Response::json_body({{"opened", true}});
  });

  return r;
}

}  // namespace reelkit::api::routes
