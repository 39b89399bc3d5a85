#include "reelkit/index/schema.h"
#include "reelkit/app/agent.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <thread>

#include "reelkit/api/auth.h"
#include "reelkit/api/deps.h"
#include "reelkit/index/database.h"
#include "reelkit/index/migrations.h"
#include "reelkit/index/repo/jobs.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/index/sqlite.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/notices.h"
#include "reelkit/util/process.h"
#include "reelkit/util/threads.h"
#include "tests/support/threads.h"

using namespace reelkit;
using namespace reelkit::api;
namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path dir;
  explicit Scratch(const std::string& name) {
    dir = fs::temp_directory_path() / ("rk-api-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Scratch() { fs::remove_all(dir); }
};

Settings settings_for(const fs::path& data, Environment extra = {}) {
  Environment env = {{"RK_DATA_DIR", data.string()}, {"RK_WATCHDOG", "0"}, {"RK_LOW_PRIORITY", "0"}};
  for (auto& [k, v] : extra) env[k] = v;
  BuildContext ctx;
  ctx.release = true;
  ctx.compiled = true;
  ctx.warn = [](const std::string&) {};
  return build_settings(env, ctx);
}

Response call(App& app, const std::string& method, const std::string& path, std::optional<std::string> token = std::nullopt) {
  Request r;
  r.method = method;
  r.path = path;
  r.headers.emplace_back("Host", "127.0.0.1:47321");
  if (token) r.headers.emplace_back("X-RK-Token", *token);
  return app.http()->handle(r);
}

json body(const Response& r) { return json::parse(r.body); }

// Stand-ins for area routes, so the checks every /api route carries can be seen.
AppHooks stand_in_routes() {
  Router routes;
  for (const char* path : {"/jobs", "/storage", "/storage/backups/restore", "/storage/move"})
    routes.get(path, [](Request&) { return Response::json_body({{"ok", true}}); });
  AppHooks hooks;
  hooks.extra_routers.push_back(routes);
  return hooks;
}

TEST(App, FullModeHealthTokenAndAgentFile) {
  Scratch s("full");
  auto app = create_app(settings_for(s.dir), stand_in_routes());
  app->startup();
  ASSERT_EQ(app->mode(), ServiceMode::Full);
  const std::string token = *app->state().token;
  EXPECT_EQ(token.size(), 43u);

  Response health = call(*app, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","version":"0.5.0","api_version":25,"storage_missing":null,"index_damaged":null,"notices":null})");

  struct {
    std::optional<std::string> token;
    int status;
  } cases[] = {{std::nullopt, 401}, {"", 401}, {token.substr(0, 42) + "!", 401}, {token, 200}};
  for (auto& c : cases) {
    Response r = call(*app, "GET", "/api/jobs", c.token);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(body(r)["detail"], "missing or invalid X-RK-Token");
    }
  }

  fs::path agent = s.dir / "agent.json";
  auto file = util::read_json_file(agent);
  ASSERT_TRUE(file);
  std::vector<std::string> keys;
  for (auto it = file->begin(); it != file->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "token", "pid"}));
  EXPECT_EQ((*file)["token"], token);
  EXPECT_EQ((*file)["pid"], getpid());
  struct stat st;
  ASSERT_EQ(stat(agent.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(s.dir / "agent.tmp"));
  EXPECT_TRUE(fs::exists(s.dir / "running.json"));
  EXPECT_EQ(app->started_threads(), (std::vector<std::string>{"warm-search", "maintenance", "memory-guard", "download-watch", "alive"}));

  app->shutdown();
  EXPECT_FALSE(fs::exists(agent));
  EXPECT_FALSE(fs::exists(s.dir / "running.json"));
}

// A program the agent started through a handle (a scan's frame reader, a model server) came
// from a thread of the agent's own: the shutdown ends it with every other thread, and the next
// agent of the process starts its programs as before.
TEST(App, ShutdownEndsTheThreadProgramsStartFrom) {
  auto children = [] { return reelkit::testing::threads_named("children"); };
  for (const char* name : {"first", "second"}) {
    Scratch s(std::string("children-") + name);
    auto app = create_app(settings_for(s.dir), stand_in_routes());
    app->startup();
    {
      util::ChildProcess program({"sh", "-c", "exit 4"}, {});
      ASSERT_TRUE(program.wait(60));
      EXPECT_EQ(program.exit_code(), 4);
    }
    EXPECT_EQ(children(), 1u);
    app->shutdown();
    EXPECT_EQ(children(), 0u);
  }
}

// The routes answer from the first moment, so agent.json is what clients wait for: once it is
// there, /api must answer, not say the agent is still starting. The launch file is written in
// the middle of the start-up, the moment a client reading agent.json too early would call.
TEST(App, AgentFileAppearsOnlyOnceTheRoutesAnswer) {
  Scratch s("announce");
  const fs::path agent = s.dir / "agent.json";
  AppHooks hooks = stand_in_routes();
  App* started = nullptr;
  std::vector<int> seen;  // what /api answered with agent.json's token while the start-up ran
  hooks.write_launch_file = [&](const Settings&) {
    if (auto file = util::read_json_file(agent))
      seen.push_back(call(*started, "GET", "/api/jobs", (*file)["token"].get<std::string>()).status);
  };
  auto app = create_app(settings_for(s.dir), hooks);
  started = app.get();
  app->startup();
  ASSERT_EQ(app->mode(), ServiceMode::Full);
  for (const int status : seen) EXPECT_EQ(status, 200);
  auto file = util::read_json_file(agent);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["token"], *app->state().token);
  EXPECT_EQ(call(*app, "GET", "/api/jobs", (*file)["token"].get<std::string>()).status, 200);
  app->shutdown();
}

// An index of the previous version is backed up and updated while requests are answered:
// agent.json is there before the update ends, /health says what the agent does and how far it
// is, and every /api route answers 503 with the sentence the panel shows; once the update is
// done the agent answers as always, and the backup holds the index as it was.
TEST(App, RequestsDuringAnIndexUpdateHearHowFarItIs) {
  Scratch s("updating");
  const Settings settings = settings_for(s.dir);
  const int previous = index::SCHEMA_VERSION - 1;
  {
    fs::create_directories(settings.db_path().parent_path());
    index::Connection c = index::connect(settings.db_path());
    index::migrate(c, std::vector<index::Migration>(index::MIGRATIONS.begin(), index::MIGRATIONS.begin() + previous));
  }
  util::Event halfway, go;
  std::vector<index::Migration> steps = index::MIGRATIONS;
  const index::Migration last = steps.back();
  // The last step, as slow as the test wants: it stops halfway until told to go on.
  steps.back() = index::Migration{{}, {}, [&halfway, &go, last](index::Connection& c, const index::StepProgress& progress) {
    progress(0.5);
    halfway.set();
    go.wait();
    if (last.call_reporting)
      last.call_reporting(c, [](double) {});
    else if (last.call)
      last.call(c);
    else
      c.execute_script(std::string(last.sql));
  }};
  AppHooks hooks = stand_in_routes();
  hooks.index_steps = &steps;
  auto app = create_app(settings, hooks);
  std::thread starting([&] { app->startup(); });
  halfway.wait();

  auto file = util::read_json_file(s.dir / "agent.json");
  ASSERT_TRUE(file);
  const std::string token = (*file)["token"].get<std::string>();
  // The backup is 40 % of the way, the step half of the rest.
  struct Case {
    const char* name;
    const char* path;
    std::optional<std::string> token;
    int status;
    std::string body;
  } during[] = {
      {"health", "/health", std::nullopt, 200,
       R"({"status":"starting","version":"0.5.0","api_version":25,"state":"updating_index","percent":70,)"
       R"("detail":"Updating your index (70 %)…","storage_missing":null,"index_damaged":null,"notices":null})"},
      {"an api route", "/api/jobs", token, 503,
       R"({"detail":"Updating your index (70 %)…","state":"updating_index","percent":70})"},
      {"storage routes too", "/api/storage", token, 503,
       R"({"detail":"Updating your index (70 %)…","state":"updating_index","percent":70})"},
      {"without the token the same", "/api/jobs", std::nullopt, 503,
       R"({"detail":"Updating your index (70 %)\u2026","state":"updating_index","percent":70})"},
  };
  for (const auto& c : during) {
    SCOPED_TRACE(c.name);
    Response r = call(*app, "GET", c.path, c.token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.body), json::parse(c.body));
  }
  EXPECT_EQ(app->mode(), ServiceMode::NotStarted);

  go.set();
  starting.join();
  ASSERT_EQ(app->mode(), ServiceMode::Full);
  EXPECT_EQ(call(*app, "GET", "/health").body,
            R"({"status":"ok","version":"0.5.0","api_version":25,"storage_missing":null,"index_damaged":null,"notices":null})");
  EXPECT_EQ(call(*app, "GET", "/api/jobs", token).status, 200);
  EXPECT_EQ(call(*app, "GET", "/api/jobs").status, 401);
  EXPECT_EQ(util::read_json_file(s.dir / "agent.json"), file);  // the same token throughout
  // Its compression, beside the served agent, has ended or was stopped with the agent: either
  // way one backup, plain or compressed.
  app->shutdown();
  auto backups = index::list_backups(settings.backups_dir());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_NE(backups[0].filename().string().find("-before-v" + std::to_string(index::SCHEMA_VERSION) + ".db"),
            std::string::npos);
  {
    index::PlainFile plain(backups[0]);
    index::Connection c = index::open_plain(plain.path(), 1.0);
    EXPECT_EQ(index::user_version(c), previous);
  }
}

// Files without a show have their names read again beside the served agent, not before it
// answers: the start-up's own threads do it, and the shows are there once they have ended.
TEST(App, ShowsAreReadFromNamesBesideTheServedAgent) {
  Scratch s("shows");
  const Settings settings = settings_for(s.dir);
  {
    index::Database db(settings.db_path());
    db.session([](index::Connection& c) {
      c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('L', 'Lib', '/media')");
      const char* names[][2] = {{"a", "/media/Frieren - S01E03.mkv"}, {"b", "/media/holiday.mkv"}};
      for (const auto& n : names)
        c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES (?, 'L', ?, ?, 1)",
                  {std::string(n[0]), std::string(n[1]), std::string(n[0])});
    });
  }
  auto app = create_app(settings, stand_in_routes());
  app->startup();
  const auto& threads = app->started_threads();
  EXPECT_NE(std::find(threads.begin(), threads.end(), "read-shows"), threads.end());
  // A stop that comes before the reading's first chunk leaves it to the next start, so the
  // stop waits here until the reading has written (or the wait's bound has passed).
  index::Connection c = index::connect(settings.db_path());
  for (int i = 0; i < 3000; ++i) {
    if (c.query_one("SELECT show FROM media_assets WHERE id = 'a'")->opt_text(0)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  app->shutdown();
  struct {
    const char* id;
    std::optional<std::string> show;
  } cases[] = {{"a", "Frieren"}, {"b", std::nullopt}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    EXPECT_EQ(c.query_one("SELECT show FROM media_assets WHERE id = ?", {std::string(k.id)})->opt_text(0), k.show);
  }
}

TEST(App, StopLeavesAnotherAgentsFile) {
  Scratch s("other");
  auto app = create_app(settings_for(s.dir), stand_in_routes());
  app->startup();
  std::string other = R"({"host": "127.0.0.1", "port": 47322, "token": "t", "pid": 1})";
  util::write_file_atomic(s.dir / "agent.json", other);
  app->shutdown();
  EXPECT_EQ(util::read_file(s.dir / "agent.json"), other);
  for (std::string text : {"", "{not json", "[]"}) {
    util::write_file_atomic(s.dir / "agent.json", text);
    remove_agent_file(s.dir / "agent.json");
    EXPECT_TRUE(fs::exists(s.dir / "agent.json")) << text;
  }
}

TEST(App, StorageMissingModeRefusesEveryApiRoute) {
  Scratch s("storage");
  std::string folder = (s.dir / "gone-drive" / "Reelkit").string();
  auto app = create_app(settings_for(s.dir, {{"RK_STORAGE_DIR", folder}}), stand_in_routes());
  app->startup();
  ASSERT_EQ(app->mode(), ServiceMode::StorageMissing);
  const std::string token = *app->state().token;
  for (const char* path : {"/api/jobs", "/api/storage", "/api/storage/backups/restore"}) {
    Response r = call(*app, "GET", path, token);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(body(r)["detail"], "Tavelin's library folder (" + folder +
                                     ") isn't available. Connect the drive it's on: Tavelin picks it up again by itself.");
  }
  EXPECT_EQ(call(*app, "GET", "/api/jobs").status, 401);  // the token check comes first
  EXPECT_EQ(body(call(*app, "GET", "/health"))["storage_missing"], true);
  EXPECT_EQ(body(call(*app, "GET", "/health", "wrong"))["storage_missing"], true);
  EXPECT_EQ(body(call(*app, "GET", "/health", token))["storage_missing"], folder);
  EXPECT_FALSE(fs::exists(s.dir / "index.db"));
  EXPECT_FALSE(fs::exists(s.dir / "running.json"));
  EXPECT_EQ(app->started_threads(), std::vector<std::string>{"wait-storage"});
  app->shutdown();
  EXPECT_FALSE(fs::exists(s.dir / "agent.json"));
}

TEST(App, StorageFolderWhoseParentAloneExistsIsMissing) {
  // An unplugged drive's mount folder vanishes while the folder holding it stays.
  Scratch s("storage");
  fs::create_directories(s.dir / "media");
  const fs::path folder = s.dir / "media" / "usb-drive";
  auto missing = storage_missing(settings_for(s.dir, {{"RK_STORAGE_DIR", folder.string()}}));
  EXPECT_EQ(missing, folder.string());
  fs::create_directories(folder);
  EXPECT_EQ(storage_missing(settings_for(s.dir, {{"RK_STORAGE_DIR", folder.string()}})), std::nullopt);
}

TEST(App, NewerIndexLeavesOnlyStorageRoutes) {
  Scratch s("newer");
  {
    auto conn = index::Connection::open(s.dir / "index.db");
    conn.execute_script("CREATE TABLE t(x); PRAGMA user_version=" + std::to_string(index::SCHEMA_VERSION + 1) + ";");
  }
  auto app = create_app(settings_for(s.dir), stand_in_routes());
  app->startup();
  ASSERT_EQ(app->mode(), ServiceMode::IndexUnusable);
  const std::string token = *app->state().token;
  Response jobs = call(*app, "GET", "/api/jobs", token);
  EXPECT_EQ(jobs.status, 503);
  EXPECT_EQ(body(jobs)["detail"], *app->state().update_failed);
  EXPECT_EQ(call(*app, "GET", "/api/storage", token).status, 200);
  EXPECT_EQ(call(*app, "GET", "/api/storage/backups/restore", token).status, 200);
  EXPECT_EQ(body(call(*app, "GET", "/health", token))["index_damaged"], *app->state().update_failed);
  EXPECT_EQ(body(call(*app, "GET", "/health"))["index_damaged"], true);
  app->shutdown();
}

// A damaged index file does not end start-up: the agent announces itself, says why on /health
// and keeps the storage routes, so a backup can be restored.
TEST(App, DamagedIndexLeavesOnlyStorageRoutes) {
  Scratch s("damaged");
  const std::string garbage(8192, '\x5a');
  std::ofstream(s.dir / "index.db", std::ios::binary) << garbage;
  auto app = create_app(settings_for(s.dir), stand_in_routes());
  app->startup();
  ASSERT_EQ(app->mode(), ServiceMode::IndexUnusable);
  const std::string reason = *app->state().update_failed;
  EXPECT_EQ(reason, "The index " + (s.dir / "index.db").string() +
                        " is damaged (file is not a database). Restore a backup in Settings.");
  ASSERT_TRUE(app->state().token);
  auto file = util::read_json_file(s.dir / "agent.json");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["token"], *app->state().token);
  const std::string token = *app->state().token;
  EXPECT_EQ(body(call(*app, "GET", "/health", token))["index_damaged"], reason);
  EXPECT_EQ(call(*app, "GET", "/api/jobs", token).status, 503);
  EXPECT_EQ(call(*app, "GET", "/api/storage/backups/restore", token).status, 200);
  app->shutdown();
  EXPECT_EQ(util::read_file(s.dir / "index.db").value_or(""), garbage);  // never replaced
}

// What stands at index.db or beside it when it is not the index file: SQLite read a FIFO as a
// "disk I/O error", took /dev/zero for an empty index that swallowed every write, and made a new
// index at the far end of a link to nothing. None is opened: the agent starts with the storage
// routes only, and the sentence it shows says what is at the name and what to do.
TEST(App, WhatIsNoIndexFileAtItsNameIsNamed) {
  const struct {
    const char* name;
    const char* at;
    std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
    const char* said;
  } cases[] = {
      {"a FIFO", "index.db", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is a FIFO, not an index file"},
      {"a link to /dev/zero", "index.db", [](const fs::path& p, const fs::path&) { fs::create_symlink("/dev/zero", p); },
       "is a link to /dev/zero, a device, not an index file"},
      {"a link to nothing", "index.db",
       [](const fs::path& p, const fs::path& e) { fs::create_symlink(e / "index.db", p); }, "which isn't there, not an index file"},
      {"a link to an index", "index.db",
       [](const fs::path& p, const fs::path& e) {
         index::Connection::open(e / "index.db").execute_script("CREATE TABLE t(x);");
         fs::create_symlink(e / "index.db", p);
       },
       ", a file of "},
      {"a folder", "index.db", [](const fs::path& p, const fs::path&) { fs::create_directories(p / "inside"); },
       "is a folder, not an index file"},
      {"a FIFO beside it", "index.db-wal", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "its companion file index.db-wal is a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s("oddindex");
    fs::create_directories(s.dir / "elsewhere");
    c.make(s.dir / c.at, s.dir / "elsewhere");
    auto app = create_app(settings_for(s.dir), stand_in_routes());
    app->startup();
    ASSERT_EQ(app->mode(), ServiceMode::IndexUnusable);
    const std::string reason = *app->state().update_failed;
    EXPECT_EQ(reason.rfind("The index " + (s.dir / "index.db").string(), 0), 0u) << reason;
    EXPECT_NE(reason.find(c.said), std::string::npos) << reason;
    EXPECT_NE(reason.find("Move it out of the way (rename or delete it)"), std::string::npos) << reason;
    const json health = body(call(*app, "GET", "/health", *app->state().token));
    EXPECT_EQ(health["index_damaged"], reason);
    ASSERT_TRUE(health["notices"].is_array()) << health.dump();
    EXPECT_EQ(health["notices"].back(), reason);
    EXPECT_EQ(body(call(*app, "GET", "/health"))["notices"], true);
    EXPECT_EQ(call(*app, "GET", "/api/storage", *app->state().token).status, 200);
    app->shutdown();
    EXPECT_FALSE(fs::exists(s.dir / "elsewhere" / "index.db-wal"));
    if (std::string(c.name) == "a link to nothing") {
      EXPECT_FALSE(fs::exists(s.dir / "elsewhere" / "index.db"));
    }
    util::clear_notices();
  }
}

// A data folder copied with `cp -al` shares index.db with the copy: the agent's writes went into
// the copy's index too. The index becomes a file of its own before it is opened, and the copy
// stays as it was.
TEST(App, AnIndexWithAnotherNameIsMadeAFileOfItsOwn) {
  Scratch s("linkedindex");
  auto settings = settings_for(s.dir);
  {
    index::Database db(settings.db_path());
    db.session([&](index::Connection& c) { index::create_library(c, s.dir / "media" / "a"); });
  }
  fs::create_directories(s.dir / "backup");
  fs::create_hard_link(s.dir / "index.db", s.dir / "backup" / "index.db");
  const std::string before = util::read_file(s.dir / "backup" / "index.db").value_or("");
  ASSERT_FALSE(before.empty());
  auto app = create_app(settings, stand_in_routes());
  app->startup();
  ASSERT_EQ(app->mode(), ServiceMode::Full);
  app->state().db->session([&](index::Connection& c) { index::create_library(c, s.dir / "media" / "b"); });
  const json health = body(call(*app, "GET", "/health", *app->state().token));
  EXPECT_NE(health["notices"].dump().find("is a file of its own now"), std::string::npos) << health.dump();
  app->shutdown();
  EXPECT_EQ(util::read_file(s.dir / "backup" / "index.db").value_or(""), before);
  struct stat st {};
  ASSERT_EQ(::lstat((s.dir / "index.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  index::Database reopened(settings.db_path());
  EXPECT_EQ(reopened.session([](index::Connection& c) { return index::list_libraries(c).size(); }), 2u);
  util::clear_notices();
}

// The storage folder on a full drive: the agent still starts and names the file and the cause
// on /health, and leaves no empty index.db behind.
TEST(App, FullStorageDriveIsNamed) {
  Scratch s("fulldisk");
  const fs::path storage = s.dir / "storage";
  fs::create_directories(storage);
  if (::mount("tmpfs", storage.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{storage};
  {
    std::ofstream filler(storage / "filler", std::ios::binary);
    std::string block(4096, '\0');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
  }
  auto app = create_app(settings_for(s.dir, {{"RK_STORAGE_DIR", storage.string()}}), stand_in_routes());
  app->startup();
  ASSERT_EQ(app->mode(), ServiceMode::IndexUnusable);
  const std::string reason = *app->state().update_failed;
  EXPECT_EQ(reason.rfind("Not enough free space for the index " + (storage / "index.db").string(), 0), 0u) << reason;
  EXPECT_TRUE(fs::exists(s.dir / "agent.json"));
  EXPECT_EQ(body(call(*app, "GET", "/health", *app->state().token))["index_damaged"], reason);
  EXPECT_FALSE(fs::exists(storage / "index.db"));
  app->shutdown();
}

TEST(App, MovingAndAuthSwitchedOff) {
  Scratch s("moving");
  Environment env = {{"RK_DATA_DIR", s.dir.string()}, {"RK_AUTH_DISABLED", "1"}, {"RK_WATCHDOG", "0"},
                     {"RK_LOW_PRIORITY", "0"}};
  BuildContext dev;
  dev.release = false;
  dev.compiled = false;
  dev.warn = [](const std::string&) {};
  auto app = create_app(build_settings(env, dev), stand_in_routes());
  app->startup();
  EXPECT_FALSE(app->state().token);
  EXPECT_FALSE(fs::exists(s.dir / "agent.json"));
  EXPECT_FALSE(fs::exists(s.dir / "running.json"));
  EXPECT_EQ(app->started_threads(), (std::vector<std::string>{"warm-search", "maintenance", "memory-guard", "download-watch"}));
  EXPECT_EQ(call(*app, "GET", "/api/jobs", "anything").status, 200);
  app->state().set_moving(json{{"status", "moving"}});
  EXPECT_EQ(body(call(*app, "GET", "/api/jobs"))["detail"],
            "Tavelin is moving its data to another folder. Search and indexing are back when it finishes.");
  EXPECT_EQ(call(*app, "GET", "/api/storage/move").status, 200);
  app->state().set_moving(json{{"status", "done"}});
  EXPECT_EQ(call(*app, "GET", "/api/jobs").status, 200);
  app->state().restart();  // switched off: does nothing
  app->shutdown();
}

TEST(App, LeftoverSpeechAudioIsDeleted) {
  Scratch s("asr");
  auto settings = settings_for(s.dir);
  fs::create_directories(settings.cache_dir() / "sub");
  for (auto name : {"asr-1.wav", "asr-x.wav", "notes.wav", "sub/asr-2.wav"}) std::ofstream(settings.cache_dir() / name) << "x";
  auto app = create_app(settings);
  app->startup();
  EXPECT_FALSE(fs::exists(settings.cache_dir() / "asr-1.wav"));
  EXPECT_FALSE(fs::exists(settings.cache_dir() / "asr-x.wav"));
  EXPECT_TRUE(fs::exists(settings.cache_dir() / "notes.wav"));
  EXPECT_TRUE(fs::exists(settings.cache_dir() / "sub/asr-2.wav"));
  app->shutdown();
}

TEST(App, VectorFilesOfThePreviousRunAreRemovedOnceTheAgentHasSettled) {
  // Removing them beside the first searches held their reads on a drive that discards freed
  // blocks: they wait for a quiet moment, and a stop before it leaves them for the next start.
  for (const bool settles : {false, true}) {
    SCOPED_TRACE(settles ? "quiet moment" : "stopped before it");
    Scratch s("vectors");
    auto settings = settings_for(s.dir);
    const fs::path store = settings.cache_dir() / "vectors";
    fs::create_directories(store);
    const std::vector<std::string> old = {"shots-0123456789ab.f32", "frames-0123456789ab.f32",
                                          "lines-0123456789ab.tmp"};
    for (const auto& name : old) std::ofstream(store / name) << "x";
    std::ofstream(store / "notes.txt") << "x";
    AppHooks hooks;
    hooks.sweep_after_s = settles ? 0.0 : 3600.0;
    hooks.sweep_quiet_s = 0.0;
    auto app = create_app(settings, std::move(hooks));
    app->startup();
    EXPECT_TRUE(fs::exists(settings.agent_file()));
    const auto gone = [&] {
      for (const auto& name : old)
        if (fs::exists(store / name)) return false;
      return true;
    };
    if (settles) {
      // Removed by a thread of their own: waited for, with a bound only against a hang.
      for (int i = 0; i < 3000 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(gone());
    }
    app->shutdown();
    for (const auto& name : old) EXPECT_EQ(fs::exists(store / name), !settles) << name;
    EXPECT_TRUE(fs::exists(store / "notes.txt"));
  }
}

TEST(App, BackupLeftoversOfAKilledAgentAreRemovedAtStart) {
  Scratch s("bak");
  auto settings = settings_for(s.dir);
  fs::create_directories(settings.backups_dir());
  for (auto name : {"index-20261201-000000-daily.db.part", "index-20261201-000000-daily.db.gz.part",
                    "index-20261130-000000-daily.db.gz"})
    std::ofstream(settings.backups_dir() / name) << "x";
  auto app = create_app(settings);
  app->startup();
  EXPECT_FALSE(fs::exists(settings.backups_dir() / "index-20261201-000000-daily.db.part"));
  EXPECT_FALSE(fs::exists(settings.backups_dir() / "index-20261201-000000-daily.db.gz.part"));
  EXPECT_TRUE(fs::exists(settings.backups_dir() / "index-20261130-000000-daily.db.gz"));
  app->shutdown();
}

// A plain backup an earlier run left before its compression ended (a stop, a full disk) is
// compressed by the next start, beside the served agent, and reads back as it was.
TEST(App, APlainBackupLeftByAnEarlierRunIsCompressedAtStart) {
  Scratch s("bak-plain");
  auto settings = settings_for(s.dir);
  fs::create_directories(settings.backups_dir());
  const fs::path plain = settings.backups_dir() / "index-20261201-000000-before-v29.db";
  {
    index::Connection c = index::Connection::open(plain);
    c.execute("CREATE TABLE kept (v TEXT)");
    c.execute("INSERT INTO kept VALUES ('left by a stop')");
    c.commit();
  }
  fs::path packed = plain;
  packed += ".gz";
  auto app = create_app(settings);
  app->startup();
  // Compressed by a thread of its own: waited for, with a bound only against a hang.
  for (int i = 0; i < 3000 && fs::exists(plain); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  app->shutdown();
  EXPECT_FALSE(fs::exists(plain));
  ASSERT_TRUE(fs::exists(packed));
  index::PlainFile unpacked(packed);
  index::Connection c = index::open_plain(unpacked.path(), 1.0);
  EXPECT_EQ(c.query_one("SELECT v FROM kept")->text(0), "left by a stop");
}

// Temporaries of state files, covers and portraits whose writer was killed mid-write go at
// start once old; a fresh one and other files stay.
TEST(App, StaleTemporariesOfKilledWritersAreRemovedAtStart) {
  Scratch s("stale-tmp");
  auto settings = settings_for(s.dir);
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    fs::path path;
    bool old;
    bool removed;
  };
  const std::vector<Case> cases = {
      {settings.data_dir / "terms.json.AbC_d-12.tmp", true, true},
      {settings.storage_root() / "covers" / "7.jpg.zzzzzzzz.tmp", true, true},
      {settings.storage_root() / "cast" / "c_1.jpg.Q9q9Q9q9.tmp", true, true},
      {settings.data_dir / "terms.json.Fresh123.tmp", false, false},
      {settings.data_dir / "notes.tmp", true, false},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.path.parent_path());
    std::ofstream(c.path) << "part";
    if (c.old) fs::last_write_time(c.path, long_ago);
  }
  auto app = create_app(settings);
  app->startup();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  app->shutdown();
}

TEST(App, PresentMapsPathsToTheHost) {
  PathMap paths("/media=D:\\Media");
  json row = {{"path", "/media/a.mkv"}, {"root_path", ""}, {"linked", {{{"path", "/media/b.mkv"}}}}, {"other", "/media/c"}};
  json& same = present(paths, row);
  EXPECT_EQ(&same, &row);
  EXPECT_EQ(row["path"], "D:\\Media\\a.mkv");
  EXPECT_EQ(row["root_path"], "");
  EXPECT_EQ(row["linked"][0]["path"], "D:\\Media\\b.mkv");
  EXPECT_EQ(row["other"], "/media/c");
  json bare = {{"root_path", "/media/x"}};
  EXPECT_EQ(present(paths, bare), json({{"root_path", "D:\\Media\\x"}}));
}

}  // namespace

namespace {

// Two starts within the resumption delay: the second still finds the interrupted scan, and a
// scan the user stops in that window is not resumed.
TEST(App, QuickRestartsKeepInterruptedScansResumable) {
  Scratch s("resume");
  auto settings = settings_for(s.dir);
  fs::create_directories(s.dir / "media" / "a");
  fs::create_directories(s.dir / "media" / "b");
  std::string a, b;
  {
    index::Database db(settings.db_path());
    db.session([&](index::Connection& c) {
      a = index::create_library(c, s.dir / "media" / "a").id;
      b = index::create_library(c, s.dir / "media" / "b").id;
      index::update_job(c, index::create_job(c, a, "index").id, {{"status", std::string("running")}});
      index::create_job(c, b, "index");
    });
  }
  auto interrupted = [&] {
    index::Database db(settings.db_path());
    auto libs = db.session([](index::Connection& c) { return index::interrupted_scans(c); });
    std::sort(libs.begin(), libs.end());  // jobs made in one second have no fixed order
    return libs;
  };
  std::vector<std::string> both{a, b};
  std::sort(both.begin(), both.end());
  AppHooks hooks;
  hooks.resume_after = 3600;  // the agent stops again before it resumes anything
  for (int start = 0; start < 2; ++start) {
    auto app = create_app(settings, hooks);
    app->startup();
    ASSERT_EQ(app->mode(), ServiceMode::Full);
    EXPECT_TRUE(app->state().runner->busy());
    app->shutdown();
    EXPECT_EQ(interrupted(), both) << "start " << start;
  }
  auto app = create_app(settings, hooks);
  app->startup();
  EXPECT_TRUE(app->state().runner->cancel(b));
  app->shutdown();
  EXPECT_EQ(interrupted(), std::vector<std::string>{a});
}

}  // namespace
