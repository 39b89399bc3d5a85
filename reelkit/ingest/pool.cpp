/*
 * Runs submitted closures on a small set of threads and lets callers wait for, cancel or collect
 * the failure of each one. submit() queues a task in shared_, and a worker loop pops it, moves it
 * from pending to running to finished, and wakes its waiters. The queue has one mutex and each
 * task has its own, so a cancel and a start compete for the task's state and only one of them
 * wins.
 */
#include "reelkit/ingest/pool.h"

#include <algorithm>

#include "reelkit/util/threads.h"
#include "reelkit/util/work_children.h"

namespace reelkit::ingest {

// A repeated call on a cancelled task also answers true; a running or finished task is left alone
// and answers false.
bool Task::cancel() {
  std::lock_guard lock(mutex_);
  if (state_ == State::pending) {
    state_ = State::cancelled;
    cv_.notify_all();
    return true;
  }
  return state_ == State::cancelled;
}

void Task::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return state_ == State::finished || state_ == State::cancelled; });
}

void Task::get() {
  wait();
  std::lock_guard lock(mutex_);
  if (error_) std::rethrow_exception(error_);
}

bool Task::done() const {
  std::lock_guard lock(mutex_);
  return state_ == State::finished || state_ == State::cancelled;
}

std::exception_ptr Task::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

WorkerPool::WorkerPool(std::string prefix, int workers)
    : shared_(std::make_shared<Shared>()), prefix_(std::move(prefix)), workers_(workers < 1 ? 1 : workers) {}

WorkerPool::~WorkerPool() { shutdown(true, true); }

TaskHandle WorkerPool::submit(std::function<void()> work) {
  auto task = std::make_shared<Task>();
  // The task's programs belong to whoever submitted it (the scan job), so that stopping the
  // job ends them.
  task->work_ = [owner = util::WorkOwner::current(), work = std::move(work)] {
    util::WorkOwner scope(owner);
    work();
  };
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) {
      // The task's mutex is not needed here, since no other thread has the handle yet. wait() and
      // get() on it return at once.
      task->state_ = Task::State::cancelled;
      return task;
    }
    shared_->queue.push_back(task);
    // Threads start with the first tasks: a pool that never gets work starts none.
    if (static_cast<int>(threads_.size()) < workers_) {
      auto shared = shared_;
      // With no thread to be had, the pool's threads take the task in turn; with none, nothing
      // would, and the caller hears why instead of waiting for it.
      try {
        threads_.push_back(util::start_thread(prefix_ + "-" + std::to_string(threads_.size()), [shared] {
          for (;;) {
            TaskHandle t;
            {
              std::unique_lock lock(shared->mutex);
              shared->cv.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
              // An empty queue at this point means stopping is set. Tasks still queued are run
              // first, which is how a shutdown without cancel_pending finishes them.
              if (shared->queue.empty()) return;
              t = shared->queue.front();
              shared->queue.pop_front();
            }
            {
              std::lock_guard tl(t->mutex_);
              // A task cancelled through its handle alone is still in the queue, so it is passed
              // over here.
              if (t->state_ != Task::State::pending) continue;
              t->state_ = Task::State::running;
            }
            std::exception_ptr err;
            try {
              t->work_();
            } catch (...) {
              err = std::current_exception();
            }
            std::lock_guard tl(t->mutex_);
            // Frees the closure and what it captured even if handles to the task live on.
            t->work_ = nullptr;
            t->error_ = err;
            t->state_ = Task::State::finished;
            t->cv_.notify_all();
          }
        }));
      } catch (const util::ThreadUnavailable&) {
        if (threads_.empty()) {
          // The queue mutex has been held since push_back, so the last entry is still this task.
          shared_->queue.pop_back();
          throw;
        }
      }
    }
  }
  shared_->cv.notify_one();
  return task;
}

bool WorkerPool::drop(const TaskHandle& task) {
  if (!task) return false;
  {
    std::lock_guard lock(shared_->mutex);
    auto& q = shared_->queue;
    q.erase(std::remove(q.begin(), q.end(), task), q.end());
  }
  return task->cancel();
}

void WorkerPool::shutdown(bool wait, bool cancel_pending) {
  std::deque<TaskHandle> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    if (cancel_pending) dropped.swap(shared_->queue);
  }
  for (auto& t : dropped) t->cancel();
  shared_->cv.notify_all();
  if (!wait) return;
  for (auto& th : threads_) th.join();
  threads_.clear();
}

}  // namespace reelkit::ingest
