// Calls a thread may walk away from: outside a scope they run on the caller's thread; inside
// one on a helper, whose result or error the caller gets, unless the signal to leave comes
// first: the caller then ends at once while the call is still blocked, and the helper finishes
// it afterwards and frees what it owned.
#include "reelkit/util/walk_away.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "reelkit/util/threads.h"

namespace reelkit::util {
namespace {

using namespace std::chrono_literals;

// Long enough that only a caller stuck behind the call misses it.
constexpr auto kStuck = 60s;

struct Gate {
  Event open;
  Event entered;
};

TEST(WalkAway, WhereTheCallRunsAndWhatTheCallerGets) {
  struct Case {
    const char* what;
    bool scoped;
    bool throws;
    bool on_caller_thread;
  };
  const Case cases[] = {
      {"no scope: here", false, false, true},
      {"no scope, an error: here, passed on", false, true, true},
      {"in a scope: on a helper", true, false, false},
      {"in a scope, an error: passed on", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<WalkAwayScope> scope;
    if (c.scoped) scope.emplace(std::make_shared<Leave>());
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    auto call = [&]() -> int {
      ran_on = std::this_thread::get_id();
      if (c.throws) throw std::invalid_argument("bad model");
      return 42;
    };
    if (c.throws) {
      try {
        walk_away_from<int>(call);
        ADD_FAILURE() << "no error";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "bad model");
      }
    } else {
      EXPECT_EQ(walk_away_from<int>(call), 42);
    }
    EXPECT_EQ(ran_on == caller, c.on_caller_thread);
  }
  wait_for_helpers();
  EXPECT_EQ(helpers_running(), 0u);
}

TEST(WalkAway, TheCallerLeavesABlockedCallAndTheHelperFinishesItLater) {
  auto leave = std::make_shared<Leave>();
  auto gate = std::make_shared<Gate>();
  auto result = std::make_shared<int>(7);
  std::weak_ptr<int> result_alive = result;
  auto caller = std::async(std::launch::async, [leave, gate, &result]() {
    WalkAwayScope scope(leave);
    // The call owns what it uses: the gate and the result it hands back.
    return walk_away_from<std::shared_ptr<int>>([gate, r = std::move(result)] {
      gate->entered.set();
      gate->open.wait();
      return r;
    });
  });
  gate->entered.wait();
  EXPECT_EQ(helpers_running(), 1u);
  leave->now("the owner is stopping");
  const bool left = caller.wait_for(kStuck) == std::future_status::ready;
  EXPECT_TRUE(left) << "the caller waited for the blocked call";
  if (!left) gate->open.set();
  try {
    caller.get();
    ADD_FAILURE() << "the caller got the result";
  } catch (const WalkedAway& e) {
    EXPECT_STREQ(e.what(), "the owner is stopping");
  }
  EXPECT_FALSE(gate->open.is_set()) << "the call was still blocked when the caller left";
  EXPECT_EQ(helpers_running(), 1u);
  EXPECT_FALSE(result_alive.expired()) << "the helper still owns the result";

  gate->open.set();
  wait_for_helpers();
  EXPECT_EQ(helpers_running(), 0u);
  EXPECT_TRUE(result_alive.expired()) << "the helper frees the result nobody took";
}

TEST(WalkAway, AfterTheSignalNoCallStartsAndScopesNest) {
  auto outer = std::make_shared<Leave>();
  auto inner = std::make_shared<Leave>();
  EXPECT_EQ(current_leave(), nullptr);
  {
    WalkAwayScope a(outer);
    EXPECT_EQ(current_leave(), outer);
    {
      WalkAwayScope b(inner);
      EXPECT_EQ(current_leave(), inner);
      inner->now();
      bool ran = false;
      EXPECT_THROW(walk_away_from<int>([&] {
                     ran = true;
                     return 1;
                   }),
                   WalkedAway);
      EXPECT_FALSE(ran);
    }
    EXPECT_EQ(current_leave(), outer);
    EXPECT_EQ(walk_away_from<int>([] { return 2; }), 2) << "the outer signal was not given";
  }
  EXPECT_EQ(current_leave(), nullptr);
  wait_for_helpers();
}

}  // namespace
}  // namespace reelkit::util
