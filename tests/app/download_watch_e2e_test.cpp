// A file still being downloaded when its library is scanned is scanned once it is complete,
// without a rescan: on a served agent, an MKV with embedded subtitles of which only the first
// MiB has arrived (the rest of its reserved size zeros) is left for later by the library's scan;
// once the file is completed in place, a scan of the library follows by itself and the middle
// subtitle line is found, whether the download ends while the agent runs, while it is stopped,
// or after it started again.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "reelkit/util/fs.h"
#include "tests/support/served.h"
#include "tests/support/support.h"

namespace reelkit::testing {
namespace {

namespace fs = std::filesystem;
using util::json;

// Waits for a condition; the limit only keeps a broken build from hanging the suite.
template <class F>
bool wait_until(F&& done, double seconds = 300) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Writes `bytes` over the start of the file, keeping its inode and its length.
void write_in_place(const fs::path& p, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

const char* MIDDLE = "The lighthouse keeper never sleeps";

enum class Ends { while_running, while_stopped, after_the_start };

TEST(DownloadWatchEndToEnd, AFileCompletedInPlaceIsScannedWithoutARescan) {
  Scratch made_in("rk-download-made");
  const fs::path whole_file = made_in / "whole.mkv";
  write_text(made_in / "lines.srt",
             std::string("1\n00:00:00,500 --> 00:00:01,500\nThe tide comes in at noon\n\n"
                         "2\n00:00:02,500 --> 00:00:03,500\n") +
                 MIDDLE + "\n\n3\n00:00:04,500 --> 00:00:05,500\nBring the lantern home\n");
  // Noise, so that the picture does not compress into less than the missing part needs.
  ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=6,noise=alls=60:allf=t", "-i",
                          (made_in / "lines.srt").string(), "-map", "0", "-map", "1", "-c:v", "mpeg4", "-q:v", "2",
                          "-c:s", "srt", whole_file.string()}));
  const std::string whole = util::read_file(whole_file).value_or("");
  ASSERT_GT(whole.size(), 3u * 1048576);

  struct Case {
    const char* name;
    Ends ends;
  };
  for (const Case& c : {Case{"while the agent runs", Ends::while_running},
                        Case{"while the agent is stopped", Ends::while_stopped},
                        Case{"after the agent started again", Ends::after_the_start}}) {
    SCOPED_TRACE(c.name);
    Scratch scratch("rk-download-watch");
    const fs::path data = scratch / "data", media = scratch / "media", take = media / "take.mkv";
    fs::create_directories(media);
    // What a download tool leaves: the whole size reserved, the first MiB arrived.
    write_text(take, whole.substr(0, 1048576));
    fs::resize_file(take, whole.size());
    const std::map<std::string, std::string> env = {{"RK_DOWNLOAD_RECHECK_SEC", "0.2"}};
    auto agent = std::make_unique<ServedAgent>(data, env);
    ASSERT_TRUE(agent->ready());
    ASSERT_TRUE(agent->accept_terms());
    auto [made_status, made] = agent->call("POST", "/api/libraries", {{"path", media.string()}});
    ASSERT_EQ(made_status, 201) << made.dump();
    const std::string lib = made["library"]["id"], first = made["job"]["id"];
    auto jobs = [&] { return agent->call("GET", "/api/jobs?library_id=" + lib).second; };
    json first_job;
    ASSERT_TRUE(wait_until([&] {
      first_job = agent->call("GET", "/api/jobs/" + first).second;
      return first_job["status"] == "completed";
    }));
    EXPECT_NE(first_job["detail"].get<std::string>().find("1 file still downloading: it's scanned once complete"),
              std::string::npos)
        << first_job.dump();
    auto search = [&] {
      return agent->call("GET", "/api/search?q=lighthouse+keeper+never+sleeps&kinds=dialogue&limit=5").second;
    };
    EXPECT_EQ(search()["results"], json::array());

    auto restart = [&] {
      ASSERT_TRUE(agent->stop_within(120));
      agent.reset();
      agent = std::make_unique<ServedAgent>(data, env);
      ASSERT_TRUE(agent->ready());
    };
    switch (c.ends) {
      case Ends::while_running:
        write_in_place(take, whole);
        break;
      case Ends::while_stopped:
        ASSERT_TRUE(agent->stop_within(120));
        write_in_place(take, whole);
        agent.reset();
        agent = std::make_unique<ServedAgent>(data, env);
        ASSERT_TRUE(agent->ready());
        break;
      case Ends::after_the_start: {
        restart();
        // The new agent has found the file again before the rest of it arrives.
        const fs::path log = data / "logs" / "agent.log";
        ASSERT_TRUE(wait_until([&] {
          return util::read_file(log).value_or("").find("left downloading or not indexed yet") != std::string::npos;
        }));
        write_in_place(take, whole);
        break;
      }
    }
    if (::testing::Test::HasFatalFailure()) return;
    // A scan of the library comes by itself, and completes with nothing left waiting.
    json second;
    ASSERT_TRUE(wait_until([&] {
      for (const auto& j : jobs())
        if (j["id"] != first && j["kind"] == "index" && j["status"] == "completed") {
          second = j;
          return true;
        }
      return false;
    })) << jobs().dump();
    EXPECT_TRUE(second["detail"].is_null() ||
                second["detail"].get<std::string>().find("still downloading") == std::string::npos)
        << second.dump();
    const json found = search();
    ASSERT_FALSE(found["results"].empty()) << found.dump();
    const json& hit = found["results"][0];
    EXPECT_EQ(hit["path"], take.string());
    EXPECT_EQ(hit["start_sec"], 2.5);
    EXPECT_EQ(hit["end_sec"], 3.5);
    EXPECT_NE(hit["snippet"].get<std::string>().find("lighthouse"), std::string::npos) << hit.dump();
  }
}

}  // namespace
}  // namespace reelkit::testing
