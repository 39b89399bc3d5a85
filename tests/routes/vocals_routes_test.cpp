// The vocals task queue without sockets, with a stand-in ffmpeg: a source named "slow" keeps
// its read running until it is killed, any other fails at once. One worker takes the tasks in
// turn, a full queue refuses with 429, finished records make room for new ones while waiting
// ones keep theirs, and stopping never waits for the read in progress.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "reelkit/api/routes/areas.h"
#include "reelkit/util/fs.h"
#include "tests/routes/route_fixture.h"
#include "tests/support/threads.h"

namespace reelkit::testing {
namespace {

namespace fs = std::filesystem;

class VocalsQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    media = f.scratch / "media";
    out = f.scratch / "out";
    fs::create_directories(media);
    marks = f.scratch / "marks";
    fs::create_directories(marks);
    const fs::path fake = f.scratch / "ffmpeg";
    {
      std::ofstream s(fake);
      s << "#!/bin/sh\n"
           "prev=''\n"
           "for a; do if [ \"$prev\" = -i ]; then in=\"$a\"; fi; prev=\"$a\"; done\n"
           "echo \"$in\" >> '"
        << (marks / "started").string()
        << "'\n"
           "case \"$in\" in *slow*) echo $$ > '"
        << (marks / "reading").string()
        << "'; exec sleep 1000;; esac\n"
           "echo \"Stream map '0:a:0' matches no streams.\" >&2\n"
           "exit 1\n";
    }
    fs::permissions(fake, fs::perms::owner_all);
    f.state.settings.ffmpeg_path = fake.string();
    api::Router root;
    api::Router api_router("/api");
    api_router.include(api::routes::vocals_router(f.state));
    root.include(api_router);
    f.app = std::make_unique<api::HttpApp>(std::move(root), api::HttpPolicy{api::TRUSTED_HOSTS, api::PANEL_ORIGINS});
  }
  fs::path source(const std::string& name) {
    const fs::path p = media / (name + ".wav");
    std::ofstream(p) << "x";
    return p;
  }
  std::pair<int, json> post(const fs::path& src) {
    auto r = f.call("POST", "/api/vocals", json{{"path", src.string()}, {"end_sec", 4}, {"folder", out.string()}}.dump());
    return {r.status, RouteFixture::parsed(r)};
  }
  std::pair<int, json> task(const std::string& id) {
    auto r = f.call("GET", "/api/vocals/" + id);
    return {r.status, RouteFixture::parsed(r)};
  }
  json until_finished(const std::string& id) {
    for (;;) {
      auto [status, t] = task(id);
      if (status != 200 || t["status"] == "done" || t["status"] == "failed") return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  size_t files_in_out() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(out)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  RouteFixture f;
  fs::path media, out, marks;
};

TEST_F(VocalsQueue, OneWorkerABoundedQueueAndRecordsKeptWhileWaiting) {
  // Fifty finished tasks, one at a time; every failure says why and leaves no file.
  std::vector<std::string> finished;
  for (int i = 0; i < 50; ++i) {
    auto [status, t] = post(source("quick " + std::to_string(i)));
    ASSERT_EQ(status, 202) << t;
    finished.push_back(t["id"]);
    json done = until_finished(t["id"]);
    ASSERT_EQ(done["status"], "failed") << done;
    EXPECT_EQ(done["error"], "couldn't read the audio: there is no sound at that point in the file") << done;
  }
  EXPECT_EQ(files_in_out(), 0u);

  // One read that does not end, then the queue fills behind it.
  auto [first, slow] = post(source("slow"));
  ASSERT_EQ(first, 202) << slow;
  // Once the worker has taken it, the twenty places of the queue are free for the others.
  while (!fs::exists(marks / "reading")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> waiting{slow["id"]};
  for (int i = 0; i < 20; ++i) {
    auto [status, t] = post(source("later " + std::to_string(i)));
    ASSERT_EQ(status, 202) << i << " " << t;
    waiting.push_back(t["id"]);
  }
  const size_t reserved = files_in_out();
  EXPECT_EQ(reserved, waiting.size());
  for (int i = 0; i < 5; ++i) {
    auto [status, refusal] = post(source("too many"));
    EXPECT_EQ(status, 429);
    EXPECT_EQ(refusal["detail"], "20 clips are already waiting for their vocals; try again when one is done.");
  }
  EXPECT_EQ(files_in_out(), reserved) << "a refused task reserved no file";

  // Every waiting or running task keeps its record; the oldest finished ones made room.
  for (const auto& id : waiting) {
    auto [status, t] = task(id);
    EXPECT_EQ(status, 200) << id;
    EXPECT_TRUE(t["status"] == "queued" || t["status"] == "loading" || t["status"] == "downloading") << t;
  }
  EXPECT_EQ(task(finished.front()).first, 404);
  EXPECT_EQ(task(finished.back()).first, 200);
}

// Where no thread can be had for the worker, a clip is refused with 503 and a sentence, and
// leaves neither a task nor its reserved file: each was kept as queued, with no worker to take
// it, until the queue refused every clip as full.
TEST_F(VocalsQueue, WithNoThreadForTheWorkerAClipIsRefusedAndLeavesNothing) {
  const int status = in_child_with_threads(0, [&] {
    for (int i = 0; i < 25; ++i) {
      auto [code, refusal] = post(source("clip " + std::to_string(i)));
      if (code != 503 || refusal["detail"].get<std::string>().find("no thread") == std::string::npos) return 1;
    }
    return files_in_out() == 0 ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "1: a clip was answered otherwise; 2: reserved files were left";
}

TEST_F(VocalsQueue, StoppingDoesNotWaitForTheAudioBeingRead) {
  auto [status, t] = post(source("slow"));
  ASSERT_EQ(status, 202) << t;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(post(source("next " + std::to_string(i))).first, 202);
  while (!fs::exists(marks / "reading")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The router goes with the application; its destructor must come back while ffmpeg reads.
  auto stopped = std::async(std::launch::async, [&] { f.app.reset(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the stop waited for the audio read";
  // The waiting tasks' reserved names are given back.
  EXPECT_EQ(files_in_out(), 0u);
}

// The agent's stop (its signal given, the running read's ffmpeg ended as the stop ends every
// program) leaves the tasks still waiting unstarted: the worker takes no further clip.
TEST_F(VocalsQueue, TheAgentsStopStartsNoFurtherClip) {
  auto [status, t] = post(source("slow"));
  ASSERT_EQ(status, 202) << t;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(post(source("next " + std::to_string(i))).first, 202);
  while (!fs::exists(marks / "reading") || util::read_file(marks / "reading").value_or("").empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  f.state.stopping->now();
  ASSERT_EQ(::kill(std::stoi(util::read_file(marks / "reading").value()), SIGKILL), 0);
  EXPECT_EQ(until_finished(t["id"])["status"], "failed");
  f.app.reset();
  const std::string started = util::read_file(marks / "started").value_or("");
  EXPECT_NE(started.find("slow"), std::string::npos) << started;
  EXPECT_EQ(started.find("next"), std::string::npos) << started;
}

TEST_F(VocalsQueue, FoldersThatAreNotFullPathsOrHoldControlsAreRefused) {
  const fs::path src = source("clip");
  const fs::path cwd = fs::current_path();
  // A name of this run alone, so nothing an earlier run left in the working folder counts.
  const std::string rel = "rk-relative-" + f.scratch.root().filename().string();
  struct Case {
    std::string folder;
    int status;
  };
  const std::string nul = out.string() + std::string(1, '\0') + "x";
  for (const Case& c : {Case{rel + "/folder", 400}, Case{"~" + rel + "/x", 400}, Case{nul, 422},
                        Case{(out / "tab\there").string(), 422},
                        // Characters that show nothing: a folder nobody can read or type again.
                        Case{(out / "a\xe2\x80\xae" "b").string(), 422}, Case{(out / "a\xe2\x80\xa8" "b").string(), 422},
                        Case{(out / "\xef\xbb\xbf" "ab").string(), 422}, Case{(out / "\xe2\x80\x8b").string(), 422}}) {
    auto r = f.call("POST", "/api/vocals", json{{"path", src.string()}, {"end_sec", 4}, {"folder", c.folder}}.dump());
    EXPECT_EQ(r.status, c.status) << c.folder << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(RouteFixture::parsed(r)["detail"], "can't save there: choose a full folder path");
    }
  }
  EXPECT_FALSE(fs::exists(cwd / rel));
  EXPECT_FALSE(fs::exists(cwd / ("~" + rel)));
  EXPECT_FALSE(fs::exists(out));
}

// A source given by a relative path would be read from whatever folder the agent was started
// in: refused like a relative folder, even when such a file is there.
TEST_F(VocalsQueue, RelativeSourcesAreRefused) {
  const fs::path src = source("clip");
  const fs::path relative = fs::relative(src, fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  ASSERT_TRUE(fs::is_regular_file(relative));
  auto r = f.call("POST", "/api/vocals", json{{"path", relative.string()}, {"end_sec", 4}, {"folder", out.string()}}.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(RouteFixture::parsed(r)["detail"], "can't read that file: choose it by its full path");
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace reelkit::testing
