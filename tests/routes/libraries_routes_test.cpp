// The libraries area through the HTTP application: libraries made from folders and picked
// files, the per-library settings, scan control against a real scan runner whose one stage the
// test holds and releases, the queue, improvements, and the file and job lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/api/auth.h"
#include "reelkit/api/deps.h"
#include "reelkit/api/http.h"
#include "reelkit/api/routes/areas.h"
#include "reelkit/api/state.h"
#include "reelkit/index/database.h"
#include "reelkit/index/sqlite.h"
#include "reelkit/index/repo/libraries.h"
#include "reelkit/index/repo/stages.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/stage_base.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/process.h"
#include "tests/support/support.h"

namespace reelkit::testing {
namespace {

namespace fs = std::filesystem;
using api::json;

const std::vector<std::string> LIBRARY_KEYS = {"id",         "name",       "root_path",    "created_at", "kind",
                                               "show_label", "audio_pref", "steps_recipe", "faces_off",  "asset_count",
                                               "unreadable_count"};
const std::vector<std::string> JOB_KEYS = {"id",   "library_id", "kind",       "status",     "total",
                                           "done", "error",      "created_at", "updated_at", "detail"};

std::vector<std::string> keys_of(const json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A program name handed to one stage run.
struct ProgramSlot {
  std::mutex m;
  std::string name;
  std::string exchange(std::string next) {
    std::lock_guard l(m);
    std::swap(name, next);
    return next;
  }
  void set(std::string next) { exchange(std::move(next)); }
};

// A stand-in for a stalled ffprobe: it writes its process id to `pid_file` and then waits to
// be killed. It reads its line of input first, which the runner of programs writes only once
// it has recorded the child as the job's: when the file is there, a stop of the job ends the
// program at once (a stop that came between the start and the record would find none).
fs::path stalled_program(const fs::path& dir, const fs::path& pid_file) {
  const fs::path p = dir / "stalled-ffprobe";
  write_text(p, "#!/bin/sh\nread go && echo $$ > '" + pid_file.string() + ".tmp' && mv '" + pid_file.string() +
                    ".tmp' '" + pid_file.string() + "' && exec sleep 100000\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

class LibrariesRoutes : public ::testing::Test {
 protected:
  static constexpr const char* TOKEN = "test-token";

  LibrariesRoutes() {
    state.settings.data_dir = scratch / "data";
    state.settings.require_terms = false;
    state.token = TOKEN;
    state.db = std::make_shared<index::Database>(scratch / "index.db");
    // The probe stage waits while the test holds it, checking for pause and stop meanwhile
    // unless the test makes it stuck (a stage deep in work that reaches no checkpoint).
    auto registry = std::make_shared<ingest::StageRegistry>();
    auto held = hold_;
    auto entered = entered_;
    auto stuck = stuck_;
    auto checkpoints = checkpoints_;
    auto program = program_;
    registry->add("probe", [held, entered, stuck, checkpoints, program](ingest::StageContext& ctx) {
      // A file named so stands for one that cannot be read at all.
      if (fs::path(ctx.asset.path).stem() == "unreadable") throw std::runtime_error("unreadable.mp4: not a video file");
      // A stand-in for a stalled ffprobe, when the test names one: it runs until it is killed,
      // and a stage that stuck after its program ended (a slow end) stays until let go.
      if (const std::string prog = program->exchange(std::string()); !prog.empty()) {
        entered->store(true);
        util::ProcessOptions options;
        options.stdin_data = "go\n";
        auto r = util::run_process({prog}, options);
        while (stuck->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (r.signal) throw std::runtime_error("ffprobe was killed");
      }
      entered->store(true);
      while (held->load()) {
        if (!stuck->load()) {
          ctx.checkpoint();
          ++*checkpoints;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return std::string("probed");
    });
    // Every later stage does nothing: a stage the runner had no operation for would fail.
    for (const auto& [stage, version] : ingest::STAGE_VERSIONS)
      if (stage != "probe") registry->add(stage, [](ingest::StageContext&) { return std::string("ok"); });
    ingest::RunnerOptions options;
    options.stages = registry;
    options.ensure_free = [](const fs::path&, double, const std::string&) {};
    state.runner = std::make_shared<ingest::IngestRunner>(*state.db, state.settings, options);
    build();
    fs::create_directories(media);
    write_text(media / "a.mp4", "not really a video a");
    write_text(media / "b.MOV", "not really a video b");
    write_text(media / "notes.txt", "hello");
  }
  ~LibrariesRoutes() override {
    stuck_->store(false);
    hold_->store(false);
    state.runner.reset();
  }

  void build() {
    api::AppState* st = &state;
    api::Router root;
    api::Router api_router("/api", {[st](api::Request& r) { api::require_token(*st, r); },
                                    [st](api::Request& r) { api::not_moving(*st, r); }});
    api_router.include(api::routes::libraries_router(state));
    root.include(api_router);
    app = std::make_unique<api::HttpApp>(std::move(root), api::HttpPolicy{api::TRUSTED_HOSTS, api::PANEL_ORIGINS});
  }

  api::Response call(const std::string& method, const std::string& target, const json& body = nullptr,
                     bool with_token = true) {
    api::Request r;
    r.method = method;
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) {
      std::string query = target.substr(q + 1);
      size_t eq = query.find('=');
      r.query.emplace(query.substr(0, eq), eq == std::string::npos ? "" : query.substr(eq + 1));
    }
    r.headers.emplace_back("Host", "127.0.0.1:47321");
    if (with_token) r.headers.emplace_back("X-RK-Token", TOKEN);
    if (!body.is_null()) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = body.is_string() ? body.get<std::string>() : body.dump();
    }
    r.remote_addr = "127.0.0.1";
    return app->handle(r);
  }
  static json parsed(const api::Response& r) { return r.body.empty() ? json(nullptr) : json::parse(r.body); }

  // Polls `done` until it holds; false when it never did (a hang, ended at the tests' patience).
  static bool eventually(const std::function<bool()>& done) {
    return wait_until(done, kPatienceSeconds, std::chrono::milliseconds(5));
  }
  // Polls the job until `pred` holds (or the tests' patience ends) and returns its last record.
  json wait_job(const std::string& job_id, const std::function<bool(const json&)>& pred) {
    json job;
    eventually([&] { return pred(job = parsed(call("GET", "/api/jobs/" + job_id))); });
    return job;
  }
  json create(const fs::path& folder) {
    auto r = call("POST", "/api/libraries", {{"path", folder.string()}});
    EXPECT_EQ(r.status, 201) << r.body;
    return parsed(r);
  }
  json completed(const json& created) {
    return wait_job(created["job"]["id"], [](const json& j) { return j["status"] == "completed"; });
  }
  // Until the removal under way has run: the library is answered 404 from then on.
  bool gone(const std::string& lib_id) {
    return eventually([&] { return call("GET", "/api/libraries/" + lib_id).status == 404; });
  }
  // The rows the index still holds of a library: its own, its files' and its jobs'.
  int64_t rows_of(const std::string& lib_id) {
    return state.db->session([&](index::Connection& conn) {
      return conn.query_one("SELECT (SELECT COUNT(*) FROM libraries WHERE id = ?) + "
                            "(SELECT COUNT(*) FROM media_assets WHERE library_id = ?) + "
                            "(SELECT COUNT(*) FROM jobs WHERE library_id = ?) + "
                            "(SELECT COUNT(*) FROM library_files WHERE library_id = ?)",
                            {lib_id, lib_id, lib_id, lib_id})
          ->integer(0);
    });
  }

  Scratch scratch;
  fs::path media = scratch / "media";
  std::shared_ptr<std::atomic<bool>> hold_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> entered_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stuck_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> checkpoints_ = std::make_shared<std::atomic<int>>(0);
  // The program the next probe runs (taken by it), or none.
  std::shared_ptr<ProgramSlot> program_ = std::make_shared<ProgramSlot>();
  api::AppState state;
  std::unique_ptr<api::HttpApp> app;
};

TEST_F(LibrariesRoutes, CreateListReadAndDeleteAFolderLibrary) {
  EXPECT_EQ(parsed(call("GET", "/api/libraries")), json::array());

  json made = create(media);
  EXPECT_EQ(keys_of(made), (std::vector<std::string>{"library", "job"}));
  EXPECT_EQ(keys_of(made["library"]), LIBRARY_KEYS);
  EXPECT_EQ(keys_of(made["job"]), JOB_KEYS);
  EXPECT_EQ(made["library"]["name"], "media");
  EXPECT_EQ(made["library"]["kind"], "folder");
  EXPECT_EQ(made["library"]["root_path"], fs::canonical(media).string());
  EXPECT_EQ(made["job"]["kind"], "index");
  EXPECT_EQ(made["job"]["library_id"], made["library"]["id"]);
  json done = completed(made);
  EXPECT_EQ(done["status"], "completed") << done.dump();

  // The same folder again is the same library.
  json again = create(media);
  EXPECT_EQ(again["library"]["id"], made["library"]["id"]);
  completed(again);

  json list = parsed(call("GET", "/api/libraries"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(keys_of(list[0]), plus(LIBRARY_KEYS, {"real_faces"}));
  EXPECT_EQ(list[0]["asset_count"], 2);  // the .txt file is not media

  const std::string id = made["library"]["id"];
  auto one = call("GET", "/api/libraries/" + id);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(keys_of(parsed(one)), LIBRARY_KEYS);

  // A job's row reads completed a moment before the runner lets the job go, and a removal
  // meanwhile waits for it: this one is of a library with no job.
  ASSERT_TRUE(eventually([&] { return !state.runner->has_job(id); }));
  EXPECT_EQ(call("DELETE", "/api/libraries/" + id).status, 204);
  EXPECT_EQ(parsed(call("GET", "/api/libraries")), json::array());
  for (const char* method : {"GET", "DELETE"}) {
    auto gone = call(method, "/api/libraries/" + id);
    EXPECT_EQ(gone.status, 404) << method;
    EXPECT_EQ(parsed(gone)["detail"], "library not found");
  }
  EXPECT_EQ(parsed(call("GET", "/api/jobs")), json::array());  // jobs go with the library
}

// A library's name, when none is given, is its folder's last part without what cannot show (a
// folder may be named with a direction override or a filler), else the nearest folder above it
// that shows something.
TEST_F(LibrariesRoutes, TheNameTakenFromTheFolderLeavesOutWhatCannotShow) {
  const std::pair<std::string, std::string> cases[] = {
      {"Season 1", "Season 1"},
      {"\xe2\x80\xae" "4pm.exe", "4pm.exe"},
      {"Kira\xf3\xa0\x81\xa9\xf3\xa0\x81\xa7\xf3\xa0\x81\xae", "Kira"},
      {"\xe3\x85\xa4", "media"},
      {"\xe1\x85\x9f\xe2\x80\x8b", "media"},
  };
  for (const auto& [folder, name] : cases) {
    fs::create_directories(media / folder);
    json made = create(media / folder);
    EXPECT_EQ(made["library"]["name"], name) << folder;
    completed(made);
  }
  // A name that is given is the name.
  fs::create_directories(media / "named");
  auto r = call("POST", "/api/libraries", {{"path", (media / "named").string()}, {"name", "Field takes"}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(parsed(r)["library"]["name"], "Field takes");
  completed(parsed(r));
}

// Deleting a library in the middle of its scan stops the scan first, so none of its writes
// comes after the deletion; the answer does not wait for the scan.
TEST_F(LibrariesRoutes, DeletingALibraryStopsItsScanFirst) {
  hold_->store(true);
  json made = create(media);
  const std::string id = made["library"]["id"];
  eventually([&] { return entered_->load(); });
  ASSERT_TRUE(entered_->load());
  EXPECT_EQ(call("DELETE", "/api/libraries/" + id).status, 204);
  ASSERT_TRUE(gone(id));
  EXPECT_TRUE(state.runner->wait_stopped(id, 0));
  EXPECT_FALSE(state.runner->busy());
  EXPECT_FALSE(state.runner->current(id));
  EXPECT_EQ(rows_of(id), 0);
}

TEST_F(LibrariesRoutes, CreateRefusesWhatIsNotAFolderAndLeavesNothing) {
  struct Case {
    std::string path;
    std::string map;
  };
  const std::string file = (media / "a.mp4").string();
  const std::string missing = (scratch / "nowhere").string();
  for (const auto& c : std::vector<Case>{{file, ""}, {missing, ""}, {missing, "/agent=/host"}}) {
    state.paths = PathMap(c.map);
    auto r = call("POST", "/api/libraries", {{"path", c.path}});
    EXPECT_EQ(r.status, 400) << c.path;
    std::string expected = "not a folder: " + c.path;
    if (!c.map.empty()) expected += " (is it inside a folder mapped by RK_PATH_MAP?)";
    EXPECT_EQ(parsed(r)["detail"], expected);
  }
  // A NUL cuts the path short for the system: "<media>\0x" would otherwise name <media>. Like
  // every control character in a path, it is refused with the body's checks.
  state.paths = PathMap("");
  const std::string with_nul = media.string() + std::string(1, '\0') + "x";
  auto nul = call("POST", "/api/libraries", {{"path", with_nul}});
  EXPECT_EQ(nul.status, 422);
  EXPECT_EQ(parsed(nul)["detail"][0]["loc"], json::array({"body", "path"}));
  EXPECT_EQ(parsed(call("GET", "/api/libraries")), json::array());
  EXPECT_EQ(parsed(call("GET", "/api/jobs")), json::array());
}

// Folders the agent must never scan: relative paths (never resolved against the agent's own
// working folder), the whole disk, the system's live folders, and the agent's data and storage.
TEST_F(LibrariesRoutes, DangerousFoldersAreRefusedWithTheReason) {
  state.settings.storage_dir = scratch / "store";
  const fs::path data = state.settings.data_dir, store = *state.settings.storage_dir;
  fs::create_directories(data / "inner");
  fs::create_directories(store / "thumbs");
  write_text(data / "inner" / "voice.wav", "RIFF");
  const std::string relative = "Choose a full folder path.";
  const std::string disk = "The whole disk can't be used: choose a folder.";
  const std::string own = "That folder holds Tavelin's own data: choose another folder.";
  auto system = [](const std::string& f) { return f + " is a system folder, not a media folder: choose another folder."; };
  struct Case {
    std::string path, detail;
  };
  const std::vector<Case> cases = {
      {"media", relative},
      {".", relative},
      {"/", disk},
      {"/proc", system("/proc")},
      {"/proc/self", system("/proc")},
      {"/sys", system("/sys")},
      {"/dev/", system("/dev")},
      {data.string(), own},
      {(data / "inner").string(), own},
      {(data / "inner" / ".." / "inner").string(), own},
      {store.string(), own},
      {(store / "thumbs").string(), own},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/libraries", {{"path", c.path}});
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(parsed(r)["detail"], c.detail) << c.path;
    auto added = call("POST", "/api/libraries/add", {{"paths", {c.path}}});
    EXPECT_EQ(added.status, 400) << c.path;
    EXPECT_EQ(parsed(added)["detail"], c.path + ": " + c.detail) << c.path;
  }
  // A file inside the data folder is not a picked file either.
  auto picked = call("POST", "/api/libraries/add", {{"paths", {(data / "inner" / "voice.wav").string()}}});
  EXPECT_EQ(picked.status, 400);
  EXPECT_EQ(parsed(picked)["detail"], (data / "inner" / "voice.wav").string() + ": " + own);
  EXPECT_EQ(parsed(call("GET", "/api/libraries")), json::array());
  EXPECT_EQ(parsed(call("GET", "/api/jobs")), json::array());

  // A library cannot be moved onto one either.
  json made = create(media);
  auto moved = call("PUT", "/api/libraries/" + made["library"]["id"].get<std::string>() + "/folder", {{"path", "/"}});
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(parsed(moved)["detail"], disk);
}

// A refused value comes back cut short, not whole.
TEST_F(LibrariesRoutes, RefusalsEchoOnlyTheStartOfAHugePath) {
  const std::string huge = (scratch / std::string(200000, 'x')).string();
  auto r = call("POST", "/api/libraries", {{"path", huge}});
  EXPECT_EQ(r.status, 400);
  const std::string detail = parsed(r)["detail"];
  EXPECT_LT(detail.size(), 400u);
  EXPECT_EQ(detail.rfind("not a folder: " + huge.substr(0, 100), 0), 0u) << detail.substr(0, 300);
  auto added = parsed(call("POST", "/api/libraries/add", {{"paths", {huge}}}));
  EXPECT_LT(added.dump().size(), 600u);
}

TEST_F(LibrariesRoutes, PathsAreTranslatedInAndOut) {
  state.paths = PathMap(scratch.root().string() + "=/Volumes/Footage");
  auto r = call("POST", "/api/libraries", {{"path", "/Volumes/Footage/media"}, {"name", "Shoot"}});
  ASSERT_EQ(r.status, 201) << r.body;
  json made = parsed(r);
  EXPECT_EQ(made["library"]["name"], "Shoot");
  EXPECT_EQ(made["library"]["root_path"], "/Volumes/Footage/media");
  completed(made);
  json files = parsed(call("GET", "/api/files"));
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) EXPECT_EQ(f["path"].get<std::string>().rfind("/Volumes/Footage/media/", 0), 0u);
}

// The library answers say how many of its files could not be read, which the panel's notice of
// a finished scan leaves out of the files ready to search.
TEST_F(LibrariesRoutes, TheLibraryCountsTheFilesThatCouldNotBeRead) {
  fs::path folder = scratch / "mixed";
  fs::create_directories(folder);
  write_text(folder / "good.mp4", "a video");
  write_text(folder / "unreadable.mp4", "not a video");
  write_text(folder / "other.mkv", "another video");
  json made = create(folder);
  EXPECT_EQ(made["library"]["unreadable_count"], 0);
  ASSERT_EQ(completed(made)["status"], "completed");
  const std::string id = made["library"]["id"];
  json one = parsed(call("GET", "/api/libraries/" + id));
  EXPECT_EQ(one["asset_count"], 3);
  EXPECT_EQ(one["unreadable_count"], 1);
  json list = parsed(call("GET", "/api/libraries"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["asset_count"], 3);
  EXPECT_EQ(list[0]["unreadable_count"], 1);
  // The search's file filter offers only the files that could be read.
  std::vector<std::string> offered;
  for (const auto& f : parsed(call("GET", "/api/files"))) offered.push_back(fs::path(f["path"].get<std::string>()).filename());
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::string>{"good.mp4", "other.mkv"}));
}

TEST_F(LibrariesRoutes, AddingPickedAndDroppedMedia) {
  const std::string a = (media / "a.mp4").string(), b = (media / "b.MOV").string();
  const std::string txt = (media / "notes.txt").string(), missing = (scratch / "gone.mp4").string();

  // Nothing usable: every skip in the detail, in order.
  auto none = call("POST", "/api/libraries/add", {{"paths", {txt, missing}}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(parsed(none)["detail"], txt + ": not a video or audio file; " + missing + ": not found");

  // Single files make the picked-files library; a repeat lists nothing twice but counts again.
  for (int round = 0; round < 2; ++round) {
    auto r = call("POST", "/api/libraries/add", {{"paths", {a, b, txt}}});
    ASSERT_EQ(r.status, 201) << r.body;
    json out = parsed(r);
    EXPECT_EQ(keys_of(out), (std::vector<std::string>{"libraries", "jobs", "files_added", "skipped"}));
    EXPECT_EQ(out["files_added"], 2);
    ASSERT_EQ(out["libraries"].size(), 1u);
    EXPECT_EQ(out["libraries"][0]["name"], "Individual videos");
    EXPECT_EQ(out["libraries"][0]["root_path"], "(individual videos)");
    EXPECT_EQ(out["libraries"][0]["kind"], "files");
    EXPECT_EQ(out["skipped"], json::array({{{"path", txt}, {"reason", "not a video or audio file"}}}));
    ASSERT_EQ(out["jobs"].size(), 1u);
    wait_job(out["jobs"][0]["id"], [](const json& j) { return j["status"] == "completed"; });
  }
  json libs = parsed(call("GET", "/api/libraries"));
  ASSERT_EQ(libs.size(), 1u);
  EXPECT_EQ(libs[0]["asset_count"], 2);

  // A file before the folder that holds it: the folder wins, named twice it answers twice.
  auto r = call("POST", "/api/libraries/add", {{"paths", {a, media.string(), media.string()}}});
  ASSERT_EQ(r.status, 201) << r.body;
  json out = parsed(r);
  EXPECT_EQ(out["files_added"], 0);
  ASSERT_EQ(out["libraries"].size(), 2u);
  EXPECT_EQ(out["libraries"][0]["id"], out["libraries"][1]["id"]);
  EXPECT_EQ(out["jobs"].size(), 1u);
  EXPECT_EQ(out["skipped"], json::array({{{"path", a}, {"reason", "already in media"}}}));
  wait_job(out["jobs"][0]["id"], [](const json& j) { return j["status"] == "completed"; });

  // Only a file of a known folder: refused with the reason.
  auto inside = call("POST", "/api/libraries/add", {{"paths", {b}}});
  EXPECT_EQ(inside.status, 400);
  EXPECT_EQ(parsed(inside)["detail"], b + ": already in media");

  // A sub-folder becomes a library of its own.
  fs::create_directories(media / "day2");
  write_text(media / "day2" / "c.wav", "x");
  auto sub = call("POST", "/api/libraries/add", {{"paths", {(media / "day2").string()}}});
  ASSERT_EQ(sub.status, 201);
  EXPECT_EQ(parsed(sub)["libraries"][0]["name"], "day2");
  EXPECT_EQ(parsed(call("GET", "/api/libraries")).size(), 3u);
  wait_job(parsed(sub)["jobs"][0]["id"], [](const json& j) { return j["status"] == "completed"; });
}

TEST_F(LibrariesRoutes, BadInputIsRefusedBeforeTheHandler) {
  EXPECT_EQ(call("GET", "/api/libraries", nullptr, false).status, 401);
  EXPECT_EQ(call("POST", "/api/libraries", {{"path", media.string()}}, false).status, 401);

  struct Case {
    std::string method, target;
    json body;
    size_t problems;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/libraries", json::object(), 1},
      {"POST", "/api/libraries", {{"path", 5}, {"name", 7}, {"show_label", std::string(121, 'x')}}, 3},
      {"POST", "/api/libraries/add", {{"paths", json::array()}}, 1},
      {"POST", "/api/libraries/add", {{"paths", std::vector<std::string>(5001, "x")}}, 1},
      {"POST", "/api/libraries/add", {{"paths", {1, 2}}, {"show_label", 3}}, 3},
      {"PUT", "/api/libraries/x/audio", {{"pref", "loud"}}, 1},
      {"POST", "/api/libraries/x/faces", {{"on", "yes"}}, 1},
      {"PUT", "/api/libraries/x/queue", {{"order", "a"}}, 1},
      {"POST", "/api/improvements", {{"stage", ""}}, 1},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 422) << c.target << " " << c.body.dump();
    EXPECT_EQ(parsed(r)["detail"].size(), c.problems) << r.body;
  }
  EXPECT_EQ(parsed(call("GET", "/api/libraries")), json::array());
}

TEST_F(LibrariesRoutes, TermsGateTheRoutesThatStartScans) {
  state.settings.require_terms = true;
  const std::vector<std::pair<std::string, json>> starts = {
      {"/api/libraries", {{"path", media.string()}}},
      {"/api/libraries/add", {{"paths", {media.string()}}}},
      {"/api/libraries/nope/index", nullptr},
      {"/api/improvements", {{"stage", "visual"}}},
  };
  for (const auto& [target, body] : starts) {
    auto r = call("POST", target, body);
    EXPECT_EQ(r.status, 428) << target;
    EXPECT_EQ(parsed(r)["detail"], "Accept the terms of use first (shown when the app opens).");
  }
  EXPECT_EQ(parsed(call("GET", "/api/libraries")), json::array());
  EXPECT_FALSE(state.runner->accepted("visual"));
}

TEST_F(LibrariesRoutes, PauseResumeAndStopAScan) {
  for (const char* action : {"cancel", "pause", "resume"}) {
    auto idle = call("POST", std::string("/api/libraries/nope/") + action);
    EXPECT_EQ(idle.status, 200);
    EXPECT_EQ(parsed(idle).begin().value(), false) << action;
  }

  hold_->store(true);
  json made = create(media);
  const std::string id = made["library"]["id"], job_id = made["job"]["id"];
  eventually([&] { return entered_->load(); });
  ASSERT_TRUE(entered_->load());

  // A rescan while the job is active answers that job.
  auto again = call("POST", "/api/libraries/" + id + "/index");
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(parsed(again)["id"], job_id);
  EXPECT_EQ(keys_of(parsed(again)), JOB_KEYS);

  json running = wait_job(job_id, [](const json& j) { return j["status"] == "running"; });
  EXPECT_EQ(keys_of(running), plus(JOB_KEYS, {"pending", "progress", "eta_sec", "searchable_eta_sec"}));

  json queue = parsed(call("GET", "/api/libraries/" + id + "/queue"));
  EXPECT_EQ(keys_of(queue), (std::vector<std::string>{"current", "files"}));

  EXPECT_EQ(parsed(call("POST", "/api/libraries/" + id + "/pause"))["paused"], true);
  json paused = wait_job(job_id, [](const json& j) { return j["status"] == "paused"; });
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_EQ(keys_of(paused), plus(JOB_KEYS, {"pending"}));
  EXPECT_TRUE(paused["pending"].is_null());

  // Face data cannot go while the library's scan holds its files.
  auto faces = call("POST", "/api/libraries/" + id + "/faces/delete");
  EXPECT_EQ(faces.status, 409);
  EXPECT_EQ(parsed(faces)["detail"], "This folder is being scanned: pause or stop the scan first.");

  EXPECT_EQ(parsed(call("POST", "/api/libraries/" + id + "/resume"))["resumed"], true);
  EXPECT_EQ(wait_job(job_id, [](const json& j) { return j["status"] == "running"; })["status"], "running");

  EXPECT_EQ(parsed(call("POST", "/api/libraries/" + id + "/cancel"))["cancelled"], true);
  json stopped = wait_job(job_id, [](const json& j) { return j["status"] == "cancelled"; });
  EXPECT_EQ(stopped["status"], "cancelled");
  EXPECT_TRUE(stopped["pending"].is_null());

  // The next scan picks up the rest.
  hold_->store(false);
  auto rescan = call("POST", "/api/libraries/" + id + "/index");
  ASSERT_EQ(rescan.status, 202);
  EXPECT_NE(parsed(rescan)["id"], job_id);
  EXPECT_EQ(wait_job(parsed(rescan)["id"], [](const json& j) { return j["status"] == "completed"; })["status"],
            "completed");
  EXPECT_EQ(call("POST", "/api/libraries/nope/index").status, 404);
}

TEST_F(LibrariesRoutes, QueueFilesAndJobLists) {
  json made = create(media);
  completed(made);
  const std::string id = made["library"]["id"];

  json queue = parsed(call("GET", "/api/libraries/" + id + "/queue"));
  EXPECT_TRUE(queue["current"].is_null());
  ASSERT_EQ(queue["files"].size(), 2u);
  for (const auto& f : queue["files"]) {
    EXPECT_EQ(keys_of(f), (std::vector<std::string>{"id", "path", "show", "episode", "status", "pending", "errors"}));
    EXPECT_EQ(f["status"], "done") << f.dump();
  }
  // Reordering puts the listed file first; ids of other libraries are ignored.
  std::string second = queue["files"][1]["id"];
  auto reordered = call("PUT", "/api/libraries/" + id + "/queue", {{"order", {"elsewhere", second}}});
  ASSERT_EQ(reordered.status, 200);
  EXPECT_EQ(parsed(reordered)["files"][0]["id"], second);
  EXPECT_EQ(call("GET", "/api/libraries/nope/queue").status, 404);
  EXPECT_EQ(call("PUT", "/api/libraries/nope/queue", {{"order", json::array()}}).status, 404);

  json assets = parsed(call("GET", "/api/libraries/" + id + "/assets"));
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].size(), 28u);
  EXPECT_EQ(assets[0]["library_id"], id);
  EXPECT_EQ(parsed(call("GET", "/api/libraries/nope/assets")), json::array());

  json files = parsed(call("GET", "/api/files?library_id=" + id));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(keys_of(files[0]), (std::vector<std::string>{"id", "library_id", "path", "show", "season", "episode"}));
  EXPECT_EQ(parsed(call("GET", "/api/files?library_id=")), json::array());

  json ready = parsed(call("GET", "/api/files/ready"));
  // The stand-in stages finished the shots and dialogue steps of both files.
  EXPECT_EQ(ready, (json{{"files", 2}, {"shots", 2}, {"dialogue", 2}}));

  json jobs = parsed(call("GET", "/api/jobs"));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(keys_of(jobs[0]), plus(JOB_KEYS, {"pending"}));
  EXPECT_EQ(jobs[0]["status"], "completed");
  EXPECT_EQ(parsed(call("GET", "/api/jobs?library_id=")).size(), 1u);
  EXPECT_EQ(parsed(call("GET", "/api/jobs?library_id=nope")), json::array());
  auto missing = call("GET", "/api/jobs/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(parsed(missing)["detail"], "job not found");
}

TEST_F(LibrariesRoutes, Improvements) {
  EXPECT_EQ(parsed(call("GET", "/api/improvements")), json::array());
  auto none = call("POST", "/api/improvements", {{"stage", "visual"}});
  EXPECT_EQ(none.status, 202);
  EXPECT_EQ(parsed(none), (json{{"jobs", json::array()}}));

  auto refused = call("POST", "/api/improvements", {{"stage", "probe"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(parsed(refused)["detail"], "not an improvable step: probe");
  EXPECT_FALSE(state.runner->accepted("probe"));

  json made = create(media);
  completed(made);
  const std::string id = made["library"]["id"];
  // A picture step made with a recipe that is no longer today's.
  state.db->session([&](index::Connection& conn) {
    for (const auto& row : conn.query("SELECT id FROM media_assets"))
      index::set_stage(conn, row.text("id"), "visual", ingest::STAGE_VERSIONS.at("visual"), "done", std::nullopt,
                       std::string("000000000000"));
  });
  json expected = json::array({{{"stage", "visual"}, {"label", "Better picture search"}, {"files", 2}}});
  EXPECT_EQ(parsed(call("GET", "/api/improvements")), expected);
  EXPECT_EQ(parsed(call("GET", "/api/improvements?library_id=" + id)), expected);
  EXPECT_EQ(parsed(call("GET", "/api/improvements?library_id=nope")), json::array());

  auto accepted = call("POST", "/api/improvements", {{"stage", "visual"}, {"library_id", ""}});
  ASSERT_EQ(accepted.status, 202);
  json jobs = parsed(accepted)["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["library_id"], id);
  EXPECT_TRUE(state.runner->accepted("visual"));
  wait_job(jobs[0]["id"], [](const json& j) { return j["status"] == "completed"; });
  EXPECT_EQ(call("POST", "/api/improvements", {{"stage", "visual"}, {"library_id", "nope"}}).status, 404);
}

// A show label names the show's characters at once: a confident tagger name that nothing else in
// its file backs (the only face, no dialogue) stands once the file's label is its show.
TEST_F(LibrariesRoutes, ShowLabelChecksTheNamesAgainAtOnce) {
  json made = create(media);
  completed(made);
  const std::string id = made["library"]["id"];
  const std::string face = util::uuid4();
  state.db->session([&](index::Connection& c) {
    const std::string asset = c.query_one("SELECT id FROM media_assets WHERE library_id = ? ORDER BY path", {id})->text(0);
    const std::string shot = util::uuid4();
    c.execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path) "
              "VALUES (?, ?, 0, 0, 1, 0.5, 't.jpg')", {shot, asset});
    c.execute("INSERT INTO faces (id, shot_id, asset_id, x0, y0, x1, y1, score, crop_path, tag, tag_score) "
              "VALUES (?, ?, ?, 0, 0, 64, 64, 0.9, 'f.jpg', 'stark_(sousou_no_frieren)', 0.95)",
              {face, shot, asset});
  });
  const auto named = [&] {
    return state.db->session([&](index::Connection& c) {
      auto r = c.query_one("SELECT ch.name FROM faces f JOIN characters ch ON ch.id = f.character_id WHERE f.id = ?",
                           {face});
      return r ? r->text(0) : std::string();
    });
  };
  ASSERT_EQ(call("PUT", "/api/libraries/" + id + "/show", {{"label", "Spy x Family"}}).status, 200);
  EXPECT_EQ(named(), "");
  ASSERT_EQ(call("PUT", "/api/libraries/" + id + "/show", {{"label", "Frieren: Beyond Journey's End"}}).status, 200);
  EXPECT_EQ(named(), "Stark");
  // Another show's label undoes the automatic name.
  ASSERT_EQ(call("PUT", "/api/libraries/" + id + "/show", {{"label", "Spy x Family"}}).status, 200);
  EXPECT_EQ(named(), "");
}

TEST_F(LibrariesRoutes, LibrarySettings) {
  json made = create(media);
  completed(made);
  const std::string id = made["library"]["id"];
  const std::string base = "/api/libraries/" + id;

  auto show = call("PUT", base + "/show", {{"label", "  Night   Shift "}, {"paths", json::array()}});
  ASSERT_EQ(show.status, 200) << show.body;
  EXPECT_EQ(parsed(show), (json{{"ok", true}, {"files", 2}}));
  EXPECT_EQ(parsed(call("GET", base))["show_label"], "Night Shift");
  json files = parsed(call("GET", "/api/files"));
  EXPECT_EQ(files[0]["show"], "Night Shift");

  EXPECT_EQ(parsed(call("PUT", base + "/audio", {{"pref", "dub"}})), (json{{"ok", true}, {"files_to_redo", 0}}));
  EXPECT_EQ(parsed(call("GET", base))["audio_pref"], "dub");
  EXPECT_EQ(parsed(call("POST", base + "/faces", {{"on", false}})), (json{{"ok", true}, {"faces_off", true}}));
  EXPECT_EQ(parsed(call("GET", base))["faces_off"], 1);
  EXPECT_EQ(parsed(call("POST", base + "/faces", {{"on", true}})), (json{{"ok", true}, {"faces_off", false}}));
  EXPECT_EQ(parsed(call("POST", base + "/faces/delete")), (json{{"ok", true}, {"faces", 0}}));
  EXPECT_EQ(parsed(call("GET", base))["faces_off"], 1);

  struct Case {
    std::string method, target;
    json body;
    int status;
    std::string detail;
  };
  const std::string missing = (scratch / "nowhere").string();
  fs::create_directories(scratch / "other");
  json other = create(scratch / "other");
  completed(other);
  const std::vector<Case> cases = {
      {"PUT", "/api/libraries/nope/show", {{"label", "x"}}, 404, "library not found"},
      {"PUT", "/api/libraries/nope/audio", {{"pref", "dub"}}, 404, "library not found"},
      {"POST", "/api/libraries/nope/faces", {{"on", true}}, 404, "library not found"},
      {"POST", "/api/libraries/nope/faces/delete", nullptr, 404, "library not found"},
      {"PUT", "/api/libraries/nope/folder", {{"path", missing}}, 400, "not a folder: " + missing},
      {"PUT", "/api/libraries/nope/folder", {{"path", media.string()}}, 404, "library not found"},
      {"PUT",
       base + "/folder",
       {{"path", (scratch / "other").string()}},
       409,
       "that folder is already the library other"},
      {"POST", base + "/files/remove", {{"path", "x"}}, 404, "not a picked-files library"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_EQ(parsed(r)["detail"], c.detail) << c.target;
  }

  // A moved folder: the library follows it and a scan is queued.
  fs::rename(media, scratch / "moved");
  auto moved = call("PUT", base + "/folder", {{"path", (scratch / "moved").string()}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(parsed(moved)["library"]["root_path"], fs::canonical(scratch / "moved").string());
  EXPECT_EQ(keys_of(parsed(moved)["job"]), JOB_KEYS);
  wait_job(parsed(moved)["job"]["id"], [](const json& j) { return j["status"] == "completed"; });
}

TEST_F(LibrariesRoutes, TakingPickedFilesOut) {
  const std::string a = (media / "a.mp4").string(), b = (media / "b.MOV").string();
  json out = parsed(call("POST", "/api/libraries/add", {{"paths", {a, b}}}));
  wait_job(out["jobs"][0]["id"], [](const json& j) { return j["status"] == "completed"; });
  const std::string base = "/api/libraries/" + out["libraries"][0]["id"].get<std::string>();

  auto moved = call("PUT", base + "/folder", {{"path", media.string()}});
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(parsed(moved)["detail"], "only folder libraries can be moved");

  auto unknown = call("POST", base + "/files/remove", {{"path", "/not/listed.mp4"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(parsed(unknown)["detail"], "file not in this library");
  EXPECT_EQ(parsed(call("POST", base + "/files/remove", {{"path", a}})),
            (json{{"ok", true}, {"library_removed", false}}));
  EXPECT_EQ(parsed(call("GET", base))["asset_count"], 1);
  EXPECT_EQ(parsed(call("POST", base + "/files/remove", {{"path", b}})),
            (json{{"ok", true}, {"library_removed", true}}));
  EXPECT_EQ(call("GET", base).status, 404);
}

// Taking out the last picked file takes the library with it once the library's scan has stopped,
// and answers at once: a scan that reaches no checkpoint for a while (a stage deep in work) keeps
// the library, answered 409 as being removed, until it has stopped.
TEST_F(LibrariesRoutes, TakingOutTheLastPickedFileStopsItsScanFirst) {
  struct Case {
    const char* name;
    bool stuck;  // the scan reaches no checkpoint until the test lets it
  };
  const std::string a = (media / "a.mp4").string();
  for (const Case c : {Case{"a scan that stops", false}, Case{"a scan that does not stop for a while", true}}) {
    SCOPED_TRACE(c.name);
    entered_->store(false);
    stuck_->store(c.stuck);
    hold_->store(true);
    json out = parsed(call("POST", "/api/libraries/add", {{"paths", {a}}}));
    const std::string lib_id = out["libraries"][0]["id"];
    const std::string base = "/api/libraries/" + lib_id;
    eventually([&] { return entered_->load(); });
    ASSERT_TRUE(entered_->load());

    auto r = call("POST", base + "/files/remove", {{"path", a}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parsed(r), (json{{"ok", true}, {"library_removed", true}})) << r.body;
    if (c.stuck) {
      // Nothing is removed under the running scan: the file is still listed, the scan stopping.
      auto held = call("GET", base);
      EXPECT_EQ(held.status, 409);
      EXPECT_EQ(parsed(held)["detail"], "This folder is being removed.");
      auto files = state.db->session([&](index::Connection& conn) { return index::library_files(conn, lib_id); });
      EXPECT_EQ(files, std::vector<std::string>{a});
      EXPECT_EQ(parsed(call("GET", "/api/jobs/" + out["jobs"][0]["id"].get<std::string>()))["pending"], "stopping");
      stuck_->store(false);
    }
    ASSERT_TRUE(gone(lib_id));
    EXPECT_EQ(parsed(call("GET", "/api/libraries")), json::array());
    EXPECT_FALSE(state.runner->current(lib_id));
    EXPECT_EQ(rows_of(lib_id), 0);
  }
}

// Two requests at once making a library of one folder, each after the other has looked for it:
// one library, which both answer.
TEST_F(LibrariesRoutes, TwoCreatesOfOneFolderAtOnceMakeOneLibrary) {
  // The test holds the write lock until both requests wait for it.
  index::Connection holder = index::connect(scratch / "index.db");
  holder.begin_immediate();
  const uint64_t waits = index::lock_waits_begun();
  api::Response answers[2];
  std::thread first([&] { answers[0] = call("POST", "/api/libraries", {{"path", media.string()}}); });
  std::thread second([&] { answers[1] = call("POST", "/api/libraries", {{"path", media.string()}}); });
  eventually([&] { return index::lock_waits_begun() >= waits + 2; });
  EXPECT_GE(index::lock_waits_begun(), waits + 2);
  holder.rollback();
  first.join();
  second.join();
  for (const auto& r : answers) ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(parsed(answers[0])["library"]["id"], parsed(answers[1])["library"]["id"]);
  EXPECT_EQ(parsed(call("GET", "/api/libraries")).size(), 1u);
  completed(parsed(answers[1]));
}

// A rescan whose library is deleted while the rescan waits to store its job is answered 404,
// and no job is stored.
TEST_F(LibrariesRoutes, ARescanRacingTheLibrarysDeletionIsAnsweredNotFound) {
  json made = create(media);
  completed(made);
  const std::string id = made["library"]["id"];
  // The test holds the write lock, and deletes the library under it once the rescan waits.
  index::Connection holder = index::connect(scratch / "index.db");
  holder.begin_immediate();
  const uint64_t waits = index::lock_waits_begun();
  api::Response answer;
  std::thread rescan([&] { answer = call("POST", "/api/libraries/" + id + "/index"); });
  eventually([&] { return index::lock_waits_begun() >= waits + 1; });
  EXPECT_GE(index::lock_waits_begun(), waits + 1);
  holder.execute("DELETE FROM libraries WHERE id = ?", {id});
  holder.commit();
  rescan.join();
  EXPECT_EQ(answer.status, 404) << answer.body;
  EXPECT_EQ(parsed(answer)["detail"], "library not found");
  EXPECT_EQ(rows_of(id), 0);
  EXPECT_FALSE(state.runner->busy());
}

// Two removals at once of a picked-files library's last two files: whichever comes second
// meets the last file, so the library goes only once its scan has stopped.
TEST_F(LibrariesRoutes, TwoRemovalsAtOnceOfTheLastTwoFilesStopTheScanFirst) {
  const std::string a = (media / "a.mp4").string(), b = (media / "b.MOV").string();
  hold_->store(true);
  json out = parsed(call("POST", "/api/libraries/add", {{"paths", {a, b}}}));
  const std::string lib_id = out["libraries"][0]["id"];
  const std::string base = "/api/libraries/" + lib_id;
  eventually([&] { return entered_->load(); });
  ASSERT_TRUE(entered_->load());

  // The test holds the write lock until both removals wait for it, so that neither has
  // removed its file before the other looks.
  index::Connection holder = index::connect(scratch / "index.db");
  holder.begin_immediate();
  const uint64_t waits = index::lock_waits_begun();
  api::Response answers[2];
  std::thread first([&] { answers[0] = call("POST", base + "/files/remove", {{"path", a}}); });
  std::thread second([&] { answers[1] = call("POST", base + "/files/remove", {{"path", b}}); });
  eventually([&] { return index::lock_waits_begun() >= waits + 2; });
  EXPECT_GE(index::lock_waits_begun(), waits + 2);
  holder.rollback();
  first.join();
  second.join();

  std::vector<bool> removed;
  for (const auto& r : answers) {
    EXPECT_EQ(r.status, 200) << r.body;
    removed.push_back(parsed(r)["library_removed"] == true);
  }
  EXPECT_EQ(std::count(removed.begin(), removed.end(), true), 1);
  ASSERT_TRUE(gone(lib_id));
  // The library went with its scan stopped, not under it.
  EXPECT_TRUE(state.runner->wait_stopped(lib_id, 0));
  EXPECT_EQ(rows_of(lib_id), 0);
}

// Removing a library, or the last file of a picked-files library, stops its scan: a scan
// waiting on a stalled ffprobe ends at once, the program with it, and nothing of anyone else's
// is ended.
TEST_F(LibrariesRoutes, RemovalsEndTheProgramsTheScanWaitsOn) {
  struct Case {
    const char* name;
    bool picked;  // the last picked file, else a folder library
  };
  for (const Case& c : {Case{"a folder library", false}, Case{"the last picked file", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path pid_file = scratch / (std::string(c.picked ? "picked" : "folder") + ".pid");
    entered_->store(false);
    program_->set(stalled_program(scratch.root(), pid_file).string());
    util::ChildProcess other({"sleep", "100000"}, {});
    std::string lib_id;
    const std::string a = (media / "a.mp4").string();
    if (c.picked) {
      json out = parsed(call("POST", "/api/libraries/add", {{"paths", {a}}}));
      lib_id = out["libraries"][0]["id"];
    } else {
      lib_id = create(media)["library"]["id"];
    }
    eventually([&] { return fs::exists(pid_file); });
    ASSERT_TRUE(fs::exists(pid_file));
    const pid_t stalled = std::stoi(util::read_file(pid_file).value_or("0"));
    auto r = c.picked ? call("POST", "/api/libraries/" + lib_id + "/files/remove", {{"path", a}})
                      : call("DELETE", "/api/libraries/" + lib_id);
    EXPECT_EQ(r.status, c.picked ? 200 : 204) << r.body;
    EXPECT_TRUE(gone(lib_id));
    EXPECT_TRUE(eventually([&] { return !util::pid_alive(stalled); }));
    EXPECT_FALSE(other.poll());
  }
}

// While a library's removal waits for its scan to end (the scan acted on the stop, its program
// ended, but its stage lets go only later), every route of the library answers 409 at once, a
// rescan and a second removal among them; once the scan has ended the library is gone, no scan
// of it follows, and every route answers 404.
TEST_F(LibrariesRoutes, ALibraryBeingRemovedAnswers409ThenIsGone) {
  struct Case {
    const char* name;
    bool picked;
  };
  for (const Case& c : {Case{"the last picked file", true}, Case{"a folder library", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path pid_file = scratch / (std::string(c.picked ? "slow-picked" : "slow-folder") + ".pid");
    entered_->store(false);
    stuck_->store(true);
    program_->set(stalled_program(scratch.root(), pid_file).string());
    const std::string a = (media / "a.mp4").string();
    std::string lib_id, job_id;
    if (c.picked) {
      json out = parsed(call("POST", "/api/libraries/add", {{"paths", {a}}}));
      lib_id = out["libraries"][0]["id"];
      job_id = out["jobs"][0]["id"];
    } else {
      json made = create(media);
      lib_id = made["library"]["id"];
      job_id = made["job"]["id"];
    }
    eventually([&] { return fs::exists(pid_file); });
    ASSERT_TRUE(fs::exists(pid_file));
    const std::string base = "/api/libraries/" + lib_id;
    const std::string remove_method = c.picked ? "POST" : "DELETE";
    const std::string remove_path = c.picked ? base + "/files/remove" : base;
    const json remove_body = c.picked ? json{{"path", a}} : json(nullptr);
    auto r = call(remove_method, remove_path, remove_body);
    EXPECT_EQ(r.status, c.picked ? 200 : 204) << r.body;
    const pid_t stalled = std::stoi(util::read_file(pid_file).value_or("0"));
    EXPECT_TRUE(eventually([&] { return !util::pid_alive(stalled); }));

    struct Route {
      std::string method, path;
      json body;
    };
    const std::vector<Route> routes = {
        {"GET", base, nullptr},
        {"POST", base + "/index", nullptr},
        {"PUT", base + "/show", {{"label", "Other show"}}},
        {"PUT", base + "/audio", {{"pref", "dub"}}},
        {"POST", base + "/faces", {{"on", false}}},
        {"POST", base + "/faces/delete", nullptr},
        {"GET", base + "/queue", nullptr},
        {"PUT", base + "/queue", {{"order", json::array()}}},
        {remove_method, remove_path, remove_body},
        c.picked ? Route{"POST", "/api/libraries/add", {{"paths", {a}}}}
                 : Route{"POST", "/api/libraries", {{"path", media.string()}}},
    };
    for (const auto& route : routes) {
      auto answer = call(route.method, route.path, route.body);
      EXPECT_EQ(answer.status, 409) << route.method << " " << route.path << ": " << answer.body;
      EXPECT_EQ(parsed(answer)["detail"], "This folder is being removed.") << route.method << " " << route.path;
    }
    // The listing leaves it out already: a panel that lists again after its removal sees it gone.
    for (const auto& listed : parsed(call("GET", "/api/libraries"))) EXPECT_NE(listed["id"], lib_id);
    EXPECT_EQ(parsed(call("POST", base + "/cancel"))["cancelled"], true);  // the scan is still stopping
    auto files = state.db->session([&](index::Connection& conn) { return index::library_files(conn, lib_id); });
    EXPECT_EQ(files, c.picked ? std::vector<std::string>{a} : std::vector<std::string>{});
    EXPECT_EQ(parsed(call("GET", "/api/jobs/" + job_id))["pending"], "stopping");

    stuck_->store(false);
    ASSERT_TRUE(gone(lib_id));
    for (const auto& route : routes) {
      if (route.path.rfind(base, 0) != 0) continue;  // the add makes the library anew
      auto answer = call(route.method, route.path, route.body);
      EXPECT_EQ(answer.status, 404) << route.method << " " << route.path << ": " << answer.body;
    }
    EXPECT_TRUE(state.runner->wait_stopped(lib_id, 0));
    EXPECT_FALSE(state.runner->busy());
    EXPECT_EQ(rows_of(lib_id), 0);
  }
}

// A rescan of a library whose queued scan was stopped, behind another library's scan on the one
// worker, answers at once with a new job: twenty at once all get that job, and the library is
// then really scanned.
TEST_F(LibrariesRoutes, ARescanOfAStoppedQueuedScanAnswersAtOnce) {
  const fs::path second = scratch / "second";
  fs::create_directories(second);
  write_text(second / "c.mkv", "not really a video c");
  hold_->store(true);
  json first = create(media);
  eventually([&] { return entered_->load(); });
  ASSERT_TRUE(entered_->load());
  json queued = create(second);
  const std::string id = queued["library"]["id"], stopped = queued["job"]["id"];
  EXPECT_EQ(queued["job"]["status"], "queued");
  EXPECT_EQ(parsed(call("POST", "/api/libraries/" + id + "/cancel"))["cancelled"], true);
  EXPECT_EQ(parsed(call("GET", "/api/jobs/" + stopped))["status"], "cancelled");

  std::vector<std::future<api::Response>> rescans;
  for (int i = 0; i < 20; ++i)
    rescans.push_back(std::async(std::launch::async, [&] { return call("POST", "/api/libraries/" + id + "/index"); }));
  std::set<std::string> ids;
  for (auto& f : rescans) {
    ASSERT_EQ(f.wait_for(std::chrono::duration<double>(kPatienceSeconds)), std::future_status::ready);
    const api::Response r = f.get();
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(parsed(r)["status"], "queued") << r.body;
    ids.insert(parsed(r)["id"].get<std::string>());
  }
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(*ids.begin(), stopped);

  hold_->store(false);
  completed(first);
  EXPECT_EQ(wait_job(*ids.begin(), [](const json& j) { return j["status"] == "completed"; })["status"], "completed");
  json files = parsed(call("GET", "/api/libraries/" + id + "/queue"))["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["status"], "done") << files.dump();
}

}  // namespace
}  // namespace reelkit::testing
