#include "reelkit/app/agent.h"
#include "reelkit/app/scan_setup.h"
#include "reelkit/app/search_setup.h"
#include "reelkit/ingest/leftovers.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "reelkit/api/auth.h"
#include "reelkit/api/background.h"
#include "reelkit/api/relearner.h"
#include "reelkit/api/search_log.h"
#include "reelkit/app/character_work.h"
#include "reelkit/app/care.h"
#include "reelkit/api/deps.h"
#include "reelkit/api/routes/areas.h"
#include "reelkit/api/version.h"
#include "reelkit/host/crash.h"
#include "reelkit/index/backups.h"
#include "reelkit/index/database.h"
#include "reelkit/index/full_text.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/shows.h"
#include "reelkit/index/trigram_pages.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/models/llama_server.h"
#include "reelkit/models/ort_session.h"
#include "reelkit/ingest/stages/probe.h"
#include "reelkit/media/names.h"
#include "reelkit/host/system.h"
#include "reelkit/util/log.h"
#include "reelkit/util/notices.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/version.h"
#include "reelkit/util/work_children.h"
#include "reelkit/host/watchdog.h"
#include "reelkit/settings/storage.h"
#include "reelkit/settings/storage_move.h"
#include "reelkit/util/branding.h"
#include "reelkit/search/anime.h"
#include "reelkit/search/changes.h"
#include "reelkit/search/semantic.h"
#include "reelkit/search/vectors.h"
#include "reelkit/search/visual.h"

namespace reelkit::api {

namespace fs = std::filesystem;

namespace {

util::Logger applog() { return util::get_logger("reelkit.api.app"); }

std::string runtime_description() {
  struct utsname u{};
  std::string os = "Linux";
  if (uname(&u) == 0) os = std::string(u.sysname) + "-" + u.release + "-" + u.machine;
  // The SQLite loaded at run time, which may be another than the one built against; the check
  // of its full-text pages runs here, at the start, rather than at the first search.
  return os + ", C++ " + std::to_string(__cplusplus / 100) + " (g++ " + __VERSION__ + "), SQLite " +
         index::sqlite_library_version() +
         (index::trigram_pages_in_use() ? "" : " (full-text pages read through FTS5 only)");
}

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Requests that come while the start-up still opens (or updates) the index.
void not_starting(const AppState& st) {
  if (st.startup.finished()) return;
  const StartupProgress::Now now = st.startup.now();
  HttpError e(503, StartupProgress::sentence(now), {{"Retry-After", "1"}});
  e.extra = {{"state", now.state}, {"percent", now.percent}};
  throw e;
}

}  // namespace

// ---- factory -----------------------------------------------------------------------------

App::App(Settings settings, AppHooks hooks) : hooks_(std::move(hooks)) {
  state_.settings = std::move(settings);
  // A malformed path map stops the agent here, before it serves anything.
  state_.paths = PathMap(state_.settings.path_map);

  AppState* st = &state_;
  Router root;
  root.get("/health", [st](Request& request) {
    if (!st->startup.finished()) {
      // Nothing the start-up sets is read yet: only what it is doing.
      const StartupProgress::Now now = st->startup.now();
      return Response::json_body({{"status", "starting"},
                                  {"version", VERSION},
                                  {"api_version", API_VERSION},
                                  {"state", now.state},
                                  {"percent", now.percent},
                                  {"detail", StartupProgress::sentence(now)},
                                  {"storage_missing", nullptr},
                                  {"index_damaged", nullptr},
                                  {"notices", nullptr}});
    }
    json storage = optional_text(st->storage_missing);
    json damaged = optional_text(st->index_damaged());
    // What the agent set aside or could not use of its files, for the panel to show: the
    // sentences name the user's folders, so a caller without the token learns only that there
    // are some.
    const std::vector<std::string> said = util::notices();
    json notices = said.empty() ? json(nullptr) : json(said);
    if (!token_accepted(*st, request)) {
      auto reduce = [](const json& v) { return v.is_string() && !v.get<std::string>().empty() ? json(true) : json(nullptr); };
      storage = reduce(storage);
      damaged = reduce(damaged);
      notices = said.empty() ? json(nullptr) : json(true);
    }
    return Response::json_body({{"status", "ok"},
                                {"version", VERSION},
                                {"api_version", API_VERSION},
                                {"storage_missing", storage},
                                {"index_damaged", damaged},
                                {"notices", notices}});
  });

  // The start-up's gate comes first: until it opens, nothing the start-up sets (the token
  // among it) is read.
  Router api("/api", {[st](const Request&) { not_starting(*st); }, [st](Request& r) { require_token(*st, r); },
                      [st](Request& r) { not_moving(*st, r); }});
  for (const Router& area : routes::area_routers(state_)) api.include(area);
  for (const Router& extra : hooks_.extra_routers) api.include(extra);
  root.include(api);

  HttpPolicy policy;
  policy.allowed_origins = PANEL_ORIGINS;
  for (auto& o : comma_list(state_.settings.cors_origins)) policy.allowed_origins.push_back(o);
  policy.allowed_hosts = TRUSTED_HOSTS;
  for (auto& h : comma_list(state_.settings.allowed_hosts)) policy.allowed_hosts.push_back(h);
  http_ = std::make_shared<const HttpApp>(std::move(root), std::move(policy));
}

App::~App() { stop_threads(); }

// The loops wait on stop_sweeper_ and end within one of their waits; they refer to this
// object's members, so they are joined, never left running past it.
void App::stop_threads() {
  stop_sweeper_.set();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

std::unique_ptr<App> create_app(std::optional<Settings> settings, AppHooks hooks) {
  return std::make_unique<App>(settings ? std::move(*settings) : get_settings(), std::move(hooks));
}

namespace {

// What the storage page says of a move the last run left: the moved data in use, or the data
// still where it was.
json unfinished_move_record(const UnfinishedMove& move) {
  const std::string app = branding::APP_NAME;
  json record{{"status", move.completed ? "done" : "error"}, {"target", move.to.string()}, {"done", 0}, {"total", 0},
              {"error", nullptr}, {"left", move.left}};
  if (!move.completed && move.other_copy)
    record["error"] = "The move to " + move.to.string() + " was stopped before it finished. The data in use is in " +
                      move.from.string() + "; another copy of the data stays in " + move.other_copy->string() +
                      ", kept as it is because it could not be shown to be a copy the move made.";
  else if (!move.completed)
    record["error"] = "The move to " + move.to.string() + " was stopped before it finished. Nothing was moved: the data stays in " +
                      move.from.string() + ".";
  return record;
}

}  // namespace

std::optional<std::string> storage_missing(const Settings& settings) {
  if (!settings.storage_dir) return std::nullopt;
  // Only the folder itself counts: here a drive is a mount folder, and its parent is there
  // whether or not the drive is plugged in.
  if (!folder_absent(*settings.storage_dir)) return std::nullopt;
  return settings.storage_dir->string();
}

// ---- start-up and shutdown -----------------------------------------------------------------

std::optional<std::string> App::advertise() {
  const Settings& s = state_.settings;
  if (s.auth_disabled) return std::nullopt;
  if (advertised_ || !state_.token) return state_.token;
  std::string host = s.advertise_host && !s.advertise_host->empty() ? *s.advertise_host : s.host;
  advertised_ = true;
  write_agent_file(s.agent_file(), host, s.port, *state_.token);
  return state_.token;
}


void App::start_thread(const std::string& name, std::function<void()> body) {
  threads_.push_back(util::start_thread(name, std::move(body)));
  thread_names_.push_back(name);
}

void App::startup() {
  search::resume_freeing();
  // Whichever way the start-up ends, requests stop waiting for it.
  struct Finish {
    StartupProgress& p;
    ~Finish() { p.finish(); }
  } finish{state_.startup};
  const Settings& s = state_.settings;
  // The token is in place before the routes open (a state without one takes any request), but
  // agent.json, which clients wait for, is written once every route answers, whichever way the
  // start-up ends; an index update writes it as it begins, to say how far it is.
  if (!s.auth_disabled) state_.token = make_token();
  auto open_routes = [this] {
    state_.startup.finish();
    advertise();
  };
  if (s.low_priority) reelkit::lower_process_priority();
  if (s.storage_refused) {
    applog()->error("{}", *s.storage_refused);
    util::add_notice(*s.storage_refused);
  }
  state_.set_moving(std::nullopt);
  // A data move the last run was ended in: finished or undone before the index opens, and said
  // in the move record the storage page shows.
  // A stop asked meanwhile cuts it short; the start after this one goes on with it.
  auto stop_asked = [this] {
    return state_.stopping->given() || (hooks_.stop_requested && hooks_.stop_requested());
  };
  if (std::optional<UnfinishedMove> move = finish_unfinished_move(s.data_dir, s.storage_root(), stop_asked))
    state_.set_moving(unfinished_move_record(*move));
  state_.set_index_damaged(std::nullopt);
  if (s.auth_disabled || !hooks_.restart_agent) {
    state_.restart = [] {};
  } else {
    auto restart_agent = hooks_.restart_agent;
    const Settings* sp = &state_.settings;
    state_.restart = [restart_agent, sp] { restart_agent(*sp); };
  }
  state_.storage_missing = storage_missing(s);

  if (state_.storage_missing) {
    applog()->error("storage folder {} isn't available (drive not connected?)", *state_.storage_missing);
    // Polls for the drive and restarts the agent once it is back.
    CareServices services;
    const Settings* sp = &state_.settings;
    services.storage_missing = [sp] { return storage_missing(*sp); };
    state_.background = std::make_shared<Background>(state_, nullptr, hooks_.care_probes, std::move(services));
    Background* bg = state_.background.get();
    const util::Event* stop = &stop_sweeper_;
    start_thread("wait-storage", [bg, stop] { bg->wait_for_storage(*stop); });
    mode_ = ServiceMode::StorageMissing;
    open_routes();
    return;
  }

  std::shared_ptr<index::Database> database;
  try {
    index::DatabaseOptions options;
    StartupProgress* progress = &state_.startup;
    // An update takes seconds to a minute on a large index: agent.json is written as it begins,
    // so that clients find the agent and read on /health how far it is.
    options.on_progress = [this, progress](double done) {
      advertise();
      progress->set("updating_index", static_cast<int>(std::floor(done * 100.0 + 1e-6)));
    };
    // The backup before an update is copied at once and compressed afterwards, beside the
    // served agent, so the update waits only for the copy.
    options.compress_backup_later = true;
    options.steps = hooks_.index_steps;
    database = std::make_shared<index::Database>(s.db_path(), s.backups_dir(), options);
  } catch (const index::UpdateFailed& e) {
    applog()->error("the index can't be opened: {}", e.what());
    util::add_notice(e.what());
    state_.set_index_damaged(std::string(e.what()));
    state_.update_failed = e.what();
    mode_ = ServiceMode::IndexUnusable;
    open_routes();
    return;
  }

  std::vector<std::string> interrupted;
  std::vector<index::Job> held;
  bool showless = false;
  database->session([&](index::Connection& conn) {
    interrupted = index::interrupted_scans(conn);
    int64_t failed = index::fail_interrupted_jobs(conn);
    if (failed) applog()->warn("marked {} interrupted jobs as failed", failed);
    // In the same unit of work, a new waiting job per interrupted scan: an agent that stops
    // again before the scans resume still finds them interrupted at its next start.
    if (s.resume_scans)
      for (const auto& lib_id : interrupted) held.push_back(index::create_job(conn, lib_id, "index"));
    showless = conn.query_one("SELECT 1 FROM media_assets WHERE show IS NULL LIMIT 1").has_value();
  });
  // The vector indexes notice rescans through these counters, whichever process writes; they
  // commit in a transaction of their own.
  database->session([](index::Connection& conn) { search::install_change_counters(conn); });

  // Parts of a backup that a killed agent left: they count against the disk until removed.
  index::remove_backup_leftovers(s.backups_dir());
  // Subtitle work folders of a scan that ended mid-file.
  ingest::remove_leftover_work(s.cache_dir());
  // Temporaries of state files, covers, portraits and the kept line lengths whose writer was
  // killed mid-write; a live writer's is seconds old.
  for (const fs::path& folder :
       {s.data_dir, s.storage_root() / "covers", s.storage_root() / "cast", s.cache_dir() / "vectors"})
    util::remove_stale_temporaries(folder, std::chrono::minutes(10));
  // Leftover speech audio of a run that ended mid-transcription.
  std::error_code ec;
  for (fs::directory_iterator it(s.cache_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("asr-", 0) == 0 && name.size() >= 8 && name.compare(name.size() - 4, 4, ".wav") == 0 &&
        !it->is_directory()) {
      std::error_code rm;
      fs::remove(it->path(), rm);
      if (rm && rm != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot delete", it->path(), rm);
    }
  }

  state_.db = database;
  // Corrections of characters queue their relearning here: faces placed again, voices re-tied.
  {
    auto place = hooks_.relearn_place ? hooks_.relearn_place : Relearner::PlaceFn(app::relearn_place);
    auto link = hooks_.relearn_link ? hooks_.relearn_link : Relearner::LinkFn(app::relearn_link);
    state_.relearner = std::make_shared<Relearner>(*database, std::move(place), std::move(link));
  }
  state_.visual = std::make_shared<search::VisualIndex>(s.cache_dir() / "vectors", search::Clock{}, s.min_free_gb);
  state_.semantic = std::make_shared<search::SemanticIndex>(s.cache_dir() / "vectors", search::Clock{}, s.min_free_gb);
  // The first search after a start must not build them: it answers from what is ready and
  // says what is still loading, while the warm-up (or that search) has them built beside.
  state_.visual->answer_while_loading(true);
  state_.semantic->answer_while_loading(true);
  search::shared_file_shows().answer_while_loading(true);
  state_.prefs = std::make_shared<PreferenceStore>(s.prefs_path());
  Preferences prefs = state_.prefs->load();
  // The one scan runner. Its jobs start from the library routes; the stages registered here are
  // the ones this build can run, and later stages join the registry as their services are wired.
  {
    app::Scan scan = app::make_scan(*database, state_.settings, prefs);
    state_.runner = scan.runner;
    state_.models = scan.models;
  }
  state_.search_models = app::make_search_models(state_.models, state_.visual, state_.settings);
  for (const auto& job : held) state_.runner->hold(job.library_id, job.id);

  if (!s.auth_disabled) {
    if (hooks_.write_launch_file) hooks_.write_launch_file(s);
    crash::start(s.data_dir, s.logs_dir(), VERSION);
    run_recorded_ = true;
  }

  {
    CareServices services = CareServices::real(state_);
    const Settings* sp = &state_.settings;
    services.storage_missing = [sp] { return storage_missing(*sp); };
    auto care = std::make_shared<RunnerCare>(
        state_.runner, hooks_.library_work ? hooks_.library_work
                            : std::make_shared<app::CharacterWork>(state_.models, &state_.settings),
        state_.models);
    state_.background =
        std::make_shared<Background>(state_, care, hooks_.care_probes, std::move(services),
                                     hooks_.warmer ? hooks_.warmer : app::make_warmer(state_));
  }
  Background* bg = state_.background.get();
  const util::Event* sweeper = &stop_sweeper_;
  // The vector files of the previous run go once the agent has settled: on a large index
  // removing them took most of the start-up, and on a drive that discards freed blocks even a
  // removal beside the served agent held the first searches' reads for seconds. So the sweep
  // waits for a quiet moment (no search for a while, well after the start), and a stop before
  // it leaves them for the next.
  if (state_.visual->leftovers() + state_.semantic->leftovers() > 0) {
    auto visual = state_.visual;
    auto semantic = state_.semantic;
    const AppState* st = &state_;
    const double after = hooks_.sweep_after_s, quiet = hooks_.sweep_quiet_s;
    start_thread("vector-sweep", [visual, semantic, sweeper, st, after, quiet] {
      util::idle_disk_priority();
      const double started = perf_counter();
      for (;;) {
        const double now = perf_counter();
        if (now - started >= after && now - std::max(started, st->last_search()) >= quiet) break;
        if (sweeper->wait_for(0.5)) return;
      }
      const size_t removed = visual->remove_leftovers() + semantic->remove_leftovers();
      if (removed) applog()->info("removed {} vector files of the previous run", removed);
    });
  }
  // This start's update backup, and any plain one an earlier run left when it stopped or its
  // disk filled before the compression ended: left alone, it would stay plain for good.
  std::vector<fs::path> to_pack;
  if (auto plain = database->backup_to_compress()) to_pack.push_back(*plain);
  for (auto& plain : index::uncompressed_backups(s.backups_dir()))
    if (std::find(to_pack.begin(), to_pack.end(), plain) == to_pack.end()) to_pack.push_back(std::move(plain));
  if (!to_pack.empty()) {
    const util::Event* stop = &stop_sweeper_;
    start_thread("backup-pack", [to_pack = std::move(to_pack), stop] {
      // Behind searches and scans: the threads the compression starts take this priority too.
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
      for (const auto& plain : to_pack) {
        if (stop->is_set()) return;
        try {
          index::compress_backup(plain, [stop] { return stop->is_set(); });
        } catch (const std::exception& e) {
          // The plain copy stays a backup like any other.
          applog()->warn("couldn't compress the backup {}: {}", plain.filename().string(), e.what());
        }
      }
    });
  }
  // Files without a show have their names read again at every start (a new reading of names
  // may find one): for 100,000 files that took half a second before agent.json, so it runs
  // beside the served agent, and the shows of files answer as loading until it is done. A stop
  // ends it between chunks of files; what it filled stays.
  if (showless) {
    search::shared_file_shows().begin_filling();
    const util::Event* stop = &stop_sweeper_;
    start_thread("read-shows", [database, stop] {
      struct Filled {
        ~Filled() { search::shared_file_shows().end_filling(); }
      } filled_mark;
      try {
        const int64_t filled = database->session([stop](index::Connection& conn) {
          return index::fill_missing_shows(
              conn,
              [](const std::string& name) -> std::optional<index::EpisodeFields> {
                auto info = media::parse_episode(name);
                if (!info || info->show.empty()) return std::nullopt;
                return index::EpisodeFields{
                    info->show, info->season ? std::optional<int64_t>(*info->season) : std::nullopt, info->episode};
              },
              [stop] { return stop->is_set(); });
        });
        if (filled) applog()->info("read the show from the names of {} more files", filled);
      } catch (const std::exception& e) {
        applog()->warn("couldn't read the shows of files from their names: {}", e.what());
      }
    });
  }
  // At a start the user's first search is the one to serve, not the warm-up's reads.
  if (s.warm_search) start_thread("warm-search", [bg] {
    util::idle_disk_priority();
    bg->warm_search();
  });
  if (s.resume_scans && !interrupted.empty()) {
    auto resume_after = hooks_.resume_after;
    start_thread("resume-scans", [bg, interrupted, sweeper, resume_after] {
      bg->resume_scans(interrupted, *sweeper, resume_after);
    });
  }
  {
    double first = hooks_.maintenance_first, every = hooks_.maintenance_every, guard = hooks_.memory_every;
    start_thread("maintenance", [bg, sweeper, first, every] { bg->maintenance_loop(*sweeper, first, every); });
    start_thread("memory-guard", [bg, sweeper, guard] { bg->memory_guard(*sweeper, guard); });
  }
  // Files a scan left because they were still being downloaded: their library is scanned once
  // they are complete, without a rescan, here and after a start.
  if (s.download_recheck_sec > 0) {
    auto watch = std::make_shared<ingest::DownloadWatch>(
        *state_.runner, *database, s.download_recheck_sec,
        hooks_.download_probes ? *hooks_.download_probes : ingest::WatchProbes::real());
    start_thread("download-watch", [watch, sweeper] {
      util::idle_disk_priority();
      watch->run(*sweeper);
    });
  }
  if (s.watchdog && !s.auth_disabled) {
    std::string url = "http://127.0.0.1:" + std::to_string(s.port);
    fs::path logs = s.logs_dir();
    fs::path data = s.data_dir;
    AppState* st = &state_;
    const util::Event* stop = &stop_sweeper_;
    start_thread("watchdog", [url, logs, data, st, stop] {
      auto froze_restart = [&] {
        crash::froze(data, logs, VERSION);
        st->restart();
      };
      watchdog::watch(url, logs, froze_restart, *stop);
    });
  }
  if (!s.auth_disabled) {
    fs::path data = s.data_dir;
    const util::Event* stop = &stop_sweeper_;
    start_thread("alive", [data, stop] { crash::beat(data, *stop); });
  }
  // Once nothing of the start-up is left to fail (a thread refused at the limit of threads).
  applog()->info("agent {} ready on http://{}:{} (data: {}, storage: {}; {})", VERSION, s.host, s.port,
              s.data_dir.string(), s.storage_root().string(), runtime_description());
  mode_ = ServiceMode::Full;
  open_routes();
}

void App::begin_stop() {
  state_.stopping->now("the agent is stopping");
  // The scans first: a stage whose program ends below must find its job stopping, or it would
  // record the failure against its file. Then every program ends at once, the requests' too,
  // with the stop marked before any is killed, so a request's cut answers that the agent is
  // stopping rather than that ffmpeg failed.
  if (state_.runner) state_.runner->mark_jobs_stopping();
  util::stop_work();
  // A vector index build (the warm-up's, or one beside the searches) ends at its next chunk.
  if (state_.visual) state_.visual->stop();
  if (state_.semantic) state_.semantic->stop();
  search::shared_file_shows().stop();
}

void App::stopped_short() {
  const Settings& s = state_.settings;
  remove_agent_file(s.agent_file());
  if (run_recorded_) crash::stopped_cleanly(s.data_dir);
}

void App::shutdown() {
  const Settings& s = state_.settings;
  // A warm-up under way must not hold the stop, for its later steps or a model load it is in.
  if (state_.background) state_.background->stop_warming();
  if (state_.visual) state_.visual->stop();
  if (state_.semantic) state_.semantic->stop();
  // The rebuilds searches started beside them use the index: they end here.
  if (state_.visual) state_.visual->close_builds();
  if (state_.semantic) state_.semantic->close_builds();
  // The shows cache outlives the agent (it is the process's): its build beside the searches is
  // joined now, while the index and what the build reads with are still there.
  search::shared_file_shows().close();
  stop_threads();
  // A warm-up or a data move started by a route uses the services below: it ends first.
  state_.side_threads.stop();
  state_.cover_downloads.stop();
  // The searches' log rows still waiting are written for a bounded time, then dropped.
  if (state_.search_log) state_.search_log->stop();
  state_.search_helpers.stop();
  // The sets let go of so far are freed here, and a read of the lines' lengths ends: no thread
  // of the agent outlives its stop.
  search::stop_freeing();
  index::stop_length_reads();
  // The care goes before the runner (a background job still on the runner's pool keeps what it
  // needs), the relearner before the index closes.
  state_.background.reset();
  state_.relearner.reset();
  // Queued scans are dropped (they fail as interrupted at the next start); a running one is asked
  // to stop and waited for before the index closes.
  if (state_.runner) {
    state_.runner->shutdown();
    state_.runner.reset();
    state_.models.reset();
  }
  models::LlamaServer::stop_all();
  models::stop_gpu_retries();
  // Last of the programs' side: every owner above has ended its child, and the thread that
  // started them ends with nothing of the agent's left to take with it (a restart's new agent
  // is not its child: see util/process.h).
  util::stop_child_starter();
  if (!s.auth_disabled) {
    remove_agent_file(s.agent_file());
    if (run_recorded_) crash::stopped_cleanly(s.data_dir);
  }
}

}  // namespace reelkit::api
