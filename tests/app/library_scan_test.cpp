// End to end: a real `serve` on a scratch data folder with ffmpeg-made media. The test accepts
// the terms, makes a library over HTTP, follows its scan to the end, reads the files and jobs
// with their step status, then pauses, resumes and stops a second scan and changes a library
// setting; every answer's keys are checked. The second scan's ffprobe is a stand-in that takes
// a moment per file (while a marker file exists), so the scan is still running when paused.
#include <httplib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/app/launcher.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/process.h"
#include "reelkit/util/pyjson.h"
#include "tests/stages/stand_in_models.h"
#include "tests/support/served.h"
#include "tests/support/support.h"

namespace reelkit::testing {
namespace {

namespace fs = std::filesystem;
using util::json;

const std::string AGENT = std::string(RK_BINARY_DIR) + "/bin/reelkit-agent";

const std::vector<std::string> LIBRARY_KEYS = {"id",         "name",       "root_path",    "created_at", "kind",
                                               "show_label", "audio_pref", "steps_recipe", "faces_off",  "asset_count",
                                               "unreadable_count"};
const std::vector<std::string> JOB_KEYS = {"id",   "library_id", "kind",       "status",     "total",
                                           "done", "error",      "created_at", "updated_at", "detail"};
const std::vector<std::string> PROGRESS_KEYS = {"progress", "eta_sec", "searchable_eta_sec"};

std::vector<std::string> keys_of(const json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A job record of the job routes: the stored row, `pending`, and the three progress keys all
// together or not at all.
void expect_job_record(const json& job) {
  auto keys = keys_of(job);
  if (keys.size() == JOB_KEYS.size() + 1)
    EXPECT_EQ(keys, plus(JOB_KEYS, {"pending"})) << job.dump();
  else
    EXPECT_EQ(keys, plus(plus(JOB_KEYS, {"pending"}), PROGRESS_KEYS)) << job.dump();
}

struct Client {
  int port = 0;
  std::string token;

  std::pair<int, json> call(const std::string& method, const std::string& path, const json& body = nullptr,
                            bool with_token = true) {
    return testing::agent_call(port, with_token ? token : "", method, path, body);
  }
  // Polls the job until `pred` holds or 60 s pass; checks the record's keys on every answer.
  json wait_job(const std::string& id, const std::function<bool(const json&)>& pred) {
    json job;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      auto [status, answer] = call("GET", "/api/jobs/" + id);
      EXPECT_EQ(status, 200);
      job = answer;
      expect_job_record(job);
      if (pred(job)) return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return job;
  }
};

TEST(LibraryScan, ServeScansALibraryAndTakesScanControl) {
  Scratch scratch;
  const fs::path data = scratch / "data", first = scratch / "first", second = scratch / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
              "sine=frequency=440:duration=1", "-shortest", "-c:v", "mpeg4", "-c:a", "aac",
              (first / "scene 1.mp4").string()}));
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "sine=frequency=220:duration=1", (first / "room tone.wav").string()}));
  write_text(first / "notes.txt", "not media");
  for (int i = 0; i < 12; ++i) fs::copy_file(first / "scene 1.mp4", second / ("take " + std::to_string(i) + ".mp4"));

  // ffprobe that takes a moment per file while the marker exists.
  const fs::path slow = scratch / "slow", probe = scratch / "ffprobe";
  write_text(probe, "#!/bin/sh\nif [ -e '" + slow.string() + "' ]; then sleep 0.4; fi\nexec ffprobe \"$@\"\n");
  fs::permissions(probe, fs::perms::owner_all);

  // Every stage of the build runs, on the stand-in models at their pinned places.
  ingest::testing::seed_scan_models(data / "models", scratch / "whisper");
  int port = free_port();
  util::ChildProcess::Options o;
  o.env_set = {{"RK_DATA_DIR", data.string()},
               {"RK_WHISPER_MODEL", "tiny"},
               {"RK_PORT", std::to_string(port)},
               {"RK_WATCHDOG", "0"},
               {"RK_LOW_PRIORITY", "0"},
               {"RK_FFPROBE_PATH", probe.string()}};
  util::ChildProcess agent({AGENT, "serve"}, o);

  std::optional<json> file;
  for (int i = 0; i < 1500 && !(file && file->contains("token")); ++i) {
    file = util::read_json_file(data / "agent.json");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(file && file->contains("token"));
  Client api{(*file)["port"].get<int>(), (*file)["token"].get<std::string>()};

  // Without a token, and before the terms are accepted.
  EXPECT_EQ(api.call("GET", "/api/libraries", nullptr, false).first, 401);
  auto refused = api.call("POST", "/api/libraries", {{"path", first.string()}});
  EXPECT_EQ(refused.first, 428);
  EXPECT_EQ(refused.second["detail"], "Accept the terms of use first (shown when the app opens).");
  auto terms = api.call("GET", "/api/terms");
  ASSERT_EQ(api.call("POST", "/api/terms", {{"version", terms.second["version"]}}).first, 200);
  EXPECT_EQ(api.call("GET", "/api/libraries").second, json::array());

  // A folder that is not there makes nothing.
  auto missing = api.call("POST", "/api/libraries", {{"path", (scratch / "nowhere").string()}});
  EXPECT_EQ(missing.first, 400);
  EXPECT_EQ(missing.second["detail"], "not a folder: " + (scratch / "nowhere").string());
  auto bad = api.call("POST", "/api/libraries", {{"path", 3}, {"show_label", std::string(121, 'x')}});
  EXPECT_EQ(bad.first, 422);
  EXPECT_EQ(bad.second["detail"].size(), 2u);

  // The first library, scanned to the end.
  auto [made_status, made] = api.call("POST", "/api/libraries", {{"path", first.string()}});
  ASSERT_EQ(made_status, 201) << made.dump();
  EXPECT_EQ(keys_of(made), (std::vector<std::string>{"library", "job"}));
  EXPECT_EQ(keys_of(made["library"]), LIBRARY_KEYS);
  EXPECT_EQ(keys_of(made["job"]), JOB_KEYS);
  EXPECT_EQ(made["job"]["status"], "queued");
  const std::string lib = made["library"]["id"];
  json done = api.wait_job(made["job"]["id"], [](const json& j) { return j["status"] == "completed"; });
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_TRUE(done["pending"].is_null());
  EXPECT_GT(done["total"].get<int64_t>(), 0);
  EXPECT_EQ(done["done"], done["total"]);

  json libs = api.call("GET", "/api/libraries").second;
  ASSERT_EQ(libs.size(), 1u);
  EXPECT_EQ(keys_of(libs[0]), plus(LIBRARY_KEYS, {"real_faces"}));
  EXPECT_EQ(libs[0]["asset_count"], 2);

  json queue = api.call("GET", "/api/libraries/" + lib + "/queue").second;
  EXPECT_EQ(keys_of(queue), (std::vector<std::string>{"current", "files"}));
  ASSERT_EQ(queue["files"].size(), 2u);
  for (const auto& f : queue["files"]) {
    EXPECT_EQ(keys_of(f), (std::vector<std::string>{"id", "path", "show", "episode", "status", "pending", "errors"}));
    EXPECT_EQ(f["status"], "done") << f.dump();
    EXPECT_EQ(f["errors"], json::array());
  }
  json assets = api.call("GET", "/api/libraries/" + lib + "/assets").second;
  ASSERT_EQ(assets.size(), 2u);
  for (const auto& a : assets) {
    EXPECT_EQ(a.size(), 28u);
    EXPECT_GT(a["duration_sec"].get<double>(), 0.5) << a.dump();
  }
  json files = api.call("GET", "/api/files").second;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(keys_of(files[0]), (std::vector<std::string>{"id", "library_id", "path", "show", "season", "episode"}));
  json ready = api.call("GET", "/api/files/ready").second;
  EXPECT_EQ(keys_of(ready), (std::vector<std::string>{"files", "shots", "dialogue"}));
  EXPECT_EQ(ready["files"], 2);
  json jobs = api.call("GET", "/api/jobs?library_id=" + lib).second;
  ASSERT_EQ(jobs.size(), 1u);
  expect_job_record(jobs[0]);
  EXPECT_EQ(jobs[0]["status"], "completed");

  // The second scan: paused, resumed, stopped.
  write_text(slow, "");
  auto [added_status, added] = api.call("POST", "/api/libraries/add", {{"paths", {second.string()}}});
  ASSERT_EQ(added_status, 201) << added.dump();
  EXPECT_EQ(keys_of(added), (std::vector<std::string>{"libraries", "jobs", "files_added", "skipped"}));
  const std::string lib2 = added["libraries"][0]["id"], job2 = added["jobs"][0]["id"];
  api.wait_job(job2, [](const json& j) { return j["status"] == "running"; });
  EXPECT_EQ(api.call("POST", "/api/libraries/" + lib2 + "/pause").second, (json{{"paused", true}}));
  json paused = api.wait_job(job2, [](const json& j) { return j["status"] == "paused"; });
  ASSERT_EQ(paused["status"], "paused") << paused.dump();
  EXPECT_EQ(keys_of(paused), plus(JOB_KEYS, {"pending"}));
  auto again = api.call("POST", "/api/libraries/" + lib2 + "/index");
  EXPECT_EQ(again.first, 202);
  EXPECT_EQ(again.second["id"], job2);  // the scan it already has
  EXPECT_EQ(api.call("POST", "/api/libraries/" + lib2 + "/resume").second, (json{{"resumed", true}}));
  EXPECT_EQ(api.wait_job(job2, [](const json& j) { return j["status"] == "running"; })["status"], "running");
  EXPECT_EQ(api.call("POST", "/api/libraries/" + lib2 + "/cancel").second, (json{{"cancelled", true}}));
  json stopped = api.wait_job(job2, [](const json& j) { return j["status"] == "cancelled"; });
  EXPECT_EQ(stopped["status"], "cancelled") << stopped.dump();
  EXPECT_EQ(api.call("POST", "/api/libraries/" + lib2 + "/cancel").second, (json{{"cancelled", false}}));
  fs::remove(slow);

  // A library setting, and look-ups of what is not there.
  EXPECT_EQ(api.call("PUT", "/api/libraries/" + lib + "/audio", {{"pref", "dub"}}).second,
            (json{{"ok", true}, {"files_to_redo", 0}}));
  EXPECT_EQ(api.call("POST", "/api/libraries/" + lib + "/faces", {{"on", false}}).second,
            (json{{"ok", true}, {"faces_off", true}}));
  json after = api.call("GET", "/api/libraries/" + lib).second;
  EXPECT_EQ(keys_of(after), LIBRARY_KEYS);
  EXPECT_EQ(after["audio_pref"], "dub");
  EXPECT_EQ(after["faces_off"], 1);
  EXPECT_EQ(api.call("GET", "/api/libraries/nope").first, 404);
  EXPECT_EQ(api.call("GET", "/api/jobs/nope").first, 404);
  EXPECT_EQ(api.call("DELETE", "/api/libraries/" + lib2).first, 204);
  EXPECT_EQ(api.call("GET", "/api/libraries").second.size(), 1u);

  agent.stop(10);
}

}  // namespace
}  // namespace reelkit::testing
