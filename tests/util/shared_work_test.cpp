#include "reelkit/util/shared_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

using reelkit::util::SharedWork;

namespace {

// Waits for a condition other threads bring about; the limit only keeps a broken build from
// hanging the suite.
template <class F>
bool eventually(F&& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Identical calls that come while the work runs share its one run and its result; a different
// key runs on its own; the next call after the run runs again.
TEST(SharedWork, CallersDuringARunShareIt) {
  SharedWork<std::string> work;
  std::atomic<int> runs{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto slow = [&] {
    ++runs;
    released.wait();
    return std::string("clip.mp4");
  };
  std::vector<std::future<std::string>> calls;
  calls.push_back(std::async(std::launch::async, [&] { return work.run("a", slow); }));
  ASSERT_TRUE(eventually([&] { return runs == 1; }));
  for (int i = 0; i < 5; ++i) calls.push_back(std::async(std::launch::async, [&] { return work.run("a", slow); }));
  ASSERT_TRUE(eventually([&] { return work.waiters("a") == 5; }));
  EXPECT_EQ(work.run("b", [] { return std::string("other.mp4"); }), "other.mp4");
  release.set_value();
  for (auto& c : calls) EXPECT_EQ(c.get(), "clip.mp4");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(work.waiters("a"), 0);
  EXPECT_EQ(work.run("a", slow), "clip.mp4");
  EXPECT_EQ(runs, 2);
}

// A failed run fails every caller that waited for it, and is not remembered.
TEST(SharedWork, ARunsErrorReachesEveryWaiter) {
  SharedWork<int> work;
  std::atomic<int> runs{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto failing = [&]() -> int {
    ++runs;
    released.wait();
    throw std::runtime_error("ffmpeg failed");
  };
  auto first = std::async(std::launch::async, [&] { return work.run("k", failing); });
  ASSERT_TRUE(eventually([&] { return runs == 1; }));
  auto second = std::async(std::launch::async, [&] { return work.run("k", failing); });
  ASSERT_TRUE(eventually([&] { return work.waiters("k") == 1; }));
  release.set_value();
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(second.get(), std::runtime_error);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(work.run("k", [] { return 7; }), 7);
}

}  // namespace
