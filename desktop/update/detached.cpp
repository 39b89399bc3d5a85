#include "desktop/update/detached.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace reelkit::update {

namespace {
constexpr size_t MAX_PASSED = 8;
}  // namespace

std::string os_message(int error_number) {
  char buf[256];
  return strerror_r(error_number, buf, sizeof buf);
}

std::string os_error_text(int error_number) {
  return os_message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

void child_signal_defaults() {
  signal(SIGPIPE, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::optional<std::string> start_detached(const std::vector<std::string>& argv, bool quiet, const std::vector<int>& pass) {
  if (auto error = start_detached_errno(argv, quiet, pass)) return os_error_text(*error);
  return std::nullopt;
}

std::optional<int> start_detached_errno(const std::vector<std::string>& argv, bool quiet, const std::vector<int>& pass) {
  if (argv.empty() || argv[0].empty()) return ENOENT;
  if (pass.size() > MAX_PASSED) return EMFILE;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The grandchild reports a failed exec through this pipe; a clean exec closes it unread.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  pid_t child = fork();
  if (child < 0) {
    int e = errno;
    close(report[0]);
    close(report[1]);
    return e;
  }
  if (child == 0) {
    close(report[0]);
    child_signal_defaults();
    setsid();
    pid_t grandchild = fork();
    if (grandchild < 0) {
      int e = errno;
      (void)!write(report[1], &e, sizeof e);
      _exit(1);
    }
    if (grandchild > 0) _exit(0);
    if (quiet) {
      int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (null_fd > 2) close(null_fd);
      }
    } else {
      int null_fd = open("/dev/null", O_RDONLY);
      if (null_fd >= 0) {
        dup2(null_fd, 0);
        if (null_fd > 2) close(null_fd);
      }
    }
    // The passed descriptors move to 3, 4, ...: first above every target, so that none is
    // overwritten before it has moved; the report pipe stays above them until the exec.
    const int first_free = 3 + static_cast<int>(pass.size());
    int reporter = fcntl(report[1], F_DUPFD_CLOEXEC, first_free + 64);
    // No allocation between fork and exec: another thread may hold the allocator's lock.
    int moved[MAX_PASSED];
    for (size_t i = 0; i < pass.size(); ++i) moved[i] = fcntl(pass[i], F_DUPFD_CLOEXEC, first_free + 64);
    for (size_t i = 0; i < pass.size(); ++i) {
      if (reporter < 0 || moved[i] < 0 || dup2(moved[i], 3 + static_cast<int>(i)) < 0) {
        int e = errno ? errno : EBADF;
        (void)!write(reporter < 0 ? report[1] : reporter, &e, sizeof e);
        _exit(127);
      }
    }
    // Descriptors the shell holds (sockets, the display) stay with the shell.
    unsigned keep = static_cast<unsigned>(reporter < 0 ? report[1] : reporter);
    if (keep > static_cast<unsigned>(first_free)) close_range(first_free, keep - 1, 0);
    close_range(keep + 1, ~0U, 0);
    report[1] = static_cast<int>(keep);
    execvp(args[0], args.data());
    int e = errno;
    (void)!write(report[1], &e, sizeof e);
    _exit(127);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n;
  while ((n = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) return e;
  return std::nullopt;
}

}  // namespace reelkit::update
