#include "reelkit/util/pipe_drain.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace reelkit::util {

PipeDrain::PipeDrain() : wake_(::eventfd(0, EFD_CLOEXEC)) {}

PipeDrain::~PipeDrain() {
  if (wake_ >= 0) ::close(wake_);
}

void PipeDrain::wake() {
  if (wake_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void PipeDrain::read(int fd, const std::function<void(const char*, size_t)>& take) const {
  char buf[8192];
  bool woken = false;
  while (!woken) {
    // poll ignores a negative descriptor, so without the eventfd this waits on the pipe alone.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      woken = true;  // what the pipe holds already is still read below
    } else if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      continue;
    }
    pollfd ready{fd, POLLIN, 0};
    if (woken && ::poll(&ready, 1, 0) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    take(buf, size_t(n));
    // After the wake-up, the rest without waiting.
    while (woken && ::poll(&ready, 1, 0) > 0 && (n = ::read(fd, buf, sizeof buf)) > 0) take(buf, size_t(n));
  }
}

}  // namespace reelkit::util
