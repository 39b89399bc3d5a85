// `reelkit-agent index` as a person or a script meets it: the summary and its counts, the exit
// status when nothing could be scanned, where the log lines go (agent.log; standard error only
// with -v), the one progress line a terminal gets, and what a `serve` started during the run is
// told. Real clips made with ffmpeg, scanned with the stand-in models.
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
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

#include "reelkit/app/index_command.h"
#include "reelkit/app/launcher.h"
#include "reelkit/settings/settings.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/process.h"
#include "reelkit/util/threads.h"
#include "tests/stages/stand_in_models.h"
#include "tests/support/support.h"

extern char** environ;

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

TEST_F(IndexCommand, SummaryStatusAndWhereTheLogLinesGo) {
  struct Case {
    std::string name;
    int good;
    int broken;
    bool verbose;
    int status;
    std::string summary;
    std::string err;  // standard error without -v, exactly
  };
  const std::vector<Case> cases = {
      {"two clips", 2, 0, false, 0, "completed: 2 files scanned in 'two clips' (0 with errors)\n", ""},
      {"one clip", 1, 0, false, 0, "completed: 1 file scanned in 'one clip' (0 with errors)\n", ""},
      {"empty", 0, 0, false, 0, "completed: 0 files scanned in 'empty' (0 with errors)\n", ""},
      {"one broken", 0, 1, false, 1, "completed: 0 files scanned in 'one broken' (0 with errors), 1 couldn't be read\n",
       "the file couldn't be scanned\n"},
      {"all broken", 0, 2, false, 1, "completed: 0 files scanned in 'all broken' (0 with errors), 2 couldn't be read\n",
       "none of the 2 files could be scanned\n"},
      {"some broken", 1, 1, false, 0, "completed: 1 file scanned in 'some broken' (0 with errors), 1 couldn't be read\n", ""},
      {"told to talk", 1, 0, true, 0, "completed: 1 file scanned in 'told to talk' (0 with errors)\n", ""},
  };
  const fs::path log_file = data / "logs" / "agent.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = folder(c.name, c.good, c.broken);
    const auto logged_before = fs::exists(log_file) ? fs::file_size(log_file) : 0;
    std::vector<std::string> argv{AGENT, "index", dir.string()};
    if (c.verbose) argv.push_back("-v");
    auto r = util::run_process(argv, {.timeout_s = 300, .env_set = env_for(data)});
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    // The summary, then one line per file with errors, in path order; nothing else, and no
    // progress redraws: the output is not a terminal.
    ASSERT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.summary) << r.out;
    std::vector<std::string> rest;
    for (size_t at = c.summary.size(); at < r.out.size();) {
      size_t end = r.out.find('\n', at);
      rest.push_back(r.out.substr(at, end - at));
      at = end == std::string::npos ? r.out.size() : end + 1;
    }
    ASSERT_EQ(rest.size(), static_cast<size_t>(c.broken)) << r.out;
    for (int i = 0; i < c.broken; ++i)
      EXPECT_EQ(rest[i].rfind("  ! " + (dir / ("broken " + std::to_string(i) + ".mp4")).string() + ": ", 0), 0u)
          << rest[i];
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
    if (c.verbose)
      EXPECT_NE(r.err.find(" INFO    reelkit"), std::string::npos) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
    // The scan's lines are in the log file either way.
    ASSERT_TRUE(fs::exists(log_file));
    const std::string logged = util::read_file(log_file).value_or("").substr(logged_before);
    EXPECT_NE(logged.find(" INFO    reelkit.ingest"), std::string::npos) << logged;
  }
}

// A person at a terminal sees one line redrawn in place while the scan runs, from the moment it
// starts ("finding the files…") to its last count, then the summary on a clean row; no log lines.
TEST_F(IndexCommand, ATerminalGetsOneProgressLineThenTheSummary) {
  const fs::path dir = folder("clips", 2, 0);
  // A file whose name holds escape sequences (a window title, a cleared screen): what the
  // terminal gets of it is the name with its control characters escaped.
  const std::string hostile = "bad \x1b]0;owned\x07\x1b[2J.mp4";
  write_text(dir / hostile, "not a video at all");
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = 60;
  ws.ws_row = 24;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0) << std::strerror(errno);
  fcntl(master, F_SETFD, FD_CLOEXEC);

  std::vector<std::string> env_text;
  auto extra = env_for(data);
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!extra.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [k, v] : extra) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{AGENT, "index", dir.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, slave, 1);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, AGENT.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  ASSERT_EQ(spawned, 0);

  // Everything the terminal receives, until the program closes it (EIO once no one holds it).
  std::string screen;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    screen.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << screen;

  const size_t summary = screen.find("completed: 2 files scanned in 'clips' (0 with errors), 1 couldn't be read");
  ASSERT_NE(summary, std::string::npos) << screen;
  EXPECT_NE(screen.find("  ! " + dir.string() + "/bad \\x1b]0;owned\\x07\\x1b[2J.mp4: "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("\x1b]"), std::string::npos) << screen;
  EXPECT_EQ(screen.find('\x07'), std::string::npos) << screen;
  EXPECT_EQ(screen.find("\x1b[2J"), std::string::npos) << screen;
  const std::string progress = screen.substr(0, summary);
  EXPECT_EQ(progress.rfind("\rfinding the files\u2026\x1b[K", 0), 0u) << progress;
  // The last redraw shows the final count and is then cleared, so the summary starts at column 0.
  const std::string last = "\r3 of 3 files\x1b[K\r\x1b[K";
  ASSERT_GE(progress.size(), last.size());
  EXPECT_EQ(progress.substr(progress.size() - last.size()), last) << progress;
  // One line: it never moves down, and no log line comes between.
  EXPECT_EQ(progress.find('\n'), std::string::npos) << progress;
  EXPECT_EQ(screen.find("INFO"), std::string::npos) << screen;
}

// The command, run in this process: no thread it needed is left once it returns, the one the
// scan's programs were started from among them.
TEST_F(IndexCommand, NoThreadOutlivesTheCommand) {
  const fs::path dir = folder("in process", 1, 0);
  const auto env = env_for(data);
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  reelkit::drop_cached_settings();
  const int status = cli::index_folder(dir.string(), false);
  for (const auto& [k, v] : env) ::unsetenv(k.c_str());
  reelkit::drop_cached_settings();
  EXPECT_EQ(status, 0);
  std::vector<std::string> left;
  for (const auto& t : util::registered_threads())
    if (t.name != "main") left.push_back(t.name);
  EXPECT_EQ(left, std::vector<std::string>{});
}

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
  EXPECT_EQ(out, "completed: 1 file scanned in 'held' (0 with errors)\n");
}

}  // namespace
}  // namespace reelkit::testing
