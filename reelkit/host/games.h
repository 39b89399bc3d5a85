// Is a game being played? The agent frees the graphics card while one runs.
//
// The rules work on Windows image names ("cs2.exe"), as the tables list them. The process list
// of this machine is read from /proc/<pid>/comm and given in that form: a native program's
// name gets ".exe" appended, a Windows program run through a compatibility layer already has
// it. This platform cannot tell whether a program runs full screen, so that state reads as
// false. Nothing here keeps state; every function may run on any thread and never throws.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace reelkit {

// Process image names of known games, lower case.
const std::set<std::string>& known_games();

inline constexpr const char* FULL_SCREEN_APP = "a full-screen app";

// The lowest known game among `processes` (any case) in lower case; else FULL_SCREEN_APP when
// `fullscreen`; else none.
std::optional<std::string> playing(const std::set<std::string>& processes, bool fullscreen);
// `playing` of the running processes and the full-screen state, read in that order.
std::optional<std::string> game_running();

// The image names of the running processes, case kept; empty when they cannot be read.
std::set<std::string> running_processes();
// The same, read from a proc-style folder (one numeric folder per process holding "comm",
// and "cmdline" for names the kernel cut to 15 bytes).
std::set<std::string> running_processes(const std::filesystem::path& proc_root);
// Whether a program runs full screen; unknown on this platform, so false.
bool fullscreen();

}  // namespace reelkit
