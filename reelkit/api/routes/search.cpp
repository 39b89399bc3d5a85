// The search routes: the text search (a quick answer, then a refined one that re-ranks the
// candidates the quick one kept for CANDIDATES_TTL seconds), search by picture, similar shots,
// verdicts on results, test searches and the shows list.
//
// Every handler runs on a server worker thread with its own index sessions; the searches borrow
// connections kept open between them. The candidate cache is the only state shared between
// requests and guards itself; searches run outside its lock.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "reelkit/account/feedback.h"
#include "reelkit/api/background.h"
#include "reelkit/api/deps.h"
#include "reelkit/api/routes/areas.h"
#include "reelkit/api/routes/result_records.h"
#include "reelkit/api/routes/search_cache.h"
#include "reelkit/api/schemas.h"
#include "reelkit/api/search_log.h"
#include "reelkit/api/state.h"
#include "reelkit/host/trace.h"
#include "reelkit/index/database.h"
#include "reelkit/index/repo/shows.h"
#include "reelkit/search/anime.h"
#include "reelkit/search/hybrid.h"
#include "reelkit/search/image.h"
#include "reelkit/search/left_out.h"
#include "reelkit/search/providers.h"
#include "reelkit/search/semantic.h"
#include "reelkit/search/thumbnails.h"
#include "reelkit/search/visual.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"

namespace reelkit::api::routes {

namespace {


// A test moment in a file whose length the scan did not learn may lie at most this late: ten
// days, beyond any recording an editor works with.
constexpr double MAX_UNKNOWN_LENGTH_SEC = 864000.0;

[[noreturn]] void bad_query(const std::string& name, const std::string& type, const std::string& msg,
                            const std::string& input) {
  throw HttpError(422, json::array({json{{"type", type}, {"loc", json::array({"query", name})}, {"msg", msg},
                                         {"input", input}}}));
}

std::optional<long long> int_param(const Request& req, const std::string& name) {
  auto raw = req.query_param(name);
  if (!raw) return std::nullopt;
  auto n = util::py_int(*raw);
  if (!n) bad_query(name, "int_parsing", "Input should be a valid integer, unable to parse string as an integer", *raw);
  return n;
}

std::optional<bool> bool_param(const Request& req, const std::string& name) {
  auto raw = req.query_param(name);
  if (!raw) return std::nullopt;
  const std::string v = util::ascii_lower(*raw);
  if (v == "true" || v == "1" || v == "yes" || v == "on" || v == "t" || v == "y") return true;
  if (v == "false" || v == "0" || v == "no" || v == "off" || v == "f" || v == "n") return false;
  bad_query(name, "bool_parsing", "Input should be a valid boolean, unable to interpret input", *raw);
}

std::optional<std::string> set_or_none(const std::optional<std::string>& s) {
  return s && !s->empty() ? s : std::nullopt;
}

// The models one request reads, held for the whole request.
struct HeldModels {
  std::shared_ptr<models::ImageEmbedder> embedder;
  std::shared_ptr<search::QueryEmbedder> text_embedder;
  std::shared_ptr<search::Reranker> reranker;
  std::shared_ptr<const search::VideoRanker> video;
  search::CharacterServices characters;
  std::vector<std::string> left_out;

  explicit HeldModels(const AppState& st, bool all = true) {
    if (!st.search_models) return;
    embedder = st.search_models->embedder();
    if (!all) return;
    text_embedder = st.search_models->text_embedder();
    reranker = st.search_models->reranker();
    video = st.search_models->video_ranker();
    characters = st.search_models->characters();
  }
  search::SearchModels view(const AppState& st) {
    search::SearchModels m;
    m.index = st.visual.get();
    m.embedder = embedder.get();
    m.text_embedder = text_embedder.get();
    m.semantic_index = st.semantic.get();
    m.characters = characters;
    m.left_out = &left_out;
    return m;
  }
};

// The parts the search left out and why: `left_out` names them (as it always has), and
// `left_out_why` gives, in the same order, {"part", "reason" ("missing" or "failed"), "text"}.
void tell_left_out(json& out, AppState& st, const std::vector<std::string>& met, const std::set<std::string>& kinds) {
  auto* providers = st.search_models.get();
  const auto parts = search::left_out_parts(
      met,
      [providers](const std::string& part) {
        return providers ? providers->installed(part) : std::optional<bool>();
      },
      kinds,
      [&st](const std::string& part) -> std::optional<std::string> {
        if (part == search::PART_PICTURES && st.visual) return st.visual->store_problem();
        if (part == search::PART_MEANING && st.semantic) return st.semantic->store_problem();
        return std::nullopt;
      });
  json names = json::array(), why = json::array();
  for (const auto& p : parts) {
    names.push_back(p.part);
    json e = json::object();
    e["part"] = p.part;
    e["reason"] = p.reason;
    e["text"] = p.text;
    why.push_back(std::move(e));
  }
  out["left_out"] = std::move(names);
  out["left_out_why"] = std::move(why);
}

json exact_match(const std::vector<search::SearchHit>& results) {
  if (results.empty()) return nullptr;
  for (const auto& r : results)
    if (r.match == "direct") return true;
  return false;
}

}  // namespace

Router search_router(AppState& state) {
  Router r;
  AppState* st = &state;
  auto cache = std::make_shared<CandidateCache>();
  if (!state.search_log) state.search_log = std::make_shared<SearchLogWriter>();
  auto search_log = state.search_log;

  r.get("/search", [st, cache, search_log](Request& req) {
    // The search's parts run on the app's helpers beside this thread.
    util::HelperScope helpers(&st->search_helpers);
    const std::string q = req.query_param("q").value_or("");
    const auto library_id = req.query_param("library_id");
    const int limit = int(std::max<long long>(1, std::min<long long>(int_param(req, "limit").value_or(50), 200)));
    const auto show = req.query_param("show"), kinds = req.query_param("kinds"),
               character = req.query_param("character"), file = req.query_param("file");
    const bool action = bool_param(req, "action").value_or(false);
    const bool want_rerank = bool_param(req, "rerank").value_or(true);

    search::Filters filters;
    filters.show = set_or_none(show);
    filters.character = set_or_none(character);
    filters.file = set_or_none(file);
    filters.action = action;
    if (kinds && !kinds->empty()) {
      size_t start = 0;
      while (start <= kinds->size()) {
        size_t comma = kinds->find(',', start);
        if (comma == std::string::npos) comma = kinds->size();
        const std::string name = kinds->substr(start, comma - start);
        for (const auto& [group, _] : search::KIND_GROUPS)
          if (group == name) filters.kinds.insert(name);
        start = comma + 1;
      }
    }

    HeldModels held(*st);
    search::SearchModels models = held.view(*st);
    const bool blank = util::strip(q).empty();
    search::Reranker* reranker = want_rerank && !blank ? held.reranker.get() : nullptr;

    const CandidateKey key{q,      or_null(library_id), limit, or_null(show), or_null(kinds), action,
                           or_null(character), or_null(file),
                           held.text_embedder ? json(held.text_embedder->model_id()) : json(nullptr)};
    const double now = perf_counter();
    ResultRecords results;
    json timings;
    bool final_answer = false;
    db(*st).warm_session([&](index::Connection& conn) {
      reelkit::timing timed;
      std::optional<std::vector<search::SearchHit>> candidates = cache->get(key, now);
      if (!candidates) {
        search::SearchOptions so;
        so.library_id = library_id;
        so.limit = limit;
        so.filters = filters;
        candidates = search::search_candidates(conn, q, models, so);
        // An answer given while an index still loads is not the answer once it is loaded.
        const bool loading = std::any_of(held.left_out.begin(), held.left_out.end(), search::is_loading);
        if (held.reranker && !reranker && !loading) cache->put(key, now, *candidates);
      }
      search::HybridOptions ho;
      ho.library_id = library_id;
      ho.limit = limit;
      ho.thumbs_dir = app_settings(*st).thumbs_dir();
      ho.filters = filters;
      ho.reranker = reranker;
      ho.candidates = &*candidates;
      ho.video = reranker ? held.video.get() : nullptr;
      results = result_records(app_paths(*st), search::hybrid_search(conn, q, models, ho), true);
      final_answer = reranker || !held.reranker || blank;
      timed.record().set("total", util::round_half_even(perf_counter() - now, 4));
      timings = timed.record().to_json();
    });
    st->set_last_search(perf_counter());
    if (st->background) st->background->runner().stop_looks();
    if (reranker && st->search_models) st->search_models->release_refine();

    json search_id = nullptr;
    if (final_answer) {
      json logged_filters = {{"show", or_null(show)}, {"kinds", or_null(kinds)}, {"action", action},
                             {"character", or_null(character)}, {"file", or_null(file)}};
      // Written behind the answer: the write would wait for a scan's unit of work. Only what
      // the log keeps of the results is queued.
      if (st->db) search_id = search_log->log(st->db, q, logged_filters, std::move(results.logged), timings);
    }
    json exact = reranker ? exact_match(results.hits) : json(nullptr);
    json out = json::object();
    out["query"] = q;
    out["results"] = nullptr;
    out["search_id"] = search_id;
    out["timings"] = timings;
    out["reranked"] = reranker != nullptr;
    out["rerank_available"] = held.reranker != nullptr;
    out["exact_match"] = std::move(exact);
    tell_left_out(out, *st, held.left_out, filters.kinds);
    return json_body_with(out, results);
  });

  r.post("/search/image", [st, search_log](Request& req) {
    util::HelperScope helpers(&st->search_helpers);
    json body = validate_body(body_record("ImageSearchBody"), req);
    // The picture's text can be tens of megabytes: it is read where the record holds it, the
    // body it came in is let go of first (nothing reads it again), and the text once decoded.
    std::string().swap(req.body);
    const std::string jpeg = search::decode_image(body["image"].get_ref<const std::string&>());
    body["image"] = nullptr;
    auto text_or_none = [&](const char* k) {
      return body[k].is_null() ? std::optional<std::string>() : std::optional<std::string>(body[k].get<std::string>());
    };
    search::ImageFilters filters;
    filters.show = set_or_none(text_or_none("show"));
    filters.file = set_or_none(text_or_none("file"));
    filters.action = body["action"].get<bool>();
    HeldModels held(*st, false);
    ResultRecords results;
    json search_id;
    db(*st).warm_session([&](index::Connection& conn) {
      std::vector<search::SearchHit> hits;
      if (held.embedder) {
        search::ImageSearchOptions o;
        o.library_id = text_or_none("library_id");
        o.filters = filters;
        o.limit = body["limit"].get<int>();
        o.thumbs_dir = app_settings(*st).thumbs_dir();
        o.steps = search::image_search_steps(filters);
        try {
          hits = search::image_search(conn, *st->visual, *held.embedder, jpeg, o);
        } catch (const search::IndexLoading&) {
          held.left_out.push_back(search::loading_part(search::PART_PICTURES));
        }
      } else {
        held.left_out.push_back(search::PART_PICTURES);
      }
      results = result_records(app_paths(*st), std::move(hits), true);
    });
    // Written behind the answer, as the text search's row: the write would wait for a scan's
    // unit of work.
    json logged = {{"show", body["show"]}, {"file", body["file"]}, {"action", body["action"]}};
    search_id = search_log->log(st->db, search::SCREENSHOT_QUERY, logged, std::move(results.logged), std::nullopt);
    json out = json::object();
    out["query"] = search::SCREENSHOT_QUERY;
    out["results"] = nullptr;
    out["search_id"] = search_id;
    out["reranked"] = false;
    out["rerank_available"] = false;
    out["exact_match"] = exact_match(results.hits);
    tell_left_out(out, *st, held.left_out, {"visual"});
    return json_body_with(out, results);
  });

  r.get("/shots/{shot_id}/similar", [st](Request& req) {
    util::HelperScope helpers(&st->search_helpers);
    const std::string shot_id = req.path_params.at("shot_id");
    const auto library_id = req.query_param("library_id");
    const int limit = int(std::max<long long>(1, std::min<long long>(int_param(req, "limit").value_or(30), 100)));
    HeldModels held(*st, false);
    search::SearchModels models = held.view(*st);
    const ResultRecords results = db(*st).warm_session([&](index::Connection& conn) {
      if (!conn.query_one("SELECT 1 FROM shots WHERE id = ?", {shot_id})) throw HttpError(404, "shot not found");
      return result_records(app_paths(*st),
                            search::similar(conn, shot_id, models, library_id, limit, app_settings(*st).thumbs_dir()),
                            false);
    });
    return json_body_with(json{{"results", nullptr}}, results);
  });

  r.get("/tests/next", [st](Request& req) {
    const std::string kind = req.query_param("kind").value_or("visual");
    if (kind != "visual" && kind != "dialogue") throw HttpError(400, "kind is visual or dialogue");
    const auto library_id = req.query_param("library_id");
    std::optional<feedback::TestTarget> target;
    int64_t saved = 0;
    db(*st).session([&](index::Connection& conn) {
      target = feedback::test_target(conn, kind, library_id);
      saved = conn.query_one("SELECT COUNT(*) FROM test_searches")->integer(size_t{0});
    });
    if (!target) throw HttpError(404, "nothing scanned yet");
    json out = target->to_json();
    if (target->thumb_path && !target->thumb_path->empty()) {
      out.erase("thumb_path");
      auto url = search::data_url(app_settings(*st).thumbs_dir(), *target->thumb_path);
      out["thumb"] = url ? json(*url) : json(nullptr);
    }
    out["path"] = app_paths(*st).to_host(target->path);
    out["saved"] = saved;
    return Response::json_body(out);
  });

  r.post("/tests", [st](Request& req) {
    json body = validate_body(body_record("TestSearchBody"), req);
    json out;
    db(*st).session([&](index::Connection& conn) {
      const std::string asset = body["asset_id"].get<std::string>();
      // The index's reference would refuse the row; a file that is not indexed is answered as
      // the other routes answer one.
      auto file = conn.query_one("SELECT duration_sec FROM media_assets WHERE id = ?", {asset});
      if (!file) throw HttpError(404, "file not found");
      // A moment that ends before it starts, or lies past the end of its file, can never be
      // found: stored, it would only count as a miss in every later score.
      const double start = body["start_sec"].get<double>(), end = body["end_sec"].get<double>();
      if (end < start) throw HttpError(422, "the moment ends before it starts");
      const std::optional<double> length = file->opt_real("duration_sec");
      // A second of slack: a shot's or a line's end may lie a little past the probed length.
      const double last = length ? *length + 1.0 : MAX_UNKNOWN_LENGTH_SEC;
      if (start > last || end > last) throw HttpError(422, "the moment lies past the end of its file");
      std::string id = feedback::save_test(conn, body["query"].get<std::string>(), body["kind"].get<std::string>(),
                                           asset, body["start_sec"].get<double>(), body["end_sec"].get<double>());
      out = json{{"id", id}, {"saved", conn.query_one("SELECT COUNT(*) FROM test_searches")->integer(size_t{0})}};
    });
    return Response::json_body(out, 201);
  });

  r.get("/shows", [st](Request& req) {
    const auto library_id = req.query_param("library_id");
    auto rows = db(*st).session([&](index::Connection& conn) { return index::list_shows(conn, library_id); });
    json out = json::array();
    for (const auto& s : rows) {
      json e = json::object();
      e["show"] = s.show;
      e["episodes"] = s.episodes;
      e["first_season"] = s.first_season ? json(*s.first_season) : json(nullptr);
      e["last_season"] = s.last_season ? json(*s.last_season) : json(nullptr);
      out.push_back(std::move(e));
    }
    return Response::json_body(out);
  });

  r.post("/feedback", [st, search_log](Request& req) {
    json body = validate_body(body_record("FeedbackBody"), req);
    search_log->flush();
    try {
      db(*st).session([&](index::Connection& conn) {
        feedback::rate(conn, body["search_id"].get<std::string>(), body["key"].get<std::string>(),
                       body["verdict"].get<std::string>());
      });
    } catch (const feedback::UnknownResult&) {
      throw HttpError(404, "that search or result isn't in the log");
    }
    Response resp;
    resp.status = 204;
    resp.content_type = "";
    return resp;
  });

  return r;
}

}  // namespace reelkit::api::routes
