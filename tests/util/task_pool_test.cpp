#include "reelkit/util/task_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "tests/support/support.h"
#include "tests/support/threads.h"

using namespace reelkit::util;
using reelkit::testing::threads_named;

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
