/*
 * Checks the host probes and process set-up calls against fixed inputs and, where it can, the live
 * machine. The sizing, memory and hardware tests feed tables of cases through injected callbacks,
 * so the results don't depend on the computer. Tests that alter descriptors, priority or the
 * progress bar variable run their body in a forked child through in_child, which turns the child's
 * exit status into one number to compare with 0. The certificate test instead changes state of the
 * test process itself, so the order of its calls matters.
 */
#include "reelkit/host/system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <system_error>

#include "probes_test_support.h"

namespace {

using namespace reelkit;
namespace fs = std::filesystem;
using probes_test::LogCapture;
using probes_test::TempDir;
using probes_test::write_text;

constexpr std::int64_t GiB = 1073741824LL;

// The expected values follow from RAM, current size and free space. Managed entries grow to three
// times RAM when the drive has room: 1 GiB RAM and no current file give 3 GiB. A set maximum is in
// MiB, less the current size: 16384 MiB is 16 GiB, minus 4 GiB leaves 12884901888 bytes. With 30
// GiB free, the managed case is held to 28 GiB instead of the 44 GiB that RAM alone would allow.
TEST(PageFileGrowth, SizingRules) {
  struct Case {
    const char* name;
    std::int64_t ram, now;
    std::vector<std::string> entries;
    std::map<std::string, std::int64_t> free;  // drive root -> free bytes; absent: unreadable
    std::int64_t expected;
  } cases[] = {
      {"no entries", 16 * GiB, 4 * GiB, {}, {}, 0},
      {"managed on the system drive, room limits", 16 * GiB, 4 * GiB, {"?:\\pagefile.sys"}, {{"C:\\", 30 * GiB}},
       30064771072LL},
      {"set maximum limits", 16 * GiB, 4294967296LL, {"D:\\pagefile.sys 4096 16384"}, {{"D:\\", 100 * GiB}},
       12884901888LL},
      {"sizes 0 0 mean managed", 1 * GiB, 0, {"C:\\pagefile.sys 0 0"}, {{"C:\\", 100 * GiB}}, 3 * GiB},
      {"a single size means managed", 1 * GiB, 0, {"C:\\pagefile.sys 4096"}, {{"C:\\", 100 * GiB}}, 3 * GiB},
      {"a size that is not all digits means managed", 1 * GiB, 0, {"C:\\pagefile.sys 4096 x16"},
       {{"C:\\", 100 * GiB}}, 3 * GiB},
      {"one GiB free gives no room", 16 * GiB, 0, {"C:\\pagefile.sys"}, {{"C:\\", 1 * GiB}}, 0},
      {"already past its most adds nothing", 1 * GiB, 8 * GiB, {"C:\\pagefile.sys 1024 2048"},
       {{"C:\\", 100 * GiB}}, 0},
      {"current size comes off the first entry only", 1 * GiB, 2 * GiB,
       {"C:\\pagefile.sys 1024 4096", "D:\\pagefile.sys 1024 4096"}, {{"C:\\", 100 * GiB}, {"D:\\", 100 * GiB}},
       2 * GiB + 4 * GiB},
      {"a missing drive adds 0", 1 * GiB, 0, {"E:\\pagefile.sys", "C:\\pagefile.sys 0 2048"},
       {{"C:\\", 100 * GiB}}, 2 * GiB},
  };
  ::unsetenv("SystemDrive");
  // SystemDrive is unset before this loop because the "?:" entry takes its drive from it. The
  // table offers free space only under C:\, so that case also pins the default drive.
  for (const auto& k : cases) {
    std::vector<std::string> asked;
    auto free_bytes = [&](const std::string& drive) -> std::int64_t {
      asked.push_back(drive);
      auto it = k.free.find(drive);
      // A drive the table lacks is reported by throwing, not by returning 0. The function has to
      // catch this, count that entry as 0 and still go on: the E: case gets its 2 GiB from the C:
      // entry that follows.
      if (it == k.free.end()) throw std::system_error(std::make_error_code(std::errc::no_such_device), drive);
      return it->second;
    };
    EXPECT_EQ(page_file_growth(k.ram, k.now, k.entries, free_bytes), k.expected) << k.name;
    // Exactly one query per entry, also when the entry's growth is 0 or its drive can't be read.
    EXPECT_EQ(asked.size(), k.entries.size()) << k.name;
  }
}

TEST(PageFileGrowth, SystemDriveVariableNamesTheManagedDrive) {
  ::setenv("SystemDrive", "D:", 1);
  // Only the drive asked for matters here, so the callback reports no free space and the returned
  // growth is ignored. The variable is removed again straight after the call, since later tests
  // share this environment.
  std::string asked;
  page_file_growth(GiB, 0, {"?:\\pagefile.sys"}, [&](const std::string& d) {
    asked = d;
    return std::int64_t{0};
  });
  ::unsetenv("SystemDrive");
  EXPECT_EQ(asked, "D:\\");
}

// The kB figure is multiplied by 1024 to give bytes. MemFree is no substitute: a text without
// MemAvailable gives nullopt, and so does a value that isn't a number.
TEST(MemoryProbe, AvailableComesFromMemAvailableOnly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"MemTotal:       16000000 kB\nMemFree:          100000 kB\nMemAvailable:    8000000 kB\n",
       8000000LL * 1024},
      {"MemTotal:       16000000 kB\nMemFree:          100000 kB\n", std::nullopt},
      {"MemAvailable:   garbage kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(meminfo_available(k.text), k.expected) << k.text;
  auto live = available_memory_bytes();
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(live.has_value());
  EXPECT_GT(*live, 0);
}

// One row of inputs for compute_hardware, the record it must produce and the libraries it must
// try, in order. An empty devices value means the count is unknown, which differs from a count of
// 0 but leads to the same record.
struct HardwareCase {
  const char* name;
  int cpus;
  std::int64_t ram;
  std::optional<int> devices;
  std::set<std::string> missing_libs;
  Hardware expected;
  std::vector<std::string> libs_tried;
};

// Zero cores become 2. The memory row is 12.25 GiB, which a double holds exactly, so it is a true
// tie: half to even gives 12.2 where half up would give 12.3. CUDA needs at least one device and
// both libraries.
TEST(Hardware, RecordFromSources) {
  const std::int64_t ram16 = 17179869184LL;
  HardwareCase cases[] = {
      {"cores unknown", 0, ram16, std::nullopt, {}, {2, 16.0, false, false}, {}},
      {"fallback memory", 8, MEMORY_FALLBACK_BYTES, std::nullopt, {}, {8, 8.0, false, false}, {}},
      {"one decimal, half to even", 4, 12884901888LL + 268435456LL, std::nullopt, {}, {4, 12.2, false, false}, {}},
      {"no devices loads nothing", 4, ram16, 0, {}, {4, 16.0, false, false}, {}},
      {"device and libraries", 4, ram16, 1, {}, {4, 16.0, true, false}, {"libcublas.so.12", "libcudnn_ops.so.9"}},
      {"second library missing", 4, ram16, 1, {"libcudnn_ops.so.9"}, {4, 16.0, false, false},
       {"libcublas.so.12", "libcudnn_ops.so.9"}},
      {"first library missing stops", 4, ram16, 2, {"libcublas.so.12"}, {4, 16.0, false, false},
       {"libcublas.so.12"}},
  };
  for (const auto& k : cases) {
    std::vector<std::string> tried;
    HardwareSources s;
    s.cpu_count = [&] { return k.cpus; };
    s.ram_bytes = [&] { return k.ram; };
    s.cuda_devices = [&] { return k.devices; };
    // Each name is recorded before the answer is given, so a failed load appears in the list too.
    // That is how the last row shows that the second library isn't tried once the first is
    // missing.
    s.loads = [&](const std::string& lib) {
      tried.push_back(lib);
      return !k.missing_libs.count(lib);
    };
    EXPECT_EQ(compute_hardware(s), k.expected) << k.name;
    EXPECT_EQ(tried, k.libs_tried) << k.name;
  }
}

TEST(Hardware, DetectedOnceForThisMachine) {
  const Hardware& a = detect_hardware();
  const Hardware& b = detect_hardware();
  // Comparing addresses shows that both calls return the same stored object, not two equal
  // records.
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.cpu_cores, static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
  // Rounding to one decimal moves the value by up to 0.05; the extra 0.001 leaves room for
  // floating-point error.
  EXPECT_NEAR(a.ram_gb, static_cast<double>(ram_bytes()) / GiB, 0.051);
  EXPECT_FALSE(a.cuda);  // no speech library with CUDA in this build
  EXPECT_FALSE(a.apple_silicon);
  EXPECT_FALSE(library_loads("libdoes-not-exist.so.1"));
  // The counterpart of the line above: without a library that does load, a function that returned
  // false for everything would pass.
  EXPECT_TRUE(library_loads("libc.so.6"));
}

TEST(Probes, WhatThisPlatformCannotTell) { EXPECT_EQ(seconds_since_input(), std::nullopt); }

// Runs `body` in a forked child and returns its exit status (0 = all checks passed).
template <class F>
int in_child(F body) {
  // The fork keeps changes to descriptors, environment and niceness out of the test process. The
  // child leaves through _exit, so it neither runs the parent's exit handlers nor flushes output
  // buffers copied from it.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal maps to 100 plus the signal number, for example 111 for signal 11,
  // so a crash can't pass for status 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Compares device numbers rather than paths, because a descriptor doesn't carry the name it was
// opened by. A closed descriptor makes fstat fail and gives false.
bool is_dev_null(int fd) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode);
}

// The second row runs both calls in turn, so descriptors that the first has already led to
// /dev/null must still be right after the second.
TEST(WindowlessSetUp, ClosedStreamsLeadToNullOthersStay) {
  struct Case {
    const char* name;
    std::vector<int> closed;
    bool streams, handles;
    std::vector<int> expect_null;
  } cases[] = {
      {"stdout closed, stderr a pipe", {1}, true, false, {1}},
      {"all three closed, streams then handles", {0, 1, 2}, true, true, {0, 1, 2}},
      {"only stdin closed", {0}, false, true, {0}},
  };
  for (const auto& k : cases) {
    // Expectations can't be reported from the child, so every check has its own exit code: the
    // tens tell which check failed and the last digit which descriptor. 31 means that descriptor 1
    // is or isn't /dev/null against the table.
    int rc = in_child([&] {
      int pipefd[2];
      if (::pipe(pipefd) != 0) return 10;
      ::dup2(pipefd[1], 2);  // a pipe stays untouched unless closed below
      ::dup2(pipefd[1], 1);
      ::dup2(pipefd[0], 0);
      for (int fd : k.closed) ::close(fd);
      if (k.streams) windowless_streams();
      if (k.handles) windowless_handles();
      for (int fd : {0, 1, 2}) {
        bool expect = std::find(k.expect_null.begin(), k.expect_null.end(), fd) != k.expect_null.end();
        if (::fcntl(fd, F_GETFD) == -1 && expect) return 20 + fd;
        if (is_dev_null(fd) != expect) return 30 + fd;
        // Close-on-exec has to be off, or a program started later would find the stream closed
        // again.
        if (expect && (::fcntl(fd, F_GETFD) & FD_CLOEXEC)) return 40 + fd;  // children inherit it
      }
      return 0;
    });
    EXPECT_EQ(rc, 0) << k.name;
  }
}

TEST(WindowlessSetUp, ProgressBarVariableSetOnlyWhenAbsent) {
  EXPECT_EQ(in_child([] {
              ::unsetenv("HF_HUB_DISABLE_PROGRESS_BARS");
              windowless_streams();
              const char* v = std::getenv("HF_HUB_DISABLE_PROGRESS_BARS");
              return v && std::string(v) == "1" ? 0 : 1;
            }),
            0);
  // Presence decides, not content: a variable the user has already set keeps its value.
  EXPECT_EQ(in_child([] {
              ::setenv("HF_HUB_DISABLE_PROGRESS_BARS", "", 1);
              windowless_streams();
              const char* v = std::getenv("HF_HUB_DISABLE_PROGRESS_BARS");
              return v && std::string(v).empty() ? 0 : 1;
            }),
            0);
}

// trusted_certificates leaves the bundle's path in shared state that ca_files reads later, so the
// missing file has to be tried first, while no bundle is registered.
TEST(Certificates, SystemStoreOrCallersCaThenTheShippedBundle) {
  TempDir tmp;
  std::vector<fs::path> system;
  // The system store isn't present on every machine, so the expected list is built from what
  // exists here.
  if (fs::exists(SYSTEM_CA_BUNDLE)) system.emplace_back(SYSTEM_CA_BUNDLE);
  trusted_certificates(tmp / "missing.pem");  // no bundle: trust stays as it was
  EXPECT_EQ(ca_files(), system);
  write_text(tmp / "cacert.pem", "-----BEGIN CERTIFICATE-----\n");
  trusted_certificates(tmp / "cacert.pem");
  auto with_bundle = system;
  with_bundle.push_back(tmp / "cacert.pem");
  EXPECT_EQ(ca_files(), with_bundle);
  // A caller's own CA takes the place of the system store, while the bundle still comes last.
  EXPECT_EQ(ca_files(fs::path("/own/ca.pem")), (std::vector<fs::path>{"/own/ca.pem", tmp / "cacert.pem"}));
}

// The injected setter throws as a refused system call would. The error must be caught inside,
// after a single attempt, and its text must reach the log.
TEST(Priority, RefusalIsOneWarningAndNoError) {
  LogCapture cap("reelkit.system");
  int calls = 0;
  lower_process_priority([&](int nice) {
    ++calls;
    EXPECT_EQ(nice, LOW_PRIORITY_NICE);
    throw std::system_error(EPERM, std::generic_category(), "setpriority failed");
  });
  EXPECT_EQ(calls, 1);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("warning could not lower process priority: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("setpriority failed"), std::string::npos);
}

TEST(Priority, EveryThreadAndLaterChildrenRunAtNiceTen) {
  EXPECT_EQ(in_child([] {
              errno = 0;
              // Stops before the worker is started, so no running thread is left behind by the
              // early return.
              if (::getpriority(PRIO_PROCESS, 0) >= 10) return 1;  // the check would prove nothing
              std::atomic<int> worker_tid{0};
              std::atomic<bool> done{false};
              std::thread worker([&] {
                // On Linux niceness belongs to a thread, not to the whole process. This worker
                // exists before the priority is lowered, so it has to be reached by its own thread
                // id.
                worker_tid = static_cast<int>(::gettid());
                while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              });
              while (!worker_tid) std::this_thread::yield();
              lower_process_priority();
              lower_process_priority();  // again: nothing changes
              int rc = 0;
              if (::getpriority(PRIO_PROCESS, 0) != 10) rc = 2;
              if (::getpriority(PRIO_PROCESS, static_cast<id_t>(worker_tid.load())) != 10) rc = 3;
              // A forked child inherits the niceness of the thread that forks. As another thread
              // is running, the child does nothing but one system call and _exit.
              pid_t child = ::fork();
              if (child == 0) ::_exit(::getpriority(PRIO_PROCESS, 0) == 10 ? 0 : 1);
              int status = 0;
              ::waitpid(child, &status, 0);
              if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 4;
              // The worker is released only after the checks, because its thread id must still
              // belong to a live thread when getpriority asks for it.
              done = true;
              worker.join();
              return rc;
            }),
            0);
}

}  // namespace
