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

// The threads of a pool that wait for a task, the last to have come first. A task goes to the
// thread that ran one last, whose stack, caches and allocator's lists are still warm: with one
// condition variable the longest idle was woken (glibc wakes in the order they came), so every
// request went round all sixteen HTTP workers and found each of them cold. All calls with the
// pool's mutex held.
class IdleThreads {
 public:
  // Threads waiting and not yet woken for a task.
  size_t size() const { return waiting_.size(); }
  // Wakes the thread that came last; false when none waits.
  bool wake_one();
  void wake_all();
  // Waits until `ready`, or until woken by wake_one or wake_all with `ready` true; `lock` holds
  // the pool's mutex.
  template <class Ready>
  void wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    Waiter self;
    while (!ready()) {
      self.woken = false;
      waiting_.push_back(&self);
      self.cv.wait(lock, [&] { return self.woken; });
    }
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    bool woken = false;
  };
  // Notified with the mutex held, so a waiter's record is never notified once it has gone.
  std::vector<Waiter*> waiting_;
};

// The loop of a pool's thread, with the pool's `mutex` held on entry and exit: takes the queued
// tasks in turn, waiting in `idle` in between, until `closed` with nothing left. A task that
// throws is logged under the pool's `name`, and the thread stays for the next.
void take_queued_tasks(std::unique_lock<std::mutex>& lock, IdleThreads& idle,
                       std::deque<std::function<void()>>& queue, const bool& closed, const std::string& name);

class TaskPool {
 public:
  TaskPool(std::string name, size_t threads, size_t max_waiting);
  // A pool of serving threads (see start_serving_thread), all started now from the calling
  // thread, with no bound on the tasks waiting: the HTTP server's workers, which must keep the
  // serving niceness whenever the agent lowers its background work later. As many as can be had
  // of `threads`, and no more later; throws ThreadUnavailable when none can.
  struct Serving {};
  TaskPool(std::string name, size_t threads, Serving);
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
  size_t max_threads_;
  const size_t max_waiting_;
  std::mutex mutex_;
  IdleThreads idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool closed_ = false;
  Event stopping_;
};

}  // namespace reelkit::util
