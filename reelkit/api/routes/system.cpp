/*
 * Serves three routes about the running agent: warming the search models, a support report with
 * the end of the log, and the hardware with the transcription plan. Their handlers reach the
 * runner, the background worker and the hardware probe through one shared set of hooks, in which a
 * caller may replace any member and the rest get defaults. The handlers keep a pointer to the
 * application state, so that state must outlive the router.
 */
#include "reelkit/api/routes/system.h"
#include "reelkit/ingest/stages/models.h"

#include <sys/utsname.h>

#include <deque>

#include "reelkit/api/background.h"
#include "reelkit/api/deps.h"
#include "reelkit/api/state.h"
#include "reelkit/api/version.h"
#include "reelkit/index/backups.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/settings/preferences.h"
#include "reelkit/util/branding.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/log.h"
#include "reelkit/util/pyjson.h"
#include "reelkit/util/text.h"
#include "reelkit/util/threads.h"
#include "reelkit/util/version.h"

namespace reelkit::api::routes {

namespace {

namespace fs = std::filesystem;

util::Logger logger() { return util::get_logger("reelkit.api.routes.settings"); }

std::string os_line() {
  struct utsname u {};
  // A failed uname still gives the report a usable line.
  if (::uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release + " " + u.version;
}

// Clang is tested first because it defines __GNUC__ as well. The standard's short name is cut from
// __cplusplus: 202002 / 100 is 2020, and % 100 leaves 20, giving "C++20".
std::string runtime_line() {
#if defined(__clang__)
  return "C++" + std::to_string(__cplusplus / 100 % 100) + " (clang " __clang_version__ ")";
#elif defined(__GNUC__)
  return "C++" + std::to_string(__cplusplus / 100 % 100) + " (GCC " __VERSION__ ")";
#else
  return "C++" + std::to_string(__cplusplus / 100 % 100);
#endif
}

json hardware_json(const Hardware& hw) {
  return json{{"cpu_cores", hw.cpu_cores}, {"ram_gb", hw.ram_gb}, {"cuda", hw.cuda}, {"apple_silicon", hw.apple_silicon}};
}

// Fills only the empty hooks. The defaults look up the runner, background worker and models at
// each call, not here, so a service attached to the state later is still found, and an absent one
// counts as idle.
SystemHooks with_defaults(AppState& state, SystemHooks hooks) {
  AppState* st = &state;
  if (!hooks.busy) hooks.busy = [st] { return st->runner && st->runner->busy(); };
  if (!hooks.warming) hooks.warming = [st] { return st->background && st->background->warming(); };
  if (!hooks.warm_everything) {
    hooks.warm_everything = [st](bool said) {
      if (st->background) st->background->warm_everything(said);
    };
  }
  if (!hooks.spawn) hooks.spawn = [st](std::function<void()> body) { st->side_threads.start("warm", std::move(body)); };
  if (!hooks.hardware) hooks.hardware = [] { return detect_hardware(); };
  if (!hooks.plan) {
    hooks.plan = [](const Settings& s, const Hardware& hw, const std::string& model, bool fast) {
      return speech::plan_engine(s, hw, model, fast);
    };
  }
  if (!hooks.features) {
    hooks.features = [st] {
      json f{{"enhanced_search", false}, {"characters", false}, {"shot_records", false}, {"moments", false}};
      // Without a runner all four features read false, even when a model registry exists.
      if (!st->runner) return f;
      ingest::ScanFeatures& sf = st->runner->features();
      const std::string choice = st->runner->choices().search_models;
      // The model registry's own answer wins when there is one. Otherwise `llama` must be set in
      // the settings and the choice decides: "standard" is off, "enhanced" is on whatever the GPU
      // test says, and any other value follows gpu_for_llama().
      bool enhanced = st->models ? st->models->enhanced_search_active()
                                 : st->settings.llama && choice != "standard" && (choice == "enhanced" || sf.gpu_for_llama());
      f["enhanced_search"] = enhanced;
      f["characters"] = sf.characters_enabled();
      f["shot_records"] = sf.records_enabled();
      f["moments"] = sf.moments_enabled();
      return f;
    };
  }
  return hooks;
}

// The "lines" query parameter: an integer, or the framework's validation answer.
int lines_param(const Request& req) {
  std::optional<std::string> raw = req.query_param("lines");
  if (!raw) return DIAGNOSTIC_LINES;
  std::optional<long long> n = util::py_int(*raw);
  if (!n) {
    throw HttpError(422, json::array({json{{"type", "int_parsing"},
                                           {"loc", json::array({"query", "lines"})},
                                           {"msg", "Input should be a valid integer, unable to parse string as an integer"},
                                           {"input", *raw}}}));
  }
  // Clamped while still a long long, so a huge number can't overflow the int: 0 and -5 both become
  // 1, and anything above the maximum becomes the maximum.
  return static_cast<int>(std::clamp<long long>(*n, 1, DIAGNOSTIC_LINES_MAX));
}

}  // namespace

// Walks the whole text once and holds at most n finished lines, dropping the oldest as each new
// one arrives. With n = 2, "a\r\nb\nc" gives "b" and "c"; with n = 0 the result is empty.
std::vector<std::string> tail_lines(const std::string& bytes, size_t n) {
  std::u32string text = util::to_u32(util::utf8_replace(bytes));
  std::deque<std::string> kept;
  auto keep = [&](std::u32string_view line) {
    kept.push_back(util::from_u32(line));
    if (kept.size() > n) kept.pop_front();
  };
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // The same line breaks as Python's str.splitlines, which is why the text is decoded to code
    // points first: the last three lie outside ASCII.
    bool brk = c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x1c || c == 0x1d || c == 0x1e ||
               c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!brk) continue;
    keep(std::u32string_view(text).substr(start, i - start));
    // A carriage return followed by a newline is one break; without this skip it would add an
    // empty line.
    if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
    start = i + 1;
  }
  // Text after the last break still counts as a line, while a text that ends in a break gets no
  // empty line after it.
  if (start < text.size()) keep(std::u32string_view(text).substr(start));
  return {kept.begin(), kept.end()};
}

void add_system_routes(Router& r, AppState& state, SystemHooks given) {
  AppState* st = &state;
  // Must be read before with_defaults, which takes `given` over and fills warm_everything, so that
  // a supplied warmer could no longer be told from the default.
  const bool own_warmer = static_cast<bool>(given.warm_everything);
  auto hooks = std::make_shared<SystemHooks>(with_defaults(state, std::move(given)));

  r.post("/warm", [st, hooks, own_warmer](Request& req) {
    // With nothing to do the warming, during a scan or while a warm-up is under way, the request
    // succeeds and starts nothing.
    if (!(own_warmer || st->background) || hooks->busy() || hooks->warming())
      return Response::json_body(json{{"warming", false}});
    // An absent parameter compares unequal, so only the exact value "dialogue" sets this.
    bool said = req.query_param("kinds") == std::optional<std::string>("dialogue");
    hooks->spawn([hooks, said] {
      try {
        hooks->warm_everything(said);
      } catch (const std::exception& e) {
        // A failure ends up only in the log: the answer says that warming was started, not how it
        // went.
        logger()->info("couldn't warm the search models: {}", e.what());
      }
    });
    return Response::json_body(json{{"warming", true}});
  });

  r.get("/diagnostics", [st, hooks](Request& req) {
    // Parsed first, so a malformed number is refused before the hardware is probed or the log
    // read.
    const int n = lines_param(req);
    const Settings& s = app_settings(*st);
    Hardware hw = hooks->hardware();
    std::vector<std::string> tail;
    // A log that can't be read leaves the tail empty and the report is still made.
    if (std::optional<std::string> log = util::read_own_file_part(s.logs_dir() / "agent.log", util::LOG_MAX_BYTES, util::FilePart::last)) tail = tail_lines(*log, n);

    json backups = json::array();
    for (const fs::path& p : index::list_backups(s.backups_dir())) backups.push_back(p.filename().string());
    std::optional<std::string> damaged = st->index_damaged();
    // Without a preference store the report shows the default preferences.
    json prefs = st->prefs ? json::parse(to_json(st->prefs->load()).dump()) : json::parse(to_json(Preferences{}).dump());
    json report{{"app", branding::APP_NAME},
                {"version", VERSION},
                {"api_version", API_VERSION},
                {"os", os_line()},
                {"runtime", runtime_line()},
                {"hardware", hardware_json(hw)},
                {"storage", s.storage_root().string()},
                {"data", s.data_dir.string()},
                {"index_damaged", damaged ? json(*damaged) : json(nullptr)},
                {"backups", backups},
                {"busy", hooks->busy()},
                {"features", hooks->features()},
                {"preferences", prefs}};
    util::DumpOptions opts;
    opts.indent = 1;
    // Escapes non-ASCII characters in the report part only; the log lines added below keep theirs,
    // and they appear in the text but not in the "report" object.
    opts.ensure_ascii = true;
    std::string text = std::string(branding::APP_NAME) + " support report\n" + util::py_dumps(report, opts) +
                       "\n--- last log lines ---";
    for (const std::string& line : tail) text += "\n" + line;
    return Response::json_body(json{{"report", report}, {"text", text}});
  });

  r.get("/system", [st, hooks](Request&) {
    const Settings& s = app_settings(*st);
    Hardware hw = hooks->hardware();
    // These stand when there is no runner to ask for the user's choices.
    std::string model = "auto";
    bool fast = false;
    if (st->runner) {
      ingest::ScanChoices c = st->runner->choices();
      model = c.whisper_model;
      fast = c.fast_indexing;
    }
    speech::EnginePlan plan = hooks->plan(s, hw, model, fast);
    // An unset language and an empty one are both shown as "auto".
    std::string language = s.whisper_language.value_or("");
    json transcription{{"enabled", s.transcribe},   {"engine", plan.engine},
                       {"device", plan.device},     {"model", plan.model},
                       {"threads", plan.threads},   {"compute_type", plan.compute_type},
                       {"language", language.empty() ? std::string("auto") : language}};
    return Response::json_body(
        json{{"hardware", hardware_json(hw)}, {"transcription", transcription}, {"low_priority", s.low_priority}});
  });
}

}  // namespace reelkit::api::routes
