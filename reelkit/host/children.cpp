#include "reelkit/host/children.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include "reelkit/util/threads.h"

namespace reelkit::children {

namespace {

// The one thread that starts tied children. It is never joined and never ends before the
// process does: if it ended, the kernel would kill every child it started.
class Starter {
 public:
  Starter() {
    util::start_daemon("children", [this] { loop(); });
  }
  template <class F>
  auto run(F&& f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  void loop() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

Starter& starter() {
  static auto* s = new Starter();  // never destroyed: the thread must outlive every static
  return *s;
}

}  // namespace

std::unique_ptr<util::ChildProcess> start_tied(const std::vector<std::string>& argv,
                                               util::ChildProcess::Options options) {
  options.die_with_parent = true;
  return starter().run([&] { return std::make_unique<util::ChildProcess>(argv, options); });
}

}  // namespace reelkit::children
