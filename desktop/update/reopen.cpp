#include "desktop/update/reopen.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "desktop/update/detached.h"
#include "desktop/update/installer.h"

namespace reelkit::update {

namespace fs = std::filesystem;

namespace {

constexpr int INSTALLER_FD = 3;
constexpr int SHELL_FD = 4;

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// One byte from the shell, or none once it has ended without saying.
std::optional<char> read_word(int fd) {
  char c = 0;
  ssize_t n;
  while ((n = read(fd, &c, 1)) < 0 && errno == EINTR) {
  }
  if (n == 1) return c;
  return std::nullopt;
}

// One byte into a pipe whose reader may have ended. SIGPIPE is held back on this thread for the
// write, and one the write raised is taken back before it is let through again, so that the
// shell lives on whatever the rest of the process does with the signal. False on EPIPE or any
// other failure.
bool write_byte(int fd, char c) {
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n;
  while ((n = write(fd, &c, 1)) < 0 && errno == EINTR) {
  }
  const int e = n < 0 ? errno : 0;
  if (e == EPIPE && !was_pending) {
    timespec none{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n == 1;
}

void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool is_update_folder(const fs::path& folder, const fs::path& temp) {
  if (!folder.is_absolute()) return false;
  fs::path f = folder.lexically_normal(), t = temp.lexically_normal();
  if (!f.has_filename()) f = f.parent_path();
  if (!t.has_filename()) t = t.parent_path();
  const std::string name = f.filename().string();
  return f.parent_path() == t && name.rfind("reelkit-update-", 0) == 0 && name.size() == 21 &&
         name.find('/') == std::string::npos;
}

std::optional<Reopener> Reopener::start(pid_t installer, const std::string& watcher, const std::string& program,
                                        const fs::path& update_folder, const std::string& installed_before,
                                        const std::vector<std::string>& version_query, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<Reopener> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (watcher.empty() || program.empty()) return fail("no program to open again");
  int pidfd = open_pidfd(installer);
  if (pidfd < 0) return fail(os_error_text(errno));
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    int e = errno;
    close(pidfd);
    return fail(os_error_text(e));
  }
  std::vector<std::string> argv = {watcher, REOPEN_ARGUMENT, program, update_folder.string(), installed_before};
  argv.insert(argv.end(), version_query.begin(), version_query.end());
  auto failed = start_detached(argv, true, {pidfd, pipe_fds[0]});
  close(pidfd);
  close(pipe_fds[0]);
  if (failed) {
    close(pipe_fds[1]);
    return fail(*failed);
  }
  return Reopener(pipe_fds[1]);
}

Reopener::Reopener(Reopener&& other) noexcept : tell_(other.tell_) { other.tell_ = -1; }

Reopener& Reopener::operator=(Reopener&& other) noexcept {
  if (this != &other) {
    outcome(false);
    tell_ = other.tell_;
    other.tell_ = -1;
  }
  return *this;
}

Reopener::~Reopener() {
  // An attempt that ended without saying did not install.
  outcome(false);
}

bool Reopener::outcome(bool installed) {
  if (tell_ < 0) return true;
  const bool told = write_byte(tell_, installed ? 'I' : 'N');
  // After 'I' the write end stays open on purpose: it closes when the shell's process ends,
  // which is what the watcher waits for before it opens the program again.
  if (!installed || !told) close(tell_);
  tell_ = -1;
  return told;
}

int reopen_after_update(const std::vector<std::string>& args) {
  if (args.size() < 3) return 2;
  const std::string& program = args[0];
  const fs::path folder = args[1];
  const std::string& before = args[2];
  const std::vector<std::string> query(args.begin() + 3, args.end());
  std::optional<char> said = read_word(SHELL_FD);
  if (said == 'N') return 0;
  wait_readable(INSTALLER_FD);
  // The shell that said 'I' is on its way out; its single-instance name goes with it.
  while (read_word(SHELL_FD)) {
  }
  close(INSTALLER_FD);
  close(SHELL_FD);
  // A shell that ended without saying: only a changed installed version means an install.
  bool open_again = said == 'I';
  if (!open_again) {
    std::optional<std::string> now = installed_version(query);
    open_again = now && (before.empty() || !same_version(*now, before));
  }
  std::error_code ec;
  if (is_update_folder(folder, fs::temp_directory_path(ec))) fs::remove_all(folder, ec);
  if (!open_again || access(program.c_str(), X_OK) != 0) return 0;
  execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
  return 127;
}

}  // namespace reelkit::update
