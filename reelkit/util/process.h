// The one way the agent starts other programs: argument lists (never a shell), standard input
// from /dev/null, every descriptor close-on-exec, own process group, output drained from both
// pipes together, and a time-out after which the whole group is killed and reaped.
//
// Every program started here is tied to the agent: the kernel kills it (SIGKILL) when the
// thread that started it ends, and so when the agent's process ends, however it ends. A run
// waits on its calling thread, which therefore outlives the program; a ChildProcess, which may
// outlive the thread that made it, is started from one thread that lives until the agent's
// shutdown (stop_child_starter) and no longer. Only spawn_detached starts a program that
// outlives the agent.
#pragma once

#include "reelkit/util/errors.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace reelkit::util {

// The program could not be started because it does not exist or cannot be executed.
struct ProgramNotFound : Error {
  std::string program;
  explicit ProgramNotFound(const std::string& prog)
      : Error(ErrorKind::unavailable, "program not found: " + prog), program(prog) {}
};

// The agent is stopping (stop_work): no program starts any more.
struct ProgramsStopped : Error {
  ProgramsStopped() : Error(ErrorKind::unavailable, "the agent is stopping; no program starts now") {}
};

struct ProcessOptions {
  std::optional<double> timeout_s;                       // none: wait as long as it takes
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env_set;            // added to (or replacing in) our env
  std::vector<std::string> env_unset;
  std::optional<std::string> stdin_data;                 // none: /dev/null
  bool capture_stdout = true;                            // false: /dev/null
  bool capture_stderr = true;                            // false: /dev/null
  int nice = 0;                                          // added niceness for the child
  // Checked at least every 50 ms while the child runs: once it reads true the whole group is
  // killed and the result says `cancelled`. For work a stopping agent must not wait for.
  const std::atomic<bool>* cancel = nullptr;
};

struct ProcessResult {
  int exit_code = -1;          // valid when !timed_out and signal == 0
  int signal = 0;              // the signal that ended the child, 0 if it exited
  bool timed_out = false;
  bool cancelled = false;      // `cancel` was set: the child was killed
  std::string out;
  std::string err;
  double seconds = 0.0;
};

// Runs argv[0] (looked up on PATH when it has no slash) and waits for it.
// Throws ProgramNotFound when it cannot be executed, ProgramsStopped once the agent stops;
// never throws for a non-zero exit.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A child that keeps running: the caller reads its output through the descriptors or lets
// it go to /dev/null. Destroying the handle stops the group (SIGTERM, then SIGKILL after
// `grace`) and reaps it. Throws like run_process when it cannot start.
class ChildProcess {
 public:
  struct Options {
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env_set;
    std::vector<std::string> env_unset;
    bool pipe_stdout = false;  // readable through stdout_fd()
    bool pipe_stderr = false;  // readable through stderr_fd()
    bool merge_stderr = false; // stderr into the stdout pipe
    int nice = 0;
  };
  ChildProcess(const std::vector<std::string>& argv, const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  // Non-blocking check; true once the child has ended (exit status then in exit_code()).
  bool poll();
  // Waits up to timeout (none: forever); true when the child ended.
  bool wait(std::optional<double> timeout_s = std::nullopt);
  std::optional<int> exit_code() const { return exit_code_; }
  // Polite stop of the whole group, then kill after `grace` seconds; reaps.
  void stop(double grace_s = 5.0);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  std::optional<int> exit_code_;
};

// Starts a program fully detached (new session, standard streams on /dev/null) and does not
// wait for it. Returns its pid. Throws ProgramNotFound.
pid_t spawn_detached(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env_set = {});

// True when a process with this id exists (signal 0 succeeds or fails with EPERM).
bool pid_alive(pid_t pid);

// Full path of a program found on PATH, or none.
std::optional<std::string> which(const std::string& program);

}  // namespace reelkit::util
