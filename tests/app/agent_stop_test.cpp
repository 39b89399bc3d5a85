// The agent's end while a scan waits on ffprobe and a request on ffmpeg. The stand-ins write
// their process ids and then wait to be killed, as the programs stay busy for a file's whole
// length when the file is read at its own pace (a camera's stream, a slow network share). However the agent
// ends, none of its programs is left; a stop signal ends it cleanly (status 0, the run
// recorded as a clean stop, so the next start offers no problem report) without waiting for
// them.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/util/fs.h"
#include "reelkit/util/process.h"
#include "tests/support/served.h"
#include "tests/support/support.h"

namespace reelkit::testing {
namespace {

namespace fs = std::filesystem;
using util::json;

// A shell line that writes its own pid file into `pids` (whole, by a rename) and then waits for
// ever: what a stand-in ffmpeg or ffprobe does when it is to be caught running.
std::string hold_line(const fs::path& pids) {
  return "echo $$ > '" + pids.string() + "/'$$.tmp && mv '" + pids.string() + "/'$$.tmp '" + pids.string() +
         "/'$$.pid && exec sleep 100000";
}

// The media and pid folders of one case, with a short clip to scan.
void make_take(const fs::path& media, const fs::path& pids) {
  fs::create_directories(media);
  fs::create_directories(pids);
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-c:v", "mpeg4",
                          (media / "take.mp4").string()}));
}

// The stand-ins started so far, by the pid files they wrote.
std::set<pid_t> stand_ins(const fs::path& dir) {
  std::set<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".pid") out.insert(std::stoi(it->path().stem().string()));
  return out;
}

struct End {
  const char* name;
  int signal;
  bool clean;  // a stop the agent was asked for: status 0 and a clean-stop record
};

TEST(AgentStop, NoProgramOutlivesTheAgentAndAStopSignalDoesNotWaitForThem) {
  for (const End& end : {End{"stop signal", SIGTERM, true}, End{"killed", SIGKILL, false}}) {
    SCOPED_TRACE(end.name);
    Scratch scratch;
    const fs::path media = scratch / "media", pids = scratch / "pids", data = scratch / "data";
    ASSERT_NO_FATAL_FAILURE(make_take(media, pids));
    // The stand-ins: ffmpeg always, ffprobe for the files named "slow"; the real ffprobe else.
    const std::string hold = hold_line(pids);
    const fs::path ffmpeg = scratch / "ffmpeg", ffprobe = scratch / "ffprobe";
    write_text(ffmpeg, "#!/bin/sh\n" + hold + "\n");
    write_text(ffprobe, "#!/bin/sh\ncase \"$*\" in *slow*) " + hold + ";; esac\nexec ffprobe \"$@\"\n");
    fs::permissions(ffmpeg, fs::perms::owner_all);
    fs::permissions(ffprobe, fs::perms::owner_all);

    std::set<pid_t> started;
    {
      ServedAgent agent(data, {{"RK_FFMPEG_PATH", ffmpeg.string()}, {"RK_FFPROBE_PATH", ffprobe.string()}});
      ASSERT_TRUE(agent.ready());
      ASSERT_TRUE(agent.accept_terms());
      auto [made_status, made] = agent.call("POST", "/api/libraries", {{"path", media.string()}});
      ASSERT_EQ(made_status, 201) << made.dump();
      const std::string lib = made["library"]["id"];
      ASSERT_TRUE(wait_until([&] { return agent.call("GET", "/api/jobs/" + made["job"]["id"].get<std::string>()).second["status"] == "completed"; }));
      json assets = agent.call("GET", "/api/libraries/" + lib + "/assets").second;
      ASSERT_EQ(assets.size(), 1u) << assets.dump();
      const std::string asset = assets[0]["id"];
      // A second scan reads a new file and waits on its ffprobe.
      fs::copy_file(media / "take.mp4", media / "slow.mp4");
      ASSERT_EQ(agent.call("POST", "/api/libraries/" + lib + "/index").first, 202);
      ASSERT_TRUE(wait_until([&] { return !stand_ins(pids).empty(); }));
      // A request waiting on its own ffmpeg: a clip cut from the file.
      std::thread clip([&] { agent.call("POST", "/api/clips", {{"asset_id", asset}, {"start_sec", 0}, {"end_sec", 1}}); });
      const bool cutting = wait_until([&] { return stand_ins(pids).size() >= 2; });
      started = stand_ins(pids);
      std::optional<int> status = cutting ? agent.end_with(end.signal, 180) : std::nullopt;
      clip.join();
      ASSERT_TRUE(cutting);
      ASSERT_TRUE(status);
      if (end.clean) {
        EXPECT_EQ(*status, 0);
        EXPECT_FALSE(fs::exists(data / "running.json"));
        const std::string log = util::read_file(data / "logs" / "agent.log").value_or("");
        // Neither the request nor the scan held the stop up until its limit.
        EXPECT_EQ(log.find("still running"), std::string::npos) << log;
        EXPECT_EQ(log.find("did not stop"), std::string::npos) << log;
        EXPECT_EQ(log.find("does not stop"), std::string::npos) << log;
      } else {
        EXPECT_EQ(*status, 128 + SIGKILL);
      }
    }
    for (pid_t pid : started) {
      EXPECT_TRUE(wait_until([&] { return !util::pid_alive(pid); }, 60)) << "stand-in " << pid << " outlived the agent";
      if (util::pid_alive(pid)) ::kill(pid, SIGKILL);
    }
  }
}

// A preview, a clip and an MP4 copy under way when the agent is asked to stop end with it, and
// their answers say so: not that this ffmpeg has no video encoder (when the stop ended the
// listing of its encoders) nor that ffmpeg failed (when it ended the encode).
TEST(AgentStop, RequestsUnderWayAtTheStopSayTheAgentIsStopping) {
  struct Case {
    const char* name;
    const char* held;  // the ffmpeg runs that wait once the scan is done: "list" or "encode"
  };
  for (const Case& c : {Case{"listing", "list"}, Case{"encoding", "encode"}}) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    const fs::path media = scratch / "media", pids = scratch / "pids", data = scratch / "data";
    ASSERT_NO_FATAL_FAILURE(make_take(media, pids));
    // Motion JPEG in Matroska: its MP4 copy re-encodes the video.
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-c:v", "mjpeg",
                            (media / "other.mkv").string()}));
    const fs::path flag = scratch / "hold";
    const std::string hold = hold_line(pids);
    const fs::path ffmpeg = scratch / "ffmpeg";
    // A cut and a copy write MP4 (or MOV) files; the agent's other runs of ffmpeg pass through.
    write_text(ffmpeg, "#!/bin/sh\ncase \"$*\" in *-encoders*) kind=list;; *-movflags*|*'-f mp4'*) kind=encode;; "
                       "*) kind=other;; esac\n"
                       "if [ -e '" + flag.string() + "' ] && [ \"$kind\" = '" + c.held + "' ]; then " + hold +
                       "; fi\nexec ffmpeg \"$@\"\n");
    fs::permissions(ffmpeg, fs::perms::owner_all);

    ServedAgent agent(data, {{"RK_FFMPEG_PATH", ffmpeg.string()}});
    ASSERT_TRUE(agent.ready());
    ASSERT_TRUE(agent.accept_terms());
    auto [made_status, made] = agent.call("POST", "/api/libraries", {{"path", media.string()}});
    ASSERT_EQ(made_status, 201) << made.dump();
    const std::string lib = made["library"]["id"];
    ASSERT_TRUE(wait_until([&] {
      return agent.call("GET", "/api/jobs/" + made["job"]["id"].get<std::string>()).second["status"] == "completed";
    }));
    std::map<std::string, std::string> ids;
    for (const auto& a : agent.call("GET", "/api/libraries/" + lib + "/assets").second)
      ids[fs::path(a["path"].get<std::string>()).filename().string()] = a["id"];
    ASSERT_EQ(ids.size(), 2u);
    write_text(flag, "");

    struct Request {
      std::string method, path;
      json body;
      std::string says;
    };
    const std::string stopping = "the agent is stopping; ask again once it has started again";
    const std::vector<Request> requests = {
        {"GET", "/api/assets/" + ids["take.mp4"] + "/preview?start=0&end=1", nullptr,
         "couldn't make a preview: " + stopping},
        {"POST", "/api/clips", {{"asset_id", ids["take.mp4"]}, {"start_sec", 0}, {"end_sec", 1}},
         "couldn't cut the clip: " + stopping},
        {"POST", "/api/edit-copy", {{"asset_id", ids["other.mkv"]}}, "couldn't make an MP4 copy: " + stopping},
    };
    std::vector<std::pair<int, json>> answers(requests.size());
    std::vector<std::thread> asking;
    for (size_t i = 0; i < requests.size(); ++i)
      asking.emplace_back([&, i] { answers[i] = agent.call(requests[i].method, requests[i].path, requests[i].body); });
    const bool waiting = wait_until([&] { return stand_ins(pids).size() >= requests.size(); });
    const std::set<pid_t> started = stand_ins(pids);
    const std::optional<int> status = waiting ? agent.end_with(SIGTERM, 180) : std::nullopt;
    for (auto& t : asking) t.join();
    ASSERT_TRUE(waiting) << stand_ins(pids).size() << " of the requests reached ffmpeg";
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(answers[i].first, 503) << requests[i].path << ": " << answers[i].second.dump();
      const json& body = answers[i].second;
      EXPECT_EQ(body.is_object() ? body.value("detail", std::string()) : body.dump(), requests[i].says)
          << requests[i].path;
    }
    for (pid_t pid : started)
      if (!wait_until([&] { return !util::pid_alive(pid); }, 60)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace reelkit::testing
