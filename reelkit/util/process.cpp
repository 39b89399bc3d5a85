#include "reelkit/util/process.h"
#include "reelkit/util/threads.h"
#include "reelkit/util/work_children.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <deque>
#include <functional>
#include <future>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>

extern char** environ;

namespace reelkit::util {

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Pipe {
  int r = -1, w = -1;
  void open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    r = fds[0];
    w = fds[1];
  }
  void close_r() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void close_w() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  ~Pipe() {
    close_r();
    close_w();
  }
};

std::vector<std::string> build_env(const std::map<std::string, std::string>& set, const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool drop = set.count(key) > 0;
    for (const auto& u : unset) drop = drop || u == key;
    if (!drop) env.push_back(kv);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> c_array(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Mark every descriptor above 2 close-on-exec in the child, so nothing of the agent (the
// listening socket above all) leaks into children.
void cloexec_all_from(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  for (int fd = first; fd < max && fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

struct SpawnPlan {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::optional<std::string> cwd;
  int in_fd = -1, out_fd = -1, err_fd = -1;  // -1: /dev/null
  bool merge_err = false;
  // Killed by the kernel when the starting thread ends: every child but a detached one.
  bool die_with_parent = true;
  bool new_session = false;
  int nice = 0;
};

// Where a bare program name leads, looked up once per name and PATH: every start of ffprobe
// would otherwise try each folder of PATH in turn. The child still falls back to the search
// when the remembered file has gone.
std::mutex programs_mutex;
std::map<std::pair<std::string, std::string>, std::string> programs;

std::optional<std::string> remembered_program(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::pair<std::string, std::string> key{name, path ? path : ""};
  std::lock_guard lock(programs_mutex);
  if (auto it = programs.find(key); it != programs.end()) return it->second;
  auto found = which(name);
  // A relative folder of PATH means another file once the child changes folder: left to the search.
  if (!found || found->front() != '/') return std::nullopt;
  programs.emplace(std::move(key), *found);
  return found;
}

void forget_program(const std::string& name) {
  std::lock_guard lock(programs_mutex);
  for (auto it = programs.begin(); it != programs.end();) it = it->first.first == name ? programs.erase(it) : std::next(it);
}

// What the child of `spawn` is handed: it runs on the parent's memory until it execs, so it
// only reads what the parent prepared here and makes system calls.
struct Child {
  const SpawnPlan* plan;
  char* const* argv;
  char* const* envp;
  const char* program;  // the remembered path of argv[0], or null
  int status_w;
  pid_t parent;
};

[[noreturn]] void child_failed(const Child& c, int e) {
  (void)!write(c.status_w, &e, sizeof e);
  _exit(127);
}

int child_main(void* arg) {
  const Child& c = *static_cast<const Child*>(arg);
  const SpawnPlan& plan = *c.plan;
  // Every signal is blocked here (see spawn). A handler of the agent's must not run on the
  // agent's memory from this child, so caught signals go back to their default before any is
  // let through; ignored ones stay ignored, as across an exec, except SIGPIPE.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) continue;
    if (sig == SIGPIPE || (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN)) {
      sa.sa_handler = SIG_DFL;
      sa.sa_flags = 0;
      sigaction(sig, &sa, nullptr);
    }
  }
  if (plan.new_session)
    setsid();
  else
    setpgid(0, 0);
  if (plan.die_with_parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != c.parent) _exit(127);
  }
  // Signals the agent ignores or blocks must not be inherited that way.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int devnull = ::open("/dev/null", O_RDWR);
  dup2(plan.in_fd >= 0 ? plan.in_fd : devnull, 0);
  dup2(plan.out_fd >= 0 ? plan.out_fd : devnull, 1);
  dup2(plan.merge_err ? 1 : (plan.err_fd >= 0 ? plan.err_fd : devnull), 2);
  cloexec_all_from(3);
  if (plan.nice) {
    errno = 0;
    if (nice(plan.nice) == -1 && errno) {
    }
  }
  if (plan.cwd && chdir(plan.cwd->c_str()) != 0) child_failed(c, errno);
  if (c.program) execve(c.program, c.argv, c.envp);
  execvpe(c.argv[0], c.argv, c.envp);
  child_failed(c, errno);
}

constexpr size_t CHILD_STACK = 256 * 1024;

// Starts the child sharing the agent's memory until it execs (as posix_spawn does), not as a
// copy of it: copying the page tables of a process that holds models and caches took
// milliseconds per program started, on the thread that started it and on every other thread
// that touched memory meanwhile. An exec failure is reported through a close-on-exec pipe
// carrying errno.
pid_t spawn(SpawnPlan& plan) {
  auto argv = c_array(plan.argv);
  auto envp = c_array(plan.env);
  const std::optional<std::string> program = plan.argv.empty() ? std::nullopt : remembered_program(plan.argv[0]);
  Pipe status;
  status.open();
  void* stack = mmap(nullptr, CHILD_STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "fork");
  Child child{&plan, argv.data(), envp.data(), program ? program->c_str() : nullptr, status.w, getpid()};
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  // The calling thread waits here until the child has exec'd or ended.
  pid_t pid = clone(child_main, static_cast<char*>(stack) + CHILD_STACK, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
  const int clone_errno = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The child's frames marked their guard bytes in this process's shadow memory and never
  // returned to clear them; left so, whatever is mapped here next reads as a stack overflow.
  ASAN_UNPOISON_MEMORY_REGION(stack, CHILD_STACK);
#endif
  munmap(stack, CHILD_STACK);
  if (pid < 0) throw std::system_error(clone_errno, std::generic_category(), "fork");
  status.close_w();
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(status.r, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof child_errno) {
    int st;
    waitpid(pid, &st, 0);
    if (program) forget_program(plan.argv[0]);
    if (child_errno == ENOENT || child_errno == EACCES || child_errno == ENOTDIR || child_errno == ENOEXEC)
      throw ProgramNotFound(plan.argv.empty() ? "" : plan.argv[0]);
    throw std::system_error(child_errno, std::generic_category(), "cannot start " + plan.argv[0]);
  }
  return pid;
}

// Set once by stop_work, under running_mutex.
std::atomic<bool> stopped{false};

SpawnPlan plan_for(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                   const std::map<std::string, std::string>& env_set, const std::vector<std::string>& env_unset,
                   int nice) {
  if (argv.empty()) throw ProgramNotFound("");
  if (stopped.load()) throw ProgramsStopped();
  SpawnPlan plan;
  plan.argv = argv;
  plan.env = build_env(env_set, env_unset);
  plan.cwd = cwd;
  plan.nice = nice;
  return plan;
}

void kill_group(pid_t pid, int sig) {
  if (pid > 0 && ::kill(-pid, sig) != 0) ::kill(pid, sig);
}

// The children started here and not yet reaped, so that a stop can end the programs a stuck
// thread waits on. An id leaves the set before it is reaped: until then the kernel keeps it
// for this child (a zombie at worst), so a signal never reaches a stranger that reused it.
std::mutex running_mutex;
std::map<pid_t, std::string> running;  // each with its owner
// Owners whose programs are ended as they start, each with how many were killed.
std::map<std::string, int> ended_owners;

thread_local std::string this_owner;

// A child started while the stop was under way is killed here: the stop's sweep of `running`
// may have come between the start's check and this. So is one its owner's stop came before.
void track(pid_t pid, const std::string& owner) {
  std::lock_guard lock(running_mutex);
  running.emplace(pid, owner);
  if (stopped.load()) kill_group(pid, SIGKILL);
  if (!owner.empty()) {
    if (auto it = ended_owners.find(owner); it != ended_owners.end()) {
      kill_group(pid, SIGKILL);
      ++it->second;
    }
  }
}

// The one thread that starts the children of ChildProcess handles. The parent-death signal
// comes when the *thread* that started a child ends, and a handle may outlive the thread that
// made it, so they all start here. The thread starts with the first handle and lives until the
// agent's shutdown stops it (stop_child_starter), once every handle of the agent has ended its
// program: a child it started that still runs then is killed by the kernel as the thread
// ends, which is what the stop means for it anyway. The next handle starts the thread again.
// A program that must outlive the agent (the agent a restart starts) never comes here: it is
// started by spawn_detached, from a process of its own that is gone at once.
class Starter {
 public:
  pid_t start(SpawnPlan& plan) {
    std::packaged_task<pid_t()> task([&plan] { return spawn(plan); });
    auto result = task.get_future();
    {
      // Held until the child is started, so a stop never ends the thread between the start's
      // hand-over and its child: one start at a time, as the one thread made them anyway.
      std::lock_guard use(use_);
      {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) thread_ = start_thread("children", [this] { loop(); });
        queue_.emplace_back([&task] { task(); });
      }
      cv_.notify_one();
      result.wait();
    }
    return result.get();
  }

  void stop() {
    std::lock_guard use(use_);
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) return;
      quit_ = true;
    }
    cv_.notify_one();
    thread_.join();
    std::lock_guard lock(mutex_);
    quit_ = false;
  }

 private:
  void loop() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }
  std::mutex use_;    // a start or the stop
  std::mutex mutex_;  // the queue, the flag and the handle
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::thread thread_;
};

Starter& starter() {
  static auto* s = new Starter();  // never destroyed: a child may be started while statics go
  return *s;
}

// Reaps the child when it has ended (waits for that when `block`); true once reaped.
bool reap(pid_t pid, int* status, bool block) {
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 && info.si_pid == 0) return false;  // still running
  {
    std::lock_guard lock(running_mutex);
    running.erase(pid);
  }
  pid_t r;
  do {
    r = waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return true;
}

}  // namespace

// How often a run with a cancel flag looks at it.
constexpr int CANCEL_CHECK_MS = 50;

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& o) {
  SpawnPlan plan = plan_for(argv, o.cwd, o.env_set, o.env_unset, o.nice);
  Pipe in, out, err;
  if (o.stdin_data) in.open();
  if (o.capture_stdout) out.open();
  if (o.capture_stderr) err.open();
  plan.in_fd = in.r;
  plan.out_fd = out.w;
  plan.err_fd = err.w;
  double start = now_s();
  pid_t pid = spawn(plan);
  track(pid, this_owner);
  // A run left by an error (no memory for the output) ends its program first.
  struct Reaper {
    pid_t pid;
    bool done = false;
    ~Reaper() {
      if (done) return;
      kill_group(pid, SIGKILL);
      int st;
      reap(pid, &st, true);
    }
  } reaper{pid};
  in.close_r();
  out.close_w();
  err.close_w();

  ProcessResult result;
  std::string pending_in = o.stdin_data.value_or("");
  size_t in_off = 0;
  if (in.w >= 0) {
    fcntl(in.w, F_SETFL, O_NONBLOCK);
    if (pending_in.empty()) in.close_w();
  }
  char buf[65536];
  while (out.r >= 0 || err.r >= 0 || in.w >= 0) {
    pollfd fds[3];
    int nfds = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.r >= 0) idx_out = nfds, fds[nfds++] = {out.r, POLLIN, 0};
    if (err.r >= 0) idx_err = nfds, fds[nfds++] = {err.r, POLLIN, 0};
    if (in.w >= 0) idx_in = nfds, fds[nfds++] = {in.w, POLLOUT, 0};
    int wait_ms = -1;
    if (o.timeout_s) {
      double left = start + *o.timeout_s - now_s();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left * 1000) + 1;
    }
    if (o.cancel) {
      if (o.cancel->load()) {
        result.cancelled = true;
        break;
      }
      wait_ms = wait_ms < 0 ? CANCEL_CHECK_MS : std::min(wait_ms, CANCEL_CHECK_MS);
    }
    int rc = poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (rc == 0) continue;
    auto drain = [&](int idx, Pipe& p, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t n = read(p.r, buf, sizeof buf);
      if (n > 0)
        sink.append(buf, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        p.close_r();
    };
    drain(idx_out, out, result.out);
    drain(idx_err, err, result.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in.w, pending_in.data() + in_off, pending_in.size() - in_off);
      if (n > 0) in_off += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) in_off = pending_in.size();
      if (in_off >= pending_in.size()) in.close_w();
    }
  }
  int status = 0;
  if (result.timed_out || result.cancelled) {
    kill_group(pid, SIGKILL);
    reap(pid, &status, true);
  } else {
    // Pipes closed (or none): the child may still run; keep to the time-out.
    while (!reap(pid, &status, !o.timeout_s && !o.cancel)) {
      if (o.cancel && o.cancel->load()) {
        result.cancelled = true;
        kill_group(pid, SIGKILL);
        reap(pid, &status, true);
        break;
      }
      if (o.timeout_s && now_s() >= start + *o.timeout_s) {
        result.timed_out = true;
        kill_group(pid, SIGKILL);
        reap(pid, &status, true);
        break;
      }
      usleep(2000);
    }
  }
  reaper.done = true;
  result.seconds = now_s() - start;
  if (!result.timed_out && !result.cancelled) {
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& o) {
  SpawnPlan plan = plan_for(argv, o.cwd, o.env_set, o.env_unset, o.nice);
  plan.merge_err = o.merge_stderr;
  Pipe out, err;
  if (o.pipe_stdout || o.merge_stderr) out.open();
  if (o.pipe_stderr && !o.merge_stderr) err.open();
  plan.out_fd = out.w;
  plan.err_fd = err.w;
  pid_ = starter().start(plan);
  track(pid_, this_owner);
  out.close_w();
  err.close_w();
  out_fd_ = out.r;
  err_fd_ = err.r;
  out.r = -1;
  err.r = -1;
}

ChildProcess::~ChildProcess() {
  if (!reaped_) stop(2.0);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool ChildProcess::poll() {
  if (reaped_) return true;
  int status = 0;
  if (reap(pid_, &status, false)) {
    reaped_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return reaped_;
}

bool ChildProcess::wait(std::optional<double> timeout_s) {
  double deadline = timeout_s ? now_s() + *timeout_s : 0;
  while (!poll()) {
    if (timeout_s && now_s() >= deadline) return false;
    usleep(10000);
  }
  return true;
}

void ChildProcess::stop(double grace_s) {
  if (reaped_) return;
  kill_group(pid_, SIGTERM);
  if (!wait(grace_s)) {
    kill_group(pid_, SIGKILL);
    wait();
  }
  kill_group(pid_, SIGKILL);
}

void end_work_children() {
  std::lock_guard lock(running_mutex);
  for (const auto& [pid, owner] : running) kill_group(pid, SIGKILL);
}

WorkOwner::WorkOwner(std::string owner) : previous_(std::move(this_owner)) { this_owner = std::move(owner); }

WorkOwner::~WorkOwner() { this_owner = std::move(previous_); }

const std::string& WorkOwner::current() { return this_owner; }

int end_owner_children(const std::string& owner) {
  if (owner.empty()) return 0;
  std::lock_guard lock(running_mutex);
  int& killed = ended_owners[owner];
  for (const auto& [pid, of] : running) {
    if (of != owner) continue;
    kill_group(pid, SIGKILL);
    ++killed;
  }
  return killed;
}

bool release_owner(const std::string& owner) {
  std::lock_guard lock(running_mutex);
  auto it = ended_owners.find(owner);
  if (it == ended_owners.end()) return true;
  const bool none = it->second == 0;
  ended_owners.erase(it);
  return none;
}

void stop_work() {
  std::lock_guard lock(running_mutex);
  stopped = true;
  for (const auto& [pid, owner] : running) kill_group(pid, SIGKILL);
}

bool work_stopped() { return stopped.load(); }

void stop_child_starter() { starter().stop(); }

pid_t spawn_detached(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_set) {
  if (argv.empty()) throw ProgramNotFound("");
  // Check the program up front so a missing one is reported to the caller, not lost in the
  // grandchild.
  if (argv[0].find('/') == std::string::npos ? !which(argv[0]) : access(argv[0].c_str(), X_OK) != 0)
    throw ProgramNotFound(argv[0]);
  Pipe pidpipe;
  pidpipe.open();
  pid_t mid = fork();
  if (mid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (mid == 0) {
    // Middle process: new session, start the program, leave at once so the program is
    // nobody's child.
    pidpipe.close_r();
    SpawnPlan plan;
    plan.argv = argv;
    plan.env = build_env(env_set, {});
    plan.new_session = true;
    plan.die_with_parent = false;
    pid_t grand = -1;
    try {
      grand = spawn(plan);
    } catch (...) {
      grand = -1;
    }
    (void)!write(pidpipe.w, &grand, sizeof grand);
    _exit(0);
  }
  pidpipe.close_w();
  pid_t grand = -1;
  if (read(pidpipe.r, &grand, sizeof grand) != sizeof grand) grand = -1;
  int st;
  waitpid(mid, &st, 0);
  if (grand < 0) throw ProgramNotFound(argv[0]);
  return grand;
}

bool pid_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) {
    // A zombie still answers signal 0; it is not alive in any useful sense.
    std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    std::string s;
    if (FILE* f = std::fopen(stat_path.c_str(), "r")) {
      char line[512] = {0};
      size_t n = std::fread(line, 1, sizeof line - 1, f);
      std::fclose(f);
      s.assign(line, n);
    }
    size_t close = s.rfind(')');
    if (close != std::string::npos && close + 2 < s.size()) return s[close + 2] != 'Z';
    // No state to read: a zombie reaped between the signal and the read has no entry any more
    // (or there is no /proc); a second signal tells which.
    return ::kill(pid, 0) == 0 || errno == EPERM;
  }
  return errno == EPERM;
}

std::optional<std::string> which(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    struct stat st;
    if (access(program.c_str(), X_OK) == 0 && stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + program;
    struct stat st;
    if (access(full.c_str(), X_OK) == 0 && stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return full;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace reelkit::util
