// Worker pools of the scan runner: a fixed number of named threads taking tasks in submission
// order. A task handle can be waited for (its error is rethrown) and cancelled while it has not
// started. The pool is owned by one thread, which submits and shuts down; handles may be waited
// for from any thread. A task runs as the work of the submitting thread's owner (see
// util::WorkOwner).
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace reelkit::ingest {

class Task {
 public:
  enum class State { pending, running, finished, cancelled };
  // Cancels the task when it has not started; true when it will never run.
  bool cancel();
  // Waits until the task has run (or was cancelled); rethrows its error.
  void get();
  // Waits until the task has run or was cancelled; never throws.
  void wait();
  bool done() const;
  std::exception_ptr error() const;

 private:
  friend class WorkerPool;
  std::function<void()> work_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = State::pending;
  std::exception_ptr error_;
};
using TaskHandle = std::shared_ptr<Task>;

class WorkerPool {
 public:
  // Threads are named `prefix` followed by "-" and their number ("ingest-0").
  WorkerPool(std::string prefix, int workers);
  ~WorkerPool();  // shutdown(true, true)
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  TaskHandle submit(std::function<void()> work);
  // Takes a task that has not started out of the queue, so that it neither runs nor holds its
  // place: true when it will never run. Safe from any thread.
  bool drop(const TaskHandle& task);
  // Stops taking tasks. `cancel_pending`: tasks not yet started never run. `wait`: joins the
  // threads (after the running and, without cancel_pending, the queued tasks); otherwise the
  // threads go on with what they hold and are joined by a later call or the destructor.
  void shutdown(bool wait, bool cancel_pending);

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<TaskHandle> queue;
    bool stopping = false;
  };
  std::shared_ptr<Shared> shared_;
  std::string prefix_;
  int workers_;
  std::vector<std::thread> threads_;
};

}  // namespace reelkit::ingest
