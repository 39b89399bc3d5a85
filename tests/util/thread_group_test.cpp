// The helpers that do parts of a request beside its serving thread: reused from part to part,
// refused to callers they cannot serve at their priority, and joined by their owner's stop.
#include "reelkit/util/thread_group.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>

using namespace reelkit::util;

namespace {

// Waits for `done`, failing the test after two minutes (a safety net only).
void until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the state was never reached";
    std::this_thread::yield();
  }
}

size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& t : registered_threads()) n += t.name == name;
  return n;
}

}  // namespace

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
      until([&] { return pool.idle() == pool.threads(); });
    }
    Beside failing("part", [] { throw std::runtime_error("no"); });
    try {
      failing.wait();
    } catch (const std::runtime_error&) {
      rethrown = true;
    }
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
    until([&] { return pool.threads() == 0; });  // the stop took the helpers to join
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
