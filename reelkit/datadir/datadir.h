// Where the agent keeps its data folder, as one rule that the agent's settings and the desktop
// shell both link: the shell reads agent.json and launch.json from the folder the agent writes
// them to only while the two agree, so neither keeps a copy of the rule.
//
// The rule: RK_DATA_DIR (any spelling of the name; the capital spelling wins) when it is set to
// a non-empty text, taken unchanged; else $XDG_DATA_HOME/Reelkit; else <home>/.local/share/Reelkit,
// the home folder being $HOME, else the account's home folder, else "/". An empty variable counts
// as unset: an empty folder would put agent.json wherever the working folder happens to be.
//
// Nothing here touches the disk or keeps state; every call may run on any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace reelkit::datadir {

// The folder name below the platform's data folder (the branding's APP_FOLDER).
inline constexpr const char* APP_FOLDER = "Reelkit";

// Variable name -> value, as the process environment holds them.
using Environment = std::map<std::string, std::string>;

// A copy of the process environment.
Environment process_environment();

// The variable whose name is `upper_name` written in capitals, else any other spelling of it.
const std::string* find_setting_variable(const Environment& env, const std::string& upper_name);

// The variable's value when it is set and not empty.
std::optional<std::string> non_empty(const Environment& env, const char* name);

// $HOME, else the account's home folder, else "/".
std::filesystem::path home_folder(const Environment& env);

// $XDG_DATA_HOME/Reelkit, else <home>/.local/share/Reelkit.
std::filesystem::path default_data_dir(const Environment& env);

// RK_DATA_DIR when set and non-empty, else default_data_dir.
std::filesystem::path resolve_data_dir(const Environment& env);

}  // namespace reelkit::datadir
