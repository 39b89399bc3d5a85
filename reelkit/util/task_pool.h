// A fixed number of named threads that take tasks in turn from one queue of bounded length, for
// work a request hands off and does not wait for to the end (a show search's covers): however
// many requests come, the work costs at most that many threads and that much queue.
//
// Threads start on the first tasks and live until `stop`. The owner calls `stop` before it frees
// what the tasks use: it sets `stopping`, lets the threads take the tasks still queued (a task
// reads `stopping` and ends at once) and joins them. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/util/threads.h"

namespace reelkit::util {

// The loop of a pool's thread, with the pool's `mutex` held on entry and exit: takes the queued
// tasks in turn, counting itself in `idle` while it waits, until `closed` with nothing left.
// A task that throws is logged under the pool's `name`, and the thread stays for the next.
void take_queued_tasks(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                       std::deque<std::function<void()>>& queue, size_t& idle, const bool& closed,
                       const std::string& name);

class TaskPool {
 public:
  TaskPool(std::string name, size_t threads, size_t max_waiting);
  ~TaskPool() { stop(); }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the task; false (it never runs) when `max_waiting` tasks already wait, the pool
  // has stopped, or it has no thread and none can be had.
  bool post(std::function<void()> task);
  const Event& stopping() const { return stopping_; }
  void stop();

 private:
  void work();

  const std::string name_;
  const size_t max_threads_;
  const size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool closed_ = false;
  Event stopping_;
};

}  // namespace reelkit::util
