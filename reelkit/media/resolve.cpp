#include "reelkit/media/resolve.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "reelkit/util/branding.h"
#include "reelkit/util/data_files.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/text.h"

namespace reelkit::media {

namespace fs = std::filesystem;

const std::string SCRIPT_NAME = std::string(branding::APP_NAME) + " - import picks.lua";
const std::string BIN_NAME = std::string(branding::APP_NAME) + " picks";

namespace {

std::mutex template_lock;
fs::path template_override;
fs::path system_override;  // guarded by template_lock

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Reads a file whole; an operating-system error reaches the caller as filesystem_error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw fs::filesystem_error("can't read the file", p, std::make_error_code(std::errc::no_such_file_or_directory));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw fs::filesystem_error("can't read the file", p, std::make_error_code(std::errc::io_error));
  return ss.str();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
}

}  // namespace

fs::path picks_path(const fs::path& storage_root) { return storage_root / "resolve" / PICKS_NAME; }

std::optional<fs::path> scripts_dir() {
  if (const std::string appdata = env("APPDATA"); !appdata.empty()) {
    const fs::path support = fs::path(appdata) / "Blackmagic Design" / "DaVinci Resolve";
    if (!is_dir(support)) return std::nullopt;
    return support / "Support" / "Fusion" / "Scripts" / "Utility";
  }
  // Resolve for Linux keeps its per-user data in ~/.local/share/DaVinciResolve whatever
  // XDG_DATA_HOME says, and reads scripts from Fusion/Scripts there and under /opt/resolve.
  const std::string home = env("HOME");
  if (home.empty()) return std::nullopt;
  const fs::path user = fs::path(home) / ".local" / "share" / "DaVinciResolve";
  if (!is_dir(user) && !is_dir(detail::system_scripts_dir())) return std::nullopt;
  return user / "Fusion" / "Scripts" / "Utility";
}

std::string lua_string(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (ch == '\\') out += "\\\\";
    else if (ch == '"') out += "\\\"";
    else if (ch == '\n') out += "\\n";
    else if (u < 0x20 || u == 0x7F) {
      // A raw carriage return ends a Lua string literal like a line feed does; three digits
      // always, so a digit that follows cannot join the escape.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(u));
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string script_text(const std::string& picks) {
  std::string text = util::normalize_newlines(read_all(detail::template_path()));
  replace_all(text, "{{PICKS}}", lua_string(picks));
  replace_all(text, "{{BIN}}", lua_string(BIN_NAME));
  replace_all(text, "{{APP}}", lua_string(branding::APP_NAME));
  return text;
}

std::optional<fs::path> install_script(const std::string& picks, const std::optional<fs::path>& folder) {
  std::optional<fs::path> dir = folder ? folder : scripts_dir();
  if (!dir) return std::nullopt;
  fs::create_directories(*dir);
  const fs::path target = *dir / SCRIPT_NAME;
  const std::string text = script_text(picks);
  std::error_code ec;
  if (fs::is_regular_file(target, ec)) {
    std::string old = read_all(target);
    if (!util::is_valid_utf8(old)) throw std::runtime_error(target.string() + " is not UTF-8 text");
    if (util::normalize_newlines(old) == text) return target;
  }
  // A random temporary name: Resolve's scripts folder is shared with other programs, and a fixed
  // one could already hold a link (written through) or a FIFO (the open would never return).
  fs::path tmp = *dir / (".rk-" + util::token_urlsafe(6) + ".part");
  util::write_file_atomic_via(target, tmp, text);
  return target;
}

namespace detail {

fs::path template_path() {
  {
    std::lock_guard<std::mutex> g(template_lock);
    if (!template_override.empty()) return template_override;
  }
  return util::data_file_path("resolve_import.lua");
}

void set_template_path(const fs::path& path) {
  std::lock_guard<std::mutex> g(template_lock);
  template_override = path;
}

fs::path system_scripts_dir() {
  std::lock_guard<std::mutex> g(template_lock);
  return system_override.empty() ? fs::path("/opt/resolve/Fusion/Scripts") : system_override;
}

void set_system_scripts_dir(const fs::path& path) {
  std::lock_guard<std::mutex> g(template_lock);
  system_override = path;
}

}  // namespace detail

}  // namespace reelkit::media
