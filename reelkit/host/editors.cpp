/*
 * Lower-cases process names and looks them up in a fixed table, keeping one display name as the
 * answer. A table match outranks the looser Vegas pattern, which counts only when the table gave
 * nothing.
 */
#include "reelkit/host/editors.h"

#include "reelkit/host/games.h"
#include "reelkit/util/text.h"

namespace reelkit {

const std::map<std::string, std::string>& known_editors() {
  static const std::map<std::string, std::string> editors = {
      {"adobe premiere pro.exe", "Premiere Pro"},
      {"afterfx.exe", "After Effects"},
      {"resolve.exe", "DaVinci Resolve"},
      {"capcut.exe", "CapCut"},
      {"adobe premiere elements.exe", "Premiere Elements"},
      {"filmora.exe", "Filmora"},
      {"alightmotion.exe", "Alight Motion"},
  };
  return editors;
}

std::optional<std::string> editing(const std::set<std::string>& processes) {
  std::optional<std::string> best;
  bool vegas = false;
  for (const auto& p : processes) {
    std::string name = util::lower(p);
    auto it = known_editors().find(name);
    if (it != known_editors().end()) {
      // Compares display names, not image names, so the result is stable when several editors are
      // open: "After Effects" beats "Premiere Pro", although afterfx.exe sorts after adobe
      // premiere pro.exe.
      if (!best || it->second < *best) best = it->second;
    } else if (name.rfind("vegas", 0) == 0 && name.size() >= 4 &&
               name.compare(name.size() - 4, 4, ".exe") == 0) {
      vegas = true;
    }
  }
  if (best) return best;
  if (vegas) return std::string("Vegas Pro");
  return std::nullopt;
}

std::optional<std::string> editor_running() { return editing(running_processes()); }

}  // namespace reelkit
