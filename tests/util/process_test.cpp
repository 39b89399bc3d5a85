#include "reelkit/util/process.h"
#include "reelkit/util/threads.h"
#include "reelkit/util/work_children.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "tests/support/support.h"
#include "tests/support/threads.h"

using namespace reelkit::util;
using reelkit::testing::threads_named;

#if defined(__SANITIZE_ADDRESS__)
// A started child runs on a stack mapped in this process until it execs, and its frames mark
// guard bytes in this process's shadow memory. Memory mapped afterwards, often at the same
// address, must not inherit them: a library writing there (SQLite's shared WAL index) was
// reported as overflowing a stack.
TEST(Process, ChildStacksLeaveNoGuardBytesBehind) {
  const size_t size = 256 * 1024;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(run_process({"true"}).exit_code, 0);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(__asan_region_is_poisoned(p, size), nullptr) << "after start " << i;
    munmap(p, size);
  }
}
#endif

TEST(Process, DrainsLargeOutputOnBothStreamsWithoutDeadlock) {
  auto r = run_process({"sh", "-c", "head -c 10000000 /dev/zero; head -c 10000000 /dev/zero >&2; echo end >&2"},
                       {.timeout_s = 60});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 10000000u);
  EXPECT_EQ(r.err.size(), 10000004u);
}

TEST(Process, TimeOutKillsTheWholeGroup) {
  auto r = run_process({"sh", "-c", "sleep 30 & sleep 30; echo never"}, {.timeout_s = 0.3});
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(r.seconds, 5.0);
  EXPECT_EQ(r.out, "");
}

TEST(Process, ExitCodesAndMissingProgram) {
  EXPECT_EQ(run_process({"sh", "-c", "exit 3"}).exit_code, 3);
  EXPECT_EQ(run_process({"sh", "-c", "kill -9 $$"}).signal, 9);
  EXPECT_THROW(run_process({"/nope/ffmpeg", "-version"}), ProgramNotFound);
  EXPECT_THROW(run_process({"no-such-program-anywhere"}), ProgramNotFound);
  try {
    run_process({"no-such-program-anywhere"});
  } catch (const ProgramNotFound& e) {
    EXPECT_EQ(e.program, "no-such-program-anywhere");
  }
}

// A bare name is looked up on PATH once; when that file goes, the next start finds the one now
// on PATH instead of failing.
TEST(Process, BareProgramFoundAgainAfterItsFileGoes) {
  char tmpl[] = "/tmp/rk-process-path-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string first = root + "/a", second = root + "/b";
  ASSERT_EQ(run_process({"mkdir", first, second}).exit_code, 0);
  auto script = [](const std::string& path, const std::string& says) {
    ASSERT_EQ(run_process({"sh", "-c", "printf '#!/bin/sh\\necho " + says + "\\n' > " + path + " && chmod +x " + path})
                  .exit_code,
              0);
  };
  script(first + "/rk-path-probe", "first");
  script(second + "/rk-path-probe", "second");
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  setenv("PATH", (first + ":" + second + ":" + saved).c_str(), 1);
  EXPECT_EQ(run_process({"rk-path-probe"}).out, "first\n");
  EXPECT_EQ(run_process({"rk-path-probe"}).out, "first\n");
  ASSERT_EQ(unlink((first + "/rk-path-probe").c_str()), 0);
  EXPECT_EQ(run_process({"rk-path-probe"}).out, "second\n");
  ASSERT_EQ(unlink((second + "/rk-path-probe").c_str()), 0);
  EXPECT_THROW(run_process({"rk-path-probe"}), ProgramNotFound);
  setenv("PATH", saved.c_str(), 1);
  run_process({"rm", "-rf", root});
}

TEST(Process, ChildSeesNullStdinAndNoInheritedDescriptors) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // No pipeline in the child: its shell would hold pipe descriptors of its own.
  std::string fd = std::to_string(leaked);
  auto r = run_process({"sh", "-c", "cat; if [ -e /proc/$$/fd/" + fd + " ]; then echo leaked; else echo clean; fi"},
                       {.timeout_s = 10});
  close(leaked);
  EXPECT_EQ(r.out, "clean\n");
  auto std_fds = run_process({"sh", "-c", "[ -e /proc/$$/fd/0 ] && [ -e /proc/$$/fd/2 ] && echo ok"}, {.timeout_s = 10});
  EXPECT_EQ(std_fds.out, "ok\n");

  auto fed = run_process({"cat"}, {.timeout_s = 10, .stdin_data = std::string("hello")});
  EXPECT_EQ(fed.out, "hello");
}

// The child starts on the agent's memory until it execs: the agent's handlers, blocked
// signals and ignored SIGPIPE must not reach the program, and a signal sent meanwhile must not
// run the agent's handler in the child.
TEST(Process, ChildStartsWithDefaultSignals) {
  static volatile sig_atomic_t caught = 0;
  struct sigaction sa {};
  sa.sa_handler = [](int) { caught = caught + 1; };
  struct sigaction old_usr1 {}, old_pipe {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_usr1), 0);
  signal(SIGPIPE, SIG_IGN);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);
  sigaction(SIGPIPE, nullptr, &old_pipe);
  auto r = run_process({"grep", "-E", "^Sig(Blk|Ign|Cgt):", "/proc/self/status"}, {.timeout_s = 10});
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto mask_of = [&](const std::string& key) {
    auto at = r.out.find(key + ":");
    EXPECT_NE(at, std::string::npos) << r.out;
    return at == std::string::npos ? ~0ULL : std::stoull(r.out.substr(at + key.size() + 1), nullptr, 16);
  };
  auto bit = [](int sig) { return 1ULL << (sig - 1); };
  EXPECT_EQ(mask_of("SigBlk"), 0u);
  EXPECT_EQ(mask_of("SigIgn") & bit(SIGPIPE), 0u);
  EXPECT_EQ(mask_of("SigCgt") & bit(SIGUSR1), 0u);
  EXPECT_EQ(caught, 0);
}

TEST(Process, DetachedStartAndLiveness) {
  pid_t pid = spawn_detached({"sleep", "5"});
  EXPECT_TRUE(pid_alive(pid));
  kill(pid, SIGKILL);
  EXPECT_TRUE(reelkit::testing::wait_until([&] { return !pid_alive(pid); }));
  EXPECT_THROW(spawn_detached({"/nope/agent"}), ProgramNotFound);
  EXPECT_TRUE(which("sh").has_value());
  EXPECT_FALSE(which("no-such-program-anywhere").has_value());
}

TEST(Process, ChildProcessStopEndsIt) {
  ChildProcess child({"sleep", "30"}, {});
  EXPECT_FALSE(child.poll());
  child.stop(0.5);
  EXPECT_TRUE(child.poll());
  EXPECT_FALSE(pid_alive(child.pid()));
}


// The thread handles start their programs from ends at its stop, taking with it the program
// still running (that is what the agent's end means for it), and a handle made afterwards
// starts it again: its program runs and lives until it is stopped.
TEST(Process, TheStartingThreadEndsAtItsStopAndComesBackForTheNextHandle) {
  ChildProcess left({"sleep", "100000"}, {});
  ASSERT_EQ(threads_named("children"), 1u);
  stop_child_starter();
  EXPECT_EQ(threads_named("children"), 0u);
  ASSERT_TRUE(left.wait(60));
  EXPECT_EQ(left.exit_code(), 128 + SIGKILL);

  ChildProcess later({"sleep", "100000"}, {});
  EXPECT_EQ(threads_named("children"), 1u);
  ChildProcess quick({"sh", "-c", "exit 3"}, {});
  ASSERT_TRUE(quick.wait(60));
  EXPECT_EQ(quick.exit_code(), 3);
  EXPECT_FALSE(later.poll());
  later.stop(0.5);
  EXPECT_EQ(later.exit_code(), 128 + SIGTERM);
  stop_child_starter();
  EXPECT_EQ(threads_named("children"), 0u);
}

// One job's stop ends that job's programs, however they were started, and those it starts
// until the stop is taken back; programs of another owner and of nobody go on. Taking the stop
// back says whether any was ended.
TEST(Process, AnOwnersStopEndsOnlyItsPrograms) {
  char tmpl[] = "/tmp/rk-process-owner-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string pid_file = std::string(tmpl) + "/pid";
  ProcessResult waited;
  std::thread job([&] {
    WorkOwner owner("job-a");
    waited = run_process({"sh", "-c", "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && exec sleep 100000", "sh", pid_file});
  });
  std::optional<ChildProcess> held, others, nobodys;
  {
    WorkOwner owner("job-a");
    EXPECT_EQ(WorkOwner::current(), "job-a");
    held.emplace(std::vector<std::string>{"sleep", "100000"}, ChildProcess::Options{});
    {
      WorkOwner inner("job-b");
      others.emplace(std::vector<std::string>{"sleep", "100000"}, ChildProcess::Options{});
    }
    EXPECT_EQ(WorkOwner::current(), "job-a");
  }
  EXPECT_EQ(WorkOwner::current(), "");
  nobodys.emplace(std::vector<std::string>{"sleep", "100000"}, ChildProcess::Options{});
  // Waits for the event (the pid file); the limit only keeps a broken build from hanging.
  ASSERT_TRUE(reelkit::testing::wait_until([&] { return access(pid_file.c_str(), F_OK) == 0; }));

  // The run's program writes its file before the run may have recorded it as job-a's: the stop
  // then kills it as it is recorded. Once both have ended, both are counted.
  end_owner_children("job-a");
  job.join();
  EXPECT_EQ(waited.signal, SIGKILL);
  EXPECT_TRUE(held->wait(60));
  EXPECT_EQ(held->exit_code(), 128 + SIGKILL);
  EXPECT_EQ(end_owner_children("job-a"), 2);  // none of job-a's left to kill: the count so far
  EXPECT_FALSE(others->poll());
  EXPECT_FALSE(nobodys->poll());
  {
    // Started after the stop: ended at once.
    WorkOwner owner("job-a");
    auto late = run_process({"sleep", "100000"});
    EXPECT_EQ(late.signal, SIGKILL);
  }
  EXPECT_FALSE(release_owner("job-a"));  // it ended programs: no going back
  EXPECT_TRUE(release_owner("job-a"));   // forgotten
  {
    WorkOwner owner("job-a");
    EXPECT_EQ(run_process({"true"}).exit_code, 0);
  }
  EXPECT_EQ(end_owner_children("job-c"), 0);
  EXPECT_TRUE(release_owner("job-c"));
  EXPECT_EQ(end_owner_children(""), 0);  // nobody's programs are never a job's
  EXPECT_FALSE(nobodys->poll());
  std::filesystem::remove_all(tmpl);
}

// The agent's stop, in a process of its own (it cannot be undone): the programs running end at
// once, whichever way they were started, and none starts afterwards.
TEST(ProcessDeathTest, TheStopEndsRunningProgramsAndStartsNoNewOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        char tmpl[] = "/tmp/rk-process-stop-XXXXXX";
        if (!mkdtemp(tmpl)) _exit(3);
        const std::string pid_file = std::string(tmpl) + "/pid";
        std::thread waiting([&] {
          auto r = run_process({"sh", "-c", "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && exec sleep 100000", "sh", pid_file});
          if (r.signal != SIGKILL) _exit(4);
        });
        ChildProcess held({"sleep", "100000"}, {});
        // Waits for the event (the pid file); the limit only keeps a broken build from hanging.
        if (!reelkit::testing::wait_until([&] { return access(pid_file.c_str(), F_OK) == 0; })) _exit(5);
        stop_work();
        waiting.join();
        if (!held.wait(60) || held.exit_code() != 128 + SIGKILL) _exit(6);
        if (!work_stopped()) _exit(7);
        try {
          run_process({"true"});
          _exit(8);
        } catch (const ProgramsStopped&) {
        }
        try {
          ChildProcess late({"true"}, {});
          _exit(9);
        } catch (const ProgramsStopped&) {
        }
        std::filesystem::remove_all(tmpl);
        std::fprintf(stderr, "stopped\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "stopped");
}
