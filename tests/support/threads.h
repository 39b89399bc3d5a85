// The threads of this process as the agent's registry lists them, and a child process that can
// start only so many more.
#pragma once

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <exception>
#include <fstream>
#include <functional>
#include <string>

#include "reelkit/util/threads.h"
#include "tests/support/support.h"

namespace reelkit::testing {

// How many registered threads carry `name` now.
inline size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& t : util::registered_threads()) n += t.name == name;
  return n;
}

// Runs `body` in a forked child that can start at most `threads` more threads than it holds:
// every new thread's stack is made large, and the child's address space is capped at what it
// maps now plus that many stacks and a margin for everything else (one malloc arena, so that
// new threads take none of it). This is how a machine at its limit of threads looks to a
// program: pthread_create says EAGAIN. Answers `body`'s answer as the child's exit status,
// 128 + the signal that ended the child, or -1 when the child did not end within the shared
// patience (it is killed then). `body` runs in the child only; an exception in it exits 125.
inline int in_child_with_threads(size_t threads, const std::function<int()>& body) {
  constexpr size_t kStack = size_t(256) << 20;
  constexpr size_t kPerThread = kStack + (size_t(1) << 20);  // with its guard and alignment
  constexpr size_t kMargin = size_t(48) << 20;
  const pid_t pid = ::fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    ::mallopt(M_ARENA_MAX, 1);
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, kStack);
    ::pthread_setattr_default_np(&attr);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t cap = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + threads * kPerThread + kMargin;
    struct rlimit lim = {cap, cap};
    if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(126);
    int status = 125;
    try {
      status = body();
    } catch (const std::exception&) {
    }
    ::_exit(status);
  }
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace reelkit::testing
