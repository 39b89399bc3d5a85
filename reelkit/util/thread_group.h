// A group of named threads that its owner stops and joins as one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

  // Starts a named thread; after `stop` nothing starts and false is answered.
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

}  // namespace reelkit::util
