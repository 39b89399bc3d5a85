// Named threads and the events they wait on. Every agent thread starts through start_thread
// so that (1) it carries its name (pthread_setname_np, 15 bytes), (2) an exception escaping it
// is logged CRITICAL "uncaught error in thread %s" and the process carries on, and (3) it is
// listed in the registry the stuck-thread dump reads.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reelkit/util/errors.h"

namespace reelkit::util {

// No thread could be started: the process or its user is at the limit of threads it may have,
// or has no address space left for another stack. A state of the machine that passes, not a
// fault of the work, so it is "unavailable" (503 to a client) and says so in a sentence; the
// thread it was for is named apart, for the log.
class ThreadUnavailable : public Error {
 public:
  ThreadUnavailable(const std::string& thread_name, const std::string& why);
  const std::string& thread_name() const { return thread_name_; }

 private:
  std::string thread_name_;
};

// A thread started here runs at the background niceness (below) when that is lower than the
// niceness it inherits from the thread that starts it. Both starts throw ThreadUnavailable when
// no thread can be had, and then nothing of `body` runs.
std::thread start_thread(const std::string& name, std::function<void()> body);
// A thread that answers requests someone waits for (a search's parts, the HTTP server's): it
// keeps the niceness of the thread that starts it, and lower_serving_apart leaves it alone.
// Returns once the thread is counted as serving.
std::thread start_serving_thread(const std::string& name, std::function<void()> body);
// Counts the calling thread as serving (the HTTP server's pool threads, started by its pool).
void serve_at_this_priority();
// Whether the calling thread is counted as serving.
bool this_thread_serves();
// The calling thread's niceness.
int this_thread_niceness();

// Runs the agent's background work (every thread but the serving ones, and the programs they
// start) at `niceness`: the threads alive now are lowered to it, and every thread started
// through start_thread after it. A serving thread stays where it is: Linux lets no
// unprivileged process raise a thread's priority again, and a search the user waits for
// behind a build at a tenth of a core's weight waited ten times its work. Never raises a
// thread. Throws std::system_error when a thread could not be lowered.
void lower_serving_apart(int niceness);
// The niceness background threads run at (0 until lower_serving_apart).
int background_niceness();
void name_this_thread(const std::string& name);
std::string this_thread_name();

// Puts the calling thread's disk reads and writes in the idle class: work that fills an index
// in memory beside the searches (a million rows read at a start) leaves the disk to the reads a
// waiting search makes. Linux keeps the class per thread; the kernel still serves idle work
// after a few seconds of steady demand, so it cannot wait for ever. False when the kernel
// refused it (the thread keeps its class).
bool idle_disk_priority();

struct ThreadEntry {
  std::string name;
  pthread_t handle;
  pid_t tid;
};
// Threads alive now that started through this module (or named with name_this_thread).
std::vector<ThreadEntry> registered_threads();

// Calls fn(0) .. fn(n - 1) on up to `max_threads` threads (the caller's among them) and
// returns when all are done; the first error thrown is rethrown after the others finished.
// For short, independent pieces of CPU work (pictures to decode, files to hash) done side by
// side; on fewer threads (the caller's alone, at the least) when no more can be had.
void for_each_parallel(size_t n, const std::function<void(size_t)>& fn, unsigned max_threads = 4);

// A manual-reset event (Python's threading.Event).
class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until set or the time-out passes; returns is_set().
  bool wait_for(double seconds) const;
  void wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool flag_ = false;
};

}  // namespace reelkit::util
