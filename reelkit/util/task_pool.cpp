#include "reelkit/util/task_pool.h"

#include <algorithm>

#include "reelkit/util/log.h"

namespace reelkit::util {

TaskPool::TaskPool(std::string name, size_t threads, size_t max_waiting)
    : name_(std::move(name)), max_threads_(std::max<size_t>(1, threads)), max_waiting_(max_waiting) {}

bool TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= max_waiting_) return false;
    queue_.push_back(std::move(task));
    // A thread more only when none is free to take it.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) {
      try {
        threads_.push_back(start_thread(name_, [this] { work(); }));
      } catch (const ThreadUnavailable&) {
        // The threads the pool has take it in turn; with none, nothing ever would.
        if (threads_.empty()) {
          queue_.pop_back();
          return false;
        }
      }
    }
  }
  wake_.notify_one();
  return true;
}

void take_queued_tasks(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                       std::deque<std::function<void()>>& queue, size_t& idle, const bool& closed,
                       const std::string& name) {
  while (true) {
    ++idle;
    wake.wait(lock, [&] { return closed || !queue.empty(); });
    --idle;
    if (queue.empty()) return;  // closed, nothing left
    auto task = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      get_logger("reelkit.util.task_pool")->error("a {} task failed: {}", name, e.what());
    }
    lock.lock();
  }
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  take_queued_tasks(lock, wake_, queue_, idle_, closed_, name_);
}

void TaskPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_.set();
    closed_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace reelkit::util
