#include "desktop/update/installer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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
    int reporter = fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    if (reporter < 0 || dup2(null_fd, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
    if (reporter > 3) close_range(3, static_cast<unsigned>(reporter) - 1, 0);
    close_range(static_cast<unsigned>(reporter) + 1, ~0U, 0);
    execvp(args[0], args.data());
    int e = errno;
    (void)!write(reporter, &e, sizeof e);
    _exit(127);
  }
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
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  InstallerEnd end;
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  end.output = read_output(output_file);
  return end;
}

std::string install_failure_text(const InstallerEnd& end, const std::string& version) {
  const std::string what = "Tavelin " + version + " was not installed";
  std::string line = telling_line(end.output);
  std::string said = line.empty() ? "" : " (" + line + ")";
  if (!end.exited) return what + ": the installer was stopped by signal " + std::to_string(end.code) + "." + said;
  if (end.code == 126) return what + ": the administrator's permission was not given." + said;
  if (end.code == 127)
    return what + ": no one could be asked for the administrator's permission." + said;
  return what + ": the installer failed with status " + std::to_string(end.code) + "." + said;
}

}  // namespace reelkit::update
