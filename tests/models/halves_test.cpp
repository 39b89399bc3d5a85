// The loaded halves of a picture/text model: a half is made with no lock held, so that a load
// that waits (on the disk, on threads for its pool) holds up only the callers that need that
// very half, and they share the one load.
#include "reelkit/models/halves.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "reelkit/util/threads.h"
#include "tests/support/support.h"

namespace reelkit::models {
namespace {

using reelkit::testing::kPatienceSeconds;

// A session that is never run.
class Idle : public Session {
 public:
  std::vector<ValueInfo> inputs() const override { return {}; }
  std::vector<ValueInfo> outputs() const override { return {}; }
  std::vector<std::string> providers() const override { return {"CPUExecutionProvider"}; }
  std::vector<Tensor> run(const std::vector<std::string>&, const Feed&) override { return {}; }
};

// A make that waits in the middle of its load until `release`.
struct HeldMake {
  util::Event entered, release;
  std::atomic<int> makes{0};
  std::function<std::shared_ptr<Session>()> fn() {
    return [this]() -> std::shared_ptr<Session> {
      ++makes;
      entered.set();
      release.wait_for(kPatienceSeconds);
      return std::make_shared<Idle>();
    };
  }
  // A call that makes the "vision" half of `halves`, held in its make once this returns.
  std::future<std::shared_ptr<Session>> held_in(Halves& halves) {
    auto call = std::async(std::launch::async, [this, &halves] { return halves.get("vision", fn()); });
    EXPECT_TRUE(entered.wait_for(kPatienceSeconds));
    return call;
  }
};

bool answers(std::future<void>& f) {
  return f.wait_for(std::chrono::duration<double>(kPatienceSeconds)) == std::future_status::ready;
}

// While one caller loads a half, the model's other calls answer (whether it is loaded, the
// other half), and a second caller of the same half waits for that load and gets its session.
TEST(Halves, AHalfLoadsWithNoLockHeldAndCallersOfItShareTheLoad) {
  double now = 10;
  Halves halves([&] { return now; });
  HeldMake vision;
  auto first = vision.held_in(halves);
  auto second = std::async(std::launch::async, [&] { return halves.get("vision", vision.fn()); });
  std::future<void> others = std::async(std::launch::async, [&] {
    EXPECT_FALSE(halves.loaded("vision"));
    EXPECT_NE(halves.get("text", [] { return std::make_shared<Idle>(); }), nullptr);
    EXPECT_TRUE(halves.loaded("text"));
  });
  EXPECT_TRUE(answers(others)) << "the model's other calls waited for the load";
  vision.release.set();
  const auto made = first.get();
  EXPECT_EQ(second.get(), made);
  EXPECT_EQ(vision.makes.load(), 1);
  EXPECT_TRUE(halves.loaded("vision"));
}

// A half freed while it was being made (the card handed to a vision server) serves the call
// that made it and is not kept; a make that failed is not repeated at once.
TEST(Halves, AHalfFreedWhileItWasMadeIsNotKeptAndAFailureStands) {
  double now = 10;
  Halves halves([&] { return now; });
  HeldMake vision;
  auto first = vision.held_in(halves);
  std::future<void> freeing = std::async(std::launch::async, [&] { halves.unload_all(); });
  EXPECT_TRUE(answers(freeing)) << "the freeing waited for the load";
  vision.release.set();
  EXPECT_NE(first.get(), nullptr);
  EXPECT_FALSE(halves.loaded("vision"));

  int failing = 0;
  auto broken = [&]() -> std::shared_ptr<Session> {
    ++failing;
    throw std::runtime_error("no such file");
  };
  EXPECT_THROW(halves.get("text", broken), std::runtime_error);
  EXPECT_THROW(halves.get("text", broken), std::runtime_error);
  EXPECT_EQ(failing, 1);
  now += LOAD_RETRY_SEC;
  EXPECT_THROW(halves.get("text", broken), std::runtime_error);
  EXPECT_EQ(failing, 2);
}

// A load that found no thread to be had is no failure of the model: the next call loads.
TEST(FailedLoads, NoThreadToBeHadIsNotRememberedAsTheModelsFailure) {
  double now = 10;
  FailedLoads failed([&] { return now; });
  int loads = 0;
  EXPECT_THROW(failed.run("model",
                          [&] {
                            ++loads;
                            throw util::ThreadUnavailable("onnx-pool", "Resource temporarily unavailable");
                          }),
               util::ThreadUnavailable);
  failed.run("model", [&] { ++loads; });
  EXPECT_EQ(loads, 2);
}

}  // namespace
}  // namespace reelkit::models
