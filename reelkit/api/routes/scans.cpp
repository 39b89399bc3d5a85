// Scan control of one library (stop, pause, resume, scan again), its file queue in scan order
// with what each file still needs, the user's reordering of that queue, and the improvements
// an update or a changed model offers. Part of the libraries router (libraries.cpp).
//
// Stop, pause and resume only change the runner's memory and answer at once; the scan notices
// them at its next checkpoint. The accepted improvements live in the runner for this process.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reelkit/api/deps.h"
#include "reelkit/api/routes/library_parts.h"
#include "reelkit/api/schemas.h"
#include "reelkit/api/state.h"
#include "reelkit/index/database.h"
#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/index/repo/stages.h"
#include "reelkit/ingest/improvements.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/recipes.h"

namespace reelkit::api::routes::detail {

namespace {

json queue_answer(AppState& st, const std::string& lib_id) {
  ingest::IngestRunner& run = runner(st);
  const PathMap& paths = app_paths(st);
  return db(st).session([&](index::Connection& conn) {
    require_library(st, conn, lib_id);
    bool chars_on = run.features().characters_enabled();
    std::optional<std::string> current = run.current(lib_id);
    json files = json::array();
    for (const auto& asset : index::queue(conn, lib_id)) {
      std::vector<std::string> pending = run.pending_stages(conn, asset, chars_on);
      auto states = index::stage_states(conn, asset.id);
      json errors = json::array();
      for (const auto& [stage, row] : states)
        if (row.status == "error") errors.push_back(stage);
      std::string status;
      if (current && *current == asset.id)
        status = "indexing";
      else if (!pending.empty() || !states.count("probe"))
        status = "waiting";
      else if (!errors.empty())
        status = "error";
      else
        status = "done";
      json entry = {{"id", asset.id},
                    {"path", asset.path},
                    {"show", asset.show ? json(*asset.show) : json(nullptr)},
                    {"episode", asset.episode ? json(*asset.episode) : json(nullptr)},
                    {"status", status},
                    {"pending", pending},
                    {"errors", errors}};
      files.push_back(present(paths, entry));
    }
    return json{{"current", current ? json(*current) : json(nullptr)}, {"files", files}};
  });
}

// Per improvable stage, the files whose stored result was made with a recipe outside today's
// codes: the runner's own list.
json improvements_list(AppState& st, const std::optional<std::string>& lib_id) {
  ingest::IngestRunner& run = runner(st);
  auto list = db(st).session([&](index::Connection& conn) { return ingest::improvements(conn, run, lib_id); });
  json out = json::array();
  for (const auto& item : list) out.push_back({{"stage", item.stage}, {"label", item.label}, {"files", item.files}});
  return out;
}

}  // namespace

void add_scan_routes(Router& r, AppState& state) {
  AppState* st = &state;
  r.post("/libraries/{lib_id}/cancel", [st](Request& req) {
    return Response::json_body({{"cancelled", runner(*st).cancel(req.path_params.at("lib_id"))}});
  });
  r.post("/libraries/{lib_id}/pause", [st](Request& req) {
    return Response::json_body({{"paused", runner(*st).pause(req.path_params.at("lib_id"))}});
  });
  r.post("/libraries/{lib_id}/resume", [st](Request& req) {
    return Response::json_body({{"resumed", runner(*st).resume(req.path_params.at("lib_id"))}});
  });
  r.post("/libraries/{lib_id}/index",
         [st](Request& req) {
           const std::string lib_id = req.path_params.at("lib_id");
           ingest::IngestRunner& run = runner(*st);
           require_library(*st, lib_id);
           return Response::json_body(job_json(run.submit_index(lib_id)), 202);
         },
         {[st](Request& req) { terms_accepted(*st, req); }});
  r.get("/libraries/{lib_id}/queue",
        [st](Request& req) { return Response::json_body(queue_answer(*st, req.path_params.at("lib_id"))); });
  r.put("/libraries/{lib_id}/queue", [st](Request& req) {
    json body = validate_body(body_record("QueueOrder"), req);
    const std::string lib_id = req.path_params.at("lib_id");
    std::vector<std::string> order;
    for (const auto& id : body["order"]) order.push_back(id.get<std::string>());
    db(*st).session([&](index::Connection& conn) {
      require_library(*st, conn, lib_id);
      index::set_queue_order(conn, lib_id, order);
    });
    if (st->runner) st->runner->queue_reordered();  // a scan going on takes the order up next
    return Response::json_body(queue_answer(*st, lib_id));
  });
}

void add_improvement_routes(Router& r, AppState& state) {
  AppState* st = &state;
  r.get("/improvements",
        [st](Request& req) { return Response::json_body(improvements_list(*st, req.query_param("library_id"))); });
  r.post("/improvements",
         [st](Request& req) {
           json body = validate_body(body_record("ImprovementBody"), req);
           ingest::IngestRunner& run = runner(*st);
           const std::string stage = body["stage"].get<std::string>();
           ingest::accept_improvement(run, stage);
           std::vector<std::string> ids;
           const json& lib = body["library_id"];
           const bool named = lib.is_string() && !lib.get<std::string>().empty();
           db(*st).session([&](index::Connection& conn) {
             if (named) {
               // An id that names no library cannot get a job; say so instead of a server error.
               require_library(*st, conn, lib.get<std::string>());
               ids.push_back(lib.get<std::string>());
             } else {
               for (const auto& l : index::list_libraries(conn)) ids.push_back(l.id);
             }
           });
           // Of every library, one removed since it was listed has nothing to improve; the one
           // named is refused as a rescan is.
           json jobs = json::array();
           for (const auto& id : ids) {
             try {
               jobs.push_back(job_json(run.submit_index(id)));
             } catch (const ingest::LibraryGone&) {
               if (named) throw;
             } catch (const ingest::LibraryRemoving&) {
               if (named) throw;
             }
           }
           return Response::json_body({{"jobs", jobs}}, 202);
         },
         {[st](Request& req) { terms_accepted(*st, req); }});
}

}  // namespace reelkit::api::routes::detail
