// The editing area: what a user does with results once found. Preview a moment (the panel cannot
// play most source formats, so the agent cuts a small MP4 or WebM), cut a trimmed clip another
// editor opens, export picks as one FCP 7 XML or CMX 3600 EDL sequence, send picks to DaVinci
// Resolve, and ask which file to import into Premiere (the original or its MP4 editor copy).
//
// Handlers hold an index session only for their look-ups, never while ffmpeg runs. Paths come
// in and go out in the editing program's form (the path map); files are read in the agent's.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "reelkit/api/deps.h"
#include "reelkit/api/routes/areas.h"
#include "reelkit/api/schemas.h"
#include "reelkit/api/state.h"
#include "reelkit/index/database.h"
#include "reelkit/index/repo/assets.h"
#include "reelkit/ingest/convert.h"
#include "reelkit/ingest/stages/edit_copy.h"
#include "reelkit/media/export.h"
#include "reelkit/media/ffmpeg.h"
#include "reelkit/media/preview.h"
#include "reelkit/media/reasons.h"
#include "reelkit/media/resolve.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/branding.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/log.h"
#include "reelkit/util/names.h"
#include "reelkit/util/text.h"

namespace reelkit::api::routes {

namespace fs = std::filesystem;

namespace {

util::Logger log() { return util::get_logger("reelkit.api.routes.search"); }

std::string last_chars(const std::string& text, size_t n) {
  std::u32string u = util::to_u32(text);
  return u.size() <= n ? text : util::from_u32(u.substr(u.size() - n));
}

index::Asset asset_or_404(const AppState& st, const std::string& asset_id, const std::string& detail) {
  auto row = db(st).session([&](index::Connection& conn) { return index::get_asset(conn, asset_id); });
  if (!row) throw HttpError(404, detail);
  return *row;
}

// A number from the query string, refused by validation (422) when it is not one.
std::optional<double> query_number(const Request& req, const std::string& name) {
  auto raw = req.query_param(name);
  if (!raw) return std::nullopt;
  auto v = util::py_float(*raw);
  if (!v || !std::isfinite(*v))
    throw HttpError(422, json::array({json{{"type", "float_parsing"},
                                           {"loc", json::array({"query", name})},
                                           {"msg", "Input should be a valid number, unable to parse string as a number"},
                                           {"input", *raw}}}));
  return v;
}

// The channel count of the file's first sound stream, as the probe stored it.
std::optional<int> first_audio_channels(const std::optional<std::string>& streams) {
  if (!streams) return std::nullopt;
  const json j = json::parse(*streams, nullptr, false);
  if (!j.is_object() || !j.contains("audio") || !j["audio"].is_array() || j["audio"].empty()) return std::nullopt;
  const json& first = j["audio"][0];
  if (!first.is_object() || !first.contains("channels") || !first["channels"].is_number_integer()) return std::nullopt;
  const long long n = first["channels"].get<long long>();
  if (n < 1 || n > 64) return std::nullopt;
  return static_cast<int>(n);
}

std::vector<media::Clip> export_clips(const AppState& st, const json& picked) {
  const PathMap& paths = app_paths(st);
  std::vector<index::Asset> rows;
  db(st).session([&](index::Connection& conn) {
    for (const json& c : picked) {
      const std::string id = c["asset_id"].get<std::string>();
      auto row = index::get_asset(conn, id);
      if (!row) {
        // The text is what editors' panels read; the code and the id let a client leave that
        // pick out without reading an English sentence.
        HttpError e(404, "file not found: " + id);
        e.extra = {{"code", "file_not_found"}, {"asset_id", id}};
        throw e;
      }
      rows.push_back(std::move(*row));
    }
  });
  std::vector<media::Clip> clips;
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& c = picked[i];
    const index::Asset& a = rows[i];
    std::optional<double> end;
    if (!c["end_sec"].is_null()) end = c["end_sec"].get<double>();
    auto [s, e] = media::clip_range(c["start_sec"].get<double>(), end, a.duration_sec);
    media::Clip clip;
    clip.path = paths.to_host(a.path);
    clip.start = s;
    clip.end = e;
    clip.fps = a.fps;
    if (a.width) clip.width = static_cast<int>(*a.width);
    if (a.height) clip.height = static_cast<int>(*a.height);
    clip.has_audio = a.has_audio && *a.has_audio != 0;
    clip.duration = a.duration_sec;
    clip.tc_start = a.tc_start;
    clip.label = util::strip(util::without_unfit(c["label"].get<std::string>()));
    clip.channels = first_audio_channels(a.streams_json);
    clips.push_back(std::move(clip));
  }
  return clips;
}

fs::path home_dir() {
  const char* h = std::getenv("HOME");
  return h && *h ? fs::path(h) : fs::path("/");
}

// A hidden sibling with a random name: nothing another program placed beside the target (a link,
// a FIFO, a stale file) sits at a name the agent writes to. Short and independent of the target's
// name, so a target whose name is near the file system's length limit still gets one.
fs::path temp_beside(const fs::path& target) {
  return target.parent_path() / (".rk-" + util::token_urlsafe(6) + ".part");
}

void write_all(int fd, const std::string& text, const fs::path& shown) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fs::filesystem_error("can't write the file", shown, std::error_code(errno, std::generic_category()));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0)
    throw fs::filesystem_error("can't write the file", shown, std::error_code(errno, std::generic_category()));
}

// Writes `text` to a name no other file holds. The name free_path offers is claimed by creating
// it exclusively (two exports at the same moment never share or overwrite a file); the text goes
// to a hidden temporary file that replaces the claim only once it is whole. A full drive or a
// stopped agent therefore never leaves a part of a sequence under the export's name.
fs::path write_new_file(const fs::path& folder, const std::string& stem, const std::string& ext, const std::string& text) {
  for (int tries = 0; tries < 1000; ++tries) {
    const fs::path target = media::free_path(folder, stem, ext);
    int claim = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (claim < 0) {
      if (errno == EEXIST) continue;
      throw fs::filesystem_error("can't create the file", target, std::error_code(errno, std::generic_category()));
    }
    ::close(claim);
    const fs::path tmp = temp_beside(target);
    try {
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) throw fs::filesystem_error("can't create the file", target, std::error_code(errno, std::generic_category()));
      try {
        write_all(fd, text, target);
      } catch (...) {
        ::close(fd);
        throw;
      }
      if (::close(fd) != 0)
        throw fs::filesystem_error("can't write the file", target, std::error_code(errno, std::generic_category()));
      if (::rename(tmp.c_str(), target.c_str()) != 0)
        throw fs::filesystem_error("can't write the file", target, std::error_code(errno, std::generic_category()));
    } catch (...) {
      ::unlink(tmp.c_str());
      ::unlink(target.c_str());
      throw;
    }
    return target;
  }
  throw fs::filesystem_error("no free file name", folder, std::make_error_code(std::errc::file_exists));
}

// A number of seconds for a sentence: a handful of digits, whatever a client sent (1e300).
std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", s);
  return buf;
}

// A range that starts at or past the end of the file: ffmpeg cuts nothing from it, yet exits 0
// with a file that holds no stream. Unknown durations (a file not probed yet) go to ffmpeg.
void refuse_past_the_end(const index::Asset& a, double start, const char* what) {
  if (a.duration_sec && *a.duration_sec > 0 && start >= *a.duration_sec)
    throw HttpError(422, std::string(what) + " starts at " + seconds_text(start) + " s, past the end of the file (" +
                             seconds_text(*a.duration_sec) + " s)");
}

// A range that ends where it starts, or before: the cutter would stretch it to a few frames
// of its own choosing instead of what was asked.
void refuse_empty_range(double start, double end, const char* what) {
  if (end <= start)
    throw HttpError(422, std::string(what) + " ends at " + seconds_text(end) + " s, which is not after its start (" +
                             seconds_text(start) + " s)");
}

// A cut or copy under way when the agent stops ends with it: no program runs any more, and
// what it was making is thrown away.
constexpr const char* kStopping = "the agent is stopping; ask again once it has started again";

// What a user reads of a failed cut: what is wrong in plain words. The raw text, often hundreds
// of decoder lines, goes to the log only.
std::string failed_cut(const char* what, const std::string& asset_id, const index::Asset& a,
                       const media::FFmpegError& e) {
  log()->warn("{} of asset {} failed: {}", what, asset_id, last_chars(e.what(), 2000));
  return last_chars(media::plain_reason(e, a.path), 300);
}

Response preview(AppState& st, Request& req) {
  const std::string asset_id = req.path_params.at("asset_id");
  const double start = query_number(req, "start").value_or(0.0);
  const std::optional<double> end = query_number(req, "end");
  const index::Asset a = asset_or_404(st, asset_id, "file not found");
  if (a.kind.value_or("") != "video") throw HttpError(400, "only videos can be previewed");
  refuse_past_the_end(a, std::max(0.0, start), "the preview");
  if (end) refuse_empty_range(std::max(0.0, start), *end, "the preview");
  const Settings& s = app_settings(st);
  media::Preview clip;
  try {
    clip = media::preview_clip(a.path, asset_id, std::max(0.0, start), end, s.cache_dir(), s.ffmpeg_path, s.min_free_gb,
                                s.ffprobe_path);
  } catch (const media::FFmpegError& e) {
    throw HttpError(502, "couldn't make a preview: " + failed_cut("the preview", asset_id, a, e));
  } catch (const util::ProgramsStopped&) {
    throw HttpError(503, "couldn't make a preview: " + std::string(kStopping));
  } catch (const LowDiskSpace& e) {
    throw HttpError(507, e.for_request());
  }
  Response r;
  r.body = std::move(clip.bytes);
  r.content_type = clip.path.extension() == ".webm" ? "video/webm" : "video/mp4";
  return r;
}

Response make_clip(AppState& st, Request& req) {
  json body = validate_body(body_record("ClipBody"), req);
  const std::string asset_id = body["asset_id"].get<std::string>();
  const index::Asset a = asset_or_404(st, asset_id, "file not found");
  if (a.kind.value_or("") != "video") throw HttpError(400, "only videos can be cut into clips");
  refuse_past_the_end(a, body["start_sec"].get<double>(), "the clip");
  refuse_empty_range(body["start_sec"].get<double>(), body["end_sec"].get<double>(), "the clip");
  const Settings& s = app_settings(st);
  fs::path clip;
  try {
    clip = media::trimmed_clip(a.path, asset_id, body["start_sec"].get<double>(), body["end_sec"].get<double>(),
                               s.cache_dir(), s.ffmpeg_path, s.min_free_gb, body["keep"].get<bool>(), s.ffprobe_path);
  } catch (const media::FFmpegError& e) {
    throw HttpError(502, "couldn't cut the clip: " + failed_cut("the clip", asset_id, a, e));
  } catch (const util::ProgramsStopped&) {
    throw HttpError(503, "couldn't cut the clip: " + std::string(kStopping));
  } catch (const LowDiskSpace& e) {
    throw HttpError(507, e.for_request());
  }
  return Response::json_body(json{{"path", app_paths(st).to_host(clip.string())}});
}

Response export_sequence(AppState& st, Request& req) {
  json body = validate_body(body_record("ExportBody"), req);
  auto clips = export_clips(st, body["clips"]);
  std::string name = util::strip(body["name"].get<std::string>());
  if (name.empty()) name = std::string(branding::APP_NAME) + " export";
  const std::string format = body["format"].get<std::string>();
  const PathMap& paths = app_paths(st);
  fs::path folder;
  const std::string chosen = body["folder"].is_null() ? std::string() : body["folder"].get<std::string>();
  if (!chosen.empty()) {
    std::string agent = paths.to_agent(chosen);
    if (agent == "~" || agent.rfind("~/", 0) == 0) agent = (home_dir() / agent.substr(agent.size() > 1 ? 2 : 1)).string();
    folder = agent;
    // A relative folder would land under whatever folder the agent was started in, and the
    // answer would name a path the editor cannot find.
    if (!folder.is_absolute()) throw HttpError(400, "couldn't save the export: choose a full folder path");
  } else {
    folder = home_dir() / "Documents" / (std::string(branding::APP_NAME) + " exports");
  }
  fs::path written;
  try {
    fs::create_directories(folder);
    const std::string text = format == "xml"
                                 ? media::to_xml(clips, name, body["audio"].get<bool>(), body["editor"] == "resolve")
                                 : media::to_edl(clips, name, body["audio"].get<bool>());
    written = write_new_file(folder, media::safe_name(name), "." + format, text);
  } catch (const std::system_error& e) {
    log()->warn("saving an export in {} failed: {}", folder.string(), e.what());
    if (disk_full(e.code())) throw disk_full_error("the export");
    throw HttpError(400, "couldn't save the export: " + media::plain_reason(e.code()));
  }
  return Response::json_body(json{{"path", paths.to_host(written.string())}, {"clips", clips.size()}});
}

Response send_to_resolve(AppState& st, Request& req) {
  json body = validate_body(body_record("ResolvePicksBody"), req);
  auto clips = export_clips(st, body["clips"]);
  const PathMap& paths = app_paths(st);
  const fs::path picks = media::picks_path(app_settings(st).storage_root());
  std::optional<fs::path> script;
  try {
    fs::create_directories(picks.parent_path());
    util::write_file_atomic_via(picks, temp_beside(picks),
                                media::to_xml(clips, media::BIN_NAME, body["audio"].get<bool>(), true));
    script = media::install_script(paths.to_host(picks.string()));
  } catch (const std::system_error& e) {
    log()->warn("writing the picks for Resolve failed: {}", e.what());
    if (disk_full(e.code())) throw disk_full_error("the picks for Resolve");
    throw HttpError(400, "couldn't prepare the picks for Resolve: " + media::plain_reason(e.code()));
  }
  std::string menu = media::SCRIPT_NAME.substr(0, media::SCRIPT_NAME.size() - 4);
  return Response::json_body(json{{"clips", clips.size()},
                                  {"picks", paths.to_host(picks.string())},
                                  {"script", script ? json(script->string()) : json(nullptr)},
                                  {"menu", "Workspace > Scripts > " + menu}});
}

Response file_for_editor(AppState& st, Request& req) {
  json body = validate_body(body_record("EditCopyBody"), req);
  const std::string asset_id = body["asset_id"].get<std::string>();
  ingest::stages::EditCopies copies(db(st), app_settings(st));
  fs::path path;
  try {
    path = copies.file_for_editor(asset_id);
  } catch (const ingest::stages::AssetNotFound&) {
    throw HttpError(404, "file not found");
  } catch (const ingest::stages::CopyBeingMade& e) {
    throw HttpError(409, json{{"code", "copy_being_made"}, {"message", e.what()}});
  } catch (const ingest::CopyInUse& e) {
    log()->warn("MP4 copy for asset {}: {}", asset_id, e.what());
    throw HttpError(409, std::string(e.what()));
  } catch (const media::FFmpegError& e) {
    log()->warn("MP4 copy for asset {} failed: {}", asset_id, last_chars(e.what(), 500));
    throw HttpError(502, "couldn't make an MP4 copy: " + last_chars(e.what(), 300));
  } catch (const util::ProgramsStopped&) {
    throw HttpError(503, "couldn't make an MP4 copy: " + std::string(kStopping));
  } catch (const LowDiskSpace& e) {
    throw HttpError(507, e.for_request());
  }
  return Response::json_body(json{{"path", app_paths(st).to_host(path.string())}});
}

}  // namespace

Router editing_router(AppState& state) {
  AppState* st = &state;
  Router r;
  r.get("/assets/{asset_id}/preview", [st](Request& req) { return preview(*st, req); });
  r.post("/clips", [st](Request& req) { return make_clip(*st, req); });
  r.post("/export", [st](Request& req) { return export_sequence(*st, req); });
  r.post("/resolve/picks", [st](Request& req) { return send_to_resolve(*st, req); });
  r.post("/edit-copy", [st](Request& req) { return file_for_editor(*st, req); });
  return r;
}

}  // namespace reelkit::api::routes
