// The agent's one settings record: every setting with its default, each overridable by the
// environment variable RK_<FIELD> (names matched without regard to case), plus the folders and
// files derived from them.
//
// Ownership: get_settings() builds the process's record once and keeps it; callers take it at
// start-up and pass it on. A record handed out is never changed, and stays valid for the life
// of the process even after drop_cached_settings() (used by `serve` once it has changed
// RK_PORT). build_settings() makes a record from an explicit environment, with no global state,
// for tests and tools.
//
// Thread-safety: a built record is immutable and may be read by any thread. get_settings()
// and drop_cached_settings() are serialised by one lock; the agent calls them on the main
// thread before other threads exist. The derived accessors compute a path on every call and
// touch nothing on disk.
#pragma once

#include "reelkit/util/errors.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace reelkit {

// The default listening address and the only one a locked build uses.
inline constexpr const char* LOCAL_HOST = "127.0.0.1";
inline constexpr int DEFAULT_PORT = 47321;

struct Settings {
  std::string host = LOCAL_HOST;
  int port = DEFAULT_PORT;
  // The data folder: preferences, discovery files, logs, crash, terms and feedback records.
  std::filesystem::path data_dir;
  // The storage folder the user chose (environment, else preferences.json); none means
  // the data folder.
  std::optional<std::filesystem::path> storage_dir;
  // Why the storage folder set (environment or preferences.json) is not used, when a move would
  // refuse it (the root folder, a system folder, a relative path), or why preferences.json could
  // not say which folder it is (refused, unreadable, not JSON): the data folder is used instead,
  // and the agent logs this sentence as it starts and shows it among its notices.
  std::optional<std::string> storage_refused;
  std::string ffprobe_path = "ffprobe";
  std::string ffmpeg_path = "ffmpeg";
  int ingest_workers = 1;
  bool transcribe = true;
  std::string whisper_engine = "auto";
  std::string whisper_model = "auto";  // anything but "auto" pins the model over the panel
  std::string whisper_device = "auto";
  std::optional<std::string> whisper_language;
  int whisper_threads = 0;
  int whisper_cpp_processors = 1;
  int model_idle_unload_sec = 1800;
  int search_model_idle_sec = 300;
  bool skip_transcribe_if_subtitles = true;
  std::string search_language = "en";
  std::string translate_dialogue = "auto";  // "auto" | "on" | "off"
  std::string edit_copies = "on_demand";    // "on_demand" | "auto" | "off"
  std::string refine_models = "auto";       // "auto" | "keep" | "per_search"
  bool looks_when_idle = true;
  bool resume_scans = true;
  bool overlap_after_speech = true;
  std::optional<std::filesystem::path> edit_copies_dir;
  bool keep_awake_while_scanning = true;
  bool low_priority = true;
  bool warm_search = true;
  bool watchdog = true;
  bool daily_backup = true;
  bool gpu = true;
  bool llama = true;
  double min_free_gb = 1.0;
  // How often the files a scan left still downloading are looked at again (seconds); 0 or
  // less: only a rescan takes them.
  double download_recheck_sec = 60;
  bool auth_disabled = false;
  // Base address of the maker's API server (problem reports, feedback); empty = none.
  std::string server_url;
  // Base address of the maker's web site (terms pages, pages the agent may open); may be empty.
  std::string website;
  bool require_terms = true;
  std::optional<std::string> advertise_host;
  std::optional<std::filesystem::path> agent_file_path;
  std::string path_map;       // "agent_prefix=host_prefix;..." (see reelkit/paths.h)
  std::string allowed_hosts;  // extra host names, ","-separated
  std::string cors_origins;   // extra browser origins, ","-separated

  // Derived paths, computed on each call; nothing is created.
  std::filesystem::path storage_root() const;  // storage_dir, else data_dir
  std::filesystem::path db_path() const;       // storage_root/index.db
  std::filesystem::path thumbs_dir() const;    // storage_root/thumbs
  std::filesystem::path backups_dir() const;   // storage_root/backups
  std::filesystem::path cache_dir() const;     // storage_root/cache
  std::filesystem::path models_dir() const;    // storage_root/models
  std::filesystem::path prefs_path() const;    // data_dir/preferences.json
  std::filesystem::path logs_dir() const;      // data_dir/logs
  std::filesystem::path launch_file() const;   // data_dir/launch.json
  std::filesystem::path agent_file() const;    // agent_file_path, else data_dir/agent.json

  bool operator==(const Settings&) const = default;
};

// A value in the environment that does not read as its field's type, or an enumerated value
// outside its list. The text names every offending variable.
class SettingsError : public Error {
 public:
  explicit SettingsError(const std::string& message) : Error(ErrorKind::invalid, message) {}
};

// Variable name -> value, as the process environment holds them.
using Environment = std::map<std::string, std::string>;

// What a build needs beyond the environment, so tests can play any kind of build.
struct BuildContext {
  bool release = true;   // locked build: token check on, 127.0.0.1 only
  bool compiled = true;  // an installed program: use the ffmpeg kept beside it
  std::string program_path;
  // The default data folder; none computes it from the environment given to the build.
  std::optional<std::filesystem::path> default_data_dir;
  // Receives the release-lock warning; none logs it.
  std::function<void(const std::string&)> warn;
};

// The running process's build facts (reelkit/build_info.h) and its once-computed default data
// folder.
BuildContext process_build_context();
// A copy of the process environment.
Environment process_environment();

// Builds a record: environment over defaults, the release lock, the installed ffmpeg, then the
// storage folder saved in preferences.json when the environment names none. Throws
// SettingsError.
Settings build_settings(const Environment& env, const BuildContext& context);

// The record of this process, built on the first call from the process environment.
const Settings& get_settings();
// Forgets the kept record; the next get_settings() builds a new one. Records handed out
// before stay valid and unchanged.
void drop_cached_settings();

// $XDG_DATA_HOME/Reelkit, else <home>/.local/share/Reelkit; an empty variable counts as unset.
std::filesystem::path default_data_dir(const Environment& env);
// The same for this process, computed once, on first use.
std::filesystem::path default_data_dir();

// The "storage_dir" member of preferences.json when it is an absolute path; none for a missing,
// unreadable or malformed file and for any other value.
std::optional<std::filesystem::path> saved_storage_dir(const std::filesystem::path& prefs_path);

}  // namespace reelkit
