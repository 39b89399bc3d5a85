/*
 * Turns a proc-style folder into a set of image names and picks one game from it. game_running
 * joins the two halves: running_processes names each numeric folder through process_name, then
 * playing lower-cases those names and looks them up in the table. Read failures shrink the set
 * instead of being reported.
 */
#include "reelkit/host/games.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "reelkit/util/text.h"

namespace reelkit {

namespace fs = std::filesystem;

namespace {

// The kernel keeps at most 15 bytes of a program's name in comm.
constexpr size_t COMM_MAX = 15;

// An empty file gives an empty string, not none: inserting no characters sets the fail state of
// buf, while only in is checked.
std::optional<std::string> read_small(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

bool ends_with_exe(const std::string& name) {
  return name.size() >= 4 && util::lower(name.substr(name.size() - 4)) == ".exe";
}

std::optional<std::string> process_name(const fs::path& dir) {
  auto comm = read_small(dir / "comm");
  if (!comm) return std::nullopt;
  std::string name = *comm;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  if (name.empty()) return std::nullopt;
  // Only a name of exactly 15 bytes can have been cut. For example,
  // "fortniteclient-win64-shipping.exe" arrives as "fortniteclient-" and would miss the table
  // without this step.
  if (name.size() == COMM_MAX) {
    // Possibly cut: the program path's last part, when it starts the same way, is whole.
    if (auto cmd = read_small(dir / "cmdline"); cmd && !cmd->empty()) {
      std::string argv0 = cmd->substr(0, cmd->find('\0'));
      // Accepts both separators, since a Windows program may be started by a path with
      // backslashes.
      size_t slash = argv0.find_last_of("/\\");
      std::string base = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
      if (base.size() > name.size() && util::lower(base.substr(0, name.size())) == util::lower(name))
        name = base;
    }
  }
  // Must follow the restoring step, or the suffix would be glued to a cut name.
  if (!ends_with_exe(name)) name += ".exe";
  return name;
}

}  // namespace

const std::set<std::string>& known_games() {
  static const std::set<std::string> games = {
      "cs2.exe",
      "eldenring.exe",
      "fortniteclient-win64-shipping.exe",
      "genshinimpact.exe",
      "starrail.exe",
      "valorant-win64-shipping.exe",
      "wutheringwaves-win64-shipping.exe",
      "zenlesszonezero.exe",
  };
  return games;
}

std::optional<std::string> playing(const std::set<std::string>& processes, bool fullscreen) {
  std::optional<std::string> best;
  for (const auto& p : processes) {
    std::string name = util::lower(p);
    if (known_games().count(name) && (!best || name < *best)) best = name;
  }
  if (best) return best;
  if (fullscreen) return std::string(FULL_SCREEN_APP);
  return std::nullopt;
}

// As fullscreen() is constantly false here, this gives a table game or none.
std::optional<std::string> game_running() {
  auto processes = running_processes();
  return playing(processes, fullscreen());
}

std::set<std::string> running_processes() { return running_processes("/proc"); }

std::set<std::string> running_processes(const fs::path& proc_root) {
  std::set<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string id = it->path().filename().string();
    // A proc folder also holds entries such as "self" and "sys"; only all-digit names stand for
    // processes.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read is simply left out.
    if (auto name = process_name(it->path())) out.insert(*name);
  }
  return out;
}

bool fullscreen() { return false; }

}  // namespace reelkit
