// Sending picks to DaVinci Resolve: its free edition has no extension panel, so the picks go as
// an FCP 7 XML timeline to one fixed file in the storage folder, and a Lua menu script that
// imports that file is written into Resolve's per-user scripts folder (Workspace > Scripts).
//
// Where Resolve reads user scripts: with $APPDATA set (Windows), "%APPDATA%/Blackmagic Design/
// DaVinci Resolve/Support/Fusion/Scripts"; on Linux, ~/.local/share/DaVinciResolve/Fusion/Scripts
// per user, beside the system-wide /opt/resolve/Fusion/Scripts of the installed program. The menu
// lists the scripts of the "Utility" folder below either. Free functions; the only state is the
// test seams below, behind a lock; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace reelkit::media {

inline constexpr const char* PICKS_NAME = "picks.xml";
extern const std::string SCRIPT_NAME;  // "<APP_NAME> - import picks.lua"
extern const std::string BIN_NAME;     // "<APP_NAME> picks"

// storage_root/resolve/picks.xml.
std::filesystem::path picks_path(const std::filesystem::path& storage_root);
// The per-user scripts folder's "Utility" folder, or none when Resolve is not installed: with
// $APPDATA set, .../Blackmagic Design/DaVinci Resolve/Support/Fusion/Scripts/Utility when that
// support folder exists; otherwise ~/.local/share/DaVinciResolve/Fusion/Scripts/Utility when
// Resolve's per-user folder (~/.local/share/DaVinciResolve) or its system-wide scripts folder
// (/opt/resolve/Fusion/Scripts) exists.
std::optional<std::filesystem::path> scripts_dir();
// A double-quoted Lua literal: backslash, quote and every control character escaped.
std::string lua_string(const std::string& s);
// The menu script for this picks path, from the shipped template.
std::string script_text(const std::string& picks);
// Writes the script (only when its text changed); none when no folder was given and Resolve
// is not installed. File-system errors reach the caller.
std::optional<std::filesystem::path> install_script(const std::string& picks,
                                                    const std::optional<std::filesystem::path>& folder = std::nullopt);

namespace detail {
// Where the template is read from (beside the program, else in the source tree).
std::filesystem::path template_path();
// Test seam: read the template from here instead; empty restores the default.
void set_template_path(const std::filesystem::path& path);
// Where the installed program keeps its system-wide scripts (/opt/resolve/Fusion/Scripts).
std::filesystem::path system_scripts_dir();
// Test seam: look for the system-wide scripts folder here instead; empty restores the default.
void set_system_scripts_dir(const std::filesystem::path& path);
}  // namespace detail

}  // namespace reelkit::media
