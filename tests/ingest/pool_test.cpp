// The scan runner's worker pool where threads are short.
#include "reelkit/ingest/pool.h"

#include <gtest/gtest.h>

#include "reelkit/util/threads.h"
#include "tests/support/threads.h"

namespace reelkit::ingest {
namespace {

// A task the pool takes while it can't start another thread is queued for the threads it has
// and runs; with none at all the caller is told, and nothing is left queued. The task was
// queued, and the caller told it had failed.
TEST(WorkerPool, TasksThatFindNoNewThreadGoToTheThreadsThere) {
  const int one = reelkit::testing::in_child_with_threads(1, [] {
    WorkerPool pool("pool-short", 2);
    util::Event release;
    auto first = pool.submit([&] { release.wait_for(reelkit::testing::kPatienceSeconds); });
    bool second_ran = false;
    TaskHandle second;
    try {
      second = pool.submit([&] { second_ran = true; });
    } catch (const std::exception&) {
      return 1;
    }
    release.set();
    first->get();
    second->get();
    pool.shutdown(true, false);
    return second_ran ? 0 : 2;
  });
  EXPECT_EQ(one, 0) << "1: the pool refused the task it had queued";
  const int none = reelkit::testing::in_child_with_threads(0, [] {
    WorkerPool pool("pool-none", 2);
    try {
      pool.submit([] {});
      return 1;
    } catch (const util::ThreadUnavailable&) {
    }
    pool.shutdown(true, false);
    return 0;
  });
  EXPECT_EQ(none, 0);
}

}  // namespace
}  // namespace reelkit::ingest
