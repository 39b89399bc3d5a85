// Blocking calls a thread may walk away from.
//
// Some calls cannot be interrupted: ONNX Runtime's session load reads and optimises a model for
// seconds and offers no way to stop it. A thread whose owner must be able to end it at once (the
// search warm-up, which a stop of the agent must not wait for) runs inside a `WalkAwayScope`
// over a shared `Leave`. A call made through `walk_away_from` on that thread then runs on a
// helper thread of its own, and the caller waits for it only until the `Leave` is given
// (`Leave::now`): the caller then gets `WalkedAway` at once and unwinds as from any error, while
// the helper finishes the call and throws its result away. Without a scope the call simply runs
// on the calling thread.
//
// Ownership: the helper owns the call and its result, and shares the `Leave` with the caller;
// nothing else. So the call must hold copies and shared pointers only, never a reference to
// something its caller may free after walking away. `helpers_running` counts the helpers not
// ended yet: a process that ends while one runs must end without its exit-time clean-up (the
// helper may be inside a library whose statics that clean-up destroys).
//
// Threads: `Leave` is thread-safe. A scope belongs to the thread that made it; a thread doing
// part of a scoped thread's work takes `current_leave` there and opens a scope of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace reelkit::util {

// What a call walked away from throws in its caller.
class WalkedAway : public std::runtime_error {
 public:
  explicit WalkedAway(const std::string& why) : std::runtime_error(why) {}
};

// The signal to walk away, shared by the owner that gives it and the calls that wait.
class Leave {
 public:
  // Every call waiting under this signal ends now with WalkedAway, whose text is `why`; later
  // calls throw it at once.
  void now(const std::string& why = "stopped before it ended");
  bool given() const;

 private:
  friend struct LeaveAccess;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool given_ = false;
  std::string why_;
};

// Calls through walk_away_from on this thread may be walked away from while it lives.
class WalkAwayScope {
 public:
  explicit WalkAwayScope(std::shared_ptr<Leave> leave);
  ~WalkAwayScope();
  WalkAwayScope(const WalkAwayScope&) = delete;
  WalkAwayScope& operator=(const WalkAwayScope&) = delete;

 private:
  std::shared_ptr<Leave> previous_;
};

// The signal of the scope in force on this thread; none outside every scope.
std::shared_ptr<Leave> current_leave();

namespace detail {
// Runs `call` on a helper thread and waits for it, or for `leave`: rethrows the call's error,
// throws WalkedAway when the signal came first (or had come before), ThreadUnavailable (and
// nothing runs) when no helper thread can be had.
void run_apart(const std::shared_ptr<Leave>& leave, std::function<void()> call);
}  // namespace detail

// Runs `call` and answers its result: here when no scope is in force, else on a helper thread
// that the caller stops waiting for once the scope's signal is given.
template <class T>
T walk_away_from(std::function<T()> call) {
  auto leave = current_leave();
  if (!leave) return call();
  auto result = std::make_shared<std::optional<T>>();
  detail::run_apart(leave, [call = std::move(call), result] { result->emplace(call()); });
  return std::move(**result);
}

// Helpers still running a call (walked away from or not).
size_t helpers_running();
// Waits until no helper runs.
void wait_for_helpers();

}  // namespace reelkit::util
