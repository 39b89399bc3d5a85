#include "reelkit/app/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "reelkit/app/agent.h"
#include "reelkit/api/http.h"
#include "reelkit/util/build_info.h"
#include "reelkit/host/crash.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/log.h"
#include "reelkit/util/process.h"
#include "reelkit/util/threads.h"

namespace reelkit::launcher {

namespace {
util::Logger log() { return util::get_logger("reelkit"); }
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
    auto answer = api::http_get(host, port, "/health", timeout_s);
    if (!answer || answer->status != 200) return false;
    auto body = util::json::parse(answer->body, nullptr, false);
    return body.is_object() && body.value("status", std::string()) == "ok" && body.contains("api_version");
  } catch (...) {
    return false;
  }
}

InstanceLock::InstanceLock(const std::filesystem::path& data_dir) : path_(data_dir / "agent.lock") {
  std::error_code ec;
  if (!std::filesystem::exists(data_dir, ec)) {
    try {
      util::create_private_dir(data_dir);
    } catch (const std::exception& e) {
      error_ = e.what();
      return;
    }
  }
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);  // a folder we may only read
  if (fd_ < 0) {
    error_ = std::strerror(errno);
    return;
  }
  state_ = State::Busy;
  retry();
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool InstanceLock::retry() {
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
  return true;
}

bool instance_lock_held(const std::filesystem::path& data_dir) {
  int fd = ::open((data_dir / "agent.lock").c_str(), O_RDONLY | O_CLOEXEC);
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
  std::thread([delay_s] {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay_s));
    util::flush_logs();
    _exit(0);
  }).detach();
}

int serve(const ServeOptions& options) {
  Settings settings = get_settings();
  // The instance lock comes before anything else touches the data folder: two agents started
  // at the same moment both pass the /health check below, and would then share one index.
  InstanceLock lock(settings.data_dir);
  util::setup_logging(options.verbose, settings.logs_dir() / "agent.log");
  util::name_this_thread("main");

  if (lock.state() == InstanceLock::State::Failed) {
    log()->error("cannot lock {} ({}); is the data folder writable?", lock.path().string(), lock.error());
    return 1;
  }
  if (lock.state() == InstanceLock::State::Busy && !options.wait) {
    log()->info("an agent is already running; nothing to do");
    return 0;
  }
  if (agent_running(settings)) {
    log()->info("an agent is already running; nothing to do");
    return 0;
  }
  if (options.wait) {
    // A restart: the old agent lets go of the lock and the port when it ends.
    for (int attempt = 0; attempt < 60 && !lock.retry(); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (agent_running(settings)) return 0;
    }
    if (!lock.retry()) {
      log()->info("an agent is already running; nothing to do");
      return 0;
    }
    for (int attempt = 0; attempt < 60; ++attempt) {
      if (port_free(settings.host, settings.port)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (agent_running(settings)) return 0;
    }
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
  hooks.restart_agent = [](const Settings& s) { restart_agent(s); };
  hooks.write_launch_file = [](const Settings& s) { write_launch_file(s); };
  hooks.extra_routers = options.extra_routers;
  auto app = api::create_app(settings, std::move(hooks));
  api::HttpServer server(app->http());
  if (!server.bind(settings.host, settings.port)) {
    log()->error("could not bind {}:{}", settings.host, settings.port);
    return 1;
  }
  try {
    app->startup();
  } catch (const std::exception& e) {
    log()->error("Application startup failed: {}", e.what());
    return 3;
  }
  std::thread([&server, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    log()->info("stopping (signal {})", sig);
    server.stop();
  }).detach();
  bool ok = server.serve();
  app->shutdown();
  return ok ? 0 : 1;
}

}  // namespace reelkit::launcher
