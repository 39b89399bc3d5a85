#include "reelkit/settings/settings.h"

#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

#include "reelkit/datadir/datadir.h"
#include "reelkit/util/build_info.h"
#include "reelkit/settings/preferences.h"
#include "reelkit/settings/storage_move.h"
#include "reelkit/util/log.h"

namespace reelkit {

namespace fs = std::filesystem;

namespace {

const char* const RELEASE_WARNING = "release build: ignoring RK_AUTH_DISABLED / RK_HOST";

std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string trim_blanks(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Each parser returns an error phrase, or empty when the text was taken.
using Parse = std::function<std::string(Settings&, const std::string&)>;

Parse text(std::string Settings::*field) {
  return [field](Settings& s, const std::string& v) {
    s.*field = v;
    return std::string();
  };
}

Parse opt_text(std::optional<std::string> Settings::*field) {
  return [field](Settings& s, const std::string& v) {
    s.*field = v;
    return std::string();
  };
}

Parse folder(fs::path Settings::*field) {
  return [field](Settings& s, const std::string& v) {
    s.*field = fs::path(v);
    return std::string();
  };
}

Parse opt_folder(std::optional<fs::path> Settings::*field) {
  return [field](Settings& s, const std::string& v) {
    s.*field = fs::path(v);
    return std::string();
  };
}

Parse integer(int Settings::*field) {
  return [field](Settings& s, const std::string& raw) {
    std::string v = trim_blanks(raw);
    const char* b = v.data();
    const char* e = b + v.size();
    if (b != e && *b == '+') ++b;
    long long n = 0;
    auto [p, ec] = std::from_chars(b, e, n);
    if (b == e || ec != std::errc() || p != e) return std::string("expected a whole number");
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
      return std::string("whole number out of range");
    s.*field = static_cast<int>(n);
    return std::string();
  };
}

Parse real(double Settings::*field) {
  return [field](Settings& s, const std::string& raw) {
    std::string v = trim_blanks(raw);
    const char* b = v.data();
    const char* e = b + v.size();
    if (b != e && *b == '+') ++b;
    double x = 0;
    auto [p, ec] = std::from_chars(b, e, x, std::chars_format::general);
    // A reserve of "nan" or "inf" would make every free-space check meaningless.
    if (b == e || ec != std::errc() || p != e || !std::isfinite(x))
      return std::string("expected a number");
    s.*field = x;
    return std::string();
  };
}

Parse switch_(bool Settings::*field) {
  return [field](Settings& s, const std::string& raw) {
    std::string v = ascii_upper(trim_blanks(raw));
    static const char* const yes[] = {"1", "TRUE", "T", "YES", "Y", "ON"};
    static const char* const no[] = {"0", "FALSE", "F", "NO", "N", "OFF"};
    for (const char* w : yes)
      if (v == w) {
        s.*field = true;
        return std::string();
      }
    for (const char* w : no)
      if (v == w) {
        s.*field = false;
        return std::string();
      }
    return std::string("expected true or false");
  };
}

Parse choice(std::string Settings::*field, std::vector<std::string> values) {
  return [field, values](Settings& s, const std::string& raw) {
    std::string v = trim_blanks(raw);
    for (const auto& allowed : values)
      if (v == allowed) {
        s.*field = v;
        return std::string();
      }
    std::string list;
    for (const auto& allowed : values) list += (list.empty() ? "" : ", ") + ("'" + allowed + "'");
    return "expected one of " + list;
  };
}

struct Field {
  const char* name;
  Parse parse;
  // Folder variables set to an empty text count as unset: an empty folder would put the
  // index and agent.json relative to whatever the working folder happens to be.
  bool empty_is_unset = false;
};

const std::vector<Field>& fields() {
  static const std::vector<Field> table = {
      {"host", text(&Settings::host)},
      {"port", integer(&Settings::port)},
      {"data_dir", folder(&Settings::data_dir), true},
      {"storage_dir", opt_folder(&Settings::storage_dir), true},
      {"ffprobe_path", text(&Settings::ffprobe_path)},
      {"ffmpeg_path", text(&Settings::ffmpeg_path)},
      {"ingest_workers", integer(&Settings::ingest_workers)},
      {"transcribe", switch_(&Settings::transcribe)},
      {"whisper_engine", text(&Settings::whisper_engine)},
      {"whisper_model", text(&Settings::whisper_model)},
      {"whisper_device", text(&Settings::whisper_device)},
      {"whisper_language", opt_text(&Settings::whisper_language)},
      {"whisper_threads", integer(&Settings::whisper_threads)},
      {"whisper_cpp_processors", integer(&Settings::whisper_cpp_processors)},
      {"model_idle_unload_sec", integer(&Settings::model_idle_unload_sec)},
      {"search_model_idle_sec", integer(&Settings::search_model_idle_sec)},
      {"skip_transcribe_if_subtitles", switch_(&Settings::skip_transcribe_if_subtitles)},
      {"search_language", text(&Settings::search_language)},
      {"translate_dialogue", choice(&Settings::translate_dialogue, {"auto", "on", "off"})},
      {"edit_copies", choice(&Settings::edit_copies, {"on_demand", "auto", "off"})},
      {"refine_models", choice(&Settings::refine_models, {"auto", "keep", "per_search"})},
      {"looks_when_idle", switch_(&Settings::looks_when_idle)},
      {"resume_scans", switch_(&Settings::resume_scans)},
      {"overlap_after_speech", switch_(&Settings::overlap_after_speech)},
      {"edit_copies_dir", opt_folder(&Settings::edit_copies_dir), true},
      {"keep_awake_while_scanning", switch_(&Settings::keep_awake_while_scanning)},
      {"low_priority", switch_(&Settings::low_priority)},
      {"warm_search", switch_(&Settings::warm_search)},
      {"watchdog", switch_(&Settings::watchdog)},
      {"daily_backup", switch_(&Settings::daily_backup)},
      {"gpu", switch_(&Settings::gpu)},
      {"llama", switch_(&Settings::llama)},
      {"min_free_gb", real(&Settings::min_free_gb)},
      {"download_recheck_sec", real(&Settings::download_recheck_sec)},
      {"auth_disabled", switch_(&Settings::auth_disabled)},
      {"server_url", text(&Settings::server_url)},
      {"website", text(&Settings::website)},
      {"require_terms", switch_(&Settings::require_terms)},
      {"advertise_host", opt_text(&Settings::advertise_host)},
      {"agent_file_path", opt_folder(&Settings::agent_file_path), true},
      {"path_map", text(&Settings::path_map)},
      {"allowed_hosts", text(&Settings::allowed_hosts)},
      {"cors_origins", text(&Settings::cors_origins)},
  };
  return table;
}

const std::string* find_variable(const Environment& env, const std::string& upper_name) {
  return datadir::find_setting_variable(env, upper_name);
}

void release_locks(Settings& s, const BuildContext& context) {
  if (!context.release) return;
  if (s.auth_disabled || s.host != LOCAL_HOST) {
    // Logged under the settings record's historical module name, which log readers match on.
    if (context.warn)
      context.warn(RELEASE_WARNING);
    else
      util::get_logger("reelkit.config")->warn(RELEASE_WARNING);
  }
  s.auth_disabled = false;
  s.host = LOCAL_HOST;
}

// An installed agent lives at <install>/agent/<program>; its own ffmpeg is <install>/ffmpeg.
void use_installed_ffmpeg(Settings& s, const BuildContext& context) {
  if (!context.compiled || context.program_path.empty()) return;
  std::error_code ec;
  fs::path program = fs::canonical(context.program_path, ec);
  if (ec) program = fs::absolute(context.program_path, ec);
  if (ec) return;
  fs::path folder = program.parent_path().parent_path() / "ffmpeg";
  auto replace = [&](std::string& field, const char* name) {
    if (field != name) return;
    fs::path candidate = folder / name;
    std::error_code e;
    if (fs::is_regular_file(candidate, e)) field = candidate.string();
  };
  replace(s.ffmpeg_path, "ffmpeg");
  replace(s.ffprobe_path, "ffprobe");
}

std::mutex cache_lock;
// Every record ever handed out stays alive, so references from get_settings() never dangle.
std::deque<std::unique_ptr<const Settings>> handed_out;
const Settings* cached = nullptr;

}  // namespace

fs::path Settings::storage_root() const { return storage_dir ? *storage_dir : data_dir; }
fs::path Settings::db_path() const { return storage_root() / "index.db"; }
fs::path Settings::thumbs_dir() const { return storage_root() / "thumbs"; }
fs::path Settings::backups_dir() const { return storage_root() / "backups"; }
fs::path Settings::cache_dir() const { return storage_root() / "cache"; }
fs::path Settings::models_dir() const { return storage_root() / "models"; }
fs::path Settings::prefs_path() const { return data_dir / "preferences.json"; }
fs::path Settings::logs_dir() const { return data_dir / "logs"; }
fs::path Settings::launch_file() const { return data_dir / "launch.json"; }
fs::path Settings::agent_file() const {
  return agent_file_path ? *agent_file_path : data_dir / "agent.json";
}

fs::path default_data_dir(const Environment& env) { return datadir::default_data_dir(env); }

fs::path default_data_dir() {
  static const fs::path once = default_data_dir(process_environment());
  return once;
}

Environment process_environment() { return datadir::process_environment(); }

BuildContext process_build_context() {
  BuildContext c;
  c.release = build_info::is_release();
  c.compiled = build_info::compiled();
  c.program_path = build_info::program_path();
  c.default_data_dir = default_data_dir();
  return c;
}

namespace {

std::optional<fs::path> storage_dir_in(const std::optional<nlohmann::ordered_json>& object) {
  if (!object) return std::nullopt;
  auto it = object->find("storage_dir");
  if (it == object->end() || !it->is_string()) return std::nullopt;
  const auto& value = it->get_ref<const std::string&>();
  // A relative folder would put the index below whatever folder the agent was started in.
  if (value.empty() || !fs::path(value).is_absolute()) return std::nullopt;
  return fs::path(value);
}

}  // namespace

std::optional<fs::path> saved_storage_dir(const fs::path& prefs_path) {
  return storage_dir_in(read_preferences_object(prefs_path));
}

Settings build_settings(const Environment& env, const BuildContext& context) {
  Settings s;
  s.data_dir = context.default_data_dir ? *context.default_data_dir : default_data_dir(env);
  std::string problems;
  for (const Field& f : fields()) {
    std::string variable = "RK_" + ascii_upper(f.name);
    const std::string* value = find_variable(env, variable);
    if (!value) continue;
    if (f.empty_is_unset && value->empty()) continue;
    std::string why = f.parse(s, *value);
    if (!why.empty()) {
      if (!problems.empty()) problems += "; ";
      problems += variable + "='" + *value + "': " + why;
    }
  }
  if (!problems.empty()) throw SettingsError("invalid settings: " + problems);
  release_locks(s, context);
  use_installed_ffmpeg(s, context);
  const bool from_environment = s.storage_dir.has_value();
  if (!s.storage_dir) {
    // Left where it is when refused: the start sets it aside once its log can say so.
    const PreferencesFile prefs = read_preferences_file(s.prefs_path(), /*set_aside_refused=*/false);
    s.storage_dir = storage_dir_in(prefs.object);
    // A storage folder the file names would be lost without a word, and the agent would serve
    // another index than the user's.
    if (!prefs.problem.empty())
      s.storage_refused = "The preferences file " + s.prefs_path().string() + " can't be read (" + prefs.problem +
                          "), so the storage folder it may name isn't known; the index in " + s.data_dir.string() +
                          " is used instead.";
  }
  // A folder that a move there would refuse is not used either: "/" would get /index.db and
  // serve nothing.
  if (s.storage_dir) {
    if (std::optional<std::string> why = refused_folder(*s.storage_dir)) {
      s.storage_refused = "The storage folder " + s.storage_dir->string() + " set in " +
                          (from_environment ? std::string("RK_STORAGE_DIR") : s.prefs_path().string()) +
                          " can't be used (" + *why + "); the data stays in " + s.data_dir.string() + ".";
      s.storage_dir.reset();
    }
  }
  return s;
}

const Settings& get_settings() {
  std::lock_guard<std::mutex> guard(cache_lock);
  if (!cached) {
    auto record = std::make_unique<const Settings>(
        build_settings(process_environment(), process_build_context()));
    cached = record.get();
    handed_out.push_back(std::move(record));
  }
  return *cached;
}

void drop_cached_settings() {
  std::lock_guard<std::mutex> guard(cache_lock);
  cached = nullptr;
}

}  // namespace reelkit
