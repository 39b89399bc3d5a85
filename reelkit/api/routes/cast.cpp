// The cast routes: the show search on AniList, the shows picked for a library, and the files of
// a library whose show can't be told. The only routes that reach the internet; what leaves the
// PC is the typed search text and the AniList number of a picked show.
//
// A pick answers at once; the cast is fetched on a "cast" thread of the state's side threads.
// Fetches take `fetching` one at a time (AniList allows 30 to 90 requests a minute). The agent's
// stop joins these threads, so a fetch never makes it wait: a fetch still waiting for its turn
// gives up, and a running one ends at its next request or portrait, or in the middle of one
// that waits for an answer (rate-limit waits included).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reelkit/api/background.h"
#include "reelkit/api/deps.h"
#include "reelkit/api/routes/areas.h"
#include "reelkit/api/routes/characters.h"
#include "reelkit/api/schemas.h"
#include "reelkit/api/state.h"
#include "reelkit/image/image.h"
#include "reelkit/index/database.h"
#include "reelkit/people/anilist.h"
#include "reelkit/people/casts.h"
#include "reelkit/people/covers.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/log.h"
#include "reelkit/util/names.h"
#include "reelkit/util/text.h"

namespace reelkit::api::routes {

namespace {

std::timed_mutex fetching;

util::Logger& log() {
  static util::Logger l = util::get_logger("reelkit.api.routes.cast");
  return l;
}

struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("the agent is stopping") {}
};

std::function<bool()> stop_question(const AppState& st) {
  const util::Event* stopping = &st.side_threads.stopping();
  return [stopping] { return stopping->is_set(); };
}

people::AniList::Options anilist_options(const AppState& st) {
  people::AniList::Options o;
  o.url = people::anilist_url();
  const util::Event* stopping = &st.side_threads.stopping();
  o.sleep = [stopping](double s) {
    if (stopping->wait_for(s)) throw Stopped();
  };
  o.stopped = stop_question(st);
  return o;
}

people::AniList anilist(const AppState& st) { return people::AniList(anilist_options(st)); }

template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json show_json(const people::Show& s) {
  return json{{"id", s.id},       {"title", s.title},   {"other_titles", s.other_titles}, {"year", opt(s.year)},
              {"format", opt(s.format)}, {"episodes", opt(s.episodes)}, {"cover", opt(s.cover)}};
}

void library_or_404(index::Connection& conn, const std::string& lib_id) {
  if (!conn.query_one("SELECT id FROM libraries WHERE id = ?", {lib_id})) throw HttpError(404, "library not found");
}

// A show's cover as a data URL: the panel's content policy allows only its own pictures and
// data URLs. Downloaded once through the client's portrait rules (AniList's hosts, 2 MiB),
// decoded under the toolkit's pixel cap and re-encoded, then kept in storage_root/"covers".
// The covers of one search download side by side, each on a client of its own, and the answer
// waits for them at most this long: a slow one is left out now and ready for the next search.
constexpr double kCoverWaitSeconds = 5.0;

people::CoverFetch cover_fetch(const AppState& st) {
  auto client = std::make_shared<people::AniList>(anilist_options(st));
  return [client](const std::string& address) { return client->portrait(address); };
}

Response search_shows(AppState& st, Request& req) {
  const auto raw = req.query_param("q");
  if (!raw)
    throw HttpError(422, json::array({json{{"type", "missing"}, {"loc", json::array({"query", "q"})},
                                           {"msg", "Field required"}, {"input", nullptr}}}));
  const std::string q = util::strip(*raw);
  json out = json::array();
  if (q.empty()) return Response::json_body(out);
  try {
    people::AniList client = anilist(st);
    std::vector<people::Show> shows = client.search(q);
    std::vector<people::CoverJob> jobs;
    for (const auto& s : shows)
      if (s.cover) jobs.push_back({s.id, *s.cover});
    const auto covers = people::fetch_covers(st.cover_downloads, app_settings(st).storage_root() / "covers", jobs,
                                             [&st] { return cover_fetch(st); }, kCoverWaitSeconds);
    size_t next = 0;
    for (auto& s : shows) {
      if (s.cover) s.cover = covers[next++];
      out.push_back(show_json(s));
    }
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& e) {
    throw HttpError(502, std::string("couldn't reach AniList: ") + e.what());
  }
  return Response::json_body(out);
}

Response library_shows(AppState& st, Request& req) {
  const std::string lib_id = req.path_params.at("lib_id");
  json out = json::array();
  db(st).session([&](index::Connection& conn) {
    for (const auto& r : conn.query(
             "SELECT s.id, s.title, l.confirmed, COUNT(m.id) AS cast_size, COUNT(m.portrait_vec) AS portraits "
             "FROM library_shows l JOIN cast_shows s ON s.id = l.show_id LEFT JOIN cast_members m ON m.show_id = s.id "
             "WHERE l.library_id = ? GROUP BY s.id ORDER BY s.title, s.id",
             {lib_id}))
      out.push_back(json{{"id", r.text("id")},
                         {"title", r.text("title")},
                         {"confirmed", r.integer("confirmed")},
                         {"cast_size", r.integer("cast_size")},
                         {"portraits", r.integer("portraits")}});
  });
  return Response::json_body(out);
}

// The fetch on the "cast" thread. Failures are logged: the 202 answer has long been sent.
void fetch_cast(AppState& st, const std::string& lib_id, const people::Show& show) {
  const auto stopped = stop_question(st);
  std::unique_lock lock(fetching, std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(200)) && !stopped()) {
  }
  if (stopped()) {
    log()->info("cast of {} (AniList {}) not fetched: the agent is stopping", show.title, show.id);
    return;
  }
  try {
    log()->info("fetching the cast of {} (AniList {})", show.title, show.id);
    const auto fetched = anilist(st).cast(show.id);
    log()->info("cast of {}: {} characters from {} seasons/films", show.title, fetched.second.size(),
                fetched.first.size());
    db(st).session([&](index::Connection& conn) {
      people::pick_show(conn, lib_id, show, fetched.first, fetched.second);
      people::link_characters(conn, lib_id);
    });
    // While a scan runs, its end updates the cast: models must not load beside it.
    if (st.background && !stopped()) {
      if (const auto counts = st.background->runner().update_cast_when_idle(lib_id, stopped))
        log()->info("cast for {}: {{'portraits': {}, 'linked': {}, 'named': {}}}", show.title, counts->portraits,
                    counts->linked, counts->named);
    }
  } catch (const people::AniListStopped&) {
    log()->info("cast of {} (AniList {}) left unfinished: the agent is stopping", show.title, show.id);
  } catch (const Stopped&) {
    log()->info("cast of {} (AniList {}) left unfinished: the agent is stopping", show.title, show.id);
  } catch (const std::exception& e) {
    log()->warn("couldn't fetch the cast of AniList {}: {}", show.id, e.what());
  }
}

Response pick_show(AppState& st, Request& req) {
  const std::string lib_id = req.path_params.at("lib_id");
  json body = validate_body(body_record("PickShowBody"), req);
  db(st).session([&](index::Connection& conn) { library_or_404(conn, lib_id); });
  people::Show show;
  show.id = body["anilist_id"].get<int64_t>();
  show.title = body["title"].get<std::string>();
  if (body.contains("other_titles") && body["other_titles"].is_array())
    for (const auto& t : body["other_titles"]) {
      // Other titles only help to match labels: what cannot show is dropped rather than refused.
      std::string title = util::strip(util::without_unfit(t.get<std::string>()));
      if (!util::shows_nothing(title)) show.other_titles.push_back(title);
    }
  AppState* state = &st;
  if (!st.side_threads.start("cast", [state, lib_id, show] { fetch_cast(*state, lib_id, show); }))
    throw HttpError(503, "the agent is stopping");
  return Response::json_body({{"fetching", true}}, 202);
}

Response unpick_show(AppState& st, Request& req) {
  const std::string lib_id = req.path_params.at("lib_id");
  const std::string show_id = req.path_params.at("show_id");
  db(st).session([&](index::Connection& conn) {
    conn.execute("DELETE FROM library_shows WHERE library_id = ? AND show_id = ?", {lib_id, show_id});
  });
  return Response::json_body({{"ok", true}});
}

// Files of a library with two or more confirmed shows whose show can't be told, grouped by their
// folder (relative to the library's root), in byte order of their paths, each with a guess.
Response unknown_shows(AppState& st, Request& req) {
  const std::string lib_id = req.path_params.at("lib_id");
  const people::UnknownShows found = db(st).session([&](index::Connection& conn) {
    library_or_404(conn, lib_id);
    return people::unknown_show_files(conn, lib_id);
  });
  const PathMap& paths = app_paths(st);
  json shows = json::array(), groups = json::array();
  for (const auto& [id, title] : found.shows) shows.push_back(json{{"id", id}, {"title", title}});
  for (const auto& g : found.groups) {
    json files = json::array();
    for (const auto& f : g.files) files.push_back(json{{"path", paths.to_host(f.path)}, {"guess", opt(f.guess)}});
    groups.push_back(json{{"folder", g.folder}, {"files", files}, {"guess", opt(g.guess)}, {"mixed", g.mixed}});
  }
  return Response::json_body(json{{"shows", shows}, {"groups", groups}});
}

// The cast members a face group looks most like, with their portraits inline: the panel shows
// no outside or further authenticated pictures.
Response who_is_this(AppState& st, Request& req) {
  const std::string char_id = req.path_params.at("char_id");
  const auto found = db(st).session([&](index::Connection& conn) {
    _character_or_404(conn, char_id);
    return people::portrait_suggestions(conn, char_id);
  });
  const std::filesystem::path folder = app_settings(st).storage_root() / "cast";
  json out = json::array();
  for (const auto& s : found) {
    std::optional<std::string> picture;
    if (s.portrait && !s.portrait->empty()) picture = util::data_url(folder, *s.portrait);
    out.push_back(json{{"cast_id", s.cast_id},
                       {"name", s.name},
                       {"portrait", opt(picture)},
                       {"similarity", s.similarity},
                       {"taken", s.taken}});
  }
  return Response::json_body(out);
}

Response name_as(AppState& st, Request& req) {
  const std::string char_id = req.path_params.at("char_id");
  json body = validate_body(body_record("NameAsBody"), req);
  const std::string cast_id = body["cast_id"].get<std::string>();
  json answer = db(st).session([&](index::Connection& conn) {
    conn.begin_immediate();  // naming from the cast may merge: its look-ups and writes as one step
    _character_or_404(conn, char_id);
    std::string target;
    try {
      target = people::name_as(conn, char_id, cast_id);
    } catch (const people::CastMemberNotFound&) {
      throw HttpError(404, "cast member not found");
    }
    relearn(st, conn, target);
    json row = _character_or_404(conn, target);
    row["merged"] = target != char_id;
    return row;
  });
  return Response::json_body(answer);
}

}  // namespace

Router cast_router(AppState& state) {
  AppState* st = &state;
  Router r;
  r.get("/shows/search", [st](Request& req) { return search_shows(*st, req); });
  r.get("/libraries/{lib_id}/shows", [st](Request& req) { return library_shows(*st, req); });
  r.get("/libraries/{lib_id}/unknown-shows", [st](Request& req) { return unknown_shows(*st, req); });
  r.post("/libraries/{lib_id}/shows", [st](Request& req) { return pick_show(*st, req); });
  r.del("/libraries/{lib_id}/shows/{show_id}", [st](Request& req) { return unpick_show(*st, req); });
  r.get("/characters/{char_id}/who", [st](Request& req) { return who_is_this(*st, req); });
  r.post("/characters/{char_id}/name-as", [st](Request& req) { return name_as(*st, req); });
  return r;
}

}  // namespace reelkit::api::routes
