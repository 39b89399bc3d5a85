#include "desktop/update/installer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "desktop/update/detached.h"

namespace reelkit::update {

namespace {

constexpr size_t OUTPUT_CAP = 64 * 1024;
constexpr size_t REASON_CAP = 300;

std::string read_output(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  std::string text(OUTPUT_CAP, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// The line of the installer's output that says most: apt's last error line ("E: ..."), else
// its last line with something on it.
std::string telling_line(const std::string& output) {
  std::istringstream lines(output);
  std::string line, last, error;
  while (std::getline(lines, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    last = line;
    if (line.rfind("E: ", 0) == 0) error = line;
  }
  std::string chosen = error.empty() ? last : error;
  if (chosen.size() > REASON_CAP) chosen = chosen.substr(0, REASON_CAP) + "\u2026";
  return chosen;
}

timespec seconds_from_now(int seconds) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += seconds;
  return t;
}

long ms_until(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  long left = (deadline.tv_sec - now.tv_sec) * 1000L + (deadline.tv_nsec - now.tv_nsec) / 1000000L;
  return left > 0 ? left : 0;
}

enum class Waited { changed, deadline, failed };

// waitpid for `child` with `options`, going on after EINTR; with a deadline it gives up there.
// No wait that wakes both on an exit and on a stop takes a time-out, so a bounded wait looks
// again every few milliseconds. On `failed` errno is set.
Waited wait_child(pid_t child, int* status, int options, const timespec* deadline) {
  while (true) {
    pid_t got = waitpid(child, status, options | (deadline ? WNOHANG : 0));
    if (got == child) return Waited::changed;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Waited::failed;
    long left = ms_until(*deadline);
    if (left == 0) return Waited::deadline;
    timespec pause{0, std::min(left, 20L) * 1000000L};
    nanosleep(&pause, nullptr);
  }
}

// Ends the whole group of `child` for good: SIGKILL ends a stopped process too, and SIGCONT
// wakes whatever in the group might otherwise be left stopped behind it.
void kill_group(pid_t child) {
  kill(-child, SIGKILL);
  kill(-child, SIGCONT);
}

}  // namespace

InstallerEnd run_installer(const std::vector<std::string>& argv, const std::filesystem::path& output_file,
                           const std::function<void(pid_t)>& started) {
  if (argv.empty() || argv[0].empty()) throw UpdateError(os_error_text(ENOENT));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) throw UpdateError(os_error_text(errno));
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int report[2];
  if (null_fd < 0 || pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close(out);
    if (null_fd >= 0) close(null_fd);
    throw UpdateError(os_error_text(e));
  }
  pid_t child = fork();
  if (child < 0) {
    int e = errno;
    close(out);
    close(null_fd);
    close(report[0]);
    close(report[1]);
    throw UpdateError(os_error_text(e));
  }
  if (child == 0) {
    // Only async-signal-safe calls until the exec. The report pipe is above every standard
    // stream, and all other descriptors of the shell stay with the shell.
    setpgid(0, 0);
    child_signal_defaults();
    int reporter = fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    if (reporter < 0 || dup2(null_fd, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
    if (reporter > 3) close_range(3, static_cast<unsigned>(reporter) - 1, 0);
    close_range(static_cast<unsigned>(reporter) + 1, ~0U, 0);
    execvp(args[0], args.data());
    int e = errno;
    (void)!write(reporter, &e, sizeof e);
    _exit(127);
  }
  // Both sides set the group, so that it is the installer's own before either goes on.
  setpgid(child, child);
  close(out);
  close(null_fd);
  close(report[1]);
  int e = 0;
  ssize_t n;
  while ((n = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  int status = 0;
  if (n == static_cast<ssize_t>(sizeof e)) {
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    throw UpdateError(os_error_text(e));
  }
  if (started) started(child);
  InstallerEnd end;
  // Once it has been asked to end (it stopped for the terminal), it has TERM_GRACE_SEC to do so;
  // an installer that ignores SIGTERM and stops again, or is still there at the bound, is killed.
  std::optional<timespec> ending;
  bool killed = false;
  while (true) {
    Waited waited = wait_child(child, &status, WUNTRACED, ending && !killed ? &*ending : nullptr);
    if (waited == Waited::failed) {
      end.wait_error = errno;
      break;
    }
    if (waited == Waited::deadline) {
      kill_group(child);
      killed = true;
      continue;
    }
    if (WIFSTOPPED(status)) {
      // Stopped for the terminal: its group is not the terminal's, so it would wait for ever.
      if (WSTOPSIG(status) == SIGTTIN || WSTOPSIG(status) == SIGTTOU) {
        end.wanted_terminal = true;
        if (ending) {
          kill_group(child);
          killed = true;
          continue;
        }
        kill(-child, SIGTERM);
        ending = seconds_from_now(TERM_GRACE_SEC);
      }
      kill(-child, SIGCONT);
      continue;
    }
    end.exited = WIFEXITED(status);
    end.code = end.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    break;
  }
  end.output = read_output(output_file);
  return end;
}

bool same_version(const std::string& a, const std::string& b) {
  auto x = Version::parse(a), y = Version::parse(b);
  if (x && y) return x->compare(*y) == 0;
  return a == b;
}

bool counts_as_installed(const InstallerEnd& end, const std::optional<std::string>& installed, const std::string& version) {
  return end.wait_error == 0 && end.exited && end.code == 0 && installed && same_version(*installed, version);
}

std::optional<std::string> installed_version(const std::vector<std::string>& query, int timeout_sec) {
  if (query.empty() || query[0].empty()) return std::nullopt;
  std::vector<char*> args;
  for (const auto& a : query) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  int out[2];
  if (null_fd < 0) return std::nullopt;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(null_fd);
    return std::nullopt;
  }
  pid_t child = fork();
  if (child < 0) {
    close(null_fd);
    close(out[0]);
    close(out[1]);
    return std::nullopt;
  }
  if (child == 0) {
    setpgid(0, 0);
    child_signal_defaults();
    if (dup2(null_fd, 0) < 0 || dup2(out[1], 1) < 0 || dup2(null_fd, 2) < 0) _exit(127);
    close_range(3, ~0U, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  setpgid(child, child);
  close(null_fd);
  close(out[1]);
  std::string text;
  // One bound for the whole query: its output and its end. A query that closes its output and
  // goes on (or leaves a child holding it) is killed with its group at the bound.
  const timespec deadline = seconds_from_now(timeout_sec);
  bool timed_out = false;
  while (true) {
    long left_ms = ms_until(deadline);
    if (left_ms == 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left_ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char chunk[512];
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() < 4096) text.append(chunk, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  Waited waited = timed_out ? Waited::deadline : wait_child(child, &status, 0, &deadline);
  if (waited == Waited::deadline) {
    timed_out = true;
    kill_group(child);
    waited = wait_child(child, &status, 0, nullptr);
  }
  if (timed_out || waited != Waited::changed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t first = 0;
  while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  text.erase(0, first);
  // dpkg-query prints an empty version for a package it knows of but has not installed.
  if (text.empty() || text.find_first_of(" \t\n") != std::string::npos) return std::nullopt;
  return text;
}

std::string install_failure_text(const InstallerEnd& end, const std::string& version,
                                 const std::optional<std::string>& installed) {
  const std::string what = "Tavelin " + version + " was not installed";
  std::string line = telling_line(end.output);
  std::string said = line.empty() ? "" : " (" + line + ")";
  if (end.wait_error)
    return what + ": how the installer ended could not be read (" + os_error_text(end.wait_error) + ")." + said;
  if (end.wanted_terminal)
    return what + ": the installer stopped to ask on the terminal, where no one can answer it." + said;
  if (end.exited && end.code == 0) {
    if (!installed) return what + ": the installer ended without error, but no installed version of Tavelin was found." + said;
    return what + ": the installer ended without error, but the installed version is " + *installed + "." + said;
  }
  if (!end.exited) return what + ": the installer was stopped by signal " + std::to_string(end.code) + "." + said;
  if (end.code == 126) return what + ": the administrator's permission was not given." + said;
  if (end.code == 127)
    return what + ": no one could be asked for the administrator's permission." + said;
  return what + ": the installer failed with status " + std::to_string(end.code) + "." + said;
}

}  // namespace reelkit::update
