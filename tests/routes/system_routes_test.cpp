/*
 * Drives the warm-up, diagnostics and system routes through an in-process HTTP app, with hardware,
 * engine planning, busy flags and background work replaced by hooks. The fixture owns both the
 * state and the hooks; requests pass the `/api` guards, reach a route, and the route calls back
 * into lambdas that record what they were given. Tests change state directly between requests, but
 * call `rebuild()` after swapping a hook so the routes are registered with the new one. One test
 * skips HTTP and checks the line splitter on raw bytes.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "reelkit/api/routes/system.h"
#include "reelkit/settings/preferences.h"
#include "reelkit/util/pyjson.h"
#include "tests/routes/route_fixture.h"

namespace reelkit::testing {
namespace {

namespace fs = std::filesystem;

// The hook lambdas capture `this` and write to the fields below, so what they record lasts as long
// as the fixture and starts fresh for each test.
class SystemRoutes : public ::testing::Test, public RouteFixture {
 protected:
  SystemRoutes() {
    state.prefs = std::make_shared<PreferenceStore>(state.settings.prefs_path());
    hooks.busy = [this] { return busy.load(); };
    hooks.warming = [this] { return warming.load(); };
    hooks.warm_everything = [this](bool said) { warmed.push_back(said); };
    // Runs the body inline instead of on a thread, so `warmed` is already filled when the response
    // comes back and no test has to wait.
    hooks.spawn = [this](std::function<void()> body) {
      ++spawned;
      body();
    };
    hooks.hardware = [] { return Hardware{6, 15.6, false, false}; };
    // Records the arguments and returns a fixed plan, which lets a test check separately what the
    // route asked for and what it reported.
    hooks.plan = [this](const Settings&, const Hardware& hw, const std::string& model, bool fast) {
      planned_with = {model, fast ? "fast" : "slow", std::to_string(hw.cpu_cores)};
      speech::EnginePlan p;
      p.engine = "whisper.cpp";
      p.device = "cpu";
      p.model = "base";
      p.threads = 3;
      p.compute_type = "int8";
      return p;
    };
    rebuild();
  }
  void rebuild() {
    // The guards outlive this function inside `app`, so they hold a pointer to the fixture's state
    // and not to anything local.
    api::AppState* st = &state;
    api::Router root;
    api::Router api_router("/api", {[st](api::Request& r) { api::require_token(*st, r); },
                                    [st](api::Request& r) { api::not_moving(*st, r); }});
    api::Router settings;
    api::routes::add_system_routes(settings, state, hooks);
    api_router.include(settings);
    root.include(api_router);
    app = std::make_unique<api::HttpApp>(std::move(root), api::HttpPolicy{api::TRUSTED_HOSTS, api::PANEL_ORIGINS});
  }
  void write_log(const std::string& text) { write_text(state.settings.logs_dir() / "agent.log", text); }
  static std::string text_of(const json& answer) { return answer["text"].get<std::string>(); }

  api::routes::SystemHooks hooks;
  std::atomic<bool> busy{false}, warming{false};
  std::vector<bool> warmed;
  int spawned = 0;
  std::vector<std::string> planned_with;
};

// The flag passed to the hook is true only when `kinds` is exactly `dialogue`; leaving it out or
// adding `visual` gives false.
TEST_F(SystemRoutes, WarmUpStartsOnlyWhenIdle) {
  struct Case {
    std::string target;
    bool said;
  };
  for (const Case& c : std::vector<Case>{{"/api/warm?kinds=dialogue", true},
                                        {"/api/warm", false},
                                        {"/api/warm?kinds=visual", false},
                                        {"/api/warm?kinds=dialogue,visual", false}}) {
    warmed.clear();
    auto r = call("POST", c.target);
    EXPECT_EQ(r.body, R"({"warming":true})") << c.target;
    ASSERT_EQ(warmed.size(), 1u);
    EXPECT_EQ(warmed[0], c.said) << c.target;
  }
  // `spawned` is never reset, so the count so far is kept and compared after both refusals: a busy
  // or already warming app must not start a body at all.
  const int started = spawned;
  busy = true;
  EXPECT_EQ(call("POST", "/api/warm").body, R"({"warming":false})");
  busy = false;
  warming = true;
  EXPECT_EQ(call("POST", "/api/warm").body, R"({"warming":false})");
  EXPECT_EQ(spawned, started);

  // A warm-up that fails stays on its thread.
  warming = false;
  // Because the spawn hook runs inline, an exception escaping the body would surface in the
  // request itself; the normal answer shows it was contained.
  hooks.warm_everything = [](bool) { throw std::runtime_error("no model"); };
  rebuild();
  EXPECT_EQ(call("POST", "/api/warm").body, R"({"warming":true})");
  // Without the background care (the reduced modes) nothing starts.
  hooks.warm_everything = nullptr;
  rebuild();
  EXPECT_EQ(call("POST", "/api/warm").body, R"({"warming":false})");
}

TEST_F(SystemRoutes, SupportReportShapeAndText) {
  // The data directory must change before the store is made, since the store is built from
  // `prefs_path()`. The app is not rebuilt, so the route has to read the state at request time.
  state.settings.data_dir = scratch / "Données";
  Preferences p;
  p.whisper_model = "small";
  state.prefs = std::make_shared<PreferenceStore>(state.settings.prefs_path());
  state.prefs->save(p);
  write_log("first\nsecond café\r\nthird\rfourth\n");
  auto r = call("GET", "/api/diagnostics");
  ASSERT_EQ(r.status, 200) << r.body;
  json a = parsed(r);
  const json& report = a["report"];
  // Collected by iteration so that the order of the keys is checked too, not just their presence.
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "version", "api_version", "os", "runtime", "hardware", "storage",
                                            "data", "index_damaged", "backups", "busy", "features", "preferences"}));
  EXPECT_EQ(report["app"], "Tavelin");
  EXPECT_EQ(report["version"], "0.5.0");
  EXPECT_EQ(report["api_version"], 25);
  EXPECT_EQ(report["hardware"].dump(), R"({"cpu_cores":6,"ram_gb":15.6,"cuda":false,"apple_silicon":false})");
  EXPECT_EQ(report["data"], state.settings.data_dir.string());
  EXPECT_EQ(report["backups"], json::array());
  EXPECT_EQ(report["features"].dump(),
            R"({"enhanced_search":false,"characters":false,"shot_records":false,"moments":false})");
  EXPECT_EQ(report["preferences"]["whisper_model"], "small");
  // Pins the size of the preferences block, so adding or dropping a reported preference fails
  // here.
  EXPECT_EQ(report["preferences"].size(), 8u);

  std::string text = text_of(a);
  util::DumpOptions opts;
  opts.indent = 1;
  EXPECT_EQ(text, "Tavelin support report\n" + util::py_dumps(report, opts) +
                      "\n--- last log lines ---\nfirst\nsecond café\nthird\nfourth");
  EXPECT_NE(text.find("Donn\\u00e9es"), std::string::npos);
  EXPECT_NE(text.find("\"backups\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("\n \"hardware\": {\n  \"cpu_cores\": 6,"), std::string::npos);
}

TEST_F(SystemRoutes, LogTailLengths) {
  std::string log;
  // 2500 lines is more than the largest tail served, so the upper limit shows in the counts.
  for (int i = 0; i < 2500; ++i) log += "line " + std::to_string(i) + "\n";
  write_log(log);
  // Each log line is preceded by one newline after the marker, so counting newlines from there
  // counts lines: `lines=3` gives three.
  auto tail_count = [&](const std::string& target) {
    std::string text = text_of(parsed(call("GET", target)));
    std::string after = text.substr(text.find("--- last log lines ---"));
    return std::count(after.begin(), after.end(), '\n');
  };
  EXPECT_EQ(tail_count("/api/diagnostics"), 300);
  // Requests below one are raised to one line, and 5000 is cut to 2000. Text that is no number is
  // refused with 422 instead of falling back to the default of 300.
  EXPECT_EQ(tail_count("/api/diagnostics?lines=0"), 1);
  EXPECT_EQ(tail_count("/api/diagnostics?lines=-7"), 1);
  EXPECT_EQ(tail_count("/api/diagnostics?lines=5000"), 2000);
  EXPECT_EQ(tail_count("/api/diagnostics?lines=3"), 3);
  EXPECT_TRUE(text_of(parsed(call("GET", "/api/diagnostics?lines=1"))).ends_with("\nline 2499"));
  auto bad = call("GET", "/api/diagnostics?lines=abc");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(parsed(bad)["detail"][0]["loc"], json::parse(R"(["query","lines"])"));

  fs::remove(state.settings.logs_dir() / "agent.log");
  auto none = call("GET", "/api/diagnostics");
  EXPECT_EQ(none.status, 200);
  // A missing log is no error: the marker stays as the last text, with no newline after it.
  EXPECT_TRUE(text_of(parsed(none)).ends_with("\n--- last log lines ---"));
}

TEST_F(SystemRoutes, TailSplitsLikeSplitlines) {
  using api::routes::tail_lines;
  // The literals are split after `\x0b` and `\x0c` because a hex escape would otherwise swallow
  // the following `e` or `f` as another digit. The last two separators are the UTF-8 forms of
  // U+0085 and U+2028.
  EXPECT_EQ(tail_lines("a\nb\r\nc\rd\x0b" "e\x0c" "f\xc2\x85g\xe2\x80\xa8h", 100),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  // Blank lines inside the text count, but a closing newline adds no empty entry.
  EXPECT_EQ(tail_lines("a\n\nb\n", 100), (std::vector<std::string>{"a", "", "b"}));
  // An invalid byte becomes the UTF-8 replacement character, so the result can still be put into
  // JSON.
  EXPECT_EQ(tail_lines("bad \xff byte\n", 5), (std::vector<std::string>{"bad \xef\xbf\xbd byte"}));
  EXPECT_EQ(tail_lines("", 5), std::vector<std::string>{});
}

TEST_F(SystemRoutes, SystemAnswer) {
  auto r = call("GET", "/api/system");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"hardware":{"cpu_cores":6,"ram_gb":15.6,"cuda":false,"apple_silicon":false},)"
            R"("transcription":{"enabled":true,"engine":"whisper.cpp","device":"cpu","model":"base","threads":3,)"
            R"("compute_type":"int8","language":"auto"},"low_priority":true})");
  // The route hands the planner `auto` and the cores from the hardware hook, yet the answer above
  // shows `base`, the model the plan chose.
  EXPECT_EQ(planned_with, (std::vector<std::string>{"auto", "slow", "6"}));

  state.settings.transcribe = false;
  state.settings.whisper_language = "de";
  state.settings.low_priority = false;
  json a = parsed(call("GET", "/api/system"));
  EXPECT_EQ(a["transcription"]["enabled"], false);
  // Turning transcription off changes only the flag; the plan is still reported.
  EXPECT_EQ(a["transcription"]["model"], "base");
  EXPECT_EQ(a["transcription"]["language"], "de");
  EXPECT_EQ(a["low_priority"], false);
  state.settings.whisper_language = "";
  EXPECT_EQ(parsed(call("GET", "/api/system"))["transcription"]["language"], "auto");
}

}  // namespace
}  // namespace reelkit::testing
