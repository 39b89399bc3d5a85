// A benchmark's server in a child process of its own, so that its figures (resident memory, CPU
// time) are the server's alone, not the client's that drives it: the benchmark program runs
// itself again with a flag of its choosing and a descriptor, and the child, in its main, serves
// through serve_for_parent, which tells the parent the port it bound.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "reelkit/api/http.h"

namespace reelkit::bench {

// In the child: binds `server` to a free loopback port, writes the port to `ready` and serves.
inline int serve_for_parent(api::HttpServer& server, int ready) {
  int bound = 0;
  for (int p = 47900; p < 48000 && !bound; ++p)
    if (api::port_bindable("127.0.0.1", p) && server.bind("127.0.0.1", p)) bound = p;
  (void)!::write(ready, &bound, sizeof bound);
  ::close(ready);
  return server.serve() ? 0 : 1;
}

// The CPU time process `pid` has used, user and system, in seconds (0 once it is gone).
inline double cpu_seconds_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 2 > text.size()) return 0;
  std::istringstream rest(text.substr(name_end + 2));  // past the program's name
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct ServedChild {
  pid_t pid = -1;
  int port = 0;
  // Runs this program again as `program flag FD`; its main hands FD to serve_for_parent.
  explicit ServedChild(const char* flag) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      const std::string fd = std::to_string(ready[1]);
      ::execl("/proc/self/exe", "served-child", flag, fd.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(ready[1]);
    if (::read(ready[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(ready[0]);
  }
  ~ServedChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  ServedChild(const ServedChild&) = delete;
  ServedChild& operator=(const ServedChild&) = delete;

  // A field of the child's /proc status, in KiB ("VmRSS", "VmHWM").
  long kib(const char* field) const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
      if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return 0;
  }
  // Resets the child's high-water mark of its resident size to its size now.
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
  // The CPU time the child has used, user and system, in seconds.
  double cpu_seconds() const { return cpu_seconds_of(pid); }
};

}  // namespace reelkit::bench
