/*
 * Turns a snapshot of the environment into the data folder's path. resolve_data_dir asks
 * find_setting_variable first and falls back to default_data_dir, which goes through non_empty and
 * home_folder. Variable lookups read the passed map, not the live environment.
 */
#include "reelkit/datadir/datadir.h"

#include <pwd.h>
#include <unistd.h>

extern char** environ;

namespace reelkit::datadir {

namespace fs = std::filesystem;

namespace {

std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

Environment process_environment() {
  Environment env;
  for (char** p = environ; p && *p; ++p) {
    std::string entry(*p);
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // The first '=' splits, so A=b=c gives A and b=c; emplace keeps the first of duplicate names.
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

// The pointer is into env, so env must outlive it.
const std::string* find_setting_variable(const Environment& env, const std::string& upper_name) {
  if (auto it = env.find(upper_name); it != env.end()) return &it->second;
  // Map order decides among other spellings: Rk_Data_Dir comes before rk_data_dir.
  for (const auto& [key, value] : env)
    if (ascii_upper(key) == upper_name) return &value;
  return nullptr;
}

std::optional<std::string> non_empty(const Environment& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

fs::path home_folder(const Environment& env) {
  if (auto home = non_empty(env, "HOME")) return *home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return fs::path("/");
}

fs::path default_data_dir(const Environment& env) {
  fs::path base;
  if (auto xdg = non_empty(env, "XDG_DATA_HOME"))
    base = *xdg;
  else
    base = home_folder(env) / ".local" / "share";
  return base / APP_FOLDER;
}

fs::path resolve_data_dir(const Environment& env) {
  const std::string* set = find_setting_variable(env, "RK_DATA_DIR");
  // An empty capital spelling still hides a filled rk_data_dir, so the default applies.
  if (set && !set->empty()) return fs::path(*set);
  return default_data_dir(env);
}

}  // namespace reelkit::datadir
