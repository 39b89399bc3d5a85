#include "reelkit/app/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <atomic>
#include <thread>

#include "reelkit/app/agent.h"
#include "reelkit/datadir/own_file.h"
#include "reelkit/api/auth.h"
#include "reelkit/api/http.h"
#include "reelkit/util/build_info.h"
#include "reelkit/host/crash.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/large_blocks.h"
#include "reelkit/util/log.h"
#include "reelkit/util/process.h"
#include "reelkit/util/threads.h"
#include "reelkit/util/walk_away.h"

namespace reelkit::launcher {

namespace {
util::Logger log() { return util::get_logger("reelkit"); }
}  // namespace

namespace {
// Something at host:port answers /health as an agent does ({"status": "ok", "api_version"}).
bool answers_like_agent(const std::string& host, int port, double timeout_s) {
  auto answer = api::http_get(host, port, "/health", timeout_s);
  if (!answer || answer->status != 200) return false;
  auto body = util::json::parse(answer->body, nullptr, false);
  return body.is_object() && body.value("status", std::string()) == "ok" && body.contains("api_version");
}
}  // namespace

bool agent_running(const Settings& settings, double timeout_s) {
  try {
    auto file = util::read_json_file(settings.agent_file());
    if (!file || !file->is_object() || !file->contains("port") || !(*file)["port"].is_number_integer()) return false;
    std::string host = file->value("host", std::string("127.0.0.1"));
    int port = (*file)["port"].get<int>();
    // A stale agent.json may name a port another program now answers on: only a live agent
    // process that answers like an agent counts.
    if (file->contains("pid") && (*file)["pid"].is_number_integer() &&
        !util::pid_alive(static_cast<pid_t>((*file)["pid"].get<int64_t>())))
      return false;
    return answers_like_agent(host, port, timeout_s);
  } catch (...) {
    return false;
  }
}

namespace {

// The lock file is one of the agent's own: a symbolic link there would have the lock record
// written into the file it points to, a FIFO has no room for one. Only a regular file is
// locked; anything else is set aside (and `note` says so, for the log that is not set up yet)
// and a new file made. A regular file that has another name too (a data folder copied with
// `cp -al`) is opened all the same, but written only once the lock on it is held and it has been
// replaced (InstanceLock::replace_if_linked): an agent that still holds it must not lose its
// name. -1 with `error` set when no lock file can be had.
int open_lock_file(const std::filesystem::path& path, std::string& note, std::string& error) {
  constexpr int kOpen = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  auto regular = [](int fd) {
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      errno = EINVAL;
      return -1;
    }
    return fd;
  };
  for (int attempt = 0;; ++attempt) {
    int fd = regular(::open(path.c_str(), O_RDWR | O_CREAT | kOpen, 0600));
    // A folder we may only read.
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) fd = regular(::open(path.c_str(), O_RDONLY | kOpen));
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    const int e = errno;
    if (attempt == 0 && (e == ELOOP || e == EISDIR || e == EINVAL || e == ENXIO)) {
      const std::string what = util::what_is_at(path);
      if (auto aside = util::set_aside(path)) {
        note = aside->sentence();
        continue;
      }
      error = util::cannot_set_aside(path, what, errno);
      return -1;
    }
    error = std::strerror(e);
    return -1;
  }
}

}  // namespace

InstanceLock::InstanceLock(const std::filesystem::path& data_dir, std::string phase)
    : path_(data_dir / "agent.lock"), phase_(std::move(phase)) {
  std::error_code ec;
  if (!std::filesystem::exists(data_dir, ec)) {
    try {
      util::create_private_dir(data_dir);
    } catch (const std::exception& e) {
      error_ = e.what();
      return;
    }
  }
  fd_ = open_lock_file(path_, note_, error_);
  if (fd_ < 0) return;
  state_ = State::Busy;
  retry();
}

void InstanceLock::replace_if_linked() {
  if (fd_ < 0 || util::own_regular_file(fd_)) return;
  struct stat held {}, named {};
  // Only the file at the name is replaced: one set aside meanwhile is no longer the folder's lock.
  if (::fstat(fd_, &held) != 0 || ::lstat(path_.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino)
    return;
  const std::filesystem::path tmp = util::unique_temporary_for(path_);
  const int fresh = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fresh < 0) return;
  if (::flock(fresh, LOCK_EX | LOCK_NB) != 0 ||
      ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) != 0) {
    // A file system that can't exchange two names: the old file stays, and is not written.
    log()->debug("can't replace {}, which has another name too: {}", path_.string(), std::strerror(errno));
    ::close(fresh);
    ::unlink(tmp.c_str());
    return;
  }
  // The fresh file holds the name and the lock: the old one can go, under the temporary name
  // the exchange gave it.
  ::close(fd_);
  fd_ = fresh;
  if (auto aside = util::set_aside(tmp, path_)) {
    // Said now when the log is set up; `serve` says the note once it is (before, this goes
    // nowhere).
    log()->warn("{}", aside->sentence());
    note_ += (note_.empty() ? "" : " ") + aside->sentence();
  } else {
    ::unlink(tmp.c_str());
  }
}
InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool InstanceLock::retry() {
  {
    std::lock_guard guard(mutex_);
    if (state_ == State::Held) return true;
    if (fd_ < 0) return false;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        error_ = std::strerror(errno);
        state_ = State::Failed;
      }
      return false;
    }
    state_ = State::Held;
  }
  record(phase_);
  return true;
}

void InstanceLock::record(const std::string& phase, const std::string& host, int port) {
  std::lock_guard guard(mutex_);
  if (state_ != State::Held) return;
  // A copy or backup of the data folder may have linked the file since it was opened.
  replace_if_linked();
  if (!util::own_regular_file(fd_)) return;
  util::json r = {{"pid", static_cast<int64_t>(::getpid())}, {"phase", phase}};
  if (!host.empty()) {
    r["host"] = host;
    r["port"] = port;
  }
  // Written in place and padded to one size, so a reader never meets an emptied file between a
  // truncation and the write; one small pwrite is seen whole.
  std::string text = util::py_dumps(r);
  if (text.size() < 255) text.resize(255, ' ');
  text += '\n';
  if (::pwrite(fd_, text.data(), text.size(), 0) < 0) log()->debug("can't write {}: {}", path_.string(), std::strerror(errno));
}

std::optional<LockRecord> read_lock_record(const std::filesystem::path& data_dir) {
  // The lock's holder sets aside what is no lock file; a reader leaves it be.
  auto text = util::read_own_file(data_dir / "agent.lock", 4096, /*leave_refused=*/true);
  if (!text) return std::nullopt;
  auto j = util::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("pid") || !j["pid"].is_number_integer()) return std::nullopt;
  LockRecord r;
  r.pid = static_cast<pid_t>(j["pid"].get<int64_t>());
  r.phase = j.value("phase", std::string());
  r.host = j.value("host", std::string());
  if (j.contains("port") && j["port"].is_number_integer()) r.port = j["port"].get<int>();
  return r;
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The processes /proc/locks names as holding a whole-file flock() on an inode numbered `ino`
// (waiters, marked "->", hold nothing). Its device column is the file system's own number,
// which need not be what stat() says (btrfs subvolumes, overlays), so only the inode number is
// matched here and the caller checks the process's open files. None when it cannot be read.
std::optional<std::vector<pid_t>> flock_holders(ino_t ino) {
  auto text = util::read_file("/proc/locks");
  if (!text || text->empty()) return std::nullopt;
  std::vector<pid_t> pids;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, type, mode, access, pid, where;
    if (!(fields >> number >> type) || type == "->" || type != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> where)) continue;
    const size_t colon = where.rfind(':');
    if (colon == std::string::npos) continue;
    try {
      if (std::stoull(where.substr(colon + 1)) != static_cast<unsigned long long>(ino)) continue;
      const long id = std::stol(pid);
      if (id > 0) pids.push_back(static_cast<pid_t>(id));
    } catch (const std::exception&) {
      continue;
    }
  }
  return pids;
}

// Whether process `pid` has the file `target` open: true, false, or none when its open files
// cannot be read (another user's process).
std::optional<bool> has_open(pid_t pid, const struct stat& target) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0 && same_file(st, target)) return true;
  }
  return false;
}

// Whether process `pid` runs a reelkit-agent program: this very program (even replaced on disk
// since), or one of that name elsewhere (another build or installation). None when its program
// cannot be read.
std::optional<bool> runs_agent(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  struct stat theirs {}, ours {};
  if (::stat(link.c_str(), &theirs) != 0) return std::nullopt;
  if (::stat("/proc/self/exe", &ours) == 0 && same_file(theirs, ours)) return true;
  std::error_code ec;
  std::string path = std::filesystem::read_symlink(link, ec).string();
  if (ec) return std::nullopt;
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return std::filesystem::path(path).filename() == "reelkit-agent";
}

// Whether the agent process `pid` was started as the index command (its first argument).
bool runs_index_command(pid_t pid) {
  auto text = util::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text) return false;
  const size_t first = text->find('\0');
  if (first == std::string::npos) return false;
  const size_t second = text->find('\0', first + 1);
  return text->substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1) == "index";
}

}  // namespace

LockHolder find_lock_holder(const std::filesystem::path& data_dir) {
  LockHolder found;
  try {
    struct stat lock {};
    if (::lstat((data_dir / "agent.lock").c_str(), &lock) != 0 || !S_ISREG(lock.st_mode)) return found;
    auto holders = flock_holders(lock.st_ino);
    if (!holders) return found;
    for (pid_t pid : *holders) {
      // Another file with the same inode number on another file system: not this lock.
      auto open = has_open(pid, lock);
      if (!open) return found;
      if (!*open) continue;
      auto agent = runs_agent(pid);
      if (!agent) return found;
      if (!*agent) {
        found.kind = LockHolder::Kind::other_program;
        return found;
      }
      found.kind = LockHolder::Kind::agent;
      found.pid = pid;
      // The record says what the holder is doing when it is the holder's own; a record left by
      // another process says nothing about this one.
      auto rec = read_lock_record(data_dir);
      found.indexing = rec && rec->pid == pid ? rec->phase == "indexing" : runs_index_command(pid);
      return found;
    }
  } catch (const std::exception&) {
    // Whatever went wrong, the holder stays unknown: nothing is named.
  }
  return found;
}

bool instance_lock_held(const std::filesystem::path& data_dir) {
  std::uint64_t size = 0;
  const int fd = datadir::open_regular(data_dir / "agent.lock", UINT64_MAX, size);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

bool port_free(const std::string& host, int port) {
  if (port < 1 || port > 65535) return false;
  return api::port_bindable(host, port);
}

std::optional<int> free_port(const std::string& host, int preferred, int tries) {
  for (int p = preferred + 1; p <= preferred + tries; ++p)
    if (port_free(host, p)) return p;
  return std::nullopt;
}

std::vector<std::string> launch_command() { return {build_info::program_path(), "serve"}; }

void write_launch_file(const Settings& settings) {
  auto cmd = launch_command();
  util::json args = util::json::array();
  for (size_t i = 1; i < cmd.size(); ++i) args.push_back(cmd[i]);
  util::json content = {{"command", cmd[0]}, {"args", args}};
  util::DumpOptions o;
  o.indent = 2;
  auto path = settings.launch_file();
  auto tmp = path;
  tmp.replace_extension(".tmp");
  util::write_file_atomic_via(path, tmp, util::py_dumps(content, o));
}

void restart_agent(const Settings& settings, double delay_s) {
  crash::stopped_cleanly(settings.data_dir);
  auto cmd = launch_command();
  cmd.push_back("--wait");
  util::spawn_detached(cmd);
  std::error_code ec;
  std::filesystem::remove(settings.agent_file(), ec);
  log()->info("restarting the agent");
  exit_after(delay_s);
}

void exit_after(double delay_s) {
  try {
    util::start_thread("restart-exit", [delay_s] {
      std::this_thread::sleep_for(std::chrono::duration<double>(delay_s));
      util::flush_logs();
      _exit(0);
    }).detach();
    return;
  } catch (const util::ThreadUnavailable&) {
  }
  // The new agent is on its way and agent.json is gone: this process must end even so. Only
  // _exit runs in the handler (it is async-signal-safe), so the logs are flushed now.
  log()->warn("no thread for the restart's exit; ending by a timer instead");
  util::flush_logs();
  struct sigaction act {};
  act.sa_handler = +[](int) { _exit(0); };
  sigemptyset(&act.sa_mask);
  sigaction(SIGALRM, &act, nullptr);
  sigset_t alarm_signal;
  sigemptyset(&alarm_signal);
  sigaddset(&alarm_signal, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm_signal, nullptr);
  const auto usec = static_cast<long long>(std::max(delay_s, 0.001) * 1e6);
  itimerval once{};
  once.it_value.tv_sec = static_cast<time_t>(usec / 1000000);
  once.it_value.tv_usec = static_cast<suseconds_t>(usec % 1000000);
  setitimer(ITIMER_REAL, &once, nullptr);
}

namespace {

// A `serve` that finds the data folder's lock taken, as the holder's record tells it: an index
// run is named at once, status 1 (it may hold the folder for hours); an agent that is stopping
// lets go within its bounded stop, so wait for it and serve; so does the agent a restart
// replaces (`ending`: the holder when this restarted `serve` began), which answers until its
// last moment and whose agent.json may still be there, so only its end counts; one that is
// starting is waited for until it answers; one that answers needs nothing ("already running",
// status 0); one that holds the folder and answers nothing is named, with status 1. Returns -1
// once this process holds the lock, else the exit status.
int wait_for_holder(InstanceLock& lock, const Settings& settings, pid_t ending) {
  using Clock = std::chrono::steady_clock;
  // A stop ends within its limits: requests, then the scans' own bounded stop.
  constexpr auto kStopping = std::chrono::seconds(120);
  // A start-up may open, back up and migrate a large index.
  constexpr auto kStarting = std::chrono::seconds(300);
  // A serving agent silent for this long is stuck.
  constexpr auto kSilent = std::chrono::seconds(10);
  const auto seconds = [](auto d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
  const auto began = Clock::now();
  Clock::time_point silent_since{};
  bool silent = false;
  bool announced = false;
  while (!lock.retry()) {
    if (lock.state() == InstanceLock::State::Failed) {
      log()->error("cannot lock {} ({}); is the data folder writable?", lock.path().string(), lock.error());
      return 1;
    }
    auto rec = read_lock_record(settings.data_dir);
    const bool alive = rec && util::pid_alive(rec->pid);
    const std::string phase = alive ? rec->phase : "";
    const auto now = Clock::now();
    if (phase == "indexing") {
      log()->error("an index run (pid {}) is using the data folder {}; start the agent once it has ended", rec->pid,
                   settings.data_dir.string());
      return 1;
    }
    if (ending > 0 && alive && rec->pid == ending) {
      silent = false;
      if (!announced) {
        log()->info("waiting for the agent (pid {}) to end", ending);
        announced = true;
      }
      if (now - began > kStopping) {
        if (rec->port > 0 && answers_like_agent(rec->host, rec->port, 1.0)) {
          log()->info("an agent is already running; nothing to do");
          return 0;
        }
        log()->error("the agent (pid {}) hasn't ended after {} s; nothing was started", ending, seconds(kStopping));
        return 1;
      }
    } else if (phase == "stopping") {
      silent = false;
      if (now - began > kStopping) {
        log()->error("the agent that is stopping (pid {}) hasn't ended after {} s; nothing was started", rec->pid,
                     seconds(kStopping));
        return 1;
      }
    } else if (phase == "starting") {
      silent = false;
      if (now - began > kStarting) {
        log()->error("an agent (pid {}) has been starting for {} s in {} and doesn't answer yet; nothing was started",
                     rec->pid, seconds(kStarting), settings.data_dir.string());
        return 1;
      }
    } else {
      if (agent_running(settings) || (alive && rec->port > 0 && answers_like_agent(rec->host, rec->port, 1.0))) {
        log()->info("an agent is already running; nothing to do");
        return 0;
      }
      if (!silent) {
        silent = true;
        silent_since = now;
      } else if (now - silent_since > kSilent) {
        std::string who = alive ? "an agent (pid " + std::to_string(rec->pid) + ")" : "another agent";
        log()->error("{} holds the data folder {} but doesn't answer; stop it, or wait for it, and start again", who,
                     settings.data_dir.string());
        return 1;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

}  // namespace

int serve(const ServeOptions& options) {
  // The allocator's policy is the agent's, so it is set here, before any thread of it runs,
  // and not by the HTTP server a library user may also construct.
  util::map_large_blocks_apart();
  Settings settings = get_settings();
  // The instance lock comes before anything else touches the data folder: two agents started
  // at the same moment both pass the /health check below, and would then share one index.
  // Shared with the stop-signal thread, which records the stop in it.
  auto lock = std::make_shared<InstanceLock>(settings.data_dir);
  util::setup_logging(options.verbose, settings.logs_dir() / "agent.log");
  util::name_this_thread("main");

  if (!lock->note().empty()) log()->warn("{}", lock->note());
  if (lock->state() == InstanceLock::State::Failed) {
    log()->error("cannot lock {} ({}); is the data folder writable?", lock->path().string(), lock->error());
    return 1;
  }
  if (lock->state() == InstanceLock::State::Busy) {
    // A restart is started by the agent it replaces, which holds the folder until it ends.
    pid_t ending = 0;
    if (options.wait)
      if (auto rec = read_lock_record(settings.data_dir); rec && util::pid_alive(rec->pid)) ending = rec->pid;
    if (int status = wait_for_holder(*lock, settings, ending); status >= 0) return status;
  }
  if (options.wait) {
    // The old agent's port goes with it; on a loaded machine a moment after its lock.
    for (int attempt = 0; attempt < 60 && !port_free(settings.host, settings.port); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // This process holds the data folder now, so no other agent serves it: an agent.json still
  // here is a dead agent's (one killed before it could remove it, or the one a restart
  // replaced), whatever it says. It goes at once, so no client takes its port and token for
  // this agent's during the start-up.
  {
    std::error_code ec;
    if (std::filesystem::remove(settings.agent_file(), ec))
      log()->info("removed the agent file of an agent that no longer runs");
  }
  if (!port_free(settings.host, settings.port)) {
    auto chosen = free_port(settings.host, settings.port);
    if (!chosen) {
      log()->error("no free port near {}; set RK_PORT to use another", settings.port);
      return 1;
    }
    log()->warn("port {} is in use by another program; using {}", settings.port, *chosen);
    setenv("RK_PORT", std::to_string(*chosen).c_str(), 1);
    drop_cached_settings();
    settings = get_settings();
  }

  // Stop signals are taken by one thread with sigwait, so no handler runs inside a request.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  api::AppHooks hooks;
  // From the restart on, a `serve` started by anyone waits for this process to end.
  hooks.restart_agent = [lock](const Settings& s) {
    restart_agent(s);
    lock->record("stopping");
  };
  hooks.write_launch_file = [](const Settings& s) { write_launch_file(s); };
  // The stop signal's thread starts once the start-up has ended: a signal sent meanwhile waits,
  // blocked, and the start-up's long work asks whether one is waiting.
  hooks.stop_requested = [] {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0) return false;
    return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
  };
  hooks.extra_routers = options.extra_routers;
  auto startup_failed = [](const std::exception& e) {
    log()->error("Application startup failed: {}", e.what());
    return 3;
  };
  std::unique_ptr<api::App> app;
  std::optional<api::HttpServer> server;
  try {
    // The server's threads are all had here, or the start fails as the start-up below does.
    app = api::create_app(settings, std::move(hooks));
    api::ServerLimits limits;
    limits.stop_wait_s = options.request_stop_wait_s;
    server.emplace(app->http(), 16, limits);
  } catch (const util::ThreadUnavailable& e) {
    return startup_failed(e);
  }
  // A request that outlasts the stop ends the process: agent.json must not outlive it.
  server->on_stop_overdue([a = app.get()](const std::vector<std::string>&) { a->stopped_short(); });
  if (!server->bind(settings.host, settings.port)) {
    log()->error("could not bind {}:{}", settings.host, settings.port);
    return 1;
  }
  // Requests are answered from the first moment: a start-up that backs up and updates a large
  // index takes many seconds, and meanwhile /health says so and /api answers 503 with the
  // progress, where before the port took connections and answered nothing.
  bool ok = false;
  std::atomic<bool> serving_over{false};
  std::thread serving;
  try {
    serving = util::start_serving_thread("http", [&server, &ok, &serving_over] {
      ok = server->serve();
      serving_over = true;
    });
  } catch (const util::ThreadUnavailable& e) {
    return startup_failed(e);
  }
  try {
    app->startup();
  } catch (const std::exception& e) {
    const int status = startup_failed(e);
    server->stop();
    serving.join();
    app->stopped_short();
    return status;
  }
  lock->record("serving", settings.host, settings.port);
  // Stop signals are taken on this thread while the server runs. A thread of their own could
  // not be had on a machine at its limit of threads, and then no stop ever ended the agent; the
  // wait wakes now and then to see whether serving ended some other way.
  while (!serving_over) {
    const timespec tick{0, 200'000'000};
    const int sig = sigtimedwait(&stop_signals, nullptr, &tick);
    if (sig <= 0) continue;
    log()->info("stopping (signal {})", sig);
    // Before the port closes: a `serve` started from now on waits for this one to end.
    lock->record("stopping");
    // Before the requests are waited for: those waiting on a program end with it.
    app->begin_stop();
    server->stop();
    break;
  }
  serving.join();
  app->shutdown();
  // A model load the warm-up walked away from may still run inside ONNX Runtime: the exit-time
  // clean-up (the runtime's own statics among it) must not run under it, and nothing of the
  // agent is left to end cleanly.
  if (util::helpers_running() > 0) {
    log()->info("ending without waiting for a model load the search warm-up left");
    util::flush_logs();
    std::_Exit(ok ? 0 : 1);
  }
  return ok ? 0 : 1;
}

}  // namespace reelkit::launcher
