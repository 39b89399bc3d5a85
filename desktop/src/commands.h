// The page's four shell commands: agent_file hands over the agent's discovery file,
// start_agent starts the agent, tray_status shows scan progress on the tray icon (and a
// notification when a scan ends), reveal shows a file in the file manager. Each call reads what
// it needs afresh and keeps nothing, so a restarted agent is found by the next call.
//
// Every effect goes through ShellPorts, so the commands run the same with stand-ins.
// Threads: called on the UI thread, one at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "reelkit/datadir/datadir.h"

namespace reelkit::desktop {

using json = nlohmann::json;

struct CommandAnswer {
  bool ok = true;
  json value;  // the answer, or the error text
  static CommandAnswer success(json v) { return {true, std::move(v)}; }
  static CommandAnswer failure(const std::string& text) { return {false, text}; }
};

struct ShellPorts {
  datadir::Environment env;
  // The folder an installation keeps the agent under ("agent/reelkit-agent"); none when unknown.
  std::optional<std::filesystem::path> resource_dir;
  std::function<void(const std::string&)> set_tray_text;
  std::function<void(const std::string& title, const std::string& body)> notify;
  // Starts a program without waiting; the system's error number (errno) when it cannot.
  std::function<std::optional<int>(const std::vector<std::string>&)> start;
  // Shows `path` selected in the file manager; an error text when nothing could be started.
  std::function<std::optional<std::string>(const std::filesystem::path&)> reveal;
};

// The data folder by the rule the agent uses.
std::filesystem::path resolve_data_dir(const datadir::Environment& env);

// The four commands; none for any other name. A missing or mistyped argument fails the call
// before the command runs.
std::optional<CommandAnswer> shell_command(const std::string& name, const json& args, const ShellPorts& ports);

CommandAnswer agent_file(const ShellPorts& ports);
CommandAnswer start_agent(const ShellPorts& ports);
CommandAnswer tray_status(const std::string& text, const std::optional<std::string>& finished, const ShellPorts& ports);
CommandAnswer reveal(const std::string& path, const ShellPorts& ports);

// The program and arguments launch.json names; none when it is unusable (unreadable, not one
// JSON object, a key given twice, `command` not text, `args` not a list of texts).
std::optional<std::pair<std::string, std::vector<std::string>>> read_launch_file(const std::filesystem::path& file);

// The folder of this program (the one an installation puts "agent" in); none when unknown.
std::optional<std::filesystem::path> program_folder();

}  // namespace reelkit::desktop
