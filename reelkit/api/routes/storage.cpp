#include "reelkit/api/routes/storage.h"

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "reelkit/api/deps.h"
#include "reelkit/api/routes/areas.h"
#include "reelkit/api/routes/library_parts.h"
#include "reelkit/api/schemas.h"
#include "reelkit/api/state.h"
#include "reelkit/index/database.h"
#include "reelkit/index/maintenance.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/stages/models.h"
#include "reelkit/settings/storage.h"
#include "reelkit/settings/preferences.h"
#include "reelkit/util/branding.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/log.h"
#include "reelkit/util/threads.h"
#include "reelkit/util/walk_away.h"

namespace reelkit::api::routes {

namespace {

namespace fs = std::filesystem;

util::Logger logger() { return util::get_logger("reelkit.api.routes.storage"); }

constexpr const char* STOPPING = "The agent is stopping; move the data after it starts again.";
constexpr const char* MODELS_HELD = "A model is still using its files; wait a moment, then try again.";
// The index left this agent's folder with the data move; the agent that starts at the new
// folder in a moment has it.
constexpr const char* MOVED_AWAY = "The data has just moved; wait for the agent to start again there, then try again.";

// The file's modification time in local time, "%Y-%m-%d %H:%M".
std::string local_mtime(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "";
  std::tm tm{};
  localtime_r(&st.st_mtime, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  fs::path ra = fs::weakly_canonical(a, ec1), rb = fs::weakly_canonical(b, ec2);
  if (ec1 || ec2) return a.lexically_normal() == b.lexically_normal();
  return ra == rb;
}

// The folders of the index's libraries. None while the index is not open or cannot be read: a
// move is one way out of a damaged index, and it stays open.
std::vector<fs::path> library_folders(AppState& state) {
  if (!state.db) return {};
  std::vector<fs::path> folders;
  try {
    for (const index::Library& lib : state.db->session([](index::Connection& conn) { return index::list_libraries(conn); }))
      if (lib.kind == "folder") folders.emplace_back(lib.root_path);
  } catch (const std::exception& e) {
    logger()->warn("can't read the libraries to check the new storage folder against: {}", e.what());
  }
  return folders;
}

StorageHooks with_defaults(AppState& state, StorageHooks hooks) {
  AppState* st = &state;
  if (!hooks.busy) hooks.busy = [st] { return st->runner && st->runner->busy(); };
  if (!hooks.release_files) hooks.release_files = [st] { return !st->models || st->models->release_files(); };
  if (!hooks.checkpoint) {
    hooks.checkpoint = [st] {
      if (!st->db) return;
      index::Connection conn = index::connect(st->db->path());
      conn.query("PRAGMA wal_checkpoint(TRUNCATE)");
    };
  }
  if (!hooks.move_data) {
    hooks.move_data = [](const fs::path& current, const fs::path& target, const MoveProgress& progress,
                         const IndexCopy& copy_index, const MoveCommit& commit) {
      return reelkit::move_data(current, target, progress, copy_index, commit);
    };
  }
  if (!hooks.spawn)
    hooks.spawn = [st](std::function<void()> body) {
      if (!st->side_threads.start("storage-move", std::move(body)))
        throw HttpError(503, STOPPING);
    };
  return hooks;
}

json backup_entry(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  return json{{"name", p.filename().string()}, {"bytes", ec ? 0 : static_cast<int64_t>(size)}, {"time", local_mtime(p)}};
}

// Only a file the listing shows can be restored: the name is compared, never joined to a path.
std::optional<fs::path> listed_backup(const Settings& settings, const std::string& name) {
  for (const fs::path& p : index::list_backups(settings.backups_dir()))
    if (p.filename().string() == name) return p;
  return std::nullopt;
}

json storage_answer(const AppState& state) {
  const Settings& s = app_settings(state);
  UsageReport report = usage_report(s.storage_root(), s.db_path(), s.models_dir(), s.cache_dir(), s.thumbs_dir(),
                                    s.backups_dir());
  json out = json::parse(to_json(report).dump());
  out["min_free_bytes"] = static_cast<int64_t>(s.min_free_gb * static_cast<double>(GB));
  out["storage_dir"] = s.storage_root().string();
  out["default_dir"] = s.data_dir.string();
  out["is_default"] = same_folder(s.storage_root(), s.data_dir);
  std::optional<json> moving = state.moving();
  out["moving"] = moving ? *moving : json(nullptr);
  return out;
}

// What the move record says when the copy failed: the cause, in the full-disk sentence when the
// drive filled, and where the data is. A stop leaves the partial copy to the next start.
std::string move_failure_text(const std::exception& e, const fs::path& current, const fs::path& target,
                              bool stopped) {
  const auto* move_error = dynamic_cast<const MoveError*>(&e);
  std::string text;
  if (disk_full(e) || (move_error && disk_full(move_error->code()))) {
    text = disk_full_sentence("the data in " + target.string());
  } else {
    text = e.what();
    if (!text.empty() && text.back() != '.') text += '.';
  }
  const std::string copy = stopped ? " is removed at the next start" : " was removed";
  return text + " Nothing was moved: the partial copy in " + target.string() + copy + " and the data stays in " +
         current.string() + ".";
}

// The move on its own thread: release, checkpoint, copy, save the folder, delete, restart.
//
// The folder saved in preferences.json is the one the next start uses, so it is saved (and
// synced) once the copy is whole on the disk and before the first original goes: a stop or a
// kill at any moment leaves the data whole in the folder the preferences name. The move's
// record in the data folder, written before the copy begins, lets the next start finish what
// a killed move left (finish_unfinished_move).
void run_move(AppState& state, const StorageHooks& hooks, fs::path current, fs::path target) {
  std::mutex record_mutex;
  auto update = [&](const std::function<void(json&)>& change) {
    std::lock_guard lock(record_mutex);
    json record = state.moving().value_or(json::object());
    change(record);
    state.set_moving(record);
  };
  const Settings& s = state.settings;
  std::atomic<bool> committed{false};
  std::vector<std::string> left;
  // A stop of the agent is heard at once (not only when the side threads are stopped, after the
  // requests): before the commit it undoes the copy, walking away from a flush of the target
  // that a slow drive makes last.
  auto stopping = [&state] { return state.stopping->given() || state.side_threads.stopping().is_set(); };
  util::WalkAwayScope walk_away(state.stopping);
  try {
    // A compaction under way finishes first; none starts while the data moves.
    std::lock_guard files(state.index_file_work);
    hooks.checkpoint();
    // Requests admitted before the move may still write the index. The copy is made under the
    // write lock, which stays taken until the move has ended: a commit before it is in the copy,
    // and one waiting for it is refused once the data has moved (every connection to the old
    // file refuses to commit then), never written to the file the move leaves behind. An index
    // that did not open is copied as its files.
    std::optional<index::WriteHold> held;
    IndexCopy copy_index;
    if (state.db)
      copy_index = [&held, path = state.db->path()](const fs::path& dst, const std::function<void(double)>& progress) {
        held.emplace(path);
        held->copy_to(dst, progress);
      };
    MoveCommit commit;
    commit.record = s.data_dir / MOVE_RECORD;
    // A stop leaves what is left to remove, at either place, to the next start: the record
    // names it.
    commit.stopped = stopping;
    commit.commit = [&] {
      // Without a store of its own (an index that did not open) the file is still the one the
      // next start reads.
      std::shared_ptr<PreferenceStore> prefs = state.prefs ? state.prefs : std::make_shared<PreferenceStore>(s.prefs_path());
      Preferences p = prefs->load();
      if (same_folder(target, s.data_dir)) p.storage_dir.reset();
      else p.storage_dir = target.string();
      prefs->save(p);
      committed = true;
      try {
        util::sync_folder(prefs->path().parent_path());
      } catch (const std::exception& e) {
        // The file is renamed into place: a stop or a kill still finds it; only a power cut
        // within the next seconds might not.
        logger()->warn("couldn't flush the folder of {}: {}", prefs->path().string(), e.what());
      }
    };
    left = hooks.move_data(
        current, target,
        [&](int64_t done, int64_t total) {
          // The agent is stopping: the copy is undone and the data stays where it was. Once
          // the new folder is saved, the move only ends.
          if (!committed && stopping())
            throw MoveError("The agent stopped during the move.");
          update([&](json& r) {
            r["done"] = done;
            r["total"] = total;
          });
        },
        copy_index, commit);
    held.reset();
  } catch (const std::exception& e) {
    if (!committed) {
      logger()->error("moving the data failed: {}", e.what());
      const std::string text = move_failure_text(e, current, target, stopping());
      update([&](json& r) {
        r["status"] = "error";
        r["error"] = text;
      });
      return;
    }
    // The data is at the target and the preferences name it: nothing here can undo that.
    logger()->error("after the data moved to {}: {}", target.string(), e.what());
  }
  // From here until the restart ends this process, requests other than the storage routes
  // are turned away: the index they would open is no longer at the old path.
  state.data_moved_away = true;
  update([&](json& r) {
    r["left"] = left;
    r["status"] = "done";
  });
  // A stop under way ends this process anyway, and the next start opens the new folder: a
  // restart now would start an agent the user has just stopped.
  if (stopping()) {
    logger()->info("data moved to {}; the next start opens it there", target.string());
    return;
  }
  logger()->info("data moved to {}; restarting", target.string());
  if (state.restart) state.restart();
}

}  // namespace

Router storage_router(AppState& state) { return storage_router(state, StorageHooks{}); }

Router storage_router(AppState& state, StorageHooks given) {
  AppState* st = &state;
  auto hooks = std::make_shared<StorageHooks>(with_defaults(state, std::move(given)));
  auto start_mutex = std::make_shared<std::mutex>();
  Router r;

  r.get("/storage/backups", [st](Request&) {
    const Settings& s = app_settings(*st);
    json backups = json::array();
    for (const fs::path& p : index::list_backups(s.backups_dir())) backups.push_back(backup_entry(p));
    std::optional<std::string> damaged = st->index_damaged();
    return Response::json_body(json{{"damaged", damaged ? json(*damaged) : json(nullptr)}, {"backups", backups}});
  });

  r.post("/storage/backups", [st, hooks](Request&) {
    const Settings& s = app_settings(*st);
    if (hooks->busy()) throw HttpError(409, "Wait for the scan to finish, then back up.");
    if (st->data_moved_away) throw HttpError(409, MOVED_AWAY);
    std::optional<fs::path> made;
    try {
      made = index::backup(s.db_path(), s.backups_dir(), "manual", hooks->backup_options);
    } catch (const LowDiskSpace& e) {
      throw HttpError(507, e.for_request());
    }
    if (!made) throw no_room("Not enough free space for a backup of the index.");
    return Response::json_body(json{{"name", made->filename().string()}});
  });

  r.post("/storage/backups/restore", [st, hooks](Request& req) {
    json body = validate_body(body_record("RestoreBackup"), req);
    const std::string name = body["name"].get<std::string>();
    const Settings& s = app_settings(*st);
    if (hooks->busy()) throw HttpError(409, "Pause or stop the scan first.");
    // A restore while the data moves would rewrite the index the move is copying or has
    // already deleted.
    if (st->moving_status() == "moving") throw HttpError(409, "Wait for the data move to finish, then restore.");
    if (st->data_moved_away) throw HttpError(409, MOVED_AWAY);
    std::optional<fs::path> source = listed_backup(s, name);
    if (!source) throw HttpError(404, "backup not found");
    std::lock_guard files(st->index_file_work);
    if (index::check(*source) != "ok") throw HttpError(422, "That backup is damaged too; try an older one.");
    if (!hooks->release_files()) throw HttpError(409, MODELS_HELD);
    // The copy of the current index is a courtesy: without room for it the restore goes on. Its
    // pruning spares the backup about to be restored.
    index::BackupOptions options = hooks->backup_options;
    options.spare = *source;
    try {
      index::backup(s.db_path(), s.backups_dir(), "before-restore", options);
    } catch (const LowDiskSpace& e) {
      logger()->warn("no copy of the index before the restore: {}", e.what());
    }
    index::restore(s.db_path(), *source);
    logger()->warn("restored the index from {}; restarting", source->filename().string());
    if (st->restart) st->restart();
    return Response::json_body(json{{"restored", source->filename().string()}, {"restarting", true}});
  });

  r.get("/storage", [st](Request&) { return Response::json_body(storage_answer(*st)); });

  r.post("/storage/move", [st, hooks, start_mutex](Request& req) {
    json body = validate_body(body_record("StorageMove"), req);
    const Settings& s = app_settings(*st);
    std::lock_guard lock(*start_mutex);
    if (st->moving_status() == "moving") throw HttpError(409, "The data is already being moved.");
    if (st->data_moved_away) throw HttpError(409, MOVED_AWAY);
    fs::path target;
    if (body["default"].get<bool>()) {
      target = s.data_dir;
    } else if (body["folder"].is_string() && !body["folder"].get<std::string>().empty()) {
      fs::path chosen = detail::agent_path(app_paths(*st), body["folder"].get<std::string>());
      // The chosen folder is checked, not the app folder made inside it: "/" would become "/Reelkit".
      if (auto reason = refused_folder(chosen)) throw HttpError(400, *reason);
      target = storage_target(chosen);
      if (auto reason = refused_beside_libraries(target, library_folders(*st))) throw HttpError(400, *reason);
    } else {
      throw HttpError(400, "Choose a folder.");
    }
    if (hooks->busy()) throw HttpError(409, "Pause or let indexing finish first, then move the data.");
    fs::path current = s.storage_root();
    // A move that an earlier run left, whose target a start could not reach (a drive not
    // connected), is ended first: its partial copy would refuse this move there.
    // A stop cuts that short and keeps its record, which a new move must not replace.
    if (std::optional<UnfinishedMove> left =
            finish_unfinished_move(s.data_dir, current, [st] { return st->stopping->given(); })) {
      if (left->cut_short) throw HttpError(503, STOPPING);
      logger()->warn("ended the data move to {} an earlier run left", left->to.string());
    }
    std::error_code write_failure;
    if (std::optional<std::string> reason = check_move(current, target, s.min_free_gb, &write_failure)) {
      if (disk_full(write_failure)) throw disk_full_error("the data in " + target.string());
      throw HttpError(400, *reason);
    }
    json record{{"status", "moving"}, {"target", target.string()}, {"done", 0},
                {"total", stored_size(current)}, {"error", nullptr}, {"left", json::array()}};
    // The models let go of their files before anything is copied, or nothing starts.
    if (!hooks->release_files()) throw HttpError(409, MODELS_HELD);
    st->set_moving(record);
    try {
      hooks->spawn([st, hooks, current, target] { run_move(*st, *hooks, current, target); });
    } catch (...) {
      st->set_moving(std::nullopt);
      throw;
    }
    return Response::json_body(record, 202);
  });

  return r;
}

}  // namespace reelkit::api::routes
