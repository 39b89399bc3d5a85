// `reelkit-agent index` as a person or a script meets it: what a `serve` started during the run
// is told. Real clips made with ffmpeg, scanned with the stand-in models.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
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
#include "tests/stages/stand_in_models.h"
#include "tests/support/support.h"

namespace reelkit::testing {
namespace {

namespace fs = std::filesystem;

const std::string AGENT = std::string(RK_BINARY_DIR) + "/bin/reelkit-agent";

// Waits for a condition; the limit only stops a broken build from hanging the suite.
bool wait_until(const std::function<bool()>& done, double seconds = 300) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void make_clip(const fs::path& out) {
  auto r = util::run_process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
                              "sine=frequency=440:duration=1", "-shortest", "-c:v", "mpeg4", "-c:a", "aac",
                              out.string()},
                             {.timeout_s = 60});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

std::map<std::string, std::string> env_for(const fs::path& data) {
  return {{"RK_DATA_DIR", data.string()}, {"RK_LOW_PRIORITY", "0"}, {"RK_WATCHDOG", "0"},
          {"RK_PORT", std::to_string(free_port())}, {"RK_WHISPER_MODEL", "tiny"}};
}

class IndexCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    make_clip(scratch / "clip.mp4");
    // Every stage of a scan runs, so a readable clip ends "indexed".
    ingest::testing::seed_scan_models(data / "models", scratch / "whisper");
  }

  // A folder holding `good` copies of the clip and `broken` files that only look like videos.
  fs::path folder(const std::string& name, int good, int broken) {
    fs::path dir = scratch / "media" / name;
    fs::create_directories(dir);
    for (int i = 0; i < good; ++i) fs::copy_file(scratch / "clip.mp4", dir / ("take " + std::to_string(i) + ".mp4"));
    for (int i = 0; i < broken; ++i) write_text(dir / ("broken " + std::to_string(i) + ".mp4"), "not a video at all");
    return dir;
  }

  Scratch scratch;
  fs::path data = scratch / "data";
};

// `index` holds the data folder for as long as it scans; a `serve` started meanwhile says so at
// once instead of waiting for a start-up that is not happening.
TEST_F(IndexCommand, ServeDuringTheRunIsToldAtOnce) {
  const fs::path dir = folder("held", 1, 0);
  // ffprobe that, the first time, says it started and then waits until the test lets it go.
  const fs::path probing = scratch / "probing", released = scratch / "released", gate = scratch / "gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  const fs::path probe = scratch / "ffprobe";
  write_text(probe, "#!/bin/sh\nif [ ! -e '" + released.string() + "' ]; then : > '" + probing.string() +
                        "'; cat '" + gate.string() + "' > /dev/null; fi\nexec ffprobe \"$@\"\n");
  fs::permissions(probe, fs::perms::owner_all);
  auto env = env_for(data);
  env["RK_FFPROBE_PATH"] = probe.string();

  util::ChildProcess::Options o;
  o.env_set = env;
  o.pipe_stdout = true;
  util::ChildProcess indexing({AGENT, "index", dir.string()}, o);
  // Lets the waiting probe go on, once (also when a check below fails): opening the pipe for
  // writing meets the probe's read, and closing it ends that read.
  struct Release {
    std::function<void()> go;
    ~Release() { go(); }
  } release{[&, done = false]() mutable {
    if (done || !fs::exists(probing)) return;
    done = true;
    write_text(released, "");
    int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }};
  ASSERT_TRUE(wait_until([&] { return fs::exists(probing) || indexing.poll(); }));
  if (!fs::exists(probing)) FAIL() << "the index run ended before it probed a file";

  auto rec = launcher::read_lock_record(data);
  EXPECT_TRUE(rec && rec->pid == indexing.pid() && rec->phase == "indexing");
  auto served = util::run_process({AGENT, "serve"}, {.timeout_s = 200, .env_set = env});
  EXPECT_EQ(served.exit_code, 1) << served.err;
  EXPECT_NE(served.err.find("an index run (pid " + std::to_string(indexing.pid()) + ") is using the data folder " +
                            data.string() + "; start the agent once it has ended"),
            std::string::npos)
      << served.err;
  EXPECT_FALSE(fs::exists(data / "agent.json"));

  release.go();
  ASSERT_TRUE(indexing.wait(300.0));
  EXPECT_EQ(indexing.exit_code(), 0);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(indexing.stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(out.rfind("completed: ", 0), 0u) << out;
}

}  // namespace
}  // namespace reelkit::testing
