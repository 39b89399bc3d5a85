/*
 * Runs the session runtime on a scripted backend and a fake clock, so that processor choice,
 * timing and failover give exact, repeatable numbers. A fake session moves the clock by a set time
 * per run and returns where it ran: 0 for the CPU, 100 plus the device id for a card. The
 * fixture's hooks record sleeps and queue retries instead of starting them, so a test plays a
 * retry by calling the stored function. Failover tests change the backend's switches between calls
 * to take the card away and bring it back. The closing tests use the runtime's own retry thread
 * and the real ONNX Runtime library.
 */
#include "reelkit/models/ort_session.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "reelkit/util/threads.h"
#include "tests/models/support.h"
#include "tests/support/threads.h"

namespace reelkit::models {
namespace {

// ---- a card backend with time per run and failures on demand ----

struct FakeClock {
  // Guards t, because sessions run from several threads move the clock while the runtime reads it.
  std::mutex m;
  double t = 1000.0;
  double now() {
    std::lock_guard g(m);
    return t;
  }
  void advance(double s) {
    std::lock_guard g(m);
    t += s;
  }
};

// One request to open a session. It is recorded before the backend decides whether to refuse, so
// failed attempts are in the list too.
struct Opened {
  std::string path;
  SessionOptions options;
  std::optional<int> device;  // none: a CPU session
};

// Declared ahead because the session points to the backend while the backend creates sessions.
// FakeSession::run and inputs are defined after both classes; run needs the backend's full
// definition.
class FakeBackend;

// device_ decides whether a run counts as a card run, while providers_ is just what the session
// reports. backend_ is a plain pointer without ownership, so the backend must outlive its
// sessions.
class FakeSession final : public Session {
 public:
  FakeSession(FakeBackend* backend, std::optional<int> device, std::vector<std::string> providers)
      : backend_(backend), device_(device), providers_(std::move(providers)) {}
  std::vector<ValueInfo> inputs() const override;
  std::vector<ValueInfo> outputs() const override {
    return {{"where", "tensor(float)", ElementType::Float, {Dim::fixed(1)}}};
  }
  std::vector<std::string> providers() const override { return providers_; }
  std::vector<Tensor> run(const std::vector<std::string>&, const Feed& feed) override;

  FakeBackend* backend_;
  std::optional<int> device_;
  std::vector<std::string> providers_;
  // Counted per session, so each newly opened session has a first run of its own, which may take
  // the separate warm-up time.
  std::atomic<int> runs_{0};
};

// Tests steer it through its public fields, which open() and the sessions' run() read at each
// call. A change therefore also affects sessions that are already open.
class FakeBackend final : public SessionBackend {
 public:
  explicit FakeBackend(FakeClock* clock) : clock_(clock) {}

  std::vector<std::string> available_providers() override {
    if (!ort_ok) throw OrtUnavailable("no library");
    if (dml) return {"DmlExecutionProvider", "CPUExecutionProvider"};
    return {"CPUExecutionProvider"};
  }

  // Records the request first, then serves the CPU or checks the card. A request counts as a card
  // request when DirectML is the first provider, and the device id is read from the text of that
  // provider's first option.
  std::shared_ptr<Session> open(const std::string& path, const SessionOptions& options) override {
    std::lock_guard g(m);
    std::optional<int> device;
    if (!options.providers.empty() && options.providers[0].name == "DmlExecutionProvider")
      device = std::stoi(options.providers[0].options.at(0).second);
    opened.push_back({path, options, device});
    if (!device) {
      if (cpu_open_fails) throw std::runtime_error("cpu session refused");
      return std::make_shared<FakeSession>(this, std::nullopt,
                                           std::vector<std::string>{"CPUExecutionProvider"});
    }
    bool known = false;
    // A card opens only while it is in gpus. With just device 0 listed, a request for 7 throws "no
    // DirectML device 7", unless open_error replaces the text.
    for (const Gpu& gpu : gpus) known |= gpu.id == *device;
    if (!known || card_down || open_fails.count(*device))
      throw std::runtime_error(open_error.empty() ? "no DirectML device " + std::to_string(*device)
                                                  : open_error);
    // The card request succeeds but yields a session that reports and uses the CPU, as when ONNX
    // Runtime falls back without an error.
    if (cpu_fallback)
      return std::make_shared<FakeSession>(this, std::nullopt,
                                           std::vector<std::string>{"CPUExecutionProvider"});
    return std::make_shared<FakeSession>(
        this, device, std::vector<std::string>{"DmlExecutionProvider", "CPUExecutionProvider"});
  }

  std::vector<Gpu> list_gpus() override {
    std::lock_guard g(m);
    return gpus;
  }

  // Counts attempts, including refused ones. Tests compare this number before and after a step to
  // show whether the card was touched.
  size_t card_opens() {
    std::lock_guard g(m);
    size_t n = 0;
    for (auto& o : opened) n += o.device.has_value();
    return n;
  }

  FakeClock* clock_;
  std::mutex m;
  bool ort_ok = true;
  bool dml = true;
  std::vector<Gpu> gpus;
  // A device without an entry takes 0.01 s per run.
  std::map<int, double> card_sec;       // seconds per run by device
  std::map<int, double> card_warm_sec;  // a first run that differs
  double cpu_sec = 0.014;
  std::optional<double> cpu_warm_sec;
  std::set<int> open_fails;
  bool cpu_open_fails = false;
  bool cpu_fallback = false;
  // Stays in force until cleared and blocks both opening and running, whereas card_run_failures
  // makes a set number of runs fail and leaves opening alone.
  std::atomic<bool> card_down{false};
  std::atomic<int> card_run_failures{0};
  std::string card_error = "DXGI_ERROR_DEVICE_REMOVED";
  std::string open_error;
  std::atomic<int> cpu_run_failures{0};
  std::atomic<int> cpu_runs{0};
  // Called inside a card run before the failure check, so the callback can still make that same
  // run fail.
  std::function<void()> during_card_run;
  std::atomic<int> card_runs{0};
  std::vector<Opened> opened;
};

std::vector<ValueInfo> FakeSession::inputs() const {
  return {{"pixel_values", "tensor(float)", ElementType::Float,
           {Dim::named("batch"), Dim::fixed(3), Dim::named("height"), Dim::named("width")}}};
}

std::vector<Tensor> FakeSession::run(const std::vector<std::string>&, const Feed& feed) {
  if (!feed.count("pixel_values")) throw std::runtime_error("missing input pixel_values");
  // The old value is compared, so this is true for the first run of this session and false
  // afterwards, even if that first run throws.
  bool first = runs_++ == 0;
  if (device_) {
    backend_->card_runs++;
    if (backend_->during_card_run) backend_->during_card_run();
    // fetch_sub returns the value before the decrement: set to 1, this run fails and the next sees
    // 0 and passes. The count then drops below zero harmlessly, since tests assign a new value
    // instead of adding. A failing run throws before the clock moves, so it takes no time.
    if (backend_->card_down || backend_->card_run_failures.fetch_sub(1) > 0)
      throw std::runtime_error(backend_->card_error);
    double sec = backend_->card_sec.count(*device_) ? backend_->card_sec[*device_] : 0.01;
    if (first && backend_->card_warm_sec.count(*device_)) sec = backend_->card_warm_sec[*device_];
    backend_->clock_->advance(sec);
  } else {
    backend_->cpu_runs++;
    if (backend_->cpu_run_failures.fetch_sub(1) > 0) throw std::runtime_error("bad input on the CPU");
    backend_->clock_->advance(first && backend_->cpu_warm_sec ? *backend_->cpu_warm_sec : backend_->cpu_sec);
  }
  // The result carries the place of the run, so a test can tell a card run on device 1 (101) from
  // a CPU run (0) without looking inside the wrapper.
  float where = device_ ? 100.0f + static_cast<float>(*device_) : 0.0f;
  return {Tensor::of_floats({1}, std::vector<float>{where})};
}

// ---- fixture ----

class RuntimeTest : public ::testing::Test {
 protected:
  // Some tests call this again in a loop to get a new backend and runtime with nothing remembered.
  // The clock and the log capture are not reset, so time runs on and log counts add up over the
  // rounds.
  void SetUp() override {
    backend = std::make_shared<FakeBackend>(&clock);
    sleeps.clear();
    retries.clear();
    on_sleep = nullptr;
    RuntimeHooks hooks;
    hooks.monotonic = [this] { return clock.now(); };
    // The sleep is recorded and the clock moved before on_sleep is called, so the callback
    // receives 1 at the first sleep and sees the time after it.
    hooks.sleep = [this](double s) {
      sleeps.push_back(s);
      clock.advance(s);
      if (on_sleep) on_sleep(sleeps.size());
    };
    // The retry loop is stored, not run. Calling retries[0]() later plays it to its end on the
    // test's own thread.
    hooks.start_retry = [this](std::function<void()> body) { retries.push_back(std::move(body)); };
    runtime = SessionRuntime::make(backend, hooks);
  }

  // Runs the session once on a 1x3x1x1 input and returns the place code. The call is not free of
  // effects: it advances the clock and can trigger a failover or a move back to the card.
  float where(Session& s) {
    Feed feed = {{"pixel_values", Tensor(ElementType::Float, {1, 3, 1, 1})}};
    return s.run({}, feed)[0].to_floats()[0];
  }
  // True for a session that can move between card and CPU, even while it is on the CPU. A plain
  // CPU session gives false.
  static bool wrapped(const std::shared_ptr<Session>& s) {
    return dynamic_cast<GpuSession*>(s.get()) != nullptr;
  }

  FakeClock clock;
  std::shared_ptr<FakeBackend> backend;
  std::shared_ptr<SessionRuntime> runtime;
  std::vector<double> sleeps;
  std::function<void(size_t)> on_sleep;
  std::vector<std::function<void()>> retries;
  test::LogCapture logs{"reelkit.providers.ort_session"};
};

constexpr float CPU = 0.0f;
float card(int id) { return 100.0f + static_cast<float>(id); }

// ---- preference and plain sessions ----

TEST_F(RuntimeTest, SetProcessorKeepsOnlyKnownForms) {
  // Matching is exact, so case and spaces matter. Anything starting with "gpu:" is stored even
  // when the id is missing or no number; such an id shows up as an error later, when a session is
  // created. Other unknown text becomes "auto".
  std::vector<std::pair<std::string, std::string>> cases = {
      {"cpu", "cpu"},   {"gpu:1", "gpu:1"}, {"auto", "auto"}, {"gpu", "auto"},
      {"GPU:1", "auto"}, {"gpu:", "gpu:"},  {"gpu:x", "gpu:x"}, {"", "auto"},
      {"Cpu", "auto"},  {" cpu", "auto"}};
  for (const auto& [choice, stored] : cases) {
    // Starting from "cpu" makes sure that an "auto" result was set by the next call and is not
    // just the value left from the previous case.
    runtime->set_processor("cpu");
    runtime->set_processor(choice);
    EXPECT_EQ(runtime->processor(), stored) << "choice \"" << choice << "\"";
  }
}

TEST_F(RuntimeTest, CpuSessionsWhenTheCardIsNotAnOption) {
  // A usable card is listed throughout, so each case ends on the CPU because of its own setting
  // and not for want of a card.
  backend->gpus = {{0, "Card", 8192}};
  struct Case {
    std::string label;
    std::string processor;
    bool gpu;
    bool dml;
    bool ort_ok;
  };
  std::vector<Case> cases = {
      {"gpu false", "auto", false, true, true},
      {"gpu false when pinned", "gpu:0", false, true, true},
      {"preference cpu", "cpu", true, true, true},
      {"no DirectML", "auto", true, false, true},
      {"no ONNX Runtime", "gpu:0", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    backend->dml = c.dml;
    // With ort_ok false, asking for the providers throws. The runtime has to take that as "no
    // card" and go on, because the fake still opens CPU sessions.
    backend->ort_ok = c.ort_ok;
    runtime->set_processor(c.processor);
    auto s = runtime->create_session("m.onnx", 3, c.gpu);
    EXPECT_FALSE(wrapped(s));
    EXPECT_EQ(where(*s), CPU);
  }
  // No verdict, no best card and no card request: these cases must return before any measuring, or
  // a later change of preference would find a choice already made.
  EXPECT_EQ(backend->card_opens(), 0u);
  EXPECT_FALSE(runtime->verdict("m.onnx").has_value());
  EXPECT_FALSE(runtime->best_gpu().has_value());
}

TEST_F(RuntimeTest, SessionOptionsOfEachProcessor) {
  backend->gpus = {{0, "Card", 8192}};
  runtime->cpu_session("a.onnx", 4, false);
  // The third argument turns graph optimization off; without it the option stays unset and the
  // library's default applies.
  runtime->cpu_session("b.onnx", 2, true);
  runtime->dml_session("c.onnx", 0);
  ASSERT_EQ(backend->opened.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    const SessionOptions& o = backend->opened[i].options;
    EXPECT_EQ(o.intra_op_threads, i == 0 ? 4 : 2);
    EXPECT_EQ(o.inter_op_threads, 1);
    EXPECT_EQ(o.cpu_mem_arena, false);
    EXPECT_EQ(o.mem_pattern, false);
    EXPECT_TRUE(o.providers.empty());
  }
  EXPECT_FALSE(backend->opened[0].options.optimization.has_value());
  EXPECT_EQ(backend->opened[1].options.optimization, GraphOptimization::DisableAll);
  const SessionOptions& d = backend->opened[2].options;
  // DirectML requires memory patterns off and sequential execution, so a card session without
  // these two settings would not work. Thread count and memory arena are left unset, as they
  // concern the CPU.
  EXPECT_EQ(d.mem_pattern, false);
  EXPECT_EQ(d.sequential, true);
  EXPECT_EQ(d.log_severity, 3);
  EXPECT_FALSE(d.intra_op_threads.has_value());
  EXPECT_FALSE(d.cpu_mem_arena.has_value());
  ASSERT_EQ(d.providers.size(), 2u);
  EXPECT_EQ(d.providers[0].name, "DmlExecutionProvider");
  EXPECT_EQ(d.providers[0].options,
            (std::vector<std::pair<std::string, std::string>>{{"device_id", "0"}}));
  EXPECT_EQ(d.providers[1].name, "CPUExecutionProvider");

  // Opening without an exception is not enough: dml_session has to look at the providers the
  // session reports and refuse one without DirectML.
  backend->cpu_fallback = true;
  try {
    runtime->dml_session("c.onnx", 0);
    ADD_FAILURE() << "a session DirectML did not take was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "DirectML couldn't use GPU 0");
  }
}

TEST_F(RuntimeTest, PinnedCard) {
  backend->gpus = {{0, "Integrated", 512}, {1, "Discrete", 8192}};
  runtime->set_processor("gpu:1");
  auto s = runtime->create_session("m.onnx", 2);
  EXPECT_TRUE(wrapped(s));
  EXPECT_EQ(where(*s), card(1));
  EXPECT_EQ(s->providers()[0], "DmlExecutionProvider");
  // A pinned card is used without timing, so there is no verdict, no best card and no automatic
  // choice to show.
  EXPECT_FALSE(runtime->verdict("m.onnx").has_value());
  EXPECT_EQ(runtime->gpu_name(), "Discrete");
  EXPECT_FALSE(runtime->best_gpu().has_value());
  EXPECT_TRUE(runtime->processor_options()["auto_choice"].is_null());
  EXPECT_EQ(runtime->device(), 1);
}

TEST_F(RuntimeTest, UnusablePinnedChoiceFallsBackWithAWarning) {
  backend->gpus = {{0, "Card", 8192}};
  std::vector<std::pair<std::string, std::string>> cases = {
      {"gpu:", "invalid graphics card id"},
      {"gpu:x", "invalid graphics card id"},
      {"gpu:7", "no DirectML device 7"},
  };
  for (const auto& [choice, error] : cases) {
    SCOPED_TRACE(choice);
    // Each choice gets its own model path, so a verdict or a warning from one case cannot satisfy
    // the checks of the next.
    std::string path = "model-" + choice + ".onnx";
    runtime->set_processor(choice);
    auto s = runtime->create_session(path, 2);
    EXPECT_FALSE(wrapped(s));
    EXPECT_EQ(runtime->verdict(path), false);
    EXPECT_EQ(logs.count("GPU unavailable for " + path + ", using the CPU: " + error), 1u);
  }
}

// ---- automatic choice ----

TEST_F(RuntimeTest, FirstMeasurementTimesTheRealCardFirstAndSkipsBuiltInGraphics) {
  backend->gpus = {{0, "Integrated", 512}, {1, "Discrete", 8192}};
  // Binary-exact times keep the fake clock's sums exact.
  backend->card_sec = {{0, 0.75}, {1, 0.078125}};
  backend->cpu_sec = 0.375;
  auto s = runtime->create_session("C:\\models\\tagger.onnx", 4);
  EXPECT_TRUE(wrapped(s));
  EXPECT_EQ(where(*s), card(1));
  // The outer optional tells whether a measurement took place, the inner one which card won. An
  // empty inner value means that the CPU was chosen.
  EXPECT_EQ(runtime->best_gpu(), std::optional<std::optional<int>>(1));
  auto bench = runtime->benchmark();
  EXPECT_FALSE(bench.count("gpu:0"));
  EXPECT_EQ(bench.at("gpu:1"), 78.125);
  EXPECT_EQ(bench.at("cpu"), 375.0);
  // The order of the lines is the order of the work: the larger card first, then the decision to
  // skip the 512 MiB one, then the CPU. The log rounds to whole milliseconds while the benchmark
  // keeps 78.125.
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                              "tagger.onnx on Discrete: 78 ms",
                              "tagger.onnx: Integrated not timed (built-in graphics; a graphics "
                              "card already ran it)",
                              "tagger.onnx on the CPU: 375 ms"}));
  auto options = runtime->processor_options();
  // A card that was not timed is still listed with "ms":null, so it can be picked by hand.
  EXPECT_EQ(options.dump(),
            R"({"selected":"auto","auto_choice":"gpu:1","gpu_supported":true,"gpu_lost":false,)"
            R"("gpu_retrying":false,"gpu_resets":0,"options":[{"id":"cpu","name":"CPU","ms":375.0},)"
            R"({"id":"gpu:0","name":"Integrated","vram_mb":512,"ms":null},)"
            R"({"id":"gpu:1","name":"Discrete","vram_mb":8192,"ms":78.125}]})");
}

TEST_F(RuntimeTest, CardMustClearlyBeatTheCpu) {
  struct Case {
    double card_ms;
    bool card_wins;
  };
  // The card must need less than 0.7 of the CPU's time. With the CPU at 14 ms the limit is 9.8 ms,
  // so 10.0 loses although it is faster, and 9.7 wins.
  for (auto c : std::vector<Case>{{10.0, false}, {9.7, true}}) {
    SCOPED_TRACE(c.card_ms);
    SetUp();
    backend->gpus = {{0, "Card", 4096}};
    backend->card_sec = {{0, c.card_ms / 1000}};
    backend->cpu_sec = 0.014;
    auto s = runtime->create_session("m.onnx", 2);
    EXPECT_EQ(wrapped(s), c.card_wins);
    EXPECT_EQ(runtime->processor_options()["auto_choice"], c.card_wins ? "gpu:0" : "cpu");
  }
}

TEST_F(RuntimeTest, CardOrderAndWhoIsTimed) {
  struct Case {
    std::string label;
    std::vector<Gpu> gpus;
    std::map<int, double> sec;
    std::set<int> open_fails;
    std::set<std::string> timed;
    std::optional<int> best;
  };
  // In the third case neither card counts as a real one, so both are timed and the faster wins, 4
  // ms against 5. In the fourth the real card cannot be opened, so the built-in graphics are timed
  // after all.
  std::vector<Case> cases = {
      {"equal times: more memory wins", {{0, "Small", 4096}, {1, "Big", 8192}}, {{0, 0.005}, {1, 0.005}},
       {}, {"gpu:0", "gpu:1"}, 1},
      {"equal memory: list order", {{0, "A", 4096}, {1, "B", 4096}}, {{0, 0.005}, {1, 0.005}}, {},
       {"gpu:0", "gpu:1"}, 0},
      {"1536 MiB is not a real card", {{0, "Mid", 1536}, {1, "Integrated", 512}},
       {{0, 0.005}, {1, 0.004}}, {}, {"gpu:0", "gpu:1"}, 1},
      {"integrated timed when the card gives no session", {{0, "Integrated", 512}, {1, "Card", 8192}},
       {{0, 0.004}}, {1}, {"gpu:0"}, 0},
      {"no card listed", {}, {}, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    backend->gpus = c.gpus;
    backend->card_sec = c.sec;
    backend->open_fails = c.open_fails;
    backend->cpu_sec = 0.1;
    runtime->create_session("m.onnx", 2);
    std::set<std::string> timed;
    for (const auto& [key, ms] : runtime->benchmark())
      if (key != "cpu") timed.insert(key);
    EXPECT_EQ(timed, c.timed);
    // Wrapping c.best always fills the outer optional, so an empty c.best here means "measured, no
    // card", not "not measured".
    EXPECT_EQ(runtime->best_gpu(), std::optional<std::optional<int>>(c.best));
  }
  // The failing card is reported at info.
  SetUp();
  // The fixture's capture already holds this line from the fourth case above, which would make the
  // count 2.
  test::LogCapture fresh("reelkit.providers.ort_session");
  backend->gpus = {{0, "Integrated", 512}, {1, "Card", 8192}};
  backend->open_fails = {1};
  runtime->create_session("m.onnx", 2);
  EXPECT_EQ(fresh.count("GPU 1 (Card) unusable: no DirectML device 1"), 1u);
}

TEST_F(RuntimeTest, GiveUpLimitsStopSlowContendersAfterWarmUp) {
  backend->gpus = {{0, "Fast", 8192}, {1, "Slow", 4096}};
  backend->card_sec = {{0, 0.010}, {1, 0.010}};
  backend->card_warm_sec = {{1, 0.040}};  // warm-up alone exceeds 3 x 10 ms
  backend->cpu_warm_sec = 0.020;          // exceeds 10 ms / 0.7
  backend->cpu_sec = 0.005;
  // Fast sets the mark at 10 ms. Slow's warm-up of 40 ms is over the 30 ms limit and the CPU's 20
  // ms is over about 14.3 ms, so both stop there and the warm-up time is what gets recorded. The
  // CPU's later 5 ms runs never happen.
  runtime->create_session("m.onnx", 2);
  auto bench = runtime->benchmark();
  EXPECT_NEAR(bench.at("gpu:1"), 40, 1e-6);
  EXPECT_NEAR(bench.at("cpu"), 20, 1e-6);
  EXPECT_EQ(backend->cpu_runs.load(), 1);  // the warm-up only
  EXPECT_EQ(runtime->best_gpu(), std::optional<std::optional<int>>(0));
}

TEST_F(RuntimeTest, LaterModelsGetTheQuickCheckAndVerdictsLast) {
  backend->gpus = {{0, "Card", 8192}};
  backend->card_sec = {{0, 0.005}};
  backend->cpu_sec = 0.050;
  runtime->create_session("first.onnx", 2);
  auto bench = runtime->benchmark();
  size_t opens = backend->card_opens();

  // The card is still faster here, 40 ms against 50, but the limit is 0.7 * 50 = 35 ms, so the
  // model goes to the CPU. This affects this model alone: the benchmark that chose the card stays
  // as it was.
  backend->card_sec = {{0, 0.040}};  // this model does not suit the card
  auto s = runtime->create_session("second.onnx", 2);
  EXPECT_FALSE(wrapped(s));
  EXPECT_EQ(runtime->verdict("second.onnx"), false);
  EXPECT_EQ(logs.count("second.onnx: CPU 50 ms, GPU 40 ms"), 1u);
  EXPECT_EQ(runtime->benchmark(), bench);
  // One card session was opened for the check. It is not followed by another, because the model
  // lost.
  EXPECT_EQ(backend->card_opens(), opens + 1);

  // Loaded again: no timing at all.
  runtime->create_session("second.onnx", 2);
  runtime->create_session("first.onnx", 2);
  EXPECT_EQ(backend->card_opens(), opens + 2);  // the real session of first.onnx only
}

TEST_F(RuntimeTest, CpuWinnerMeansLaterModelsAreNotTimed) {
  backend->dml = true;
  backend->gpus = {};
  runtime->create_session("a.onnx", 2);
  auto options = runtime->processor_options();
  EXPECT_EQ(options["auto_choice"], "cpu");
  EXPECT_EQ(options["gpu_supported"], false);
  // The count is taken after the first measurement. If it stays the same, the second model was
  // given a CPU session without a single trial run.
  int runs = backend->cpu_runs.load();
  runtime->create_session("b.onnx", 2);
  EXPECT_EQ(backend->cpu_runs.load(), runs);
}

TEST_F(RuntimeTest, DummyFeedShapesAndTypes) {
  struct Input {
    std::string type;
    std::vector<Dim> shape;
    ElementType expected_type;
    std::vector<int64_t> expected_shape;
  };
  // A session that merely declares inputs. dummy_feed reads the declarations and does not need a
  // model that runs.
  class Declared final : public Session {
   public:
    std::vector<ValueInfo> in;
    std::vector<ValueInfo> inputs() const override { return in; }
    std::vector<ValueInfo> outputs() const override { return {}; }
    std::vector<std::string> providers() const override { return {}; }
    std::vector<Tensor> run(const std::vector<std::string>&, const Feed&) override { return {}; }
  } session;
  // A dimension that is named, unset, zero or negative becomes 1, while a fixed positive one is
  // kept. An element type without a case of its own, here bool, falls back to float.
  std::vector<Input> inputs = {
      {"tensor(float)", {Dim::named("batch"), Dim::fixed(3), Dim::named("h"), Dim::named("w")},
       ElementType::Float, {1, 3, 1, 1}},
      {"tensor(int64)", {Dim::fixed(2), Dim{}}, ElementType::Int64, {2, 1}},
      {"tensor(int32)", {Dim::fixed(0), Dim::fixed(-4)}, ElementType::Int32, {1, 1}},
      {"tensor(float16)", {Dim::fixed(5)}, ElementType::Float16, {5}},
      {"tensor(bool)", {Dim::fixed(2)}, ElementType::Float, {2}},
  };
  for (size_t i = 0; i < inputs.size(); ++i)
    session.in.push_back({"in" + std::to_string(i), inputs[i].type, ElementType::Undefined, inputs[i].shape});
  Feed feed = runtime->dummy_feed(session);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Tensor& t = feed.at("in" + std::to_string(i));
    EXPECT_EQ(t.type(), inputs[i].expected_type) << i;
    EXPECT_EQ(t.shape(), inputs[i].expected_shape) << i;
    for (auto b : t.view<uint8_t>()) ASSERT_EQ(b, 0);
  }
  // An example replaces the whole shape of the input it names, and inputs without one keep the
  // derived shape.
  Feed shaped = runtime->dummy_feed(session, ExampleShapes{{"in0", {1, 3, 256, 256}}, {"in1", {}}});
  EXPECT_EQ(shaped.at("in0").shape(), (std::vector<int64_t>{1, 3, 256, 256}));
  EXPECT_EQ(shaped.at("in1").shape(), (std::vector<int64_t>{2, 1}));  // an empty example is ignored
}

TEST_F(RuntimeTest, ProcessorOptionsWithoutDirectMLListTheCpuAlone) {
  backend->dml = false;
  backend->gpus = {{0, "Card", 8192}};
  EXPECT_EQ(runtime->processor_options().dump(),
            R"({"selected":"auto","auto_choice":null,"gpu_supported":false,"gpu_lost":false,)"
            R"("gpu_retrying":false,"gpu_resets":0,"options":[{"id":"cpu","name":"CPU","ms":null}]})");
  EXPECT_FALSE(runtime->gpu_likely());
  // The answer follows the switch on the same runtime, so the earlier "no DirectML" result must
  // not be held on to.
  backend->dml = true;
  EXPECT_TRUE(runtime->gpu_likely());
  runtime->set_processor("cpu");
  EXPECT_FALSE(runtime->gpu_likely());
}

// ---- failover ----

class FailoverTest : public RuntimeTest {
 protected:
  // The base set-up comes first because it creates a new backend and runtime. Cards and preference
  // set before it would be lost.
  void SetUp() override {
    RuntimeTest::SetUp();
    backend->gpus = {{0, "Integrated", 512}, {1, "Discrete", 8192}};
    runtime->set_processor("gpu:1");
  }
  // Just one run fails and the card can be opened again at once, unlike card_down, which also
  // makes the retry's test of the card fail.
  void fail_next_card_run() { backend->card_run_failures = 1; }
};

TEST_F(FailoverTest, FailureMovesEveryModelToTheCpuAndRepeatsTheCall) {
  auto a = runtime->create_session("a.onnx", 2);
  auto b = runtime->create_session("b.onnx", 2);
  fail_next_card_run();
  EXPECT_EQ(where(*a), CPU);  // the failed call, repeated on the CPU
  auto* wa = dynamic_cast<GpuSession*>(a.get());
  auto* wb = dynamic_cast<GpuSession*>(b.get());
  // Checked before b is run, so b can only have been moved by the failure of a and not by a run of
  // its own.
  EXPECT_TRUE(wa->on_cpu());
  EXPECT_TRUE(wb->on_cpu());  // moved by the sweep
  EXPECT_EQ(where(*b), CPU);
  EXPECT_EQ(b->providers(), (std::vector<std::string>{"CPUExecutionProvider"}));
  EXPECT_EQ(retries.size(), 1u);
  EXPECT_EQ(logs.count("The graphics card stopped responding (DXGI_ERROR_DEVICE_REMOVED), often a "
                       "driver update installing. Image models use the CPU and the card is tried "
                       "again in 15 s."),
            1u);
  auto options = runtime->processor_options();
  EXPECT_EQ(options["gpu_lost"], true);
  EXPECT_EQ(options["gpu_retrying"], true);
  EXPECT_EQ(options["gpu_resets"], 1);
  EXPECT_FALSE(runtime->gpu_likely());
  // While the card is lost new sessions are plain CPU sessions.
  EXPECT_FALSE(wrapped(runtime->create_session("c.onnx", 2)));
}

TEST_F(FailoverTest, CardBackAtTheFirstTry) {
  // Three stages follow: the run finds the card gone and is repeated on the CPU, a session is
  // created during the loss, and the card returns before the stored retry is played.
  auto a = runtime->create_session("a.onnx", 2);
  backend->card_down = true;
  EXPECT_EQ(where(*a), CPU);
  auto lost_time_cpu = runtime->create_session("c.onnx", 2);
  backend->card_down = false;
  ASSERT_EQ(retries.size(), 1u);
  retries[0]();
  EXPECT_EQ(sleeps, (std::vector<double>{15}));
  EXPECT_FALSE(runtime->gpu_lost());
  // The generation goes up with each return of the card. A wrapper compares it at its next run,
  // which is how it learns to move back without being told.
  EXPECT_EQ(runtime->generation(), 1);
  EXPECT_EQ(logs.count("The graphics card is back after 15 s; image models use it again."), 1u);
  EXPECT_EQ(where(*a), card(1));  // moves back at its next run
  // A session created during the loss has no wrapper, so it stays on the CPU even after the card
  // is back.
  EXPECT_EQ(where(*lost_time_cpu), CPU);
  EXPECT_FALSE(wrapped(lost_time_cpu));
  EXPECT_EQ(runtime->processor_options()["gpu_retrying"], false);
}

TEST_F(FailoverTest, CardNeverBack) {
  auto a = runtime->create_session("a.onnx", 2);
  backend->card_down = true;
  where(*a);
  retries.at(0)();
  // Five waits, 525 s in all, each followed by one try. The loop ends after the last instead of
  // repeating the 300 s wait.
  EXPECT_EQ(sleeps, (std::vector<double>{15, 30, 60, 120, 300}));
  EXPECT_EQ(logs.count("The graphics card isn't back yet (no DirectML device 1)"), 5u);
  EXPECT_EQ(logs.count("The graphics card didn't come back; image models use the CPU until the "
                       "agent restarts."),
            1u);
  EXPECT_TRUE(runtime->gpu_lost());
  // Still "retrying" in the view: fewer than three failures fall in the window.
  EXPECT_EQ(runtime->processor_options()["gpu_retrying"], true);
  // While the card is already lost, a further failure is part of the same episode and leaves the
  // count at 1.
  runtime->gpu_failed(std::runtime_error("again"));
  EXPECT_EQ(runtime->failure_count(), 1u);
  EXPECT_EQ(where(*a), CPU);
}

TEST_F(FailoverTest, ThreeFailuresInHalfAnHourGiveTheCardUp) {
  auto a = runtime->create_session("a.onnx", 2);
  for (int i = 0; i < 3; ++i) {
    fail_next_card_run();
    where(*a);
    if (i < 2) {
      retries.back()();  // back at the first try
      EXPECT_EQ(where(*a), card(1));
      // Takes off the retry's 15 s sleep and a little for the runs, so failures come about 14.5
      // minutes apart. The third falls near minute 29, just inside the 30 minute window.
      clock.advance(14.5 * 60 - 15 - 0.03);
    }
  }
  EXPECT_EQ(retries.size(), 2u);  // no retry for the third
  EXPECT_EQ(logs.count("The graphics card stopped responding (DXGI_ERROR_DEVICE_REMOVED), 3 times in "
                       "30 min. Image models will use the CPU until the agent restarts."),
            1u);
  auto options = runtime->processor_options();
  EXPECT_EQ(options["gpu_lost"], true);
  EXPECT_EQ(options["gpu_retrying"], false);
  // gpu_resets is a running total and does not shrink as failures leave the window; the next test
  // reaches 4 this way.
  EXPECT_EQ(options["gpu_resets"], 3);
  EXPECT_EQ(where(*a), CPU);
  clock.advance(31 * 60);  // the oldest failures leave the window; the card stays lost
  options = runtime->processor_options();
  // gpu_retrying is worked out from the loss and the number of failures in the window, not from a
  // loop that is running: no retry was queued for the third failure.
  EXPECT_EQ(options["gpu_retrying"], true);
  EXPECT_EQ(options["gpu_lost"], true);
}

TEST_F(FailoverTest, FailuresFarApartEachStartARetry) {
  auto a = runtime->create_session("a.onnx", 2);
  for (int i = 0; i < 4; ++i) {
    fail_next_card_run();
    where(*a);
    retries.back()();
    where(*a);
    // 31 minutes is longer than the window, so each failure is alone in it and gets its own retry,
    // however many there are in total.
    clock.advance(31 * 60);
  }
  EXPECT_EQ(retries.size(), 4u);
  EXPECT_EQ(runtime->processor_options()["gpu_resets"], 4);
  EXPECT_EQ(runtime->generation(), 4);
  EXPECT_EQ(logs.count("3 times in 30 min"), 0u);
}

TEST_F(FailoverTest, FailureReasonsFromErrorTexts) {
  struct Case {
    std::string text;
    std::string reason;
  };
  std::string long_line(250, 'x');
  long_line += "END";
  // An empty message falls back to the exception's type name. Otherwise the last line that is not
  // empty is used, cut to its final 200 characters: the 253 characters here become 197 times x
  // followed by END.
  std::vector<Case> cases = {
      {"", "std::runtime_error"},
      {"first line\nsecond line\n", "second line"},
      {long_line, long_line.substr(long_line.size() - 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SetUp();
    // A model must have used the card first. Without one there is nothing to retry with, and a
    // different message is logged, without the "often" part.
    runtime->create_session("a.onnx", 2);
    runtime->gpu_failed(std::runtime_error(c.text));
    EXPECT_EQ(logs.count("The graphics card stopped responding (" + c.reason + "), often"), 1u);
  }
  // A second failure of the same episode is neither counted nor logged.
  size_t lines = logs.lines().size();
  runtime->gpu_failed(std::runtime_error("more"));
  EXPECT_EQ(logs.lines().size(), lines);
  EXPECT_EQ(runtime->failure_count(), 1u);
}

TEST_F(FailoverTest, RetryReasonIsCutTo120Characters) {
  runtime->create_session("a.onnx", 2);
  // The last line is 131 characters long. Keeping the final 120 leaves 119 times y and the Z,
  // which shows that the cut is made at the front.
  std::string text = "first\n" + std::string(130, 'y') + "Z";
  backend->open_error = text;
  backend->card_down = true;
  runtime->gpu_failed(std::runtime_error("x"));
  retries.at(0)();
  EXPECT_EQ(logs.count("The graphics card isn't back yet (" + std::string(119, 'y') + "Z)"), 5u);
}

TEST_F(FailoverTest, WithoutAModelToTestTheCardNoRetryStarts) {
  runtime->gpu_failed(std::runtime_error("lost"));
  // The retry tests the card by opening a model. With none known it is not started, and the
  // message takes the form used when a card is given up, here with a count of 1.
  EXPECT_TRUE(retries.empty());
  EXPECT_EQ(logs.count("(lost), 1 times in 30 min."), 1u);
}

TEST_F(FailoverTest, CpuErrorsGoToTheCallerAndRecordNothing) {
  runtime->set_processor("cpu");
  auto plain = runtime->create_session("p.onnx", 2);
  backend->cpu_run_failures = 1;
  EXPECT_THROW(where(*plain), std::runtime_error);
  runtime->set_processor("gpu:1");
  auto a = runtime->create_session("a.onnx", 2);
  fail_next_card_run();
  where(*a);  // now on the CPU
  // The wrapper is on the CPU by now, so this error concerns the input or the model and not the
  // card. It must not start another failover.
  backend->cpu_run_failures = 1;
  try {
    where(*a);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bad input on the CPU");
  }
  EXPECT_EQ(runtime->failure_count(), 1u);
  // The repeated call's error reaches the caller too.
  SetUp();
  auto b = runtime->create_session("b.onnx", 2);
  fail_next_card_run();
  // The card run fails, is recorded, and its repeat on the CPU fails as well. The caller gets the
  // error, and the count stays at 1 because the second failure was not the card's.
  backend->cpu_run_failures = 1;
  EXPECT_THROW(where(*b), std::runtime_error);
  EXPECT_EQ(runtime->failure_count(), 1u);
}

TEST_F(FailoverTest, CardRunFailingAfterAMoveMeanwhileIsRepeatedOnTheCpu) {
  auto a = runtime->create_session("a.onnx", 2);
  auto* wrapper = dynamic_cast<GpuSession*>(a.get());
  // Another thread moves the wrapper while this card run is under way; the run then fails.
  // The card error never reaches the caller, and the move already stands for the failure.
  backend->during_card_run = [&] {
    backend->during_card_run = nullptr;
    // A direct move records no failure and starts no retry, hence the zero count below. In real
    // use the thread that reported the failure has already done both.
    wrapper->to_cpu();
    backend->card_run_failures = 1;
  };
  EXPECT_EQ(where(*a), CPU);
  EXPECT_EQ(runtime->failure_count(), 0u);
  EXPECT_TRUE(retries.empty());
  // A run that begins on the CPU gives its error to the caller and records nothing.
  backend->cpu_run_failures = 1;
  EXPECT_THROW(where(*a), std::runtime_error);
  EXPECT_EQ(runtime->failure_count(), 0u);
}

// The state a thread reports in /proc ('S': asleep, as when waiting on a lock).
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The thread's name stands in parentheses and may itself contain spaces or parentheses, so the
  // last closing one is searched for. The state letter follows after one space; '?' is returned
  // when the thread is gone or the line is too short.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

TEST_F(FailoverTest, RunWaitingForTheCardWhileAFailureMovesItUsesTheCpu) {
  auto a = runtime->create_session("a.onnx", 2);
  auto b = runtime->create_session("b.onnx", 2);
  std::atomic<pid_t> waiter_tid{0};
  std::atomic<bool> waiter_error{false};
  std::atomic<float> waiter_where{-1};
  std::thread waiter;
  int card_runs_seen = 0;
  // b's card run holds the card lock; meanwhile a's run starts and waits for the lock. While
  // it waits, the card fails and the sweep moves every model to the CPU. The card is then
  // gone: any later run on a card session fails.
  backend->during_card_run = [&] {
    // A second card run would mean that the waiter went on with its old card session after getting
    // the lock. Taking the card down makes that run fail visibly.
    if (++card_runs_seen > 1) {
      backend->card_down = true;
      return;
    }
    waiter = std::thread([&] {
      // /proc lists threads by the kernel's thread id, which is not what std::thread::get_id
      // returns, so it is fetched by a system call.
      waiter_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      try {
        waiter_where = where(*a);
      } catch (...) {
        waiter_error = true;
      }
    });
    for (int i = 0; i < 2000; ++i) {  // until the waiter sleeps on the lock (10 s at most)
      pid_t tid = waiter_tid.load();
      if (tid != 0 && thread_state(tid) == 'S') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Reported from inside b's run, while the waiter is still blocked. When the lock is released,
    // a has already been moved and must look again at where it should run.
    runtime->gpu_failed(std::runtime_error("DXGI_ERROR_DEVICE_HUNG"));
  };
  EXPECT_EQ(where(*b), card(1));  // b's own run had finished on the card
  waiter.join();
  EXPECT_FALSE(waiter_error.load()) << "the card error reached the caller";
  EXPECT_EQ(waiter_where.load(), CPU);
  EXPECT_EQ(runtime->failure_count(), 1u);
  EXPECT_EQ(card_runs_seen, 1);
}

TEST_F(FailoverTest, FailedMoveBackIsLoggedOnceAndWaitsForTheNextRetry) {
  auto a = runtime->create_session("a.onnx", 2);
  fail_next_card_run();
  where(*a);
  retries.at(0)();  // the probe succeeds...
  // Has to come after the retry: set earlier, it would make the retry's own test of the card fail
  // and the generation would not go up.
  backend->open_fails = {1};  // ...but this model's move back does not
  EXPECT_EQ(where(*a), CPU);
  EXPECT_EQ(where(*a), CPU);
  EXPECT_EQ(logs.count("Couldn't move a.onnx back to the graphics card: no DirectML device 1"), 1u);
  backend->open_fails.clear();
  EXPECT_EQ(where(*a), CPU);  // same generation: no second attempt
  runtime->gpu_failed(std::runtime_error("again"));
  // The second return raises the generation again, which allows the wrapper one new attempt, and
  // this time the card opens.
  retries.at(1)();
  EXPECT_EQ(where(*a), card(1));
}

TEST_F(FailoverTest, CardFoundAgainByNameAfterTheOrderChanged) {
  runtime->set_processor("auto");
  backend->card_sec = {{0, 0.002}, {1, 0.001}};
  auto a = runtime->create_session("a.onnx", 2);
  ASSERT_EQ(where(*a), card(1));
  fail_next_card_run();
  where(*a);
  // The card that was device 1 is now device 0. Keeping the old id would put the models on the
  // built-in graphics, so the name decides after a loss.
  backend->gpus = {{0, "Discrete", 8192}, {1, "Integrated", 512}};  // a driver install reordered
  retries.at(0)();
  EXPECT_EQ(runtime->best_gpu(), std::optional<std::optional<int>>(0));
  EXPECT_EQ(runtime->device(), 0);
  EXPECT_EQ(where(*a), card(0));
  EXPECT_EQ(runtime->processor_options()["auto_choice"], "gpu:0");
}

TEST_F(FailoverTest, OnlyOneRetryLoopAtATime) {
  runtime->create_session("a.onnx", 2);
  backend->card_down = true;
  runtime->gpu_failed(std::runtime_error("lost"));
  std::mutex m;
  std::condition_variable cv;
  bool in_first_sleep = false, release = false;
  // Holds the first loop inside its first sleep until the test lets go. The wait releases the
  // mutex, so the main thread can take it to see the flag and later to set release.
  on_sleep = [&](size_t) {
    std::unique_lock l(m);
    in_first_sleep = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  std::thread first([&] { retries.at(0)(); });
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return in_first_sleep; });
  }
  // recover() must return false at once while another loop is active. The sleep passed in fails
  // the test if it is called, so a second loop cannot pass by merely waiting.
  EXPECT_FALSE(runtime->recover([](double) { FAIL() << "the second loop waited"; }));
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  first.join();
}

TEST_F(FailoverTest, ManyThreadsRunThroughAFailure) {
  std::vector<std::shared_ptr<Session>> sessions;
  for (int i = 0; i < 3; ++i) sessions.push_back(runtime->create_session("m" + std::to_string(i) + ".onnx", 1));
  // One of the 6 * 50 = 300 runs fails on the card. The others must finish on the card or the CPU
  // without an error, whatever they were doing during the move.
  fail_next_card_run();
  std::vector<std::thread> threads;
  std::atomic<int> errors{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) {
        try {
          where(*sessions[(t + k) % 3]);
        } catch (...) {
          errors++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(runtime->failure_count(), 1u);
  // The retry was queued but not played, so no session can have gone back to the card by the time
  // this is checked.
  for (auto& s : sessions) EXPECT_TRUE(dynamic_cast<GpuSession*>(s.get())->on_cpu());
}

// ---- the retry on the runtime's own thread ----

using reelkit::testing::threads_named;

// Without the test seams the retry runs on the runtime's own thread and waits its first 15 s
// on the runtime's own pause. The stop of every runtime's retry (the agent's shutdown) and the
// end of the runtime each wake that wait and join the thread; the card is not tried.
// A session on the card of a runtime without the test seams (its own retry thread and pause).
struct OwnRetry {
  // Members are destroyed in reverse order: session, runtime, backend, clock. The order matters,
  // since sessions point to the backend and the backend to the clock without owning them.
  FakeClock clock;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>(&clock);
  std::shared_ptr<SessionRuntime> runtime;
  std::shared_ptr<Session> session;
  OwnRetry() {
    backend->gpus = {{1, "Discrete", 8192}};
    RuntimeHooks hooks = default_hooks();
    // Just the clock is replaced. Starting the retry and pausing keep their defaults, so a real
    // thread waits in real time while the fake time stands still.
    hooks.monotonic = [this] { return clock.now(); };
    runtime = SessionRuntime::make(backend, hooks);
    runtime->set_processor("gpu:1");
    session = runtime->create_session("a.onnx", 2);
  }
  // The card goes down during a run.
  float run_on_a_lost_card() {
    backend->card_down = true;
    Feed feed = {{"pixel_values", Tensor(ElementType::Float, {1, 3, 1, 1})}};
    return session->run({}, feed)[0].to_floats()[0];
  }
};

TEST(OwnRetryTest, TheStopAndTheRuntimesEndJoinARetryWaitingBetweenTries) {
  for (const bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "the stop of every retry" : "the runtime's end");
    OwnRetry own;
    auto& backend = own.backend;
    auto& runtime = own.runtime;
    auto& session = own.session;
    // Taken after the session was opened and before the loss, so an equal count at the end shows
    // that the retry was stopped before its first try.
    const size_t card_opens = backend->card_opens();
    EXPECT_EQ(own.run_on_a_lost_card(), CPU);
    ASSERT_TRUE(runtime->gpu_lost());
    // The thread names itself as it starts; the limit only keeps a broken build from hanging.
    for (int i = 0; i < 6000 && threads_named("gpu-retry") == 0; ++i) ::usleep(10000);
    ASSERT_EQ(threads_named("gpu-retry"), 1u);
    if (by_stop) {
      stop_gpu_retries();
      // Stopping the retry does not bring the card back: the runtime stays in the lost state and
      // its models on the CPU.
      EXPECT_TRUE(runtime->gpu_lost());
    } else {
      // These are references to own's members, so both handles are released here and not at the
      // end of the loop. The runtime's end has to wake and join its thread.
      session.reset();
      runtime.reset();
    }
    // Checked without waiting, so the thread must already have been joined when the stop or the
    // reset returned.
    EXPECT_EQ(threads_named("gpu-retry"), 0u);
    EXPECT_EQ(backend->card_opens(), card_opens);
  }
}

// A card that fails where no thread can be had for the retry leaves the run on the CPU: the
// model's run threw, and the retry counted as under way with no thread.
TEST(OwnRetryTest, WithNoThreadForTheRetryTheRunGoesOnOnTheCpu) {
  // The lambda runs in a child process where no further thread can be started, and its return
  // value becomes the status: 1 means the run did not end on the CPU, 3 that the card is not
  // marked lost or a retry thread exists.
  const int status = reelkit::testing::in_child_with_threads(0, [] {
    OwnRetry own;
    try {
      if (own.run_on_a_lost_card() != CPU) return 1;
    } catch (const std::exception&) {
      return 2;
    }
    if (!own.runtime->gpu_lost() || threads_named("gpu-retry") != 0) return 3;
    // The stop must also cope with a retry that never got a thread to join.
    stop_gpu_retries();
    return 0;
  });
  EXPECT_EQ(status, 0) << "2: the run threw";
}

// ---- the real runtime on this machine ----

TEST(RealRuntimeTest, StandInModelRunsOnTheCpuAndOnlyTheCpuIsOffered) {
  // Set before ort_backend() is asked for, since that call takes no path of its own.
  set_ort_library_path(test::ort_library_path());
  auto runtime = SessionRuntime::make(ort_backend());
  auto session = runtime->create_session(test::model_path("tiny_embed.onnx").string(), 1, true,
                                         false, ExampleShapes{{"pixel_values", {1, 3, 8, 8}}});
  // A card was allowed, but this machine's library offers no DirectML, so the session is a plain
  // one and nothing was timed. That is why auto_choice is null below and not "cpu".
  EXPECT_FALSE(dynamic_cast<GpuSession*>(session.get()));
  // A 2x2 picture, although the example shape given above was 8x8: the example serves for trial
  // runs and does not bind later calls.
  std::vector<float> px(3 * 2 * 2, 1.0f);
  auto out = session->run({}, {{"pixel_values", Tensor::of_floats({1, 3, 2, 2}, px)}});
  EXPECT_NEAR(out[0].to_floats()[0], 1 + 3 + 5 + 0.5, 1e-5);
  EXPECT_EQ(runtime->processor_options().dump(),
            R"({"selected":"auto","auto_choice":null,"gpu_supported":false,"gpu_lost":false,)"
            R"("gpu_retrying":false,"gpu_resets":0,"options":[{"id":"cpu","name":"CPU","ms":null}]})");
  EXPECT_FALSE(runtime->dml_available());
  EXPECT_FALSE(runtime->gpu_likely());
  Feed feed = runtime->dummy_feed(*session);
  EXPECT_EQ(feed.at("pixel_values").shape(), (std::vector<int64_t>{1, 3, 1, 1}));
  // Uses the default hooks, so this is a real run timed on a real clock.
  EXPECT_GT(runtime->seconds(*session, feed), 0.0);
}

TEST(RealRuntimeTest, MissingLibraryMakesModelsUnavailableNotTheAgent) {
  // Opening a missing library gives an object that remembers the reason instead of throwing.
  // Questions about processors are then answered with the CPU alone, and the error appears when a
  // session is created, with that same reason as its text.
  auto lib = OrtLibrary::open({"/nonexistent/libonnxruntime.so.1"});
  auto runtime = SessionRuntime::make(ort_backend(lib));
  EXPECT_FALSE(runtime->dml_available());
  EXPECT_FALSE(runtime->gpu_likely());
  EXPECT_EQ(runtime->processor_options()["options"].size(), 1u);
  try {
    runtime->create_session(test::model_path("tiny_embed.onnx").string(), 1);
    ADD_FAILURE() << "a session without ONNX Runtime";
  } catch (const OrtUnavailable& e) {
    EXPECT_EQ(std::string(e.what()), lib->reason());
  }
}

}  // namespace
}  // namespace reelkit::models
