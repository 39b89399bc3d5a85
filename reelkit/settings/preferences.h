// The user's panel choices (Preferences) and their file, preferences.json in the data folder
// (PreferenceStore). The settings record holds what the environment says; these hold what
// the user clicked, and an environment setting wins where both name the same thing.
//
// Ownership: the store keeps no copy of the record; every load reads the file anew and every
// save writes it whole (to preferences.tmp, renamed over; through a link, to a temporary file
// beside the link's target, renamed over the target). Thread-safety: save() is serialised
// by the store's lock; load() takes none and, because saves rename, always reads one complete
// version. Load-change-save sequences of two callers are not atomic as a whole.
#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace reelkit {

struct Preferences {
  std::string whisper_model = "auto";
  bool fast_indexing = false;
  std::string describe_shots = "auto";    // "auto" | "on" | "off"
  std::string find_characters = "auto";   // "auto" | "on" | "off"
  std::string processor = "auto";         // "auto" | "cpu" | "gpu:<n>"
  std::string search_models = "auto";     // "auto" | "enhanced" | "standard"
  std::string scan_order = "everything";  // "everything" | "dialogue_first"
  std::optional<std::string> storage_dir;

  bool operator==(const Preferences&) const = default;
};

// The record as the JSON object preferences.json holds, members in field order.
nlohmann::ordered_json to_json(const Preferences& prefs);
// A record from a JSON object: unknown members are dropped, missing ones take their defaults,
// and a member whose JSON type does not fit its field keeps the default.
Preferences preferences_from_json(const nlohmann::ordered_json& object);

// preferences.json is the user's own file, not one of the agent's: a dotfile manager may keep it
// as a symbolic link into a repository of the user's. So it is read through a link, and written
// through one too: its target is replaced by a temporary file beside the target and a rename,
// and the link stays. Only a regular file is read, at most STATE_FILE_MAX_BYTES; a link to
// anything else (nothing, a FIFO, a device, a folder, a file too large) and such a thing at the
// name itself is refused like any of the agent's own files.
struct PreferencesFile {
  // The top-level object; none when the file is missing, refused, unreadable, not UTF-8, not
  // JSON (a byte-order mark included) or not an object.
  std::optional<nlohmann::ordered_json> object;
  // Why a file that is there gave no object, in a few words ("it is a link to /r/p.json, which
  // isn't there", "Permission denied", "it isn't valid JSON"); empty when it was read, is
  // missing, or holds JSON that is no object (which can name no folder).
  std::string problem;
};
// Reads the file. `set_aside_refused`: what is refused is set aside (and said), as the
// preference store does; false leaves it, for a reader beside the store (the settings).
PreferencesFile read_preferences_file(const std::filesystem::path& path, bool set_aside_refused);
// The object of read_preferences_file, leaving a refused file where it is.
std::optional<nlohmann::ordered_json> read_preferences_object(const std::filesystem::path& path);

class PreferenceStore {
 public:
  explicit PreferenceStore(std::filesystem::path path);

  // Never fails: a missing or malformed file gives the defaults.
  Preferences load() const;
  // Writes every field; file-system errors (std::filesystem::filesystem_error) reach the caller.
  // A link at the name to a regular file has that file replaced and stays; a link to anything
  // else is set aside (and said) and a file of the agent's written in its place.
  void save(const Preferences& prefs);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::mutex lock_;
};

}  // namespace reelkit
