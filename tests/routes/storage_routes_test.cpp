#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "reelkit/api/routes/storage.h"
#include "reelkit/index/backups.h"
#include "reelkit/index/database.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/settings/preferences.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/text.h"
#include "tests/routes/route_fixture.h"
#include "tests/support/tmpfs.h"

namespace reelkit::testing {
namespace {

namespace fs = std::filesystem;

class StorageRoutes : public ::testing::Test, public RouteFixture {
 protected:
  StorageRoutes() {
    state.db.reset();
    make_index(1);
    state.prefs = std::make_shared<PreferenceStore>(state.settings.prefs_path());
    state.restart = [this] { ++restarts; };
    hooks.busy = [this] { return busy.load(); };
    hooks.release_files = [this] {
      ++released;
      return !models_held.load();
    };
    // Each backup a second later than the one before, so names never clash.
    hooks.backup_options.clock = [this] { return std::time_t(1790000000) + clock_ticks++; };
    hooks.spawn = [](std::function<void()> body) { body(); };
    rebuild();
  }

  void rebuild() {
    api::AppState* st = &state;
    api::Router root;
    api::Router api_router("/api", {[st](api::Request& r) { api::require_token(*st, r); },
                                    [st](api::Request& r) { api::not_moving(*st, r); }});
    api_router.include(api::routes::storage_router(state, hooks));
    if (more_routes) api_router.include(more_routes());
    root.include(api_router);
    app = std::make_unique<api::HttpApp>(std::move(root), api::HttpPolicy{api::TRUSTED_HOSTS, api::PANEL_ORIGINS});
  }

  // An index whose one row tells which version of it is in place.
  void make_index(int version) {
    index::Session s(state.settings.db_path());
    s->execute("CREATE TABLE IF NOT EXISTS marker(v INTEGER)");
    s->execute("DELETE FROM marker");
    s->execute("INSERT INTO marker(v) VALUES (?)", {int64_t(version)});
    s.commit();
  }
  int64_t index_version() {
    index::Connection conn = index::connect(state.settings.db_path());
    std::optional<index::Row> row = conn.query_one("SELECT v FROM marker");
    return row ? row->integer(size_t(0)) : -1;
  }
  std::string make_backup() {
    auto r = call("POST", "/api/storage/backups");
    EXPECT_EQ(r.status, 200) << r.body;
    return parsed(r)["name"].get<std::string>();
  }
  std::string restore(const std::string& name) {
    return std::string(R"({"name": )") + json(name).dump() + "}";
  }

  api::routes::StorageHooks hooks;
  std::function<api::Router()> more_routes;  // beside the storage routes, behind the same checks
  std::atomic<bool> busy{false};
  int restarts = 0;
  int released = 0;
  std::atomic<bool> models_held{false};
  int clock_ticks = 0;
};

TEST_F(StorageRoutes, ListingWithoutBackupsFolderThenManualBackups) {
  auto empty = call("GET", "/api/storage/backups");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"damaged":null,"backups":[]})");

  state.set_index_damaged("database disk image is malformed");
  std::string first = make_backup();
  EXPECT_TRUE(util::Regex(R"(index-\d{8}-\d{6}-manual\.db\.gz)").fullmatch(first)) << first;
  json listed = parsed(call("GET", "/api/storage/backups"));
  EXPECT_EQ(listed["damaged"], "database disk image is malformed");
  ASSERT_EQ(listed["backups"].size(), 1u);
  EXPECT_EQ(listed["backups"][0]["name"], first);
  EXPECT_EQ(listed["backups"][0]["bytes"].get<int64_t>(),
            int64_t(fs::file_size(state.settings.backups_dir() / first)));
  EXPECT_TRUE(util::Regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2})").fullmatch(listed["backups"][0]["time"].get<std::string>()));
  EXPECT_EQ(listed["backups"][0].size(), 3u);

  // Manual backups count towards the two kept.
  make_backup();
  std::string third = make_backup();
  listed = parsed(call("GET", "/api/storage/backups"));
  ASSERT_EQ(listed["backups"].size(), 2u);
  EXPECT_EQ(listed["backups"][0]["name"], third);
}

TEST_F(StorageRoutes, RefusalsOfBackup) {
  busy = true;
  auto r = call("POST", "/api/storage/backups");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parsed(r)["detail"], "Wait for the scan to finish, then back up.");
  busy = false;

  hooks.backup_options.free_bytes = [](const fs::path&) { return uint64_t(0); };
  rebuild();
  r = call("POST", "/api/storage/backups");
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(parsed(r)["detail"], "Not enough free space for a backup of the index. Free up some space, then try again.");
  EXPECT_FALSE(fs::exists(state.settings.backups_dir()) && !fs::is_empty(state.settings.backups_dir()));
}

// A move into a drive with no room left meets a full disk like any other write: 507 with the
// sentence and the step that helps, not a refusal of the folder; nothing starts.
TEST_F(StorageRoutes, AMoveIntoAFullDriveAnswers507) {
  const fs::path drive = scratch / "full";
  Tmpfs disk(drive, "256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  disk.fill();
  auto r = call("POST", "/api/storage/move", json{{"folder", drive.string()}}.dump());
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_EQ(parsed(r)["detail"], "The disk is full, so Tavelin couldn't save the data in " +
                                     (drive / "Reelkit").string() + ". Free up some space, then try again.");
  EXPECT_EQ(state.moving_status(), "");
  EXPECT_EQ(released, 0);
}

TEST_F(StorageRoutes, LowDiskSpaceAnswers507WithItsSentenceAndOversizedBodiesAreRefused) {
  const std::string sentence =
      "Not enough disk space on / for the backup: needs 1.0 MB and keeps 1 GB free, but only 0 B is available. "
      "Free up space, then rescan to continue.";
  std::string good = make_backup();
  hooks.backup_options.free_bytes = [&](const fs::path&) -> uint64_t { throw LowDiskSpace(sentence); };
  rebuild();
  auto r = call("POST", "/api/storage/backups");
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(parsed(r)["detail"], sentence);
  // Without room for the before-restore copy the restore still goes on.
  make_index(9);
  r = call("POST", "/api/storage/backups/restore", restore(good));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(index_version(), 1);

  for (const char* target : {"/api/storage/backups/restore", "/api/storage/move"}) {
    api::Request big;
    big.method = "POST";
    big.path = target;
    big.headers = {{"Host", "127.0.0.1:47321"},
                   {"X-RK-Token", TOKEN},
                   {"Content-Type", "application/json"},
                   {"Content-Length", std::to_string(api::MAX_BODY_BYTES + 1)}};
    big.remote_addr = "127.0.0.1";
    EXPECT_EQ(app->handle(big).status, 413) << target;
  }
  EXPECT_EQ(call("POST", "/api/storage/move", json{{"folder", std::string(100000, 'a')}}.dump()).status, 400);
}

TEST_F(StorageRoutes, RestoreOlderBackupKeepsItThroughPruning) {
  std::string older = make_backup();
  make_index(2);
  std::string newer = make_backup();
  make_index(3);

  auto r = call("POST", "/api/storage/backups/restore", restore(older));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"restored":")" + older + R"(","restarting":true})");
  EXPECT_EQ(index_version(), 1);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(released, 1);

  // The before-restore copy holds the index as it was; the restored backup, the oldest of
  // three, was spared by the pruning.
  std::vector<std::string> names;
  for (const fs::path& p : index::list_backups(state.settings.backups_dir())) names.push_back(p.filename().string());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_NE(std::find(names.begin(), names.end(), older), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), newer), names.end());
  auto before = std::find_if(names.begin(), names.end(),
                             [](const std::string& n) { return n.find("-before-restore.db.gz") != std::string::npos; });
  ASSERT_NE(before, names.end());
  EXPECT_EQ(call("POST", "/api/storage/backups/restore", restore(*before)).status, 200);
  EXPECT_EQ(index_version(), 3);
}

TEST_F(StorageRoutes, PlainBackupRestoresAndNoRoomForTheCopyIsNoObstacle) {
  fs::create_directories(state.settings.backups_dir());
  fs::copy_file(state.settings.db_path(), state.settings.backups_dir() / "index-20260101-120000-daily.db");
  make_index(5);
  hooks.backup_options.free_bytes = [](const fs::path&) { return uint64_t(0); };
  rebuild();
  auto r = call("POST", "/api/storage/backups/restore", restore("index-20260101-120000-daily.db"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(index_version(), 1);
}

TEST_F(StorageRoutes, RestoreNamesOutsideTheListing) {
  std::string good = make_backup();
  // A real database beside the backups folder, reachable by a relative or absolute path.
  fs::copy_file(state.settings.db_path(), state.settings.storage_root() / "index-elsewhere.db");
  const fs::path backups = state.settings.backups_dir();
  struct Case {
    std::string name;
    int status;
  };
  const std::vector<Case> cases = {
      {"../index-elsewhere.db", 404},
      {"../../data/index-elsewhere.db", 404},
      {(state.settings.storage_root() / "index-elsewhere.db").string(), 404},
      {(backups / good).string(), 404},
      {"./" + good, 404},
      {good.substr(0, good.size() - 3), 404},
      {"INDEX" + good.substr(5), 404},
      {"unknown.db.gz", 404},
      {"", 422},
      {std::string(201, 'a'), 422},
  };
  for (const Case& c : cases) {
    auto r = call("POST", "/api/storage/backups/restore", restore(c.name));
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    if (c.status == 404) {
      EXPECT_EQ(parsed(r)["detail"], "backup not found");
    }
  }
  EXPECT_EQ(call("POST", "/api/storage/backups/restore", "{}").status, 422);
  EXPECT_EQ(call("POST", "/api/storage/backups/restore", R"({"name": 5})").status, 422);
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(released, 0);
}

TEST_F(StorageRoutes, RestoreRefusedWhileBusyOrDamagedChangesNothing) {
  std::string good = make_backup();
  make_index(2);
  busy = true;
  auto r = call("POST", "/api/storage/backups/restore", restore(good));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parsed(r)["detail"], "Pause or stop the scan first.");
  busy = false;

  write_text(state.settings.backups_dir() / "index-20300101-000000-daily.db", "not a database at all");
  r = call("POST", "/api/storage/backups/restore", restore("index-20300101-000000-daily.db"));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(parsed(r)["detail"], "That backup is damaged too; try an older one.");
  EXPECT_EQ(index_version(), 2);
  EXPECT_EQ(released, 0);
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(index::list_backups(state.settings.backups_dir()).size(), 2u);
}

TEST_F(StorageRoutes, DiskUseAnswer) {
  write_text(state.settings.models_dir() / "m.onnx", std::string(3000, 'm'));
  write_text(state.settings.thumbs_dir() / "a" / "t.jpg", std::string(700, 't'));
  write_text(state.settings.cache_dir() / "c.bin", std::string(50, 'c'));
  auto r = call("GET", "/api/storage");
  ASSERT_EQ(r.status, 200);
  json a = parsed(r);
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"index_bytes", "models_bytes", "thumbnails_bytes", "cache_bytes",
                                            "backups_bytes", "total_bytes", "free_bytes", "drive", "data_dir",
                                            "min_free_bytes", "storage_dir", "default_dir", "is_default",
                                            "moving"}));
  EXPECT_EQ(a["models_bytes"], 3000);
  EXPECT_EQ(a["thumbnails_bytes"], 700);
  EXPECT_EQ(a["cache_bytes"], 50);
  EXPECT_EQ(a["backups_bytes"], 0);
  EXPECT_GT(a["index_bytes"].get<int64_t>(), 0);
  EXPECT_EQ(a["total_bytes"].get<int64_t>(), a["index_bytes"].get<int64_t>() + 3750);
  EXPECT_EQ(a["data_dir"], state.settings.storage_root().string());
  EXPECT_EQ(a["storage_dir"], state.settings.storage_root().string());
  EXPECT_EQ(a["default_dir"], state.settings.data_dir.string());
  EXPECT_EQ(a["is_default"], true);
  EXPECT_EQ(a["min_free_bytes"], 1073741824);
  EXPECT_TRUE(a["moving"].is_null());

  state.settings.min_free_gb = 1.5;
  EXPECT_EQ(parsed(call("GET", "/api/storage"))["min_free_bytes"], 1610612736);
}

TEST_F(StorageRoutes, MoveRefusals) {
  const fs::path elsewhere = scratch / "elsewhere";
  fs::create_directories(elsewhere);
  write_text(scratch / "a-file", "x");
  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {R"({})", 400, "Choose a folder."},
      {R"({"folder": ""})", 400, "Choose a folder."},
      {R"({"default": true})", 400, "Tavelin's data is already there."},
      {R"({"folder": "relative/place"})", 400, "Choose a full folder path."},
      {R"({"folder": "/"})", 400, "The whole disk can't be used: choose a folder."},
      {R"({"folder": "/proc/1"})", 400, "/proc is a system folder, not a media folder: choose another folder."},
      {R"({"folder": "/dev"})", 400, "/dev is a system folder, not a media folder: choose another folder."},
      {json{{"folder", (state.settings.data_dir / "inner").string()}}.dump(), 400,
       "Choose a folder outside the current data folder."},
      {json{{"folder", (scratch / "a-file").string()}}.dump(), 400, ""},
      {R"({"folder": 7})", 422, ""},
      {R"({"default": "yes"})", 422, ""},
  };
  for (const Case& c : cases) {
    auto r = call("POST", "/api/storage/move", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(parsed(r)["detail"], c.detail) << c.body;
    }
  }
  // Writing into a file's "folder" fails with the system's reason.
  auto file_target = parsed(call("POST", "/api/storage/move", json{{"folder", (scratch / "a-file").string()}}.dump()));
  EXPECT_EQ(file_target["detail"].get<std::string>().rfind("Can't write to ", 0), 0u) << file_target;

  busy = true;
  auto r = call("POST", "/api/storage/move", json{{"folder", elsewhere.string()}}.dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parsed(r)["detail"], "Pause or let indexing finish first, then move the data.");
  // An empty folder is refused first, even while busy.
  EXPECT_EQ(parsed(call("POST", "/api/storage/move", "{}"))["detail"], "Choose a folder.");
  busy = false;

  std::string backup_name = make_backup();
  state.set_moving(json{{"status", "moving"}});
  r = call("POST", "/api/storage/move", json{{"folder", elsewhere.string()}}.dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parsed(r)["detail"], "The data is already being moved.");
  r = call("POST", "/api/storage/backups/restore", restore(backup_name));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parsed(r)["detail"], "Wait for the data move to finish, then restore.");
  EXPECT_EQ(call("GET", "/api/storage").status, 200);
  EXPECT_EQ(restarts, 0);
}

// The data never goes where the footage is: into a library's folder, inside one, or into a
// folder that holds one. A folder beside the libraries is fine.
TEST_F(StorageRoutes, MoveRefusesLibraryFolders) {
  const fs::path season = scratch / "season";
  const fs::path shows = scratch / "shows";
  fs::create_directories(season / "extras");
  fs::create_directories(shows / "Reelkit" / "footage");
  state.db = std::make_shared<index::Database>(scratch / "libraries.db");
  state.db->session([&](index::Connection& conn) {
    index::create_library(conn, season);
    index::create_library(conn, shows / "Reelkit" / "footage");
    index::files_library(conn);  // no folder of its own: never in the way
  });
  struct Case {
    fs::path chosen;
    std::string detail;  // empty: the move starts
  };
  const std::string in_season = "That folder is in the library " + season.string() +
                                ": choose a folder outside your libraries.";
  const std::vector<Case> cases = {
      {season / "Reelkit", in_season},
      {season, in_season},
      {season / "extras", in_season},
      {season / "extras" / "reelkit", in_season},
      {shows, "That folder holds the library " + (shows / "Reelkit" / "footage").string() +
                  ": choose a folder outside your libraries."},
  };
  for (const Case& c : cases) {
    auto r = call("POST", "/api/storage/move", json{{"folder", c.chosen.string()}}.dump());
    EXPECT_EQ(r.status, 400) << c.chosen << " " << r.body;
    EXPECT_EQ(parsed(r)["detail"], c.detail) << c.chosen;
  }
  // Nothing was made where the data would have gone.
  EXPECT_FALSE(fs::exists(season / "Reelkit"));
  EXPECT_FALSE(fs::exists(season / "extras" / "Reelkit"));
  EXPECT_FALSE(fs::exists(season / "extras" / "reelkit"));
  EXPECT_EQ(restarts, 0);
  // Beside the libraries the move goes ahead.
  auto r = call("POST", "/api/storage/move", json{{"folder", (scratch / "elsewhere").string()}}.dump());
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(restarts, 1);
}

TEST_F(StorageRoutes, MoveToNewFolderThenBack) {
  write_text(state.settings.thumbs_dir() / "t.jpg", std::string(1000, 't'));
  std::vector<std::string> steps;
  hooks.checkpoint = [&] { steps.push_back("checkpoint"); };
  hooks.release_files = [&] {
    steps.push_back("release");
    return true;
  };
  hooks.spawn = [&](std::function<void()> body) {
    steps.push_back("spawn");
    body();
  };
  rebuild();
  const fs::path chosen = scratch / "big drive";
  const int64_t carried = stored_size(state.settings.data_dir);
  auto r = call("POST", "/api/storage/move", json{{"folder", chosen.string()}}.dump());
  ASSERT_EQ(r.status, 202) << r.body;
  json record = parsed(r);
  EXPECT_EQ(record["status"], "moving");
  EXPECT_EQ(record["target"], (chosen / "Reelkit").string());
  EXPECT_EQ(record["done"], 0);
  EXPECT_EQ(record["total"].get<int64_t>(), carried);
  EXPECT_EQ(steps, (std::vector<std::string>{"release", "spawn", "checkpoint"}));

  json after = *state.moving();
  EXPECT_EQ(after["status"], "done");
  EXPECT_EQ(after["done"], after["total"]);
  EXPECT_EQ(after["left"], json::array());
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(fs::exists(chosen / "Reelkit" / "index.db"));
  EXPECT_TRUE(fs::exists(chosen / "Reelkit" / "thumbs" / "t.jpg"));
  EXPECT_FALSE(fs::exists(state.settings.db_path()));
  EXPECT_EQ(state.prefs->load().storage_dir, (chosen / "Reelkit").string());

  // The agent that restarts there moves it back to the default folder: the preference clears.
  state.settings.storage_dir = chosen / "Reelkit";
  state.data_moved_away = false;  // a fresh agent's state
  r = call("POST", "/api/storage/move", R"({"default": true, "folder": "/ignored"})");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(parsed(r)["target"], state.settings.data_dir.string());
  EXPECT_EQ(state.prefs->load().storage_dir, std::nullopt);
  EXPECT_TRUE(fs::exists(state.settings.data_dir / "index.db"));
}

// Between the end of a move and the restart that ends this agent, nothing may open the index
// at its old path: SQLite would make a new, empty one there (requests still in flight see an
// empty index, and a move back later finds "already has an index"). Every route but the storage
// report turns such work away.
TEST_F(StorageRoutes, AfterAMoveNothingOpensTheIndexAtItsOldPlace) {
  const fs::path old_index = state.settings.db_path();
  // Before any move the other routes are open.
  api::Request search;
  search.path = "/api/search";
  EXPECT_NO_THROW(api::not_moving(state, search));
  auto r = call("POST", "/api/storage/move", json{{"folder", (scratch / "drive").string()}}.dump());
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_EQ(state.moving_status(), "done");
  ASSERT_EQ(restarts, 1);
  ASSERT_FALSE(fs::exists(old_index));

  try {
    api::not_moving(state, search);
    ADD_FAILURE() << "a search was let through after the move";
  } catch (const api::HttpError& e) {
    EXPECT_EQ(e.status, 503);
    EXPECT_STREQ(e.what(), "Tavelin has moved its data and is starting again there; it's back in a moment.");
  }
  const std::string moved = "The data has just moved; wait for the agent to start again there, then try again.";
  struct Case {
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/storage/backups", ""},
      {"POST", "/api/storage/backups/restore", restore("index-manual-x.db")},
      {"POST", "/api/storage/move", R"({"default": true})"},
  };
  for (const Case& c : cases) {
    auto answer = call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, 409) << c.path << " " << answer.body;
    EXPECT_EQ(parsed(answer)["detail"], moved) << c.path;
  }
  EXPECT_EQ(call("GET", "/api/storage").status, 200);  // the panel follows the move here
  EXPECT_FALSE(fs::exists(old_index));
  EXPECT_EQ(restarts, 1);
}

// Requests admitted before a move that write the index while it moves, or after it: each one
// lands in the moved index or fails with a sentence, never answers success for a write the
// moved index lacks, and the move itself completes. One is let go at each of the move's
// progress reports (the copy of another item, the index's own copy) and waited for until it
// has answered or waits for the index's write lock; the last ones are let go after the move.
// The index has a connection kept from earlier work, as a running agent's has.
TEST_F(StorageRoutes, RequestsAdmittedBeforeAMoveLandInTheMovedIndexOrFail) {
  fs::remove(state.settings.db_path());
  state.db = std::make_shared<index::Database>(state.settings.db_path());
  state.db->session([](index::Connection& c) { index::create_library(c, "/media/before", "before"); });
  write_text(state.settings.thumbs_dir() / "t.jpg", std::string(1000, 't'));
  constexpr int HELD = 8, AFTER = 2;  // AFTER of them are let go once the move has ended
  std::mutex m;
  std::condition_variable changed;
  int admitted = 0, let_go = 0;
  std::vector<bool> answered(HELD, false);
  more_routes = [&] {
    api::Router r;
    r.post("/held/{n}", [&](api::Request& req) {
      const int n = std::stoi(req.path_params.at("n"));
      {
        std::unique_lock lock(m);
        ++admitted;
        changed.notify_all();
        changed.wait(lock, [&] { return let_go > n; });
      }
      state.db->session([&](index::Connection& c) {
        index::create_library(c, "/media/held-" + std::to_string(n), "held-" + std::to_string(n));
      });
      return api::Response::json_body(json{{"held", n}}, 201);
    });
    return r;
  };
  // Lets the next held request go and waits until it has answered or waits for the lock.
  auto let_one_go = [&] {
    const uint64_t waits = index::lock_waits_begun();
    std::unique_lock lock(m);
    if (let_go >= HELD - AFTER) return;
    const int n = let_go++;
    changed.notify_all();
    while (!answered[n] && index::lock_waits_begun() == waits) changed.wait_for(lock, std::chrono::milliseconds(1));
  };
  hooks.move_data = [&](const fs::path& current, const fs::path& target, const MoveProgress& progress,
                        const IndexCopy& copy_index, const MoveCommit& commit) {
    return move_data(
        current, target,
        [&](int64_t done, int64_t total) {
          progress(done, total);
          let_one_go();
        },
        copy_index, commit);
  };
  rebuild();
  std::vector<api::Response> answers(HELD);
  std::vector<std::thread> clients;
  for (int n = 0; n < HELD; ++n)
    clients.emplace_back([&, n] {
      answers[n] = call("POST", "/api/held/" + std::to_string(n));
      std::lock_guard lock(m);
      answered[n] = true;
      changed.notify_all();
    });
  {
    std::unique_lock lock(m);
    changed.wait(lock, [&] { return admitted == HELD; });
  }
  const fs::path moved = scratch / "drive" / "Reelkit";
  auto r = call("POST", "/api/storage/move", json{{"folder", (scratch / "drive").string()}}.dump());
  {
    std::lock_guard lock(m);
    let_go = HELD;
    changed.notify_all();
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_EQ(state.moving()->at("status"), "done") << *state.moving();

  std::set<std::string> kept;
  {
    index::Connection c = index::open_plain(moved / "index.db", 1.0);
    for (const auto& row : c.query("SELECT name FROM libraries")) kept.insert(row.text(size_t{0}));
  }
  EXPECT_TRUE(kept.count("before"));
  const std::string gone = "The index " + state.settings.db_path().string() +
                           " isn't there any more (it was moved or deleted while Tavelin was running). Try again "
                           "once Tavelin has restarted.";
  int landed = 0;
  for (int n = 0; n < HELD; ++n) {
    SCOPED_TRACE("request " + std::to_string(n));
    const bool in_moved = kept.count("held-" + std::to_string(n)) > 0;
    if (answers[n].status == 201) {
      EXPECT_TRUE(in_moved) << "answered success for a write the moved index lacks";
      ++landed;
    } else {
      EXPECT_EQ(answers[n].status, 503) << answers[n].body;
      EXPECT_EQ(parsed(answers[n])["detail"], gone);
      EXPECT_FALSE(in_moved);
    }
  }
  // The first is let go while another item is copied, before the index is held: it lands.
  EXPECT_GE(landed, 1);
  EXPECT_LT(landed, HELD);
  EXPECT_FALSE(fs::exists(state.settings.db_path()));
}

TEST_F(StorageRoutes, FailedMoveIsUndoneAndSaysSo) {
  hooks.move_data = [](const fs::path& current, const fs::path& target, const MoveProgress& progress,
                       const IndexCopy& copy_index, const MoveCommit& commit) {
    // The real copy, made to fail part-way by its progress callback.
    return move_data(
        current, target,
        [&](int64_t done, int64_t total) {
          progress(done, total);
          throw MoveError("disk full while copying");
        },
        copy_index, commit);
  };
  rebuild();
  const fs::path chosen = scratch / "Reelkit";
  auto r = call("POST", "/api/storage/move", json{{"folder", chosen.string()}}.dump());
  ASSERT_EQ(r.status, 202) << r.body;
  json after = parsed(call("GET", "/api/storage"))["moving"];
  EXPECT_EQ(after["status"], "error");
  EXPECT_EQ(after["target"], chosen.string());
  EXPECT_EQ(after["error"].get<std::string>(),
            "disk full while copying. Nothing was moved: the partial copy in " + chosen.string() +
                " was removed and the data stays in " + state.settings.data_dir.string() + ".");
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(index_version(), 1);
  EXPECT_FALSE(fs::exists(chosen / "index.db"));
  EXPECT_EQ(state.prefs->load().storage_dir, std::nullopt);
  // After an error a new move may start at once.
  hooks.move_data = nullptr;
  rebuild();
  EXPECT_EQ(call("POST", "/api/storage/move", json{{"folder", chosen.string()}}.dump()).status, 202);
  EXPECT_EQ(state.moving()->at("status"), "done");
}

TEST_F(StorageRoutes, MoveThatLeavesOldFilesStillEndsDone) {
  hooks.move_data = [](const fs::path& current, const fs::path& target, const MoveProgress& progress,
                       const IndexCopy& copy_index, const MoveCommit& commit) {
    std::vector<std::string> left = move_data(current, target, progress, copy_index, commit);
    left.push_back((current / "thumbs" / "open.jpg").string());
    return left;
  };
  rebuild();
  const fs::path chosen = scratch / "elsewhere";
  ASSERT_EQ(call("POST", "/api/storage/move", json{{"folder", chosen.string()}}.dump()).status, 202);
  json after = *state.moving();
  EXPECT_EQ(after["status"], "done");
  EXPECT_EQ(after["left"], json::array({(state.settings.data_dir / "thumbs" / "open.jpg").string()}));
  EXPECT_EQ(restarts, 1);
}

// The new folder is saved before the first original goes: when it can't be saved the copy is
// undone and the data stays, whole and in use, where the preferences still say it is.
TEST_F(StorageRoutes, MoveWhoseFolderChoiceCannotBeSavedLeavesTheDataWhereItWas) {
  // Preferences kept below a file can't be saved (a folder at their name would only be set
  // aside).
  write_text(scratch / "blocker", "x");
  state.prefs = std::make_shared<PreferenceStore>(scratch / "blocker" / "preferences.json");
  const fs::path chosen = scratch / "elsewhere";
  ASSERT_EQ(call("POST", "/api/storage/move", json{{"folder", chosen.string()}}.dump()).status, 202);
  json after = *state.moving();
  EXPECT_EQ(after["status"], "error");
  EXPECT_NE(after["error"].get<std::string>().find(" Nothing was moved: the partial copy in " + (chosen / "Reelkit").string() +
                                                   " was removed and the data stays in " + state.settings.data_dir.string() + "."),
            std::string::npos)
      << after;
  EXPECT_FALSE(fs::exists(chosen / "Reelkit" / "index.db"));
  EXPECT_EQ(index_version(), 1);
  EXPECT_FALSE(fs::exists(state.settings.data_dir / MOVE_RECORD));
  EXPECT_EQ(restarts, 0);
}

// A stop that comes once the new folder is saved only ends the move: the record says done, the
// preferences name the new folder, and the agent that starts next opens it (no restart from
// here: the process is ending) and removes what the stop left at the old place, which the
// move's record names. The stop is heard however it comes: the stop signal's, which comes first,
// or the side threads' stop.
class StorageRoutesStop : public StorageRoutes, public ::testing::WithParamInterface<std::string> {};

TEST_P(StorageRoutesStop, AStopAfterTheFolderIsSavedEndsTheMoveDone) {
  const std::string how = GetParam();
  hooks.move_data = [this, how](const fs::path& current, const fs::path& target, const MoveProgress& progress,
                                const IndexCopy& copy_index, const MoveCommit& commit) {
    MoveCommit stopping = commit;
    stopping.commit = [this, how, &commit] {
      commit.commit();
      if (how == "signal")
        state.stopping->now("the agent is stopping");
      else
        state.side_threads.stop();
    };
    return move_data(current, target, progress, copy_index, stopping);
  };
  rebuild();
  const fs::path chosen = scratch / "Reelkit";
  ASSERT_EQ(call("POST", "/api/storage/move", json{{"folder", chosen.string()}}.dump()).status, 202);
  json after = *state.moving();
  EXPECT_EQ(after["status"], "done") << after;
  EXPECT_EQ(after["done"], after["total"]);
  EXPECT_EQ(state.prefs->load().storage_dir, chosen.string());
  EXPECT_TRUE(fs::exists(chosen / "index.db"));
  EXPECT_EQ(restarts, 0) << "a stopped agent started again";
  const fs::path record = state.settings.data_dir / MOVE_RECORD;
  EXPECT_TRUE(fs::exists(record)) << "the removal at the old place is left to the next start";
  std::optional<UnfinishedMove> next_start = finish_unfinished_move(state.settings.data_dir, chosen);
  ASSERT_TRUE(next_start);
  EXPECT_TRUE(next_start->completed);
  EXPECT_FALSE(fs::exists(state.settings.db_path()));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(fs::exists(chosen / "index.db"));
}

INSTANTIATE_TEST_SUITE_P(HowTheStopComes, StorageRoutesStop, ::testing::Values("signal", "side_threads"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A drive that fills during the copy is said as a full drive, with the next step.
TEST_F(StorageRoutes, AMoveThatFillsTheDriveSaysSoWithTheNextStep) {
  const fs::path chosen = scratch / "Reelkit";
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"a file's write", [] { throw MoveError("Can't write /x/thumbs/1.jpg: No space left on device",
                                              std::error_code(ENOSPC, std::generic_category())); }},
      {"the index's copy", [] { throw index::SqliteError("database or disk is full", 13, 13); }},
  };
  for (const auto& [name, failure] : cases) {
    SCOPED_TRACE(name);
    hooks.move_data = [&failure](const fs::path& current, const fs::path& target, const MoveProgress& progress,
                                 const IndexCopy& copy_index, const MoveCommit& commit) {
      return move_data(
          current, target,
          [&](int64_t done, int64_t total) {
            progress(done, total);
            failure();
          },
          copy_index, commit);
    };
    rebuild();
    ASSERT_EQ(call("POST", "/api/storage/move", json{{"folder", chosen.string()}}.dump()).status, 202);
    json after = *state.moving();
    EXPECT_EQ(after["status"], "error");
    EXPECT_EQ(after["error"].get<std::string>(),
              "The disk is full, so Tavelin couldn't save the data in " + chosen.string() +
                  ". Free up some space, then try again. Nothing was moved: the partial copy in " + chosen.string() +
                  " was removed and the data stays in " + state.settings.data_dir.string() + ".");
    EXPECT_EQ(index_version(), 1);
  }
}

}  // namespace
}  // namespace reelkit::testing

namespace reelkit::testing {
namespace {

// The move runs on a thread the agent's shutdown stops and joins before the state it uses goes:
// the copy is undone and the data stays where it was.
TEST_F(StorageRoutes, TheAgentsEndStopsAMoveAndJoinsIt) {
  hooks.spawn = nullptr;  // the agent's own thread
  std::atomic<bool> copying{false};
  hooks.move_data = [&](const fs::path&, const fs::path&, const MoveProgress& progress, const IndexCopy&,
                        const MoveCommit&) {
    copying = true;
    for (int i = 0; i < 100000; ++i) {
      progress(i, 100000);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::vector<std::string>{};
  };
  rebuild();
  ASSERT_EQ(call("POST", "/api/storage/move", json{{"folder", (scratch / "elsewhere").string()}}.dump()).status, 202);
  ASSERT_TRUE(wait_until([&] { return copying.load(); }, kPatienceSeconds, std::chrono::milliseconds(5)));
  state.side_threads.stop();
  json after = *state.moving();
  EXPECT_EQ(after["status"], "error");
  EXPECT_EQ(after["error"].get<std::string>().rfind("The agent stopped during the move.", 0), 0u) << after;
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(index_version(), 1);
  // Once stopping, no new move starts.
  state.set_moving(std::nullopt);
  auto refused = call("POST", "/api/storage/move", json{{"folder", (scratch / "other").string()}}.dump());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(state.moving(), std::nullopt);
}

}  // namespace
}  // namespace reelkit::testing

namespace reelkit::testing {
namespace {

// Neither a move nor a restore goes on while a model holds its files open.
TEST_F(StorageRoutes, HeldModelFilesRefuseAMoveAndARestore) {
  const std::string name = make_backup();
  models_held = true;
  auto moved = call("POST", "/api/storage/move", json{{"folder", (scratch / "elsewhere").string()}}.dump());
  EXPECT_EQ(moved.status, 409);
  EXPECT_EQ(parsed(moved)["detail"], "A model is still using its files; wait a moment, then try again.");
  EXPECT_EQ(state.moving(), std::nullopt);
  EXPECT_FALSE(fs::exists(scratch / "elsewhere" / "Reelkit" / "index.db"));
  auto restored = call("POST", "/api/storage/backups/restore", restore(name));
  EXPECT_EQ(restored.status, 409);
  EXPECT_EQ(restarts, 0);
  models_held = false;
  EXPECT_EQ(call("POST", "/api/storage/backups/restore", restore(name)).status, 200);
  EXPECT_EQ(restarts, 1);
}

}  // namespace
}  // namespace reelkit::testing
