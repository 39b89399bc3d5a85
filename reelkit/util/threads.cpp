/*
 * Starts named threads and keeps two process-wide tables keyed by kernel thread id, one of names
 * and one of serving threads, each under its own mutex. A started thread runs in a wrapper that
 * takes on the background niceness unless it serves, registers itself, runs the body and logs what
 * escapes it. lower_serving_apart publishes the niceness first, then walks the live threads and
 * skips those in the serving table. An event and a parallel loop over a shared atomic index
 * complete it.
 */
#include "reelkit/util/threads.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <set>
#include <system_error>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>

#include "reelkit/util/log.h"

namespace reelkit::util {

namespace {
std::mutex g_registry_mutex;
std::map<pid_t, ThreadEntry>& registry() {
  static auto* r = new std::map<pid_t, ThreadEntry>();  // never destroyed: threads outlive statics
  return *r;
}
thread_local std::string t_name;

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Linux refuses a name longer than 15 bytes plus the terminator, so the kernel's copy is cut while
// t_name and the registry keep it whole. A second call from the same thread replaces its entry,
// which is how a thread is renamed.
void register_current(const std::string& name) {
  t_name = name;
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  std::lock_guard lock(g_registry_mutex);
  registry()[current_tid()] = ThreadEntry{name, pthread_self(), current_tid()};
}

void unregister_current() {
  std::lock_guard lock(g_registry_mutex);
  registry().erase(current_tid());
}

std::atomic<int> g_background_nice{0};
std::mutex g_serving_mutex;
std::set<pid_t>& serving() {
  static auto* s = new std::set<pid_t>();  // never destroyed: threads outlive statics
  return *s;
}

void mark_serving(pid_t tid, bool on) {
  std::lock_guard lock(g_serving_mutex);
  if (on)
    serving().insert(tid);
  else
    serving().erase(tid);
}

// Lowers the thread `tid` to `niceness` unless it already runs at least that low.
void lower_thread(pid_t tid, int niceness) {
  // getpriority can return -1 as a real niceness, so errno, cleared beforehand, is what tells a
  // failure apart.
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == ESRCH) return;  // the thread ended meanwhile
  // A larger number is a lower priority: with 10 asked for, a thread at 15 is left alone and one
  // at 5 is set to 10.
  if (errno == 0 && now >= niceness) return;
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), niceness) != 0 && errno != ESRCH)
    throw std::system_error(errno, std::generic_category(), "setpriority failed");
}

// The thread's whole life: lowered to the background niceness unless it serves, named and
// registered, and an error escaping it logged.
std::function<void()> wrap(const std::string& name, std::function<void()> body, bool serves = false) {
  return [name, body = std::move(body), serves]() {
    // Read when the new thread begins, not when it was wrapped, so a change made in between still
    // counts.
    const int n = g_background_nice.load();
    if (n && !serves) {
      try {
        lower_thread(current_tid(), n);
      } catch (const std::exception&) {
        // The thread runs at the niceness it inherited.
      }
    }
    register_current(name);
    try {
      body();
    } catch (...) {
      log_uncaught(std::current_exception(), name);
    }
    // Reached after a throwing body too, since the handler above swallows the error. The kernel
    // can give this id to a later thread.
    unregister_current();
  };
}
// std::thread says EAGAIN (a limit of threads or of address space for the stack) with
// std::system_error.
template <class F>
std::thread new_thread(const std::string& name, F&& life) {
  try {
    return std::thread(std::forward<F>(life));
  } catch (const std::system_error& e) {
    throw ThreadUnavailable(name, e.code().message());
  }
}
}  // namespace

ThreadUnavailable::ThreadUnavailable(const std::string& thread_name, const std::string& why)
    : Error(ErrorKind::unavailable, "The computer has no thread to spare for this right now (" + why +
                                        "): it is at its limit of threads. Try again in a moment."),
      thread_name_(thread_name) {}

std::thread start_thread(const std::string& name, std::function<void()> body) {
  return new_thread(name, wrap(name, std::move(body)));
}

// The promise holds the caller until the new thread's id is in the serving table; otherwise a
// lower_serving_apart call made right after the return could still lower the thread. If no thread
// can be created, new_thread throws before the wait is reached.
std::thread start_serving_thread(const std::string& name, std::function<void()> body) {
  std::promise<void> counted;
  auto ready = counted.get_future();
  std::thread t =
      new_thread(name, [life = wrap(name, std::move(body), true), counted = std::move(counted)]() mutable {
        const pid_t tid = current_tid();
        mark_serving(tid, true);
        counted.set_value();
        life();
        mark_serving(tid, false);
      });
  ready.wait();
  return t;
}

void serve_at_this_priority() { mark_serving(current_tid(), true); }

bool this_thread_serves() {
  const pid_t tid = current_tid();
  std::lock_guard lock(g_serving_mutex);
  return serving().count(tid) > 0;
}

int this_thread_niceness() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(current_tid())); }

void lower_serving_apart(int niceness) {
  // Set first: a thread started while the others are lowered runs low from its start.
  int was = g_background_nice.load();
  // Keeps the larger value even against concurrent callers: from 5, asking for 10 stores 10, while
  // asking for 3 ends the loop at once. A failed exchange reloads `was`.
  while (was < niceness && !g_background_nice.compare_exchange_weak(was, niceness)) {
  }
  std::vector<pid_t> tids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    try {
      tids.push_back(static_cast<pid_t>(std::stol(it->path().filename().string())));
    } catch (const std::exception&) {
    }
  }
  if (tids.empty()) tids.push_back(current_tid());
  for (pid_t tid : tids) {
    {
      std::lock_guard lock(g_serving_mutex);
      if (serving().count(tid)) continue;
    }
    lower_thread(tid, niceness);
  }
}

int background_niceness() { return g_background_nice.load(); }

void name_this_thread(const std::string& name) { register_current(name); }

bool idle_disk_priority() {
  // <linux/ioprio.h>'s values; glibc has no wrapper for the call.
  constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
  // The 0 stands for the calling thread, and the value passed is 3 << 13 = 24576.
  return syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift) == 0;
}

std::string this_thread_name() {
  if (!t_name.empty()) return t_name;
  char buf[32] = {0};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

std::vector<ThreadEntry> registered_threads() {
  std::lock_guard lock(g_registry_mutex);
  std::vector<ThreadEntry> out;
  for (const auto& [tid, e] : registry()) out.push_back(e);
  return out;
}

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    flag_ = true;
  }
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

bool Event::wait_for(double seconds) const {
  std::unique_lock lock(mutex_);
  // Zero or a negative time only polls the flag.
  if (seconds <= 0) return flag_;
  cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return flag_; });
  return flag_;
}

void Event::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return flag_; });
}

void for_each_parallel(size_t n, const std::function<void(size_t)>& fn, unsigned max_threads) {
  // With 10 items, a limit of 4 and 8 cores, 3 helpers start and the caller is the fourth worker.
  // hardware_concurrency may answer 0, hence the floor of 1; n = 0 falls to the plain loop, which
  // then runs nothing.
  unsigned workers = std::min<unsigned>({max_threads, std::max(1u, std::thread::hardware_concurrency()), unsigned(n)});
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::mutex m;
  std::exception_ptr first;
  auto work = [&] {
    // Each pass claims its own index, so quick workers take more items and no item runs twice.
    for (size_t i = next++; i < n; i = next++) {
      try {
        fn(i);
      } catch (...) {
        std::lock_guard g(m);
        if (!first) first = std::current_exception();
        next = n;  // the others stop at their next item
      }
    }
  };
  std::vector<std::thread> helpers;
  try {
    for (unsigned w = 1; w < workers; ++w) helpers.push_back(new_thread("parallel", work));
  } catch (const ThreadUnavailable&) {
    // The threads there are (the caller's at least) take every piece between them.
  }
  work();
  // The helpers use this frame's locals by reference, so they must end before it does; after the
  // joins `first` can be read without the lock.
  for (auto& t : helpers) t.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace reelkit::util
