// One local model server: a llama-server child process serving one GGUF model on a loopback
// port. It starts on the first request (program, model files and port from llama.h), with a
// fresh API key handed over in the child's environment (LLAMA_API_KEY, never the command line,
// which other local users can read), is ready once /health answers 200 *and* the same child,
// still alive, accepts an authenticated request; it stops after a stretch without use, makes
// room by stopping idle servers of other models when its start fails for lack of memory, and
// moves to the CPU when the graphics card stops answering.
//
// Ownership: providers hold their server in a shared_ptr (make()); a process-wide registry
// holds every server weakly, for make-room and for stop_all() at shutdown. Children are tied
// to the agent (children::start_tied), so none outlives it however it ends.
// Locks: one plain mutex per server (`lock_`) guards starts (downloads and the readiness wait
// included), stops, the idle check and the bookkeeping around each exchange; it is never held
// during an exchange, so one server answers many requests at once. A thread holding its own
// server's lock only *tries* other servers' locks (make room), so no lock order exists.
// Every public call is thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "reelkit/models/hub.h"
#include "reelkit/models/llama.h"
#include "reelkit/util/errors.h"

namespace reelkit::models {

// An exchange with a running server failed: no answer within the time-out (`timed_out`), a
// refused or broken connection, an error status (`status`), or an answer that is not JSON.
class LlamaRequestFailed : public Error {
 public:
  LlamaRequestFailed(const std::string& message, std::optional<int> status, bool timed_out)
      : Error(ErrorKind::unavailable, message), status(status), timed_out(timed_out) {}
  std::optional<int> status;
  bool timed_out;
};

// A server answered with something that is not JSON.
class LlamaBadAnswer : public Error {
 public:
  explicit LlamaBadAnswer(const std::string& message) : Error(ErrorKind::unavailable, message) {}
};

struct LlamaServerOptions {
  std::filesystem::path models_dir;
  GgufModel model;
  std::vector<std::string> args;  // this model's extra arguments, put last
  double min_free_gb = 1.0;
  int64_t download_mb = 0;
  double idle_sec = 300;  // 0 or less: never stopped for idleness
  bool gpu = true;
  std::string name = "llama";
  // Seams with the real values as defaults.
  double start_timeout = llama::START_TIMEOUT;
  double stop_grace = 10;
  const HubClient* hub = nullptr;  // none: default_hub()
};

// What a served model needs of its server: LlamaServer in the agent, scripted stand-ins in
// tests. Every call is thread-safe.
class ModelServer {
 public:
  virtual ~ModelServer() = default;
  virtual nlohmann::json request(const std::string& path, const std::optional<nlohmann::json>& body = std::nullopt,
                                 double timeout = 600) = 0;
  virtual bool installed() const = 0;
  virtual void stop() = 0;
  virtual bool running() const = 0;
  virtual void set_idle(std::optional<double> sec) = 0;
  virtual double started_at() const = 0;
};

class LlamaServer : public ModelServer, public std::enable_shared_from_this<LlamaServer> {
 public:
  static std::shared_ptr<LlamaServer> make(LlamaServerOptions options);
  ~LlamaServer();
  LlamaServer(const LlamaServer&) = delete;
  LlamaServer& operator=(const LlamaServer&) = delete;

  // True when the model file (and its projector) are in the hub cache at the pinned revision.
  bool installed() const override;

  // Sends `body` as a JSON POST (none: a GET) to `path` and returns the decoded answer,
  // starting the server first when it is not running. Throws LlamaUnavailable (no program,
  // model or start), LowDiskSpace, hub errors, LlamaRequestFailed (no answer in time, a broken
  // connection, an error status) or LlamaBadAnswer (not JSON).
  nlohmann::json request(const std::string& path, const std::optional<nlohmann::json>& body = std::nullopt,
                         double timeout = 600) override;

  // Idle time in seconds; none: back to the constructed one. A shorter time applies at once.
  void set_idle(std::optional<double> sec) override;
  // Stops the process now; the next request starts it again.
  void stop() override;
  // A process is set and has not ended. Takes no server lock.
  bool running() const override;

  const std::string& name() const { return options_.name; }
  bool gpu() const { return gpu_.load(); }
  double idle_sec() const;
  double default_idle_sec() const { return options_.idle_sec; }
  // Monotonic seconds at the end of the latest successful start (0 before); callers compare it
  // to notice a restart.
  double started_at() const override;
  int port() const;
  // The child's process id while one is set (diagnostics and tests).
  std::optional<int> pid() const;
  int inflight() const;

  // Stops every server of the process (the agent's shutdown).
  static void stop_all();
  // The normal-exit hook (registered by the first make()): like stop_all, but a server whose
  // lock is held (a start in progress) only gets SIGTERM sent, so exit never waits on a start.
  static void stop_all_at_exit();

 private:
  struct Proc;
  explicit LlamaServer(LlamaServerOptions options);

  void start_locked();
  void stop_locked();
  void arm_idle_locked(std::optional<double> after = std::nullopt);
  void idle_loop();
  bool running_locked() const;
  std::shared_ptr<Proc> proc() const;
  void set_proc(std::shared_ptr<Proc> p);
  static int stop_idle(const LlamaServer* starting);

  LlamaServerOptions options_;
  std::atomic<bool> gpu_;

  mutable std::mutex lock_;
  std::condition_variable idle_cv_;
  std::thread idle_thread_;
  bool closing_ = false;
  std::optional<double> timer_;  // monotonic deadline of the armed idle timer
  double idle_sec_;
  int port_ = 0;
  std::string key_;
  double started_at_ = 0.0;
  int inflight_ = 0;
  std::atomic<double> last_use_{0.0};

  mutable std::mutex proc_mutex_;  // the pointer only, so running() never waits on lock_
  std::shared_ptr<Proc> proc_;
};

// How a served model makes its server from the options it chooses; the agent's makes a
// LlamaServer (LlamaServer::make).
using ServerFactory = std::function<std::shared_ptr<ModelServer>(const LlamaServerOptions&)>;
ServerFactory llama_servers();

namespace llama {
// Seconds on the monotonic clock.
double monotonic();
}  // namespace llama

}  // namespace reelkit::models
