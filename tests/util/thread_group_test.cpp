// The helpers that do parts of a request beside its serving thread: reused from part to part,
// refused to callers they cannot serve at their priority, and joined by their owner's stop; and
// every start of threads where no thread can be had.
#include "reelkit/util/thread_group.h"
#include "reelkit/util/task_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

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

// A part goes to the helper that came back last, not round the others: with one condition
// variable each part woke the longest idle helper, so a search's parts found every helper cold.
TEST(HelperPool, APartGoesToTheHelperThatCameBackLast) {
  constexpr size_t HELPERS = 4;
  HelperPool pool("helper-test", HELPERS);
  std::set<std::thread::id> first_four, one_at_a_time;
  std::thread serving = start_serving_thread("serving", [&] {
    HelperScope scope(&pool);
    {
      // Four parts at once, each held until all have started: four helpers.
      std::mutex m;
      std::condition_variable all_in;
      size_t in = 0;
      std::vector<std::unique_ptr<Beside>> parts;
      for (size_t i = 0; i < HELPERS; ++i)
        parts.push_back(std::make_unique<Beside>("part", [&] {
          std::unique_lock lock(m);
          first_four.insert(std::this_thread::get_id());
          ++in;
          all_in.notify_all();
          all_in.wait_for(lock, std::chrono::duration<double>(reelkit::testing::kPatienceSeconds), [&] { return in == HELPERS; });
        }));
      for (auto& p : parts) p->wait();
    }
    for (int round = 0; round < 8; ++round) {
      ASSERT_TRUE(wait_until([&] { return pool.idle() == HELPERS; }));
      std::thread::id on;
      Beside part("part", [&] { on = std::this_thread::get_id(); });
      part.wait();
      ASSERT_TRUE(part.helped());
      one_at_a_time.insert(on);
    }
  });
  serving.join();
  EXPECT_EQ(first_four.size(), HELPERS);
  EXPECT_EQ(one_at_a_time.size(), 1u);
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

// Where no thread can be had (a user at its limit of threads), the part is not left queued for
// a helper that never comes, nor refused: it runs once, on the caller's thread, and the pool's
// stop ends.
TEST(HelperPool, APartWithNoHelperToBeHadRunsOnceAndTheStopEnds) {
  const int status = reelkit::testing::in_child_with_threads(0, [] {
    serve_at_this_priority();
    int runs = 0;
    bool helped = true;
    std::thread::id ran_on;
    {
      HelperPool pool("helper-test", 2);
      HelperScope scope(&pool);
      Beside part("part", [&] {
        ++runs;
        ran_on = std::this_thread::get_id();
      });
      part.wait();
      helped = part.helped();
      pool.stop();
      if (pool.threads() != 0) return 3;
    }
    if (helped || ran_on != std::this_thread::get_id()) return 4;
    return runs == 1 ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "-1: the pool's stop never ended; 125: the part was refused with an error";
}

// Every other start of threads where none can be had: nothing is left waiting for a thread that
// never came, and nothing ends the process.
TEST(Threads, StartsWithNoThreadToBeHadLeaveNothingBehind) {
  struct Case {
    const char* what;
    size_t threads;  // to be had in the child
    std::function<int()> body;  // 0 when sound
  };
  const std::vector<Case> cases = {
      {"a named thread says why, as a sentence", 0,
       [] {
         try {
           start_thread("refused", [] {}).join();
         } catch (const ThreadUnavailable& e) {
           const std::string why = e.what();
           return e.kind() == reelkit::ErrorKind::unavailable && e.thread_name() == "refused" &&
                          why.find("Resource temporarily unavailable") != std::string::npos
                      ? 0
                      : 2;
         }
         return 1;
       }},
      {"a thread group whose next thread can't start joins the finished ones and still stops", 1,
       [] {
         ThreadGroup group;
         Event ran;
         if (!group.start("group-first", [&] { ran.set(); })) return 1;
         // Ended (its name is listed while it runs) but not joined: its stack is still taken,
         // so the next start finds none.
         if (!ran.wait_for(reelkit::testing::kPatienceSeconds) ||
             !wait_until([] { return reelkit::testing::threads_named("group-first") == 0; }))
           return 2;
         try {
           group.start("group-second", [] {});
           return 3;
         } catch (const std::exception&) {
         }
         group.stop();
         return group.start("group-third", [] {}) ? 4 : 0;
       }},
      {"a task pool with no thread refuses the task rather than keep it for none", 0,
       [] {
         TaskPool pool("pool-starved", 2, 4);
         bool ran = false;
         if (pool.post([&] { ran = true; })) return 1;
         pool.stop();
         return ran ? 2 : 0;
       }},
      {"a serving pool with no thread says so", 0,
       [] {
         try {
           TaskPool pool("served-starved", 4, TaskPool::Serving{});
           return 1;
         } catch (const ThreadUnavailable&) {
           return 0;
         }
       }},
      {"a serving pool with fewer threads than asked does every task on those, and no other later", 3,
       [] {
         // One thread of the three is taken while the pool starts, then given back.
         Event hold;
         std::thread holder = start_thread("holder", [&] { hold.wait_for(reelkit::testing::kPatienceSeconds); });
         std::optional<TaskPool> pool;
         pool.emplace("served-few", 4, TaskPool::Serving{});
         hold.set();
         holder.join();
         if (!wait_until([] { return threads_named("served-few") == 2; })) return 1;
         std::mutex m;
         std::condition_variable changed;
         int ran = 0;
         Event release;
         // Both threads busy: the tasks after them find none free, and wait for them.
         for (int i = 0; i < 6; ++i)
           if (!pool->post([&] {
                 release.wait_for(reelkit::testing::kPatienceSeconds);
                 std::lock_guard g(m);
                 ++ran;
                 changed.notify_all();
               }))
             return 2;
         release.set();
         {
           std::unique_lock g(m);
           if (!changed.wait_for(g, std::chrono::duration<double>(reelkit::testing::kPatienceSeconds),
                                 [&] { return ran == 6; }))
             return 3;
         }
         const size_t threads = threads_named("served-few");
         pool->stop();
         if (threads != 2) return 4;
         return threads_named("served-few") == 0 ? 0 : 5;
       }},
      {"work side by side is all done on the threads there are", 0,
       [] {
         std::vector<int> done(16, 0);
         for_each_parallel(done.size(), [&](size_t i) { ++done[i]; }, 4);
         return std::all_of(done.begin(), done.end(), [](int n) { return n == 1; }) ? 0 : 1;
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(reelkit::testing::in_child_with_threads(c.threads, c.body), 0) << c.what;
}
