// Libraries, their files and scan queue, and scan jobs: the one router of the libraries area.
// This file holds the library routes themselves (list, create from a folder, add what the user
// picked or dropped, read, delete) and the per-library settings (show label, moved folder,
// audio language, faces on or off, deleting face data, taking a picked file out); scans.cpp
// adds scan control, the queue and the improvements, files.cpp the file and job lists.
//
// Every handler is a plain blocking function on a worker thread. What a request writes is one
// unit of work on the index; a scan is handed to the runner only after that unit committed,
// so a refused request never leaves a half-made library behind and the scan reads the new rows.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "reelkit/api/deps.h"
#include "reelkit/api/routes/areas.h"
#include "reelkit/api/routes/library_parts.h"
#include "reelkit/api/schemas.h"
#include "reelkit/api/state.h"
#include "reelkit/index/database.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/index/repo/lines.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/media/discover.h"
#include "reelkit/people/casts.h"
#include "reelkit/people/characters.h"
#include "reelkit/settings/storage_move.h"
#include "reelkit/util/log.h"

namespace reelkit::api::routes {

namespace fs = std::filesystem;

namespace detail {

namespace {

template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace

json library_json(const index::Library& lib) {
  json row = {{"id", lib.id},
              {"name", lib.name},
              {"root_path", lib.root_path},
              {"created_at", lib.created_at},
              {"kind", lib.kind},
              {"show_label", opt(lib.show_label)},
              {"audio_pref", lib.audio_pref},
              {"steps_recipe", opt(lib.steps_recipe)},
              {"faces_off", lib.faces_off},
              {"asset_count", lib.asset_count},
              {"unreadable_count", lib.unreadable_count}};
  if (lib.real_faces) row["real_faces"] = *lib.real_faces;
  return row;
}

json job_json(const index::Job& job) {
  return {{"id", job.id},
          {"library_id", job.library_id},
          {"kind", job.kind},
          {"status", job.status},
          {"total", job.total},
          {"done", job.done},
          {"error", opt(job.error)},
          {"created_at", job.created_at},
          {"updated_at", job.updated_at},
          {"detail", opt(job.detail)}};
}

json asset_json(const index::Asset& a) {
  return {{"id", a.id},
          {"library_id", a.library_id},
          {"path", a.path},
          {"fingerprint", a.fingerprint},
          {"size_bytes", a.size_bytes},
          {"duration_sec", opt(a.duration_sec)},
          {"fps", opt(a.fps)},
          {"width", opt(a.width)},
          {"height", opt(a.height)},
          {"tc_start", opt(a.tc_start)},
          {"has_audio", opt(a.has_audio)},
          {"status", a.status},
          {"error", opt(a.error)},
          {"updated_at", a.updated_at},
          {"kind", opt(a.kind)},
          {"creation_time", opt(a.creation_time)},
          {"tc_start_sec", opt(a.tc_start_sec)},
          {"language", opt(a.language)},
          {"streams_json", opt(a.streams_json)},
          {"meta_json", opt(a.meta_json)},
          {"search_text", opt(a.search_text)},
          {"show", opt(a.show)},
          {"season", opt(a.season)},
          {"episode", opt(a.episode)},
          {"queue_pos", opt(a.queue_pos)},
          {"show_label", opt(a.show_label)},
          {"footage", opt(a.footage)},
          {"edit_copy", opt(a.edit_copy)}};
}

fs::path agent_path(const PathMap& paths, const std::string& sent) {
  std::string p = paths.to_agent(sent);
  if (!p.empty() && p[0] == '~' && (p.size() == 1 || p[1] == '/')) {
    const char* home = std::getenv("HOME");
    if (home && *home) p = std::string(home) + p.substr(1);
  }
  return fs::path(p);
}

ingest::IngestRunner& runner(const AppState& state) {
  if (!state.runner) throw HttpError(503, "scans are not available in this mode");
  return *state.runner;
}

index::Library require_library(const AppState& state, index::Connection& conn, const std::string& lib_id) {
  auto lib = index::get_library(conn, lib_id);
  if (!lib) throw HttpError(404, "library not found");
  if (state.runner && state.runner->removing(lib_id)) throw ingest::LibraryRemoving();
  return *lib;
}

void require_library(const AppState& state, const std::string& lib_id) {
  db(state).session([&](index::Connection& conn) { require_library(state, conn, lib_id); });
}

Response no_content() {
  Response none;
  none.status = 204;
  none.content_type.clear();
  return none;
}

}  // namespace detail

namespace {

using detail::agent_path;
using detail::job_json;
using detail::library_json;
using detail::require_library;

util::Logger logger() { return util::get_logger("reelkit.api.routes.libraries"); }

std::optional<std::string> optional_text(const json& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

// The system reads a path only up to its first NUL, so a path holding one names another file
// than the one sent: it is neither a folder nor a file.
bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return !has_nul(p) && fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  if (has_nul(p)) return false;
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Absolute, links followed, missing parts left as written.
std::string resolved_text(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path c = fs::weakly_canonical(abs, ec);
  return (ec ? abs : c).lexically_normal().string();
}

// Whether `path` lies below `folder` at any depth (both resolved).
bool inside(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.size() <= folder.size()) return false;
  if (path.compare(0, folder.size(), folder) != 0) return false;
  return folder.back() == '/' || path[folder.size()] == '/';
}

// Why the agent will not scan this folder or file (a relative path, the whole disk, a system
// folder, the agent's own data); none when it may.
std::optional<std::string> refused(const AppState& st, const fs::path& p) {
  const Settings& s = app_settings(st);
  return refused_folder(p, {s.data_dir, s.storage_root()});
}

json presented(const PathMap& paths, const index::Library& lib) {
  json row = library_json(lib);
  return present(paths, row);
}

Response create_library(AppState& st, Request& req) {
  json body = validate_body(body_record("CreateLibrary"), req);
  const PathMap& paths = app_paths(st);
  ingest::IngestRunner& run = detail::runner(st);
  const std::string sent = body["path"].get<std::string>();
  fs::path folder = agent_path(paths, sent);
  if (auto reason = refused(st, folder)) throw HttpError(400, *reason);
  if (!is_folder(folder)) {
    std::string detail = "not a folder: " + echoed(sent);
    if (paths) detail += " (is it inside a folder mapped by RK_PATH_MAP?)";
    throw HttpError(400, detail);
  }
  std::optional<std::string> name = optional_text(body["name"]);
  if (name && name->empty()) name.reset();
  std::optional<index::Library> made;
  db(st).session([&](index::Connection& conn) {
    // The write lock from the first read: two requests for one folder make one library, and the
    // folder's library found is not deleted under this request before it is read.
    conn.begin_immediate();
    made = index::create_library(conn, folder, name, optional_text(body["show_label"]));
    // A folder whose library is being removed becomes a library again once the removal is over.
    if (run.removing(made->id)) throw ingest::LibraryRemoving();
  });
  const index::Library& lib = *made;
  index::Job job = run.submit_index(lib.id);
  return Response::json_body({{"library", presented(paths, lib)}, {"job", job_json(job)}}, 201);
}

Response add_media(AppState& st, Request& req) {
  json body = validate_body(body_record("AddMedia"), req);
  const PathMap& paths = app_paths(st);
  ingest::IngestRunner& run = detail::runner(st);
  std::optional<std::string> label = optional_text(body["show_label"]);

  json answered = json::array();
  json skipped = json::array();
  std::vector<std::string> to_scan;
  std::vector<fs::path> picked;

  db(st).session([&](index::Connection& conn) {
    // The write lock from the first read: a removal of the last picked file decides under it
    // too, so either it sees the files added here or this sees the removal under way.
    conn.begin_immediate();
    // Folder libraries by their resolved folder, oldest first; new ones join at the end.
    std::vector<std::pair<std::string, index::Library>> folders;
    for (auto& lib : index::list_libraries(conn))
      if (lib.kind == "folder") folders.emplace_back(lib.root_path, lib);

    std::vector<std::pair<std::string, fs::path>> pairs;
    for (const auto& entry : body["paths"]) {
      std::string sent = entry.get<std::string>();
      pairs.emplace_back(sent, agent_path(paths, sent));
    }
    auto skip = [&](const std::string& sent, const std::string& reason) {
      skipped.push_back({{"path", echoed(sent)}, {"reason", reason}});
    };
    // Dangerous or relative paths are answered first and looked at no further.
    std::vector<std::pair<std::string, fs::path>> allowed;
    for (auto& [sent, agent] : pairs) {
      if (auto reason = refused(st, agent))
        skip(sent, *reason);
      else
        allowed.emplace_back(sent, agent);
    }
    pairs = std::move(allowed);

    // Every folder of the request becomes a library before any file is looked at, so the order
    // of the entries does not change which files count as already in a library.
    for (const auto& [sent, agent] : pairs) {
      if (!is_folder(agent)) continue;
      index::Library lib = index::create_library(conn, agent, std::nullopt, label);
      if (run.removing(lib.id)) throw ingest::LibraryRemoving();
      bool known = false;
      for (auto& [root, row] : folders)
        if (root == lib.root_path) {
          row = lib;
          known = true;
        }
      if (!known) folders.emplace_back(lib.root_path, lib);
      answered.push_back(presented(paths, lib));
      to_scan.push_back(lib.id);
    }
    for (const auto& [sent, agent] : pairs) {
      if (is_folder(agent)) continue;
      if (is_file(agent) && media::is_media(agent)) {
        std::string file = resolved_text(agent);
        const index::Library* holder = nullptr;
        for (const auto& [root, row] : folders)
          if (inside(file, root)) {
            holder = &row;
            break;
          }
        if (holder)
          skip(sent, "already in " + holder->name);
        else
          picked.push_back(agent);
      } else if (is_file(agent)) {
        skip(sent, "not a video or audio file");
      } else {
        skip(sent, "not found");
      }
    }
    if (!picked.empty()) {
      index::Library files = index::files_library(conn);
      if (run.removing(files.id)) throw ingest::LibraryRemoving();
      index::add_library_files(conn, files.id, picked, label);
      auto fresh = index::get_library(conn, files.id);
      answered.push_back(presented(paths, fresh ? *fresh : files));
      to_scan.push_back(files.id);
    }
  });

  if (answered.empty()) {
    std::string detail;
    for (const auto& s : skipped) {
      if (!detail.empty()) detail += "; ";
      detail += s["path"].get<std::string>() + ": " + s["reason"].get<std::string>();
    }
    throw HttpError(400, detail.empty() ? "nothing to add" : detail);
  }
  json jobs = json::array();
  std::vector<std::string> seen;
  for (const auto& id : to_scan) {
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    jobs.push_back(job_json(run.submit_index(id)));
  }
  return Response::json_body({{"libraries", answered},
                              {"jobs", jobs},
                              {"files_added", static_cast<int64_t>(picked.size())},
                              {"skipped", skipped}},
                             201);
}

Response set_show(AppState& st, Request& req) {
  json body = validate_body(body_record("ShowLabel"), req);
  const std::string lib_id = req.path_params.at("lib_id");
  const PathMap& paths = app_paths(st);
  std::optional<std::vector<std::string>> listed;
  if (body["paths"].is_array() && !body["paths"].empty()) {
    listed.emplace();
    for (const auto& p : body["paths"]) listed->push_back(paths.to_agent(p.get<std::string>()));
  }
  int64_t files = db(st).session([&](index::Connection& conn) {
    require_library(st, conn, lib_id);
    const int64_t n = index::set_show_label(conn, lib_id, optional_text(body["label"]), listed);
    // The names are checked again against the new label at once: automatic names and matches
    // are undone and the faces placed again (what the user placed or named stays, small groups
    // are kept).
    people::assign_characters(conn, lib_id, /*tidy=*/false, /*rematch=*/true);
    // Groups named from a show their files no longer belong to are unnamed, then named from the
    // right cast; faces may then join the groups just named.
    if (people::name_from_portraits(conn, lib_id) > 0) people::assign_characters(conn, lib_id, /*tidy=*/false);
    return n;
  });
  return Response::json_body({{"ok", true}, {"files", files}});
}

Response move_library(AppState& st, Request& req) {
  json body = validate_body(body_record("MoveLibrary"), req);
  const std::string lib_id = req.path_params.at("lib_id");
  const PathMap& paths = app_paths(st);
  const std::string sent = body["path"].get<std::string>();
  fs::path root = agent_path(paths, sent);
  if (auto reason = refused(st, root)) throw HttpError(400, *reason);
  if (!is_folder(root)) throw HttpError(400, "not a folder: " + echoed(sent));
  ingest::IngestRunner& run = detail::runner(st);
  index::Library lib = db(st).session([&](index::Connection& conn) {
    auto current = require_library(st, conn, lib_id);
    if (current.kind != "folder") throw HttpError(400, "only folder libraries can be moved");
    auto other =
        conn.query_one("SELECT name FROM libraries WHERE root_path = ? AND id != ?", {resolved_text(root), lib_id});
    if (other) throw HttpError(409, "that folder is already the library " + other->text("name"));
    auto moved = index::move_library(conn, lib_id, root);
    if (!moved) throw HttpError(404, "library not found");
    return *moved;
  });
  index::Job job = run.submit_index(lib.id);
  return Response::json_body({{"library", presented(paths, lib)}, {"job", job_json(job)}});
}

Response set_audio(AppState& st, Request& req) {
  json body = validate_body(body_record("AudioPrefBody"), req);
  const std::string lib_id = req.path_params.at("lib_id");
  int64_t redo = db(st).session([&](index::Connection& conn) {
    require_library(st, conn, lib_id);
    conn.execute("UPDATE libraries SET audio_pref = ? WHERE id = ?", {body["pref"].get<std::string>(), lib_id});
    return index::reset_multilingual_transcripts(conn, lib_id);
  });
  return Response::json_body({{"ok", true}, {"files_to_redo", redo}});
}

Response set_faces(AppState& st, Request& req) {
  json body = validate_body(body_record("FacesBody"), req);
  const std::string lib_id = req.path_params.at("lib_id");
  bool on = body["on"].get<bool>();
  db(st).session([&](index::Connection& conn) {
    require_library(st, conn, lib_id);
    conn.execute("UPDATE libraries SET faces_off = ? WHERE id = ?", {int64_t{on ? 0 : 1}, lib_id});
  });
  return Response::json_body({{"ok", true}, {"faces_off", !on}});
}

Response delete_faces(AppState& st, Request& req) {
  const std::string lib_id = req.path_params.at("lib_id");
  // A scan working through the library's files would write faces again behind the deletion; a
  // paused scan resumes in the middle of its steps, so it refuses too. The runner's file in work
  // and its running libraries answer for this process, the job rows also for a scan between
  // files or held at a pause.
  const char* scanning = "This folder is being scanned: pause or stop the scan first.";
  ingest::IngestRunner& run = detail::runner(st);
  if (run.removing(lib_id)) throw ingest::LibraryRemoving();
  auto active = run.scanning();
  if (run.current(lib_id) || std::find(active.begin(), active.end(), lib_id) != active.end())
    throw HttpError(409, scanning);
  std::vector<std::string> crops = db(st).session([&](index::Connection& conn) {
    for (const auto& job : index::list_jobs(conn, lib_id))
      if (job.status == "running" || job.status == "paused") throw HttpError(409, scanning);
    require_library(st, conn, lib_id);
    conn.execute("UPDATE libraries SET faces_off = 1 WHERE id = ?", {lib_id});
    return index::delete_face_data(conn, lib_id);
  });
  std::error_code ec;
  fs::path base = fs::weakly_canonical(app_settings(st).thumbs_dir(), ec);
  if (ec) base = app_settings(st).thumbs_dir();
  const std::string base_text = base.string();
  int64_t deleted = 0;
  for (const auto& rel : crops) {
    // Only pictures inside the thumbnails folder: a recorded path that climbs out is skipped.
    std::string target = resolved_text(base / rel);
    if (!inside(target, base_text)) continue;
    std::error_code rm;
    if (fs::remove(target, rm)) {
      ++deleted;
    } else if (rm && rm != std::errc::no_such_file_or_directory) {
      logger()->warn("couldn't delete face picture {}: {}", target, rm.message());
    }
  }
  logger()->info("deleted face data of library {}: {} faces, {} pictures", lib_id, crops.size(), deleted);
  return Response::json_body({{"ok", true}, {"faces", static_cast<int64_t>(crops.size())}});
}

// Takes the file out of the picked-files list, and the library with it when no file is left.
// True when the library went.
bool take_out(index::Connection& conn, const std::string& lib_id, const std::string& path) {
  index::remove_library_file(conn, lib_id, path);
  if (!index::library_files(conn, lib_id).empty()) return false;
  index::delete_library(conn, lib_id);
  return true;
}

Response remove_file(AppState& st, Request& req) {
  json body = validate_body(body_record("RemoveFile"), req);
  const std::string lib_id = req.path_params.at("lib_id");
  const std::string path = app_paths(st).to_agent(body["path"].get<std::string>());
  ingest::IngestRunner& run = detail::runner(st);
  // Taking out the last file takes the library with it, and not under its running scan (the
  // scan's late writes would name files the deletion removed). Whether the file is the last
  // is decided in the transaction that removes it, holding the write lock from its first read:
  // two removals at once then see each other's, and an add of picked files either comes first
  // or finds the removal under way. The removal begins inside it: with no scan running, the
  // library goes in this same transaction; otherwise it goes when the scan has ended, and the
  // library answers 409 until then.
  std::optional<ingest::IngestRunner::Removal> removal;
  const bool emptied = db(st).session([&](index::Connection& conn) {
    conn.begin_immediate();
    auto lib = index::get_library(conn, lib_id);
    if (!lib || lib->kind != "files") throw HttpError(404, "not a picked-files library");
    if (run.removing(lib_id)) throw ingest::LibraryRemoving();
    const std::vector<std::string> files = index::library_files(conn, lib_id);
    if (std::find(files.begin(), files.end(), path) == files.end()) throw HttpError(404, "file not in this library");
    if (files.size() > 1) return take_out(conn, lib_id, path);
    removal.emplace(run.begin_removal(
        conn, lib_id, [lib_id, path](index::Connection& c) { return take_out(c, lib_id, path); }));
    return removal->deferred() || take_out(conn, lib_id, path);
  });
  return Response::json_body({{"ok", true}, {"library_removed", emptied}});
}

}  // namespace

Router libraries_router(AppState& state) {
  AppState* st = &state;
  Router r;
  auto terms = [st](Request& req) { terms_accepted(*st, req); };

  r.get("/libraries", [st](Request&) {
    const PathMap& paths = app_paths(*st);
    auto libs = db(*st).session([](index::Connection& conn) { return index::list_libraries(conn); });
    json out = json::array();
    // A library whose removal waits for its scan to stop is gone for the user already.
    for (const auto& lib : libs)
      if (!st->runner || !st->runner->removing(lib.id)) out.push_back(presented(paths, lib));
    return Response::json_body(out);
  });
  r.post("/libraries", [st](Request& req) { return create_library(*st, req); }, {terms});
  r.post("/libraries/add", [st](Request& req) { return add_media(*st, req); }, {terms});
  r.put("/libraries/{lib_id}/show", [st](Request& req) { return set_show(*st, req); });
  r.put("/libraries/{lib_id}/folder", [st](Request& req) { return move_library(*st, req); });
  r.put("/libraries/{lib_id}/audio", [st](Request& req) { return set_audio(*st, req); });
  r.post("/libraries/{lib_id}/faces", [st](Request& req) { return set_faces(*st, req); });
  r.post("/libraries/{lib_id}/faces/delete", [st](Request& req) { return delete_faces(*st, req); });
  r.post("/libraries/{lib_id}/files/remove", [st](Request& req) { return remove_file(*st, req); });
  r.get("/libraries/{lib_id}", [st](Request& req) {
    const std::string lib_id = req.path_params.at("lib_id");
    auto lib = db(*st).session([&](index::Connection& conn) { return require_library(*st, conn, lib_id); });
    return Response::json_body(presented(app_paths(*st), lib));
  });
  r.del("/libraries/{lib_id}", [st](Request& req) {
    const std::string lib_id = req.path_params.at("lib_id");
    // The library's scan is stopped, and the library goes when nothing of it runs: now, when
    // no scan of it has begun, else at the end of its scan (whose late writes would name files
    // the deletion removed), on the scan's own thread. Until then it answers 409.
    ingest::IngestRunner& run = detail::runner(*st);
    std::optional<ingest::IngestRunner::Removal> removal;
    const bool gone = db(*st).session([&](index::Connection& conn) {
      conn.begin_immediate();
      removal.emplace(run.begin_removal(
          conn, lib_id, [lib_id](index::Connection& c) { return index::delete_library(c, lib_id); }));
      return removal->deferred() || index::delete_library(conn, lib_id);
    });
    if (!gone) throw HttpError(404, "library not found");
    return detail::no_content();
  });
  detail::add_scan_routes(r, state);
  detail::add_listing_routes(r, state);
  detail::add_improvement_routes(r, state);
  return r;
}

}  // namespace reelkit::api::routes
