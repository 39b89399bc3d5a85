/*
 * Runs posted tasks on a pool's own threads: post queues a task and wakes an idle thread or starts
 * one, and each thread stays in take_queued_tasks until the pool is closed and its queue empty.
 * The queue, the thread list, the idle list and closed_ share one mutex, which is released while a
 * task runs.
 */
#include "reelkit/util/task_pool.h"

#include <algorithm>
#include <cstdint>

#include "reelkit/util/log.h"

namespace reelkit::util {

TaskPool::TaskPool(std::string name, size_t threads, size_t max_waiting)
    : name_(std::move(name)), max_threads_(std::max<size_t>(1, threads)), max_waiting_(max_waiting) {}

TaskPool::TaskPool(std::string name, size_t threads, Serving)
    : name_(std::move(name)), max_threads_(std::max<size_t>(1, threads)), max_waiting_(SIZE_MAX) {
  // Held to the end, so the new threads, which lock it first thing in work, take no task before
  // max_threads_ is settled.
  std::lock_guard lock(mutex_);
  try {
    while (threads_.size() < max_threads_) threads_.push_back(start_serving_thread(name_, [this] { work(); }));
  } catch (const ThreadUnavailable&) {
    if (threads_.empty()) throw;
    get_logger("reelkit.util.task_pool")->warn("{} of {} {} threads could be had", threads_.size(), max_threads_, name_);
  }
  // It never grows later: a thread started by post would be another's, at the niceness of
  // whichever thread posted.
  max_threads_ = threads_.size();
}

bool TaskPool::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (closed_ || queue_.size() >= max_waiting_) return false;
  queue_.push_back(std::move(task));
  if (idle_.wake_one()) return true;
  // A thread more only when none is free to take it.
  if (threads_.size() < max_threads_) {
    try {
      threads_.push_back(start_thread(name_, [this] { work(); }));
    } catch (const ThreadUnavailable&) {
      // The threads the pool has take it in turn; with none, nothing ever would.
      if (threads_.empty()) {
        // The lock has been held since the push, so the last entry is still this task.
        queue_.pop_back();
        return false;
      }
    }
  }
  return true;
}

bool IdleThreads::wake_one() {
  if (waiting_.empty()) return false;
  Waiter* w = waiting_.back();
  // Off the list at once, a waiter cannot be chosen twice: two posts in a row wake two threads.
  waiting_.pop_back();
  w->woken = true;
  w->cv.notify_one();
  return true;
}

void IdleThreads::wake_all() {
  while (wake_one()) {
  }
}

void take_queued_tasks(std::unique_lock<std::mutex>& lock, IdleThreads& idle,
                       std::deque<std::function<void()>>& queue, const bool& closed, const std::string& name) {
  while (true) {
    idle.wait(lock, [&] { return closed || !queue.empty(); });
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
  take_queued_tasks(lock, idle_, queue_, closed_, name_);
}

void TaskPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_.set();
    closed_ = true;
    // Joined outside the lock, since the threads need it to drain the queue; a second stop finds
    // the list empty.
    threads.swap(threads_);
    idle_.wake_all();
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace reelkit::util
