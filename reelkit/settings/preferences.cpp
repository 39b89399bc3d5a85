#include "reelkit/settings/preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "reelkit/datadir/own_file.h"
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

PreferencesFile read_preferences_file(const fs::path& path, bool set_aside_refused) {
  PreferencesFile got;
  std::optional<std::string> read =
      datadir::read_regular(path, util::STATE_FILE_MAX_BYTES, datadir::Links::follow);
  if (!read) {
    const int e = errno;
    struct stat st {};
    const bool there = ::lstat(path.c_str(), &st) == 0;
    // ENOENT with something at the name: a link to nothing.
    const bool refused = there && (datadir::refused_kind(e) || (e == ENOENT && S_ISLNK(st.st_mode)));
    if (refused) {
      got.problem = "it is " + util::what_is_at(path);
      if (set_aside_refused) util::set_aside_and_say(path);
    } else if (there) {
      got.problem = std::strerror(e);
    }
    return got;
  }
  const std::string& text = *read;
  // A JSON text may not start with a byte-order mark; the parser would skip it silently.
  json value = text.rfind("\xEF\xBB\xBF", 0) == 0 ? json(json::value_t::discarded)
                                                    : json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    // An empty file names nothing; other text that isn't JSON may have named a folder.
    if (!text.empty()) got.problem = "it isn't valid JSON";
    return got;
  }
  if (value.is_object()) got.object = std::move(value);
  return got;
}

std::optional<json> read_preferences_object(const fs::path& path) {
  return read_preferences_file(path, /*set_aside_refused=*/false).object;
}

PreferenceStore::PreferenceStore(fs::path path) : path_(std::move(path)) {}

Preferences PreferenceStore::load() const {
  auto object = read_preferences_file(path_, /*set_aside_refused=*/true).object;
  return object ? preferences_from_json(*object) : Preferences{};
}

void PreferenceStore::save(const Preferences& prefs) {
  std::lock_guard<std::mutex> guard(lock_);
  util::DumpOptions options;
  options.indent = 2;
  const std::string text = util::py_dumps(to_json(prefs), options);
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    struct stat target {};
    std::error_code ec;
    const fs::path real = fs::canonical(path_, ec);
    if (!ec && ::stat(real.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
      // The link is the user's: the file it leads to is replaced beside itself, by a temporary
      // name of its own (the folder is the user's too, so no fixed name there is taken over).
      util::write_file_atomic(real, text, target.st_mode & 07777);
      return;
    }
    util::set_aside_and_say(path_);
  }
  fs::path tmp = path_;
  tmp.replace_extension(".tmp");
  util::write_file_atomic_via(path_, tmp, text);
}

}  // namespace reelkit
