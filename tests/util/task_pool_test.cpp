#include "reelkit/util/task_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/support.h"
#include "tests/support/threads.h"

using namespace reelkit::util;
using reelkit::testing::threads_named;
using reelkit::testing::wait_until;

// However many tasks come, the pool runs at most its threads' worth at once and queues at most
// its limit; the rest are refused. Its stop joins its threads, and nothing is taken after it.
TEST(TaskPool, RunsAtMostItsThreadsAndQueuesAtMostItsLimit) {
  TaskPool pool("pool-test", 2, 3);
  Event release;
  std::mutex m;
  std::condition_variable changed;
  int running = 0, most = 0, ran = 0;
  auto task = [&] {
    {
      std::lock_guard g(m);
      most = std::max(most, ++running);
      changed.notify_all();
    }
    release.wait_for(120);
    std::lock_guard g(m);
    --running;
    ++ran;
    changed.notify_all();
  };
  // Two tasks are taken by the two threads, then three wait: every further one is refused.
  int accepted = 0;
  for (int i = 0; i < 2; ++i) accepted += pool.post(task);
  {
    std::unique_lock g(m);
    ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(60), [&] { return running == 2; }));
  }
  for (int i = 0; i < 10; ++i) accepted += pool.post(task);
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(threads_named("pool-test"), 2u);
  release.set();
  pool.stop();
  EXPECT_EQ(most, 2);
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(threads_named("pool-test"), 0u);
  EXPECT_FALSE(pool.post(task));
}

// The HTTP server's workers: all there from the start and serving, and a stop while one answers
// lets that answer end before it joins them; nothing is taken after it.
TEST(TaskPool, AServingPoolHasItsThreadsAtOnceAndItsStopWaitsForTheTaskUnderWay) {
  TaskPool pool("served-test", 3, TaskPool::Serving{});
  // Each takes its name as it starts, after it is counted.
  EXPECT_TRUE(wait_until([] { return threads_named("served-test") == 3; }));
  Event started, release;
  std::atomic<bool> serving{false}, ended{false};
  ASSERT_TRUE(pool.post([&] {
    serving = this_thread_serves();
    started.set();
    release.wait_for(120);
    ended = true;
  }));
  ASSERT_TRUE(started.wait_for(reelkit::testing::kPatienceSeconds));
  bool ended_before_stop_returned = false;
  std::thread stopper([&] {
    pool.stop();
    ended_before_stop_returned = ended;
  });
  release.set();
  stopper.join();
  EXPECT_TRUE(serving);
  EXPECT_TRUE(ended_before_stop_returned);
  EXPECT_EQ(threads_named("served-test"), 0u);
  EXPECT_FALSE(pool.post([] {}));
}
