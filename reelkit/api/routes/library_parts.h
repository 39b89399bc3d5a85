// Internal to the libraries area: index rows as JSON answers (keys in table order), the way a
// path sent by a client becomes the agent's path, the scan runner of the shared state, and the
// functions with which scans.cpp and files.cpp hang their routes on the libraries router.
// Stateless; safe on any worker thread.
#pragma once

#include <filesystem>
#include <string>

#include "reelkit/api/http.h"
#include "reelkit/index/repo/records.h"
#include "reelkit/index/sqlite.h"

namespace reelkit {
class PathMap;
}
namespace reelkit::api {
struct AppState;
}
namespace reelkit::ingest {
class IngestRunner;
}

namespace reelkit::api::routes::detail {

json library_json(const index::Library& lib);
json job_json(const index::Job& job);
json asset_json(const index::Asset& asset);

// The client's path in the agent's form: translated by the path map, a leading "~" expanded to
// the home folder of the user the agent runs as.
std::filesystem::path agent_path(const PathMap& paths, const std::string& sent);
// The runner of the shared state; 503 when this agent runs without one (reduced modes).
ingest::IngestRunner& runner(const AppState& state);
// The library's row; 404 "library not found" unless it exists, 409 while its removal is under
// way.
index::Library require_library(const AppState& state, index::Connection& conn, const std::string& lib_id);
// The same in a unit of work of its own.
void require_library(const AppState& state, const std::string& lib_id);
Response no_content();

// Scan control, queue order and improvements (scans.cpp); files and jobs (files.cpp).
void add_scan_routes(Router& r, AppState& state);
void add_improvement_routes(Router& r, AppState& state);
void add_listing_routes(Router& r, AppState& state);
// A job row with what the runner knows beyond it: `pending`, then the live progress keys.
json with_pending(const AppState& state, const index::Job& job);

}  // namespace reelkit::api::routes::detail
