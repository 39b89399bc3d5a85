// ONNX Runtime sessions on the processor the user chose, or on the fastest one (measured on
// the first model loaded, never assumed), and the failover that moves models off a graphics
// card that stops responding and back once it answers again.
//
// Ownership: one SessionRuntime per agent process (ort_sessions()), made on first use and
// never saved; tests make their own with a fake backend, clock and sleep. Sessions handed out
// belong to the caller; a card session is a GpuSession wrapper that the runtime tracks weakly.
// The retry loop after a card failure runs on a thread the runtime owns: stop_retry (for every
// runtime: stop_gpu_retries, from the agent's shutdown) and the destructor wake and join it.
// Locks: `lock_` (plain: per-model verdicts, the chosen card, failure records) and
// `gpu_lock_` (re-entrant: every use of the card: card session creation, timing, card runs,
// release). Order: `recovering_` before both; `lock_` before `gpu_lock_`, never the reverse.
// processor(), processor_options(), gpu_likely() and device() never wait on `lock_`.
// Every public call is thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "reelkit/models/gpus.h"
#include "reelkit/models/onnx_runtime.h"

namespace reelkit::models {

inline constexpr double GPU_MARGIN = 0.7;
inline constexpr int GIVE_UP = 3;
inline constexpr int64_t SHARED_MEMORY_MB = 1024;
inline constexpr int64_t CARD_MEMORY_MB = 2048;
inline constexpr std::array<double, 5> RETRY_SEC{15, 30, 60, 120, 300};
inline constexpr int MAX_FAILURES = 3;
inline constexpr double FAILURE_WINDOW_SEC = 1800;

// Input name to a full input shape, for the zero-filled timing inputs.
using ExampleShapes = std::map<std::string, std::vector<int64_t>>;

// What the runtime needs of the machine: ONNX Runtime and the graphics cards.
class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  // Throws when ONNX Runtime cannot be loaded.
  virtual std::vector<std::string> available_providers() = 0;
  virtual std::shared_ptr<Session> open(const std::string& path, const SessionOptions& options) = 0;
  virtual std::vector<Gpu> list_gpus() = 0;
};

// ONNX Runtime through the given library (default: ort_library()) and the cards of list_gpus().
std::shared_ptr<SessionBackend> ort_backend(std::shared_ptr<OrtLibrary> library = nullptr);

// The runtime's effects on time, replaceable in tests.
struct RuntimeHooks {
  std::function<double()> monotonic;  // seconds, high resolution
  // Pause of the retry loop; none: the runtime's own, which its retry's stop cuts short.
  std::function<void(double)> sleep;
  // Runs the retry body; none: on the runtime's own "gpu-retry" thread, which the runtime's
  // stop_retry and its destruction wake and join.
  std::function<void(std::function<void()>)> start_retry;
};
// The real clock; the retry's pause and thread the runtime's own.
RuntimeHooks default_hooks();

// The agent's shutdown: ends the retry loop of every runtime of the process (see stop_retry).
void stop_gpu_retries();

class GpuSession;

class SessionRuntime : public std::enable_shared_from_this<SessionRuntime> {
 public:
  static std::shared_ptr<SessionRuntime> make(std::shared_ptr<SessionBackend> backend,
                                              RuntimeHooks hooks = default_hooks());

  // "auto", "cpu" or "gpu:<id>"; anything else stores "auto". Affects later sessions only.
  void set_processor(const std::string& choice);
  std::string processor() const;
  bool dml_available();
  bool gpu_likely();
  nlohmann::ordered_json processor_options();

  std::shared_ptr<Session> create_session(const std::string& path, int threads, bool gpu = true,
                                          bool half_precision = false,
                                          const std::optional<ExampleShapes>& example = std::nullopt);

  // ---- the steps above, used by the failover and by tests ----
  std::shared_ptr<Session> cpu_session(const std::string& path, int threads,
                                       bool half_precision = false);
  std::shared_ptr<Session> dml_session(const std::string& path, int device);
  Feed dummy_feed(Session& session, const std::optional<ExampleShapes>& example = std::nullopt);
  double seconds(Session& session, const Feed& feed, int runs = 2,
                 std::optional<double> give_up = std::nullopt);
  bool auto_decide(const std::string& path, int threads, bool half_precision = false,
                   const std::optional<ExampleShapes>& example = std::nullopt);
  int device();

  // ---- failover ----
  void gpu_failed(const std::exception& error);
  bool given_up();
  void remember(const std::string& path, int device, const std::optional<ExampleShapes>& example);
  bool recover(const std::function<void(double)>& sleep);
  bool recover();
  // Wakes a retry loop that waits between tries and joins the runtime's retry thread; the
  // loop gives up, leaving the card lost. A later failure starts a new loop.
  void stop_retry();
  ~SessionRuntime();

  // Read-only views for callers and tests.
  bool gpu_lost() const { return gpu_lost_.load(); }
  int generation() const { return generation_.load(); }
  size_t failure_count() const;
  // "unset" as nullopt-of-optional: outer none = unset, inner none = the CPU won.
  std::optional<std::optional<int>> best_gpu() const;
  std::map<std::string, double> benchmark() const;
  std::optional<bool> verdict(const std::string& path) const;
  std::optional<std::string> gpu_name() const;

 private:
  friend class GpuSession;
  SessionRuntime(std::shared_ptr<SessionBackend> backend, RuntimeHooks hooks);

  double now() const { return hooks_.monotonic(); }
  std::shared_ptr<Session> wrap(std::shared_ptr<Session> sess, const std::string& path,
                                int threads, bool half);
  std::optional<int> pinned_device() const;  // throws when the id is not a whole number
  void set_verdict(const std::string& path, bool use);
  size_t failures_in_window(double now) const;
  bool auto_first_measurement(const std::string& path, const std::string& name, int threads,
                              bool half, const std::optional<ExampleShapes>& example);
  bool auto_quick_check(const std::string& path, const std::string& name, int best, int threads,
                        bool half, const std::optional<ExampleShapes>& example);

  std::shared_ptr<SessionBackend> backend_;
  RuntimeHooks hooks_;

  std::mutex lock_;
  std::recursive_mutex gpu_lock_;
  std::mutex recovering_;
  // Guards single reads and writes of the values below, so the views never wait on lock_.
  mutable std::mutex state_;

  std::string processor_ = "auto";
  bool best_set_ = false;
  std::optional<int> best_gpu_;
  std::map<std::string, double> benchmark_;
  std::map<std::string, bool> per_model_;
  std::vector<double> failures_;
  std::optional<std::string> gpu_name_;
  std::optional<std::pair<std::string, std::optional<ExampleShapes>>> probe_;
  std::atomic<bool> gpu_lost_{false};
  std::atomic<int> generation_{0};

  std::mutex registry_;
  std::vector<std::weak_ptr<GpuSession>> sessions_;

  // The runtime's own retry thread (without a start_retry hook) and what its pause waits on.
  void start_retry_thread();
  void pause(double seconds);
  bool retry_stopping();
  std::mutex retry_mutex_;
  std::condition_variable retry_cv_;
  int retry_stops_ = 0;    // stops under way
  bool retry_done_ = true; // the thread's loop has returned (it may still be joinable)
  std::thread retry_thread_;
};

// A card session that moves to the CPU when the card fails and back once it works again.
class GpuSession final : public Session {
 public:
  GpuSession(std::shared_ptr<SessionRuntime> runtime, std::shared_ptr<Session> sess,
             std::string path, int threads, bool half_precision);
  ~GpuSession() override;

  std::vector<ValueInfo> inputs() const override { return current()->inputs(); }
  std::vector<ValueInfo> outputs() const override { return current()->outputs(); }
  std::vector<std::string> providers() const override { return current()->providers(); }
  std::vector<Tensor> run(const std::vector<std::string>& output_names, const Feed& feed) override;

  bool on_cpu() const { return on_cpu_.load(); }
  const std::string& path() const { return path_; }
  void to_cpu();
  void back_to_gpu();

 private:
  std::shared_ptr<Session> current() const;
  // The session and whether it is the CPU one, read together.
  std::pair<std::shared_ptr<Session>, bool> snapshot() const;

  std::shared_ptr<SessionRuntime> runtime_;
  mutable std::mutex sess_mutex_;
  std::shared_ptr<Session> sess_;
  std::string path_;
  int threads_;
  bool half_;
  std::atomic<bool> on_cpu_{false};
  std::atomic<int> gen_;
};

// The process-wide runtime on ONNX Runtime and the real cards.
SessionRuntime& ort_sessions();

// Shortcuts to ort_sessions().
void set_processor(const std::string& choice);
std::string processor();
bool dml_available();
bool gpu_likely();
nlohmann::ordered_json processor_options();
std::shared_ptr<Session> create_session(const std::string& path, int threads, bool gpu = true,
                                        bool half_precision = false,
                                        const std::optional<ExampleShapes>& example = std::nullopt);

}  // namespace reelkit::models
