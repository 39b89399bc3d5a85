// Reading a child's pipe on a thread of its own, in a way its owner can always join.
#pragma once

#include <cstddef>
#include <functional>

namespace reelkit::util {

// A program a child left behind in a process group of its own is out of the reach of the
// child's stop and may hold the child's pipe open for ever, so the end of the pipe is not a
// promise the reader ever ends. read() also ends when wake() is called (from any thread), having
// handed over what the pipe held already: the owner wakes it and joins it.
class PipeDrain {
 public:
  PipeDrain();
  ~PipeDrain();
  PipeDrain(const PipeDrain&) = delete;
  PipeDrain& operator=(const PipeDrain&) = delete;

  // Hands every chunk read from `fd` to `take` until the pipe ends, fails, or wake() was
  // called; a wake-up before read() starts counts too.
  void read(int fd, const std::function<void(const char*, size_t)>& take) const;
  void wake();

 private:
  int wake_ = -1;  // eventfd; without one the read ends only with the pipe
};

}  // namespace reelkit::util
