#include "reelkit/util/thread_group.h"

namespace reelkit::util {

bool ThreadGroup::start(const std::string& name, std::function<void()> body) {
  std::vector<Member> finished;
  {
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
  }
  for (auto& m : finished) m.thread.join();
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

}  // namespace reelkit::util
