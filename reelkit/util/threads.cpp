#include "reelkit/util/threads.h"

#include <sys/syscall.h>
#include <unistd.h>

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

std::function<void()> wrap(const std::string& name, std::function<void()> body) {
  return [name, body = std::move(body)]() {
    register_current(name);
    try {
      body();
    } catch (...) {
      log_uncaught(std::current_exception(), name);
    }
    unregister_current();
  };
}
}  // namespace

std::thread start_thread(const std::string& name, std::function<void()> body) {
  return std::thread(wrap(name, std::move(body)));
}

void name_this_thread(const std::string& name) { register_current(name); }

bool idle_disk_priority() {
  // <linux/ioprio.h>'s values; glibc has no wrapper for the call.
  constexpr int kWhoProcess = 1, kClassIdle = 3, kClassShift = 13;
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
  if (seconds <= 0) return flag_;
  cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return flag_; });
  return flag_;
}

void Event::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return flag_; });
}

void for_each_parallel(size_t n, const std::function<void(size_t)>& fn, unsigned max_threads) {
  unsigned workers = std::min<unsigned>({max_threads, std::max(1u, std::thread::hardware_concurrency()), unsigned(n)});
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::mutex m;
  std::exception_ptr first;
  auto work = [&] {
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
  for (unsigned w = 1; w < workers; ++w) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace reelkit::util
