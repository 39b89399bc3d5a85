// A group of named threads that its owner stops and joins as one; the long-lived helpers that
// do parts of a request beside the thread serving it, and a part run beside its caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/util/task_pool.h"
#include "reelkit/util/threads.h"

namespace reelkit::util {

// Threads started on request (a warm-up, a data move) that must not outlive what they use: the
// owner calls `stop` before it frees the shared state, which sets `stopping` (long work checks it
// and ends early) and joins every thread. Finished threads are joined at the next start, so the
// group holds only the threads still running. Thread-safe.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { stop(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts a named thread; after `stop` nothing starts and false is answered. Throws
  // ThreadUnavailable when no thread can be had (nothing of `body` runs).
  bool start(const std::string& name, std::function<void()> body);
  const Event& stopping() const { return stopping_; }
  void stop();

 private:
  struct Member {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Member> members_;
  Event stopping_;
};

// Threads that do parts of a request beside the thread serving it (a search's retrievers, its
// vector scans), living from their first part until `stop`: a part handed to a helper that
// waits costs a wake-up, where a thread of its own had the caller wait until it was scheduled,
// several times a search. Helpers are serving threads at the niceness the pool was made at (the
// agent's own, as every serving thread), and help only callers that serve at that niceness:
// work for a thread at the background priority stays at it. At most `max_threads` helpers; a
// part that finds none free is refused, never queued, so a part waiting for a part of its own
// cannot wait for itself.
//
// The owner calls `stop` before it frees what the parts use: it lets the parts handed over end,
// joins the helpers and refuses parts from then on. Thread-safe.
class HelperPool {
 public:
  explicit HelperPool(std::string name, size_t max_threads = 32);
  ~HelperPool() { stop(); }
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;

  // Hands `task` to a free helper (a new one while fewer than `max_threads` run); false, and
  // nothing runs, when the pool has stopped, every helper is busy, or the calling thread is
  // not a serving thread at the pool's niceness.
  bool try_run(std::function<void()> task);
  void stop();
  // Helpers started so far and not joined; those of them waiting for a part.
  size_t threads() const;
  size_t idle() const;
  const std::string& name() const { return name_; }

 private:
  void work();

  const std::string name_;
  const size_t max_threads_;
  const int niceness_;
  mutable std::mutex mutex_;
  IdleThreads idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t starting_ = 0;
  bool closed_ = false;
};

// The helpers the calling thread's parts are handed to while the scope lives (a request's
// handler opens one over the app's pool); a part run through `Beside` opens the same scope on
// its helper, so that its own parts find the pool too.
class HelperScope {
 public:
  explicit HelperScope(HelperPool* pool);
  ~HelperScope();
  HelperScope(const HelperScope&) = delete;
  HelperScope& operator=(const HelperScope&) = delete;

 private:
  HelperPool* previous_;
};
HelperPool* current_helpers();

// One part of the calling thread's work run beside it, at the caller's priority: on a helper of
// the scope's pool when one takes it, else on a thread of its own (a serving one when the caller
// serves, so that it keeps the caller's niceness), else, when no thread can be had, on the
// caller's thread within the constructor (so a body must never wait for what its caller does
// after making it). `wait` waits for it and rethrows what it threw; the destructor waits too,
// dropping the error. The body's captures must outlive it.
class Beside {
 public:
  Beside(const std::string& name, std::function<void()> body);
  ~Beside();
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  void wait();
  // Whether the part went to a helper of the pool.
  bool helped() const { return helped_; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::exception_ptr error;
  };
  void end_wait();
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
  bool helped_ = false;
  bool waited_ = false;
};

}  // namespace reelkit::util
