#include "reelkit/models/llama_server.h"

#include "reelkit/util/work_children.h"

#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <fmt/format.h>

#include "reelkit/host/children.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/log.h"
#include "reelkit/util/pipe_drain.h"
#include "reelkit/util/process.h"
#include "reelkit/util/text.h"
#include "reelkit/util/threads.h"
#include "reelkit/util/work_children.h"

namespace reelkit::models {

namespace fs = std::filesystem;
using json = nlohmann::json;

double llama::monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

using llama::monotonic;

util::Logger log() { return util::get_logger("reelkit.providers.llama"); }

constexpr double POLL_SEC = 0.25;
constexpr double PROBE_TIMEOUT_SEC = 2.0;
constexpr size_t TAIL_LINES = 20;
constexpr size_t ERROR_CHARS = 200;

// ---- the loopback HTTP client ----

struct Answer {
  long status = 0;
  std::string body;
};

size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One exchange with 127.0.0.1:port. Transport failures throw LlamaRequestFailed; an error
// status is returned for the caller to judge.
Answer exchange(const std::string& name, int port, const std::string& path,
                const std::optional<std::string>& key, const std::optional<std::string>& body,
                double timeout) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw LlamaRequestFailed(name + ": couldn't make a request", std::nullopt, false);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  Answer answer;
  char error[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string auth;
  if (key) {
    auth = "Authorization: Bearer " + *key;
    headers = curl_slist_append(headers, auth.c_str());
  }
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000)));
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    std::string detail = error[0] != '\0' ? error : curl_easy_strerror(code);
    bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
    throw LlamaRequestFailed(name + ": " + path + " failed: " + detail, std::nullopt, timed_out);
  }
  return answer;
}

// The log line a crashed server left, without colours and time stamp: the first line with
// " E " in it.
std::string error_line(const std::vector<std::string>& tail) {
  static const util::Regex colours(R"(\x1b\[[0-9;]*m)");
  static const util::Regex stamp(R"(^[\d.]+ E +)");
  for (const auto& line : tail) {
    if (line.find(" E ") == std::string::npos) continue;
    std::string clean = colours.sub(line, "");
    clean = stamp.sub(clean, "", 1);
    clean = util::strip(clean);
    // The first ERROR_CHARS characters (code points, not bytes).
    size_t chars = 0, at = 0;
    while (at < clean.size() && chars < ERROR_CHARS) {
      unsigned char c = static_cast<unsigned char>(clean[at]);
      at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      ++chars;
    }
    return util::strip(clean.substr(0, std::min(at, clean.size())));
  }
  return "";
}

std::string format_seconds(double s) { return fmt::format("{:g}", s); }

// ---- the registry ----

std::mutex g_registry_mutex;
std::vector<std::weak_ptr<LlamaServer>>& registry() {
  static auto* servers = new std::vector<std::weak_ptr<LlamaServer>>();
  return *servers;
}

std::vector<std::shared_ptr<LlamaServer>> live_servers() {
  std::lock_guard g(g_registry_mutex);
  std::vector<std::shared_ptr<LlamaServer>> out;
  auto& all = registry();
  std::erase_if(all, [](const auto& w) { return w.expired(); });
  for (auto& w : all)
    if (auto s = w.lock()) out.push_back(std::move(s));
  return out;
}

}  // namespace

// A started child: the process, its stderr tail and the thread draining it. Shared by the
// server and whoever reads its state for a moment; `m` guards the child's state and the tail.
// The drain thread is the record's own: it sees the record through a plain pointer, so the
// last owner (never the drain) ends the child and joins the thread in end().
struct LlamaServer::Proc {
  std::unique_ptr<util::ChildProcess> child;
  pid_t pid = -1;
  mutable std::mutex m;
  std::vector<std::string> tail;
  util::Event drained;

  ~Proc() { end(2.0); }

  bool poll() {
    std::lock_guard g(m);
    return child->poll();
  }
  std::optional<int> exit_code() {
    std::lock_guard g(m);
    return child->exit_code();
  }
  bool wait(std::optional<double> timeout) {
    double deadline = timeout ? monotonic() + *timeout : 0;
    while (!poll()) {
      if (timeout && monotonic() >= deadline) return false;
      ::usleep(10000);
    }
    return true;
  }
  // Terminate, wait up to `grace`, then kill; the whole process group either way.
  void stop(double grace) {
    if (poll()) return;
    ::kill(-pid, SIGTERM);
    if (!wait(grace)) {
      ::kill(-pid, SIGKILL);
      wait(std::nullopt);
    }
    ::kill(-pid, SIGKILL);
  }
  // The server's stop: the child ends as stop() ends it, and the drain with it. A program the
  // child left behind in a group of its own may still hold the pipe, so the drain is woken
  // rather than waited on for the pipe's end.
  void end(double grace) {
    std::lock_guard g(ending);
    if (!child) return;
    stop(grace);
    if (!drain.joinable()) return;
    reader.wake();
    drain.join();
  }
  std::vector<std::string> tail_copy() {
    std::lock_guard g(m);
    return tail;
  }

  void start_drain() {
    std::lock_guard g(ending);
    drain = util::start_thread("llama-drain", [this] { read_output(); });
  }

 private:
  void read_output() {
    std::string pending;
    auto add = [&](std::string line) {
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
      line = util::utf8_replace(line);
      std::lock_guard g(m);
      tail.push_back(std::move(line));
      if (tail.size() > TAIL_LINES) tail.erase(tail.begin());
    };
    auto take = [&](const char* bytes, size_t n) {
      pending.append(bytes, n);
      for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        add(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    };
    reader.read(child->stderr_fd(), take);
    if (!pending.empty()) add(pending);
    drained.set();
    // The pipe may end before the child does; its end status goes with the lines.
    wait(std::nullopt);
    auto code = exit_code();
    auto lines = tail_copy();
    if (code && *code != 0 && !lines.empty()) {
      std::string joined;
      for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
      log()->debug("llama-server output: {}", joined);
    }
  }

  std::mutex ending;  // one end() at a time: the drain is joined once
  std::thread drain;
  util::PipeDrain reader;  // what the stop wakes the drain with
};

void LlamaServer::stop_all_at_exit() {
  for (auto& s : live_servers()) {
    // A server busy starting is not waited for: its child gets the polite signal now, and the
    // tie to the agent ends it when the process is gone.
    std::unique_lock l(s->lock_, std::try_to_lock);
    if (l.owns_lock()) {
      s->stop_locked();
    } else if (auto p = s->proc(); p && !p->poll()) {
      ::kill(-p->pid, SIGTERM);
    }
  }
}

std::shared_ptr<LlamaServer> LlamaServer::make(LlamaServerOptions options) {
  static std::once_flag hook;
  std::call_once(hook, [] { std::atexit([] { LlamaServer::stop_all_at_exit(); }); });
  std::shared_ptr<LlamaServer> s(new LlamaServer(std::move(options)));
  // Its idle timer first: a server with none (no thread to be had) is never listed, and goes.
  s->idle_thread_ = util::start_thread("llama-idle", [raw = s.get()] { raw->idle_loop(); });
  {
    std::lock_guard g(g_registry_mutex);
    registry().push_back(s);
  }
  return s;
}

LlamaServer::LlamaServer(LlamaServerOptions options)
    : options_(std::move(options)), gpu_(options_.gpu), idle_sec_(options_.idle_sec) {}

LlamaServer::~LlamaServer() {
  {
    std::lock_guard g(lock_);
    closing_ = true;
  }
  idle_cv_.notify_all();
  if (idle_thread_.joinable()) idle_thread_.join();
  std::lock_guard g(lock_);
  stop_locked();
}

bool LlamaServer::installed() const {
  const HubClient& hub = options_.hub ? *options_.hub : default_hub();
  const auto& m = options_.model;
  try {
    if (!hub.cached(m.repo, m.file, m.revision, options_.models_dir)) return false;
    if (m.has_mmproj() && !hub.cached(m.repo, *m.mmproj, m.revision, options_.models_dir)) return false;
  } catch (const HubError&) {
    return false;
  }
  return true;
}

std::shared_ptr<LlamaServer::Proc> LlamaServer::proc() const {
  std::lock_guard g(proc_mutex_);
  return proc_;
}

void LlamaServer::set_proc(std::shared_ptr<Proc> p) {
  std::lock_guard g(proc_mutex_);
  proc_ = std::move(p);
}

bool LlamaServer::running() const {
  auto p = proc();
  return p && !p->poll();
}

bool LlamaServer::running_locked() const { return running(); }

double LlamaServer::idle_sec() const {
  std::lock_guard g(lock_);
  return idle_sec_;
}

double LlamaServer::started_at() const {
  std::lock_guard g(lock_);
  return started_at_;
}

int LlamaServer::port() const {
  std::lock_guard g(lock_);
  return port_;
}

int LlamaServer::inflight() const {
  std::lock_guard g(lock_);
  return inflight_;
}

std::optional<int> LlamaServer::pid() const {
  auto p = proc();
  if (!p) return std::nullopt;
  return p->pid;
}

void LlamaServer::start_locked() {
  const HubClient& hub = options_.hub ? *options_.hub : default_hub();
  const auto& o = options_;
  fs::path program = llama::server_binary(o.models_dir, o.min_free_gb);
  fs::path model = llama::model_file(o.models_dir, o.model, "model", o.min_free_gb, o.download_mb, hub);
  std::optional<fs::path> projector;
  if (o.model.has_mmproj())
    projector = llama::model_file(o.models_dir, o.model, "mmproj", o.min_free_gb, o.download_mb, hub);

  port_ = llama::free_port();
  key_ = util::token_urlsafe(24);
  bool gpu = gpu_.load();

  std::vector<std::string> argv = {program.string(), "-m", model.string()};
  if (projector) {
    argv.push_back("--mmproj");
    argv.push_back(projector->string());
  }
  for (const char* a : {"--host", "127.0.0.1", "--port"}) argv.push_back(a);
  argv.push_back(std::to_string(port_));
  argv.push_back("-ngl");
  argv.push_back(gpu ? "99" : "0");
  for (const char* a : {"--no-webui", "--cache-ram", "0"}) argv.push_back(a);
  argv.insert(argv.end(), o.args.begin(), o.args.end());

  log()->info("starting {} on port {} ({})", o.name, port_, gpu ? "GPU" : "CPU");

  util::ChildProcess::Options child_options;
  child_options.pipe_stderr = true;
  // The key goes through the environment: a command line is readable by every local user.
  child_options.env_set["LLAMA_API_KEY"] = key_;
  auto p = std::make_shared<Proc>();
  try {
    // The server outlives the scan step that happened to start it: stopping that scan must not
    // end it under the searches and other scans that use it.
    util::WorkOwner nobody{""};
    p->child = children::start_tied(argv, child_options);
  } catch (const util::ProgramNotFound& e) {
    throw LlamaUnavailable(o.name + " couldn't start: " + e.what());
  }
  p->pid = p->child->pid();
  try {
    p->start_drain();
  } catch (const util::ThreadUnavailable& e) {
    // Nobody would read its output: the child would block on a full pipe and stay, with
    // nothing but the agent's exit to end it.
    p->end(o.stop_grace);
    throw LlamaUnavailable(o.name + " couldn't start: " + e.what());
  }
  set_proc(p);

  double deadline = monotonic() + o.start_timeout;
  while (monotonic() < deadline) {
    if (p->poll()) {
      p->drained.wait_for(2.0);
      std::string line = error_line(p->tail_copy());
      std::string text = o.name + " exited while starting (code " + std::to_string(p->exit_code().value_or(-1)) + ")";
      if (!line.empty()) text += ": " + line;
      throw LlamaUnavailable(text);
    }
    bool healthy = false;
    try {
      healthy = exchange(o.name, port_, "/health", std::nullopt, std::nullopt, PROBE_TIMEOUT_SEC).status == 200;
    } catch (const LlamaRequestFailed&) {
    }
    // Ready only when our own child is still alive and answers with our key: another program
    // that took the port answers /health too, but it does not know the key.
    if (healthy && !p->poll()) {
      long auth = 0;
      try {
        auth = exchange(o.name, port_, "/props", key_, std::nullopt, PROBE_TIMEOUT_SEC).status;
      } catch (const LlamaRequestFailed&) {
      }
      if (auth == 200) return;
      if (auth == 401 || auth == 403) {
        p->end(o.stop_grace);
        set_proc(nullptr);
        throw LlamaUnavailable(o.name + " didn't start: another program answers on port " + std::to_string(port_));
      }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(POLL_SEC));
  }
  p->end(o.stop_grace);
  set_proc(nullptr);
  throw LlamaUnavailable(o.name + " didn't start in " + format_seconds(o.start_timeout) + " s");
}

void LlamaServer::stop_locked() {
  if (auto p = proc()) p->end(options_.stop_grace);
  set_proc(nullptr);
}

void LlamaServer::stop() {
  std::lock_guard g(lock_);
  stop_locked();
}

void LlamaServer::stop_all() {
  for (auto& s : live_servers()) s->stop();
}

void LlamaServer::arm_idle_locked(std::optional<double> after) {
  if (timer_ || idle_sec_ <= 0) return;
  timer_ = monotonic() + after.value_or(idle_sec_);
  idle_cv_.notify_all();
}

void LlamaServer::set_idle(std::optional<double> sec) {
  std::lock_guard g(lock_);
  double value = sec.value_or(options_.idle_sec);
  if (value == idle_sec_) return;
  idle_sec_ = value;
  timer_.reset();
  if (running_locked()) arm_idle_locked();
  idle_cv_.notify_all();
}

void LlamaServer::idle_loop() {
  std::unique_lock lk(lock_);
  while (!closing_) {
    if (!timer_) {
      idle_cv_.wait(lk);
      continue;
    }
    double left = *timer_ - monotonic();
    if (left > 0) {
      idle_cv_.wait_for(lk, std::chrono::duration<double>(left));
      continue;
    }
    timer_.reset();
    double unused = monotonic() - last_use_.load();
    if (inflight_ > 0) {
      // A long exchange is use too: never stop a server that is answering.
      arm_idle_locked();
    } else if (unused >= idle_sec_) {
      if (running_locked()) log()->info("{}: unused for {:.0f} s; stopping it", options_.name, unused);
      stop_locked();
    } else {
      arm_idle_locked(idle_sec_ - unused + 0.5);
    }
  }
}

int LlamaServer::stop_idle(const LlamaServer* starting) {
  int stopped = 0;
  for (auto& s : live_servers()) {
    if (s.get() == starting) continue;
    std::unique_lock l(s->lock_, std::try_to_lock);
    if (!l.owns_lock()) continue;
    if (s->running_locked() && s->inflight_ == 0) {
      s->stop_locked();
      ++stopped;
    }
  }
  return stopped;
}

json LlamaServer::request(const std::string& path, const std::optional<json>& body, double timeout) {
  int port = 0;
  std::string key;
  {
    std::unique_lock lk(lock_);
    if (!running_locked()) {
      try {
        start_locked();
      } catch (const LlamaUnavailable& e) {
        if (std::string(e.what()).find("exited while starting") == std::string::npos) throw;
        if (stop_idle(this) == 0) throw;
        log()->info("{}: no room to start; stopped idle servers, retrying", options_.name);
        start_locked();
      }
      started_at_ = monotonic();
    }
    port = port_;
    key = key_;
    last_use_.store(monotonic());
    ++inflight_;
    arm_idle_locked();
  }
  struct Done {
    LlamaServer* s;
    ~Done() {
      std::lock_guard g(s->lock_);
      --s->inflight_;
    }
  } done{this};

  try {
    std::optional<std::string> text;
    if (body) text = body->dump(-1, ' ', true);
    Answer answer = exchange(options_.name, port, path, key, text, timeout);
    if (answer.status >= 400) {
      std::string snippet = answer.body.substr(0, 300);
      throw LlamaRequestFailed(options_.name + ": " + path + " answered HTTP " + std::to_string(answer.status) +
                                   (snippet.empty() ? "" : ": " + snippet),
                               static_cast<int>(answer.status), false);
    }
    json decoded = json::parse(answer.body, nullptr, false);
    if (decoded.is_discarded())
      throw LlamaBadAnswer(options_.name + ": " + path + " answered something that is not JSON");
    last_use_.store(monotonic());
    return decoded;
  } catch (const LlamaRequestFailed& e) {
    if (!e.timed_out || !gpu_.load()) throw;
    log()->warn("{}: no answer on the GPU in {:.0f} s; restarting it on the CPU", options_.name, timeout);
    stop();
    gpu_.store(false);
  }
  return request(path, body, timeout);
}

}  // namespace reelkit::models

namespace reelkit::models {

ServerFactory llama_servers() {
  return [](const LlamaServerOptions& o) -> std::shared_ptr<ModelServer> { return LlamaServer::make(o); };
}

}  // namespace reelkit::models
