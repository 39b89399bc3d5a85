/*
 * Opens ONNX Runtime sessions on a graphics card through DirectML or on the CPU, and keeps models
 * answering when the card fails. create_session follows a pinned card or a verdict kept per model
 * path, measures when there is no verdict yet, and hands out card sessions wrapped in a
 * GpuSession. A failed card run goes to gpu_failed, which marks the card lost and starts recover;
 * a successful recover raises the generation, and that tells wrappers to reload on the card. Locks
 * nest in one order: lock_, then gpu_lock_, then state_ or sess_mutex_.
 */
#include "reelkit/models/ort_session.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <set>
#include <thread>
#include <tuple>
#include <typeinfo>

#include "reelkit/util/log.h"
#include "reelkit/util/threads.h"
#include "reelkit/util/utf8_ends.h"

// NOTES ON THE DESIGN
// A graphics card is not automatically faster than the CPU (integrated graphics often loses),
// so under "auto" the first model is timed on every card and on the CPU, and each later model
// gets a quick card-against-CPU check; verdicts last for the process. Nothing is stored: each
// agent start measures afresh.
// Card failures (driver updates, resets) move every wrapped session to the CPU; a "gpu-retry"
// thread tries the card at growing intervals and each wrapper moves back at its next run.
// Reads that must not wait for a running measurement go through `state_`, a mutex held only
// around single reads and writes.

namespace reelkit::models {

namespace {

util::Logger log() { return util::get_logger("reelkit.providers.ort_session"); }

// typeid sees the dynamic type because std::exception is polymorphic, so a derived error gives its
// own name. When demangling fails the mangled name is used.
std::string type_name(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  // __cxa_demangle returns malloc'd memory that the caller must free; free accepts the null of a
  // failed call.
  std::free(demangled);
  return name;
}

// The last line of an error's text, at most `limit` characters; its type when the text is
// empty.
std::string error_reason(const std::exception& e, size_t limit) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return type_name(e);
  // Trailing line ends are already stripped, so the last break found here has text after it: "load
  // failed\ndevice removed\n" gives "device removed".
  size_t cut = text.find_last_of("\r\n");
  if (cut != std::string::npos) text = text.substr(cut + 1);
  return util::last_chars(text, limit);
}

// Backslashes count as separators too, so "C:\m\face.onnx" and "m/face.onnx" both give
// "face.onnx". The result is used in log lines.
std::string file_name(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Python's int() of a text: optional blanks and sign around decimal digits.
std::optional<int> parse_int(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\n\r\f\v");
  size_t e = text.find_last_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return std::nullopt;
  std::string t = text.substr(b, e - b + 1);
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  // A sign with no digits after it is not a number.
  if (i == t.size()) return std::nullopt;
  for (size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  try {
    return std::stoi(t);
  } catch (const std::exception&) {
    // The text is all digits by now, so what stoi can still throw is out_of_range, for a number
    // too big for int.
    return std::nullopt;
  }
}

class OrtBackend final : public SessionBackend {
 public:
  explicit OrtBackend(std::shared_ptr<OrtLibrary> library) : library_(std::move(library)) {}
  std::vector<std::string> available_providers() override {
    return library()->available_providers();
  }
  std::shared_ptr<Session> open(const std::string& path, const SessionOptions& options) override {
    return library()->open_session(path, options);
  }
  std::vector<Gpu> list_gpus() override { return models::list_gpus(); }

 private:
  // The process library is looked up at use, so a backend made early still finds it.
  std::shared_ptr<OrtLibrary> library() const { return library_ ? library_ : ort_library(); }
  // Null means the process-wide library, asked for again at every call.
  std::shared_ptr<OrtLibrary> library_;
};

}  // namespace

std::shared_ptr<SessionBackend> ort_backend(std::shared_ptr<OrtLibrary> library) {
  return std::make_shared<OrtBackend>(std::move(library));
}

// start_retry and sleep are not set here, and that selects the runtime's own "gpu-retry" thread
// and its interruptible pause. The steady clock keeps changes of the system time out of timings
// and of the failure window.
RuntimeHooks default_hooks() {
  RuntimeHooks hooks;
  hooks.monotonic = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  return hooks;
}

namespace {
// Every runtime alive, for the shutdown's stop of their retries. A runtime leaves it first
// thing in its destructor, which therefore waits for a stop that is using it.
std::mutex g_runtimes_mutex;
std::set<SessionRuntime*>& runtimes() {
  static auto* all = new std::set<SessionRuntime*>();  // never destroyed: runtimes may outlive statics
  return *all;
}
}  // namespace

// The mutex stays held through the joins, so no runtime can be destroyed while it is being
// stopped. Stopping is not final: a card failure after this call can start a new retry thread.
void stop_gpu_retries() {
  std::lock_guard g(g_runtimes_mutex);
  for (SessionRuntime* runtime : runtimes()) runtime->stop_retry();
}

// ---------------------------------------------------------------------------------------------
// SessionRuntime: processor preference and choice

SessionRuntime::SessionRuntime(std::shared_ptr<SessionBackend> backend, RuntimeHooks hooks)
    : backend_(std::move(backend)), hooks_(std::move(hooks)) {
  std::lock_guard g(g_runtimes_mutex);
  runtimes().insert(this);
}

SessionRuntime::~SessionRuntime() {
  {
    // Released again before stop_retry, so that joining this runtime's thread doesn't hold up the
    // creation or the stop of others.
    std::lock_guard g(g_runtimes_mutex);
    runtimes().erase(this);
  }
  stop_retry();
}

// wrap and gpu_failed call shared_from_this, which needs a runtime that a shared_ptr already owns.
std::shared_ptr<SessionRuntime> SessionRuntime::make(std::shared_ptr<SessionBackend> backend,
                                                     RuntimeHooks hooks) {
  return std::shared_ptr<SessionRuntime>(new SessionRuntime(std::move(backend), std::move(hooks)));
}

// Anything unknown becomes "auto". Only the "gpu:" prefix is checked: "gpu:x" is stored,
// pinned_device throws on it later, and create_session then uses the CPU. Sessions already open
// stay where they are.
void SessionRuntime::set_processor(const std::string& choice) {
  bool valid = choice == "auto" || choice == "cpu" || choice.rfind("gpu:", 0) == 0;
  std::lock_guard g(state_);
  processor_ = valid ? choice : "auto";
}

std::string SessionRuntime::processor() const {
  std::lock_guard g(state_);
  return processor_;
}

// A backend that can't answer counts as one without DirectML, so callers go on with the CPU
// instead of handling an error.
bool SessionRuntime::dml_available() {
  try {
    auto names = backend_->available_providers();
    return std::find(names.begin(), names.end(), "DmlExecutionProvider") != names.end();
  } catch (const std::exception&) {
    return false;
  }
}

// A quick guess without any measurement: it doesn't look at verdicts, so a model can still end up
// on the CPU after a true.
bool SessionRuntime::gpu_likely() {
  return processor() != "cpu" && !gpu_lost_.load() && dml_available();
}

size_t SessionRuntime::failure_count() const {
  std::lock_guard g(state_);
  return failures_.size();
}

// Two levels of optional: an outer none means nothing has been measured yet, an inner none means
// the CPU won, and a value is the winning card's id.
std::optional<std::optional<int>> SessionRuntime::best_gpu() const {
  std::lock_guard g(state_);
  if (!best_set_) return std::nullopt;
  return best_gpu_;
}

std::map<std::string, double> SessionRuntime::benchmark() const {
  std::lock_guard g(state_);
  return benchmark_;
}

// None means this exact path string has not been decided; false means decided for the CPU.
std::optional<bool> SessionRuntime::verdict(const std::string& path) const {
  std::lock_guard g(state_);
  auto it = per_model_.find(path);
  if (it == per_model_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> SessionRuntime::gpu_name() const {
  std::lock_guard g(state_);
  return gpu_name_;
}

void SessionRuntime::set_verdict(const std::string& path, bool use) {
  std::lock_guard g(state_);
  per_model_[path] = use;
}

// Each value is read under its own short lock, so the call doesn't wait for a running measurement,
// though a change in between can show in some fields and not in others.
nlohmann::ordered_json SessionRuntime::processor_options() {
  using nlohmann::ordered_json;
  ordered_json out;
  auto best = best_gpu();
  auto bench = benchmark();
  bool dml = dml_available();
  std::vector<Gpu> gpus = dml ? backend_->list_gpus() : std::vector<Gpu>{};
  out["selected"] = processor();
  if (!best)
    out["auto_choice"] = nullptr;
  else if (!*best)
    out["auto_choice"] = "cpu";
  else
    out["auto_choice"] = "gpu:" + std::to_string(**best);
  out["gpu_supported"] = dml && !gpus.empty();
  // Read once, so that gpu_lost and gpu_retrying in one answer rest on the same state.
  bool lost = gpu_lost_.load();
  out["gpu_lost"] = lost;
  out["gpu_retrying"] = lost && !given_up();
  out["gpu_resets"] = failure_count();
  // Times are in milliseconds under the keys the first measurement writes ("cpu", "gpu:0"). A
  // device that was skipped, failed or never timed gets null rather than 0.
  auto ms = [&](const std::string& key) -> ordered_json {
    auto it = bench.find(key);
    return it == bench.end() ? ordered_json(nullptr) : ordered_json(it->second);
  };
  ordered_json options = ordered_json::array();
  options.push_back({{"id", "cpu"}, {"name", "CPU"}, {"ms", ms("cpu")}});
  for (const Gpu& gpu : gpus) {
    std::string key = "gpu:" + std::to_string(gpu.id);
    options.push_back({{"id", key}, {"name", gpu.name}, {"vram_mb", gpu.vram_mb}, {"ms", ms(key)}});
  }
  out["options"] = std::move(options);
  return out;
}

// The memory arena and memory patterns trade memory for speed; both are off here, so an idle CPU
// session holds on to less.
std::shared_ptr<Session> SessionRuntime::cpu_session(const std::string& path, int threads,
                                                     bool half_precision) {
  SessionOptions options;
  options.intra_op_threads = threads;
  options.inter_op_threads = 1;
  options.cpu_mem_arena = false;
  options.mem_pattern = false;
  // Graph rewrites of float16 models can insert casts that cost more than they save.
  if (half_precision) options.optimization = GraphOptimization::DisableAll;
  return backend_->open(path, options);
}

std::shared_ptr<Session> SessionRuntime::dml_session(const std::string& path, int device) {
  SessionOptions options;
  // DirectML supports neither memory patterns nor parallel execution of a graph, so both this and
  // the sequential mode are required for a card session.
  options.mem_pattern = false;
  options.sequential = true;
  options.log_severity = 3;
  // The order is the preference: operators that DirectML can't take go to the CPU provider.
  options.providers = {{"DmlExecutionProvider", {{"device_id", std::to_string(device)}}},
                       {"CPUExecutionProvider", {}}};
  std::shared_ptr<Session> session;
  {
    // Opening a session works on the card, so it takes the same lock as runs and teardown.
    // create_session already holds this lock while it measures, so it has to be one that a thread
    // can take twice.
    std::lock_guard g(gpu_lock_);
    session = backend_->open(path, options);
  }
  // ONNX Runtime can open a session without the provider that was asked for. Unnoticed, CPU speed
  // would be timed as the card's and a lost card would look recovered.
  auto providers = session->providers();
  if (providers.empty() || providers.front() != "DmlExecutionProvider")
    throw std::runtime_error("DirectML couldn't use GPU " + std::to_string(device));
  return session;
}

// Builds one input tensor per model input for timing and for testing the card. The caller's
// example shape wins when it is there and not empty; otherwise the model's own shape is used.
Feed SessionRuntime::dummy_feed(Session& session, const std::optional<ExampleShapes>& example) {
  Feed feed;
  for (const ValueInfo& input : session.inputs()) {
    std::vector<int64_t> shape;
    const std::vector<int64_t>* given = nullptr;
    if (example) {
      auto it = example->find(input.name);
      if (it != example->end() && !it->second.empty()) given = &it->second;
    }
    if (given != nullptr) {
      shape = *given;
    } else {
      // Free, zero or negative dimensions become 1: an image input of (unknown, 3, 224, 224) is
      // fed as 1x3x224x224.
      for (const Dim& d : input.shape) shape.push_back(d.value && *d.value > 0 ? *d.value : 1);
    }
    ElementType type = ElementType::Float;
    if (input.type == "tensor(int64)")
      type = ElementType::Int64;
    else if (input.type == "tensor(int32)")
      type = ElementType::Int32;
    else if (input.type == "tensor(float16)")
      type = ElementType::Float16;
    feed.insert_or_assign(input.name, Tensor(type, shape));
  }
  return feed;
}

// Average seconds per run, without the first run, which also pays for one-time set-up. When that
// first run alone exceeds `give_up`, its time is returned as it is: too high as an average, but
// enough to lose the comparison. `runs` must be at least 1.
double SessionRuntime::seconds(Session& session, const Feed& feed, int runs,
                               std::optional<double> give_up) {
  double start = now();
  session.run({}, feed);
  double warm = now() - start;
  if (give_up && warm > *give_up) return warm;
  start = now();
  for (int i = 0; i < runs; ++i) session.run({}, feed);
  return (now() - start) / runs;
}

// Times the model on the cards and then on the CPU, and stores the process-wide choice. The caller
// holds lock_ and gpu_lock_ throughout. Should the CPU part throw, best_set_ stays false and the
// next undecided model measures everything again.
bool SessionRuntime::auto_first_measurement(const std::string& path, const std::string& name,
                                            int threads, bool half,
                                            const std::optional<ExampleShapes>& example) {
  std::optional<int> best;
  double best_time = std::numeric_limits<double>::infinity();
  std::optional<Feed> feed;
  bool real_card_seen = false;
  std::vector<Gpu> gpus = backend_->list_gpus();
  // Cards with the most memory go first, so that a real card can rule out built-in graphics before
  // those are timed. Equal sizes keep the backend's order.
  std::stable_sort(gpus.begin(), gpus.end(),
                   [](const Gpu& a, const Gpu& b) { return a.vram_mb > b.vram_mb; });
  for (const Gpu& gpu : gpus) {
    if (real_card_seen && gpu.vram_mb < SHARED_MEMORY_MB) {
      log()->info("{}: {} not timed (built-in graphics; a graphics card already ran it)", name,
                  gpu.name);
      continue;
    }
    double s = 0;
    try {
      auto session = dml_session(path, gpu.id);
      // The feed is built from the first session that opens and reused for the other devices, so
      // all times are for the same input.
      if (!feed || feed->empty()) feed = dummy_feed(*session, example);
      std::optional<double> give_up;
      // Only a card that already has a time sets a limit; the first one is always timed in full.
      if (std::isfinite(best_time)) give_up = best_time * GIVE_UP;
      s = seconds(*session, *feed, 2, give_up);
      std::lock_guard g(gpu_lock_);
      session.reset();
    } catch (const std::exception& e) {
      log()->info("GPU {} ({}) unusable: {}", gpu.id, gpu.name, e.what());
      // An unusable card is passed over and gets no benchmark entry; the remaining ones are still
      // tried.
      continue;
    }
    {
      std::lock_guard g(state_);
      benchmark_["gpu:" + std::to_string(gpu.id)] = s * 1000;
    }
    log()->info("{} on {}: {:.0f} ms", name, gpu.name, s * 1000);
    // Set only after a successful timing, so a big card that fails doesn't keep built-in graphics
    // from being tried.
    if (gpu.vram_mb >= CARD_MEMORY_MB) real_card_seen = true;
    if (s < best_time) {
      best = gpu.id;
      best_time = s;
    }
  }
  auto cpu = cpu_session(path, threads, half);
  if (!feed) feed = dummy_feed(*cpu, example);
  std::optional<double> give_up;
  // Beyond this limit the card has won whatever the exact CPU time is. If the margin were 0.8, a
  // card at 40 ms would give a limit of 50 ms, and any CPU time above that satisfies 40 < time *
  // 0.8. With no usable card there is no limit.
  if (best) give_up = best_time / GPU_MARGIN;
  double cpu_time = seconds(*cpu, *feed, 2, give_up);
  cpu.reset();
  {
    std::lock_guard g(state_);
    benchmark_["cpu"] = cpu_time * 1000;
  }
  log()->info("{} on the CPU: {:.0f} ms", name, cpu_time * 1000);
  std::lock_guard g(state_);
  // Set even when the CPU wins: best_gpu_ is then none, and auto_decide sends later models to the
  // CPU without timing them.
  best_set_ = true;
  best_gpu_ = (best && best_time < cpu_time * GPU_MARGIN) ? best : std::nullopt;
  return best_gpu_.has_value();
}

// Compares only the card that won the first measurement with the CPU, for this one model. The
// times are logged but not put in benchmark_, which keeps the first model's figures. Errors go up
// to create_session, which settles on the CPU.
bool SessionRuntime::auto_quick_check(const std::string& path, const std::string& name, int best,
                                      int threads, bool half,
                                      const std::optional<ExampleShapes>& example) {
  double card_time = 0;
  Feed feed;
  {
    auto session = dml_session(path, best);
    feed = dummy_feed(*session, example);
    card_time = seconds(*session, feed, 2);
    std::lock_guard g(gpu_lock_);
    // The card session is closed before the CPU one is opened, so the model isn't loaded twice at
    // the same time.
    session.reset();
  }
  auto cpu = cpu_session(path, threads, half);
  double cpu_time = seconds(*cpu, feed, 2, card_time / GPU_MARGIN);
  log()->info("{}: CPU {:.0f} ms, GPU {:.0f} ms", name, cpu_time * 1000, card_time * 1000);
  return card_time < cpu_time * GPU_MARGIN;
}

// Nothing measured yet leads to the full measurement, a CPU win there to a plain no, and a winning
// card to the quick check.
bool SessionRuntime::auto_decide(const std::string& path, int threads, bool half_precision,
                                 const std::optional<ExampleShapes>& example) {
  std::string name = file_name(path);
  auto best = best_gpu();
  if (!best) return auto_first_measurement(path, name, threads, half_precision, example);
  if (!*best) return false;
  return auto_quick_check(path, name, **best, threads, half_precision, example);
}

// None for "auto" and "cpu"; "gpu:1" gives 1; "gpu:" or "gpu:x" throws.
std::optional<int> SessionRuntime::pinned_device() const {
  std::string p = processor();
  if (p.rfind("gpu:", 0) != 0) return std::nullopt;
  auto n = parse_int(p.substr(4));
  if (!n) throw std::invalid_argument("invalid graphics card id in \"" + p + "\"");
  return n;
}

// Card ids can change when a driver restarts, so the card is looked up by its remembered name
// first. The pinned or measured id is the fallback, and 0 the last resort.
int SessionRuntime::device() {
  std::optional<int> old = pinned_device();
  if (!old) {
    auto best = best_gpu();
    if (best && *best) old = **best;
  }
  auto name = gpu_name();
  if (name && !name->empty()) {
    for (const Gpu& gpu : backend_->list_gpus())
      if (gpu.name == *name) return gpu.id;
  }
  return old.value_or(0);
}

std::shared_ptr<Session> SessionRuntime::wrap(std::shared_ptr<Session> sess,
                                              const std::string& path, int threads, bool half) {
  auto wrapper = std::make_shared<GpuSession>(shared_from_this(), std::move(sess), path, threads,
                                              half);
  // The registry holds weak pointers, so it never keeps a model loaded. Entries of destroyed
  // wrappers are dropped whenever a new one is added.
  std::lock_guard g(registry_);
  std::erase_if(sessions_, [](const std::weak_ptr<GpuSession>& w) { return w.expired(); });
  sessions_.push_back(wrapper);
  return wrapper;
}

std::shared_ptr<Session> SessionRuntime::create_session(const std::string& path, int threads,
                                                        bool gpu, bool half_precision,
                                                        const std::optional<ExampleShapes>& example) {
  if (!gpu || processor() == "cpu" || gpu_lost_.load() || !dml_available())
    return cpu_session(path, threads, half_precision);
  try {
    // A pinned card is used without any timing and without looking at the verdict.
    if (auto pinned = pinned_device()) {
      remember(path, *pinned, example);
      return wrap(dml_session(path, *pinned), path, threads, half_precision);
    }
    bool use = false;
    std::optional<int> device_id;
    {
      // Held for the whole measurement: a second thread that opens the same model waits here and
      // then finds the verdict instead of measuring again.
      std::lock_guard l(lock_);
      if (!verdict(path)) {
        bool decided = false;
        {
          // Keeps other models' card runs out of the measurement, where they would distort the
          // times.
          std::lock_guard g(gpu_lock_);
          decided = auto_decide(path, threads, half_precision, example);
        }
        set_verdict(path, decided);
      }
      use = verdict(path).value_or(false);
      auto best = best_gpu();
      if (best) device_id = *best;
    }
    if (use && device_id) {
      remember(path, *device_id, example);
      return wrap(dml_session(path, *device_id), path, threads, half_precision);
    }
  } catch (const std::exception& e) {
    log()->warn("GPU unavailable for {}, using the CPU: {}", path, e.what());
    // The false verdict lets later calls under "auto" for this path go straight to the CPU instead
    // of failing on the card each time.
    std::lock_guard l(lock_);
    set_verdict(path, false);
  }
  return cpu_session(path, threads, half_precision);
}

// ---------------------------------------------------------------------------------------------
// Failover

size_t SessionRuntime::failures_in_window(double t) const {
  std::lock_guard g(state_);
  return static_cast<size_t>(std::count_if(failures_.begin(), failures_.end(), [&](double f) {
    return t - f < FAILURE_WINDOW_SEC;
  }));
}

// Old failures leave the window, so a card that fails now and then keeps being retried; only
// MAX_FAILURES within FAILURE_WINDOW_SEC end it.
bool SessionRuntime::given_up() {
  return failures_in_window(now()) >= static_cast<size_t>(MAX_FAILURES);
}

// Keeps what a recovery needs: a model to test with and the card's name. The first model and the
// first name stay; later calls change neither.
void SessionRuntime::remember(const std::string& path, int device,
                              const std::optional<ExampleShapes>& example) {
  bool need_name = false;
  {
    std::lock_guard g(state_);
    need_name = !gpu_name_.has_value();
    if (!probe_) probe_ = std::make_pair(path, example);
  }
  if (need_name) {
    // The cards are listed outside state_, which is only meant for short reads and writes, hence
    // the second check before the name is stored.
    for (const Gpu& gpu : backend_->list_gpus()) {
      if (gpu.id == device) {
        std::lock_guard g(state_);
        if (!gpu_name_) gpu_name_ = gpu.name;
        break;
      }
    }
  }
}

void SessionRuntime::gpu_failed(const std::exception& error) {
  {
    std::lock_guard l(lock_);
    // Several threads can fail on the same loss. The first records it and the others leave here,
    // so one loss counts as one failure.
    if (gpu_lost_.load()) return;
    gpu_lost_ = true;
    bool have_probe = false;
    {
      std::lock_guard g(state_);
      failures_.push_back(now());
      have_probe = probe_.has_value();
    }
    std::string reason = error_reason(error, 200);
    // Returning here skips the sweep below and the retry. Each wrapper then moves itself to the
    // CPU at its next run, because gpu_lost_ is set.
    if (given_up() || !have_probe) {
      log()->warn(
          "The graphics card stopped responding ({}), {} times in {} min. Image models will use "
          "the CPU until the agent restarts.",
          reason, failures_in_window(now()), static_cast<int>(FAILURE_WINDOW_SEC) / 60);
      return;
    }
    log()->warn(
        "The graphics card stopped responding ({}), often a driver update installing. Image "
        "models use the CPU and the card is tried again in {} s.",
        reason, static_cast<int>(RETRY_SEC[0]));
  }
  // Strong pointers keep the wrappers alive during the moves, and registry_ is free again before
  // the slow loading of CPU sessions starts.
  std::vector<std::shared_ptr<GpuSession>> snapshot;
  {
    std::lock_guard g(registry_);
    for (auto& w : sessions_)
      if (auto s = w.lock()) snapshot.push_back(std::move(s));
  }
  for (auto& wrapper : snapshot) {
    // Taken per wrapper, so a card run under way finishes before its model is moved.
    std::lock_guard g(gpu_lock_);
    if (wrapper->on_cpu()) continue;
    try {
      wrapper->to_cpu();
    } catch (const std::exception& e) {
      // Not fatal: the wrapper tries the move again at its next run while the card is lost.
      log()->debug("couldn't move {} to the CPU yet: {}", wrapper->path(), e.what());
    }
  }
  snapshot.clear();
  if (hooks_.start_retry) {
    // The hook may run the closure at any later time, so the closure shares ownership of the
    // runtime.
    auto self = shared_from_this();
    hooks_.start_retry([self] { self->recover(); });
  } else {
    start_retry_thread();
  }
}

// The thread sees the runtime through `this`: it never owns it, so the runtime's last owner
// (never this thread) destroys it, and the destructor joins the thread.
void SessionRuntime::start_retry_thread() {
  std::lock_guard g(retry_mutex_);
  // While a stop is under way no new thread may start, or the stop would return with a retry
  // running.
  if (retry_stops_ > 0) return;
  if (retry_thread_.joinable()) {
    // A loop under way tries the card for this failure too, as recover's own lock would have
    // a second loop leave at once.
    if (!retry_done_) return;
    // Joining under the lock can't deadlock: setting retry_done_ is the last thing the thread
    // needs this lock for.
    retry_thread_.join();
  }
  // Under way only once its thread is there (which sets the end under this lock); with no
  // thread to be had the card stays lost until a later failure starts the retry.
  try {
    retry_thread_ = util::start_thread("gpu-retry", [this] {
      recover();
      std::lock_guard done(retry_mutex_);
      retry_done_ = true;
    });
  } catch (const util::ThreadUnavailable&) {
    return;
  }
  retry_done_ = false;
}

// Wakes the retry thread and waits for it, including a card test it may be in the middle of. The
// thread is moved out and joined without the lock, because it needs retry_mutex_ to leave its
// pause and to finish.
void SessionRuntime::stop_retry() {
  std::thread ending;
  {
    std::lock_guard g(retry_mutex_);
    // A count rather than a flag, since stops can overlap and the first to end must not cancel the
    // other.
    ++retry_stops_;
    ending = std::move(retry_thread_);
  }
  retry_cv_.notify_all();
  if (ending.joinable()) ending.join();
  std::lock_guard g(retry_mutex_);
  --retry_stops_;
  retry_done_ = !retry_thread_.joinable();
}

// Sleeps until the time is up or a stop begins. The condition is checked before waiting, so a stop
// that came just earlier isn't missed.
void SessionRuntime::pause(double seconds) {
  std::unique_lock g(retry_mutex_);
  retry_cv_.wait_for(g, std::chrono::duration<double>(seconds), [this] { return retry_stops_ > 0; });
}

bool SessionRuntime::retry_stopping() {
  std::lock_guard g(retry_mutex_);
  return retry_stops_ > 0;
}

bool SessionRuntime::recover() {
  if (hooks_.sleep) return recover(hooks_.sleep);
  return recover([this](double seconds) { pause(seconds); });
}

// Waits, then tests the card with a real load and run, once per entry of RETRY_SEC. True means the
// card is in use again; false means a stop, no success, or another recovery already running.
bool SessionRuntime::recover(const std::function<void(double)>& sleep) {
  std::unique_lock recovering(recovering_, std::try_to_lock);
  if (!recovering.owns_lock()) return false;
  for (double wait : RETRY_SEC) {
    sleep(wait);
    if (retry_stopping()) {
      log()->info("The agent is stopping; the graphics card isn't tried again.");
      return false;
    }
    if (!gpu_lost_.load()) return true;
    int device_id = 0;
    try {
      // Asked anew at every attempt, as the card may return under another id.
      device_id = device();
      std::optional<std::pair<std::string, std::optional<ExampleShapes>>> probe;
      {
        std::lock_guard g(state_);
        probe = probe_;
      }
      if (!probe) throw std::runtime_error("no model to test the card with");
      auto session = dml_session(probe->first, device_id);
      std::lock_guard g(gpu_lock_);
      // One run is part of the test, as a session that merely opens doesn't show that the card
      // computes. The time it returns isn't needed.
      seconds(*session, dummy_feed(*session, probe->second), 1);
      session.reset();
    } catch (const std::exception& e) {
      log()->info("The graphics card isn't back yet ({})", error_reason(e, 120));
      continue;
    }
    double since = 0;
    {
      std::lock_guard l(lock_);
      {
        std::lock_guard g(state_);
        // Only a card's win is updated to the new id; a win of the CPU stays as measured.
        if (best_set_ && best_gpu_) best_gpu_ = device_id;
        since = failures_.empty() ? 0 : now() - failures_.back();
      }
      // Raised before the card is marked as back, so a wrapper that sees the card available also
      // sees a generation other than its own.
      generation_ += 1;
      gpu_lost_ = false;
    }
    log()->info("The graphics card is back after {:.0f} s; image models use it again.", since);
    return true;
  }
  log()->warn(
      "The graphics card didn't come back; image models use the CPU until the agent restarts.");
  return false;
}

// ---------------------------------------------------------------------------------------------
// GpuSession

GpuSession::GpuSession(std::shared_ptr<SessionRuntime> runtime, std::shared_ptr<Session> sess,
                       std::string path, int threads, bool half_precision)
    : runtime_(std::move(runtime)),
      sess_(std::move(sess)),
      path_(std::move(path)),
      threads_(threads),
      half_(half_precision),
      gen_(runtime_->generation()) {}

GpuSession::~GpuSession() {
  // Never tear a card session down while another thread runs on the card.
  std::lock_guard g(runtime_->gpu_lock_);
  std::lock_guard s(sess_mutex_);
  sess_.reset();
}

std::shared_ptr<Session> GpuSession::current() const {
  std::lock_guard s(sess_mutex_);
  return sess_;
}

// Reads both under one lock; two separate reads could pair the old session with the new flag.
std::pair<std::shared_ptr<Session>, bool> GpuSession::snapshot() const {
  std::lock_guard s(sess_mutex_);
  return {sess_, on_cpu_.load()};
}

// The session and the flag change together under the session lock: a reader must never pair a
// card session with "on the CPU" and run it without the card lock.
void GpuSession::to_cpu() {
  // Loaded before the session lock is taken, so readers aren't held up, and a failed load leaves
  // the present session and flag as they were.
  auto cpu = runtime_->cpu_session(path_, threads_, half_);
  std::lock_guard s(sess_mutex_);
  sess_ = std::move(cpu);
  on_cpu_ = true;
}

void GpuSession::back_to_gpu() {
  try {
    auto card = runtime_->dml_session(path_, runtime_->device());
    std::lock_guard s(sess_mutex_);
    sess_ = std::move(card);
    on_cpu_ = false;
  } catch (const std::exception& e) {
    log()->info("Couldn't move {} back to the graphics card: {}", path_, e.what());
  }
  // Updated after a failed move as well. Otherwise every run would try to load the model on the
  // card again; now it stays on the CPU until the next recovery.
  gen_ = runtime_->generation();
}

std::vector<Tensor> GpuSession::run(const std::vector<std::string>& output_names,
                                    const Feed& feed) {
  // Wrappers move themselves when they are used: to the CPU if the card is lost, and back once a
  // recovery has passed that this wrapper hasn't followed yet.
  if (!on_cpu_ && runtime_->gpu_lost()) {
    to_cpu();
  } else if (on_cpu_ && !runtime_->gpu_lost() && gen_ != runtime_->generation()) {
    back_to_gpu();
  }
  auto [sess, cpu] = snapshot();
  if (cpu) return sess->run(output_names, feed);  // CPU runs take no lock
  std::exception_ptr card_error;
  {
    std::unique_lock g(runtime_->gpu_lock_);
    // The session is read again under the card lock: while this thread waited, a failing run
    // elsewhere may have moved this model to the CPU, and the card session read before then
    // belongs to a card that is gone.
    std::tie(sess, cpu) = snapshot();
    if (!cpu) {
      try {
        return sess->run(output_names, feed);
      } catch (const std::exception&) {
        // Kept and handled after the card lock is released: gpu_failed takes lock_ and then
        // gpu_lock_, as create_session does, and calling it from in here would reverse that order
        // and could deadlock.
        card_error = std::current_exception();
      }
    }
  }
  // Reached with cpu set only if the model was moved while this thread waited for the card;
  // nothing has failed in this call.
  if (cpu) return sess->run(output_names, feed);
  // Every error of a card run is a card failure, and it never reaches the caller: the call is
  // repeated on the CPU. When another thread moved this model meanwhile, the failure is
  // already recorded and only the call is repeated.
  if (!on_cpu_) {
    try {
      std::rethrow_exception(card_error);
    } catch (const std::exception& e) {
      runtime_->gpu_failed(e);
    }
    // gpu_failed can return without its sweep, when the loss is already recorded or the card is
    // given up, so this wrapper makes sure of its own move.
    to_cpu();
  }
  std::tie(sess, cpu) = snapshot();
  if (cpu) return sess->run(output_names, feed);
  // Moved back to the card in the meantime (a retry succeeded): a card run, under the lock.
  std::lock_guard g(runtime_->gpu_lock_);
  return current()->run(output_names, feed);
}

// ---------------------------------------------------------------------------------------------
// Process-wide runtime

SessionRuntime& ort_sessions() {
  // Created at first use, once even when several threads arrive together. The free functions below
  // share this runtime, and with it one processor choice, one set of verdicts and one card state.
  static std::shared_ptr<SessionRuntime> runtime = SessionRuntime::make(ort_backend());
  return *runtime;
}

void set_processor(const std::string& choice) { ort_sessions().set_processor(choice); }
std::string processor() { return ort_sessions().processor(); }
bool dml_available() { return ort_sessions().dml_available(); }
bool gpu_likely() { return ort_sessions().gpu_likely(); }
nlohmann::ordered_json processor_options() { return ort_sessions().processor_options(); }
std::shared_ptr<Session> create_session(const std::string& path, int threads, bool gpu,
                                        bool half_precision,
                                        const std::optional<ExampleShapes>& example) {
  return ort_sessions().create_session(path, threads, gpu, half_precision, example);
}

}  // namespace reelkit::models
