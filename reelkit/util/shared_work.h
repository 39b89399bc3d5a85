// One run of a piece of work per key at a time: callers that ask for a key while its work runs
// wait for that run's result (or its error) instead of starting their own. Used where identical
// requests would otherwise each start the same expensive child process (one encode per clip).
// Thread-safe; a key is forgotten as soon as its run ends, so a later call runs the work again
// (and finds whatever that run left, a cached file say).
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

namespace reelkit::util {

template <class T>
class SharedWork {
 public:
  T run(const std::string& key, const std::function<T()>& work) {
    std::promise<T> mine;
    std::shared_future<T> theirs;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = running_.find(key);
      if (it != running_.end()) {
        theirs = it->second.result;
        ++it->second.waiters;
      } else {
        running_.emplace(key, Entry{mine.get_future().share(), 0});
      }
    }
    if (theirs.valid()) return theirs.get();
    try {
      T value = work();
      forget(key);
      mine.set_value(value);
      return value;
    } catch (...) {
      forget(key);
      mine.set_exception(std::current_exception());
      throw;
    }
  }

  // How many callers wait for the run of `key` now (for tests that need all of them waiting).
  int waiters(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = running_.find(key);
    return it == running_.end() ? 0 : it->second.waiters;
  }

 private:
  struct Entry {
    std::shared_future<T> result;
    int waiters = 0;
  };
  void forget(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    running_.erase(key);
  }
  mutable std::mutex mu_;
  std::map<std::string, Entry> running_;
};

}  // namespace reelkit::util
