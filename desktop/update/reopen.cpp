#include "desktop/update/reopen.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "desktop/update/detached.h"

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
                                        const fs::path& update_folder, std::string* error) {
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
  auto failed = start_detached({watcher, REOPEN_ARGUMENT, program, update_folder.string()}, true, {pidfd, pipe_fds[0]});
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

void Reopener::outcome(bool installed) {
  if (tell_ < 0) return;
  char c = installed ? 'I' : 'N';
  (void)!write(tell_, &c, 1);
  // After 'I' the write end stays open on purpose: it closes when the shell's process ends,
  // which is what the watcher waits for before it opens the program again.
  if (!installed) close(tell_);
  tell_ = -1;
}

int reopen_after_update(const std::vector<std::string>& args) {
  if (args.size() != 2) return 2;
  const std::string& program = args[0];
  const fs::path folder = args[1];
  std::optional<char> said = read_word(SHELL_FD);
  if (said == 'N') return 0;
  wait_readable(INSTALLER_FD);
  // The shell that said 'I' is on its way out; its single-instance name goes with it.
  while (read_word(SHELL_FD)) {
  }
  close(INSTALLER_FD);
  close(SHELL_FD);
  std::error_code ec;
  if (is_update_folder(folder, fs::temp_directory_path(ec))) fs::remove_all(folder, ec);
  if (access(program.c_str(), X_OK) != 0) return 0;
  execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
  return 127;
}

}  // namespace reelkit::update
