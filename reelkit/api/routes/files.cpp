// The read-only lists of the libraries area: scan jobs with what the runner knows beyond their
// stored rows (a pause or stop asked for, live progress), one library's files as full rows,
// every file for the search's file filter, and how many files each kind of search can find
// yet. The panel polls the job list every second while a scan runs, so it stays one query of
// at most 50 rows plus the runner's memory. Part of the libraries router (libraries.cpp).
#include <optional>
#include <string>
#include <vector>

#include "reelkit/api/deps.h"
#include "reelkit/api/routes/library_parts.h"
#include "reelkit/api/state.h"
#include "reelkit/index/database.h"
#include "reelkit/index/repo/assets.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/ingest/pipeline.h"

namespace reelkit::api::routes::detail {

json with_pending(const AppState& state, const index::Job& job) {
  json out = job_json(job);
  if (!state.runner) {
    out["pending"] = nullptr;
    return out;
  }
  // An end the disk kept from the row is the job's status all the same.
  if (auto end = state.runner->unstored_end(job.id)) {
    out["status"] = end->status;
    out["error"] = end->error ? json(*end->error) : json(nullptr);
    out["detail"] = nullptr;
    out["pending"] = nullptr;
    return out;
  }
  std::optional<std::string> pending = state.runner->pending(job);
  out["pending"] = pending ? json(*pending) : json(nullptr);
  json report = state.runner->progress_report(job);
  if (report.is_object())
    for (const auto& [key, value] : report.items()) out[key] = value;
  return out;
}

void add_listing_routes(Router& r, AppState& state) {
  AppState* st = &state;

  r.get("/libraries/{lib_id}/assets", [st](Request& req) {
    const std::string lib_id = req.path_params.at("lib_id");
    auto assets = db(*st).session([&](index::Connection& conn) { return index::list_assets(conn, lib_id); });
    const PathMap& paths = app_paths(*st);
    json out = json::array();
    for (const auto& a : assets) {
      json row = asset_json(a);
      out.push_back(present(paths, row));
    }
    return Response::json_body(out);
  });

  r.get("/files", [st](Request& req) {
    std::optional<std::string> lib_id = req.query_param("library_id");
    index::Value bound = lib_id ? index::Value{*lib_id} : index::Value{index::Null{}};
    // A file that could not be read has nothing to find: the file filter does not offer it.
    auto rows = db(*st).session([&](index::Connection& conn) {
      return conn.query(
          "SELECT id, library_id, path, COALESCE(show_label, show) AS shown, season, episode "
          "FROM media_assets WHERE (? IS NULL OR library_id = ?) AND status <> 'error' "
          "ORDER BY (media_assets.show IS NULL), shown COLLATE NOCASE, season, episode, path",
          {bound, bound});
    });
    const PathMap& paths = app_paths(*st);
    json out = json::array();
    for (const auto& row : rows) {
      auto season = row.opt_integer("season");
      auto episode = row.opt_real("episode");
      auto show = row.opt_text("shown");
      json entry = {{"id", row.text("id")},
                    {"library_id", row.text("library_id")},
                    {"path", row.text("path")},
                    {"show", show ? json(*show) : json(nullptr)},
                    {"season", season ? json(*season) : json(nullptr)},
                    {"episode", episode ? json(*episode) : json(nullptr)}};
      out.push_back(present(paths, entry));
    }
    return Response::json_body(out);
  });

  r.get("/files/ready", [st](Request&) {
    json out = db(*st).session([](index::Connection& conn) {
      auto count = [&](const char* sql) {
        auto row = conn.query_one(sql);
        return row ? row->integer(size_t{0}) : int64_t{0};
      };
      return json{{"files", count("SELECT COUNT(*) FROM media_assets")},
                  {"shots", count("SELECT COUNT(DISTINCT asset_id) FROM asset_stages "
                                  "WHERE status = 'done' AND stage = 'visual'")},
                  {"dialogue", count("SELECT COUNT(DISTINCT asset_id) FROM asset_stages "
                                     "WHERE status = 'done' AND stage IN ('transcribe', 'subtitles')")}};
    });
    return Response::json_body(out);
  });

  r.get("/jobs", [st](Request& req) {
    std::optional<std::string> lib_id = req.query_param("library_id");
    json out = db(*st).session([&](index::Connection& conn) {
      json jobs = json::array();
      for (const auto& job : index::list_jobs(conn, lib_id)) jobs.push_back(with_pending(*st, job));
      return jobs;
    });
    return Response::json_body(out);
  });

  r.get("/jobs/{job_id}", [st](Request& req) {
    const std::string job_id = req.path_params.at("job_id");
    auto job = db(*st).session([&](index::Connection& conn) { return index::get_job(conn, job_id); });
    if (!job) throw HttpError(404, "job not found");
    return Response::json_body(with_pending(*st, *job));
  });
}

}  // namespace reelkit::api::routes::detail
