// Is an editing program open? While one is, search keeps less loaded between searches.
// Works on the process list of games.h, in Windows image-name form. No state; thread-safe;
// never throws.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

namespace reelkit {

// Lower-case process image name -> display name.
const std::map<std::string, std::string>& known_editors();

// The lowest display name of a known editing program among `processes` (any case); else
// "Vegas Pro" when a name starts with "vegas" and ends with ".exe"; else none.
std::optional<std::string> editing(const std::set<std::string>& processes);
// `editing` of the running processes.
std::optional<std::string> editor_running();

}  // namespace reelkit
