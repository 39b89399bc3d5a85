#include "reelkit/util/thread_group.h"

#include <atomic>
#include <memory>

#include "reelkit/util/log.h"
#include "reelkit/util/task_pool.h"

namespace reelkit::util {

bool ThreadGroup::start(const std::string& name, std::function<void()> body) {
  // Finished threads are joined on the way out, also when no new thread can be had.
  std::vector<Member> finished;
  struct JoinFinished {
    std::vector<Member>& members;
    ~JoinFinished() {
      for (auto& m : members) m.thread.join();
    }
  } join_finished{finished};
  std::lock_guard lock(mutex_);
  if (stopping_.is_set()) return false;
  for (auto it = members_.begin(); it != members_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = members_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  members_.push_back({start_thread(name, [body = std::move(body), done] {
                        struct Mark {
                          std::atomic<bool>& flag;
                          ~Mark() { flag = true; }
                        } mark{*done};
                        body();
                      }),
                      done});
  return true;
}

void ThreadGroup::stop() {
  std::vector<Member> all;
  {
    std::lock_guard lock(mutex_);
    stopping_.set();
    all.swap(members_);
  }
  for (auto& m : all)
    if (m.thread.joinable()) m.thread.join();
}

HelperPool::HelperPool(std::string name, size_t max_threads)
    : name_(std::move(name)), max_threads_(std::max<size_t>(1, max_threads)), niceness_(this_thread_niceness()) {}

bool HelperPool::try_run(std::function<void()> task) {
  if (!this_thread_serves() || this_thread_niceness() != niceness_) return false;
  std::shared_ptr<std::atomic<bool>> claimed;
  {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    if (idle_.size() > 0) {
      queue_.push_back(std::move(task));
      idle_.wake_one();
      return true;
    }
    if (threads_.size() + starting_ >= max_threads_) return false;
    // The new helper takes it first thing; it is started outside the lock, which it needs. The
    // part runs once, by whoever claims it first: a helper, or the caller when no helper starts.
    claimed = std::make_shared<std::atomic<bool>>(false);
    queue_.push_back([claimed, task = std::move(task)] {
      if (!claimed->exchange(true)) task();
    });
    ++starting_;
  }
  std::thread t;
  try {
    // From this serving thread: the helper keeps its niceness, the pool's.
    t = start_serving_thread(name_, [this] { work(); });
  } catch (const ThreadUnavailable&) {
    // No thread to be had: the caller runs the part, unless a helper already took it.
    std::lock_guard lock(mutex_);
    --starting_;
    return claimed->exchange(true);
  }
  std::lock_guard lock(mutex_);
  --starting_;
  threads_.push_back(std::move(t));
  return true;
}

void HelperPool::work() {
  std::unique_lock lock(mutex_);
  take_queued_tasks(lock, idle_, queue_, closed_, name_);  // `Beside` catches what its parts throw
}

void HelperPool::stop() {
  std::vector<std::thread> threads;
  for (;;) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    threads.swap(threads_);
    // A helper being started is joined once it is in the list.
    if (threads.empty() && starting_ == 0) break;
    idle_.wake_all();
    lock.unlock();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
    std::this_thread::yield();
  }
}

size_t HelperPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size() + starting_;
}

size_t HelperPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

namespace {
thread_local HelperPool* t_helpers = nullptr;
}

HelperScope::HelperScope(HelperPool* pool) : previous_(t_helpers) { t_helpers = pool; }
HelperScope::~HelperScope() { t_helpers = previous_; }
HelperPool* current_helpers() { return t_helpers; }

Beside::Beside(const std::string& name, std::function<void()> body) {
  HelperPool* pool = current_helpers();
  auto part = [state = state_, pool, name, body = std::move(body)] {
    std::exception_ptr error;
    try {
      HelperScope scope(pool);
      body();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(state->mutex);
    state->error = error;
    state->done = true;
    state->ended.notify_all();
  };
  if (pool) {
    // A helper carries the name of the part it does, for the stuck-thread dump.
    helped_ = pool->try_run([part, name, pool] {
      name_this_thread(name);
      part();
      name_this_thread(pool->name());
    });
    if (helped_) return;
  }
  try {
    thread_ = this_thread_serves() ? start_serving_thread(name, part) : start_thread(name, part);
  } catch (const ThreadUnavailable&) {
    // No thread to be had: the part runs here, now, and `wait` finds it done. A search on a
    // machine at its limit of threads answers later, not with an error.
    part();
  }
}

void Beside::end_wait() {
  if (waited_) return;
  waited_ = true;
  if (thread_.joinable()) thread_.join();
  std::unique_lock lock(state_->mutex);
  state_->ended.wait(lock, [this] { return state_->done; });
}

void Beside::wait() {
  end_wait();
  if (auto e = std::exchange(state_->error, nullptr)) std::rethrow_exception(e);
}

Beside::~Beside() { end_wait(); }

}  // namespace reelkit::util
