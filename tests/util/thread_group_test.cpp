// The helpers that do parts of a request beside its serving thread: reused from part to part,
// refused to callers they cannot serve at their priority, and joined by their owner's stop.
#include "reelkit/util/thread_group.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "tests/support/support.h"
#include "tests/support/threads.h"

using namespace reelkit::util;
using reelkit::testing::threads_named;
using reelkit::testing::wait_until;

TEST(HelperPool, PartsOfAServingThreadGoToHelpersThatStay) {
  HelperPool pool("helper-test", 2);
  std::set<std::thread::id> ran_on;
  bool all_helped = true, rethrown = false;
  std::thread serving = start_serving_thread("serving", [&] {
    HelperScope scope(&pool);
    for (int round = 0; round < 3; ++round) {
      std::thread::id a, b;
      Beside first("part", [&] { a = std::this_thread::get_id(); });
      Beside second("part", [&] { b = std::this_thread::get_id(); });
      first.wait();
      second.wait();
      all_helped = all_helped && first.helped() && second.helped();
      ran_on.insert({a, b});
      // Every helper back, waiting for the next parts. A first part that ends before the
      // second is handed over leaves its helper free for it, so there may be only one.
      EXPECT_TRUE(wait_until([&] { return pool.idle() == pool.threads(); }));
    }
    Beside failing("part", [] { throw std::runtime_error("no"); });
    try {
      failing.wait();
    } catch (const std::runtime_error&) {
      rethrown = true;
    }
    // A helper takes its own name again after it has signalled its part's end: it is counted
    // as waiting only once it has.
    EXPECT_TRUE(wait_until([&] { return pool.idle() == pool.threads(); }));
  });
  serving.join();
  EXPECT_TRUE(all_helped);
  EXPECT_TRUE(rethrown);
  EXPECT_LE(ran_on.size(), 2u);  // three rounds of two parts on at most the two helpers
  EXPECT_EQ(threads_named("helper-test"), pool.threads());
}

TEST(HelperPool, ACallerThatDoesNotServeOrFindsEveryHelperBusyRunsItsPartOnAThreadOfItsOwn) {
  HelperPool pool("helper-test", 1);
  Event release;
  bool background_helped = true, busy_helped = true, busy_ran = false;
  std::thread background = start_thread("background", [&] {
    HelperScope scope(&pool);
    Beside part("part", [] {});
    part.wait();
    background_helped = part.helped();
  });
  background.join();
  std::thread serving = start_serving_thread("serving", [&] {
    HelperScope scope(&pool);
    Beside holding("part", [&] { release.wait_for(120); });
    Beside next("part", [&] { busy_ran = true; });
    next.wait();
    busy_helped = next.helped();
    release.set();
  });
  serving.join();
  EXPECT_FALSE(background_helped);
  EXPECT_FALSE(busy_helped);
  EXPECT_TRUE(busy_ran);
}

TEST(HelperPool, AStopWhileAPartRunsLetsItEndAndJoinsTheHelpers) {
  HelperPool pool("helper-test", 2);
  Event started, release;
  std::promise<void> stopped;
  std::thread serving = start_serving_thread("serving", [&] {
    HelperScope scope(&pool);
    Beside part("part", [&] {
      started.set();
      release.wait_for(120);
    });
    started.wait_for(120);
    std::thread stopper([&] {
      pool.stop();
      stopped.set_value();
    });
    EXPECT_TRUE(wait_until([&] { return pool.threads() == 0; }));  // the stop took the helpers to join
    release.set();
    part.wait();
    stopper.join();
    Beside later("part", [] {});
    later.wait();
    EXPECT_FALSE(later.helped());
  });
  serving.join();
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_EQ(threads_named("helper-test"), 0u);
}

// Where no thread can be had (a process out of address space for a helper's stack), the part
// is not left queued for a helper that never comes: it runs once, and the pool's stop ends.
// In a child whose address space is capped just above what it holds.
TEST(HelperPool, APartWithNoHelperToBeHadRunsOnceAndTheStopEnds) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    serve_at_this_priority();
    int runs = 0;
    {
      HelperPool pool("helper-test", 2);
      HelperScope scope(&pool);
      long pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      const rlim_t cap = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t{2} << 20);
      struct rlimit lim = {cap, cap};
      ::setrlimit(RLIMIT_AS, &lim);
      try {
        Beside part("part", [&] { ++runs; });
        part.wait();
      } catch (const std::system_error&) {
        // Nor a thread of its own: the caller hears of it.
      }
      pool.stop();
      if (pool.threads() != 0) ::_exit(3);
    }
    ::_exit(runs <= 1 ? 0 : 2);
  }
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the pool's stop never ended";
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
