#include "reelkit/util/walk_away.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

#include "reelkit/util/threads.h"

namespace reelkit::util {

struct LeaveAccess {
  static std::mutex& mutex(const Leave& l) { return l.mutex_; }
  static std::condition_variable& changed(const Leave& l) { return l.changed_; }
  static bool given(const Leave& l) { return l.given_; }  // with the mutex held
  static std::string why(const Leave& l) { return l.why_; }  // with the mutex held
};

namespace {

thread_local std::shared_ptr<Leave> t_leave;

// The count of helpers. Never destroyed: a helper may end after the process's statics are gone.
struct Helpers {
  std::mutex mutex;
  std::condition_variable ended;
  size_t running = 0;
};
Helpers& helpers() {
  static auto* h = new Helpers();
  return *h;
}

struct Job {
  std::function<void()> call;
  std::exception_ptr error;
  bool done = false;  // guarded by the Leave's mutex
};

}  // namespace

void Leave::now(const std::string& why) {
  {
    std::lock_guard g(mutex_);
    if (given_) return;
    given_ = true;
    why_ = why;
  }
  changed_.notify_all();
}

bool Leave::given() const {
  std::lock_guard g(mutex_);
  return given_;
}

WalkAwayScope::WalkAwayScope(std::shared_ptr<Leave> leave) : previous_(std::move(t_leave)) { t_leave = std::move(leave); }

WalkAwayScope::~WalkAwayScope() { t_leave = std::move(previous_); }

std::shared_ptr<Leave> current_leave() { return t_leave; }

namespace detail {

void run_apart(const std::shared_ptr<Leave>& leave, std::function<void()> call) {
  {
    std::lock_guard g(LeaveAccess::mutex(*leave));
    if (LeaveAccess::given(*leave)) throw WalkedAway(LeaveAccess::why(*leave));
  }
  auto job = std::make_shared<Job>();
  job->call = std::move(call);
  {
    std::lock_guard g(helpers().mutex);
    ++helpers().running;
  }
  try {
    std::thread([leave = std::shared_ptr<Leave>(leave), job]() mutable {
      pthread_setname_np(pthread_self(), "walk-away");
      try {
        job->call();
      } catch (...) {
        job->error = std::current_exception();
      }
      {
        std::lock_guard g(LeaveAccess::mutex(*leave));
        job->done = true;
      }
      LeaveAccess::changed(*leave).notify_all();
      // The call's captures and its result go here when the caller walked away; the count
      // drops only after, so a process ending once it reads zero ends after them.
      job.reset();
      leave.reset();
      auto& h = helpers();
      {
        std::lock_guard g(h.mutex);
        --h.running;
      }
      h.ended.notify_all();
    }).detach();
  } catch (...) {
    {
      std::lock_guard g(helpers().mutex);
      --helpers().running;
    }
    // Not run here instead: the caller is one that must be able to stop waiting at once.
    try {
      throw;
    } catch (const std::system_error& e) {
      throw ThreadUnavailable("walk-away", e.code().message());
    }
  }
  {
    std::unique_lock lock(LeaveAccess::mutex(*leave));
    LeaveAccess::changed(*leave).wait(lock, [&] { return job->done || LeaveAccess::given(*leave); });
    if (!job->done) throw WalkedAway(LeaveAccess::why(*leave));
  }
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace detail

size_t helpers_running() {
  std::lock_guard g(helpers().mutex);
  return helpers().running;
}

void wait_for_helpers() {
  std::unique_lock lock(helpers().mutex);
  helpers().ended.wait(lock, [] { return helpers().running == 0; });
}

}  // namespace reelkit::util
