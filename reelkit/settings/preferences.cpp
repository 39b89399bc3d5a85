#include "reelkit/settings/preferences.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "reelkit/util/fs.h"
#include "reelkit/util/pyjson.h"

namespace reelkit {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::ordered_json;

template <typename T>
void take(const json& object, const char* name, T& field) {
  auto it = object.find(name);
  if (it == object.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) field = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) field = it->get<std::string>();
  } else {
    if (it->is_string())
      field = it->get<std::string>();
    else if (it->is_null())
      field = std::nullopt;
  }
}

}  // namespace

json to_json(const Preferences& p) {
  json o = json::object();
  o["whisper_model"] = p.whisper_model;
  o["fast_indexing"] = p.fast_indexing;
  o["describe_shots"] = p.describe_shots;
  o["find_characters"] = p.find_characters;
  o["processor"] = p.processor;
  o["search_models"] = p.search_models;
  o["scan_order"] = p.scan_order;
  o["storage_dir"] = p.storage_dir ? json(*p.storage_dir) : json(nullptr);
  return o;
}

Preferences preferences_from_json(const json& object) {
  Preferences p;
  if (!object.is_object()) return p;
  take(object, "whisper_model", p.whisper_model);
  take(object, "fast_indexing", p.fast_indexing);
  take(object, "describe_shots", p.describe_shots);
  take(object, "find_characters", p.find_characters);
  take(object, "processor", p.processor);
  take(object, "search_models", p.search_models);
  take(object, "scan_order", p.scan_order);
  take(object, "storage_dir", p.storage_dir);
  return p;
}

std::optional<json> read_preferences_object(const fs::path& path) {
  std::optional<std::string> read = util::read_own_file(path, util::STATE_FILE_MAX_BYTES);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  // A JSON text may not start with a byte-order mark; the parser would skip it silently.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

PreferenceStore::PreferenceStore(fs::path path) : path_(std::move(path)) {}

Preferences PreferenceStore::load() const {
  auto object = read_preferences_object(path_);
  return object ? preferences_from_json(*object) : Preferences{};
}

void PreferenceStore::save(const Preferences& prefs) {
  std::lock_guard<std::mutex> guard(lock_);
  fs::path tmp = path_;
  tmp.replace_extension(".tmp");
  util::DumpOptions options;
  options.indent = 2;
  util::write_file_atomic_via(path_, tmp, util::py_dumps(to_json(prefs), options));
}

}  // namespace reelkit
