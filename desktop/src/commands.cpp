#include "desktop/src/commands.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>

#include "desktop/update/detached.h"
#include "reelkit/datadir/own_file.h"

namespace reelkit::desktop {

namespace fs = std::filesystem;

namespace {

// agent.json and launch.json hold a few lines; anything larger is no file the agent wrote.
constexpr std::uint64_t AGENT_FILES_MAX_BYTES = 1u << 20;

// agent.json and launch.json are the agent's files in its data folder: read as the agent reads
// its own (a regular file of its own, never a FIFO to wait on or a link to follow), so a
// folder reads as EISDIR and a link as ELOOP, in the system's words.
std::optional<std::string> read_whole(const fs::path& file, int& error) {
  auto text = datadir::read_regular(file, AGENT_FILES_MAX_BYTES);
  if (!text) error = errno;
  return text;
}

// The installed agent program beside the shell, when there is one.
std::optional<fs::path> installed_agent(const ShellPorts& ports) {
  if (!ports.resource_dir) return std::nullopt;
  fs::path candidate = *ports.resource_dir / "agent" / "reelkit-agent";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  return std::nullopt;
}

// The program start_agent would start: the installed agent, else the one launch.json names.
std::optional<fs::path> agent_program(const ShellPorts& ports, const fs::path& data_dir) {
  if (auto installed = installed_agent(ports)) return installed;
  auto launch = read_launch_file(data_dir / "launch.json");
  std::error_code ec;
  if (!launch || launch->first.empty() || !fs::exists(fs::path(launch->first), ec)) return std::nullopt;
  return fs::path(launch->first);
}

// What the panel shows when no agent answers: which program the shell looked for and how to
// start one, in place of the bare "file not found" of a missing agent.json.
std::string no_agent_text(const ShellPorts& ports, const fs::path& data_dir, const std::string& why) {
  if (auto program = agent_program(ports, data_dir))
    return why + "; Tavelin starts it from " + program->string() + ".";
  std::string looked = ports.resource_dir ? (*ports.resource_dir / "agent" / "reelkit-agent").string() + " and for "
                                          : std::string();
  return why + ", and there is no agent to start: Tavelin looked for " + looked + "a launch.json in " +
         data_dir.string() + " naming one. Install the Tavelin package, or start the agent once with " +
         "\"reelkit-agent serve\".";
}

// An operating-system error in plain words for a sentence ("permission denied"), without the
// system's number, which tells a user nothing.
std::string plain_reason(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return "permission denied";
    case ENOENT:
    case ENOTDIR:
      return "the file, or a program it needs, is missing";
    case ENOEXEC:
    case ELIBBAD:
      return "it isn't a program this computer can run";
    case EISDIR:
      return "it is a folder, not a file";
    case ETXTBSY:
      return "the file is being replaced (an update may be under way)";
    case ENOMEM:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
      return "the system is short of memory or of open files";
    default: {
      std::string text = update::os_message(error);
      if (!text.empty()) text[0] = static_cast<char>(g_ascii_tolower(text[0]));
      return text;
    }
  }
}

// Why an agent program could not be started, as a sentence a user can act on: which file, what
// went wrong and what puts it right. The panel shows it on its error screen.
std::string cannot_start_text(const fs::path& program, int error, const std::optional<fs::path>& launch_file) {
  std::string action;
  if (error == ETXTBSY)
    action = "Wait a moment, then try again.";
  else if (error == ENOMEM || error == EAGAIN || error == EMFILE || error == ENFILE)
    action = "Close some programs, then try again.";
  else if (launch_file)
    action = "Start the agent once with \"reelkit-agent serve\", or install the Tavelin package.";
  else
    action = "Reinstalling the Tavelin package puts it right.";
  std::string what = launch_file ? "the agent program that " + launch_file->string() + " names, " + program.string()
                                 : "its agent program " + program.string();
  return "Tavelin couldn't run " + what + ": " + plain_reason(error) + ". " + action;
}

// The process agent.json records is gone (the agent was killed and left its file behind).
bool recorded_agent_gone(const std::string& text) {
  json file = json::parse(text, nullptr, false);
  if (!file.is_object()) return false;
  auto pid = file.find("pid");
  if (pid == file.end() || !pid->is_number_integer()) return false;
  long long value = pid->get<long long>();
  if (value <= 0 || value > INT32_MAX) return true;
  return kill(static_cast<pid_t>(value), 0) != 0 && errno == ESRCH;
}

}  // namespace

fs::path resolve_data_dir(const datadir::Environment& env) { return datadir::resolve_data_dir(env); }

std::optional<fs::path> program_folder() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self.parent_path();
}

CommandAnswer agent_file(const ShellPorts& ports) {
  fs::path data_dir = resolve_data_dir(ports.env);
  fs::path file = data_dir / "agent.json";
  int error = 0;
  auto text = read_whole(file, error);
  if (!text && error == ENOENT)
    return CommandAnswer::failure(no_agent_text(ports, data_dir, "The Tavelin agent isn't running (" + file.string() +
                                                                    " doesn't exist)"));
  if (!text)
    return CommandAnswer::failure("Tavelin couldn't read " + file.string() + ", where its agent says how to reach it: " +
                                  plain_reason(error) + ".");
  if (!g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr))
    return CommandAnswer::failure("stream did not contain valid UTF-8");
  // A file whose agent is gone names a port and token nobody answers to, or another program now
  // holding that port: the panel should start an agent instead of trusting it.
  if (recorded_agent_gone(*text))
    return CommandAnswer::failure(no_agent_text(ports, data_dir, "The Tavelin agent that wrote " + file.string() +
                                                                    " is no longer running"));
  return CommandAnswer::success(*text);
}

std::optional<std::pair<std::string, std::vector<std::string>>> read_launch_file(const fs::path& file) {
  int error = 0;
  auto text = read_whole(file, error);
  if (!text) return std::nullopt;
  bool duplicate = false;
  std::set<std::string> seen;
  json::parser_callback_t guard = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  json launch = json::parse(*text, guard, false);
  if (duplicate || !launch.is_object()) return std::nullopt;
  auto command = launch.find("command");
  auto args = launch.find("args");
  if (command == launch.end() || !command->is_string() || args == launch.end() || !args->is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    list.push_back(a.get<std::string>());
  }
  return std::make_pair(command->get<std::string>(), list);
}

CommandAnswer start_agent(const ShellPorts& ports) {
  std::optional<fs::path> installed = installed_agent(ports);
  fs::path data_dir = resolve_data_dir(ports.env);
  std::vector<std::string> argv;
  std::optional<fs::path> launch_file;
  if (installed) {
    argv = {installed->string(), "serve"};
  } else {
    launch_file = data_dir / "launch.json";
    auto launch = read_launch_file(*launch_file);
    if (!launch) return CommandAnswer::success(false);
    std::error_code ec;
    if (launch->first.empty() || !fs::exists(fs::path(launch->first), ec)) return CommandAnswer::success(false);
    argv.push_back(launch->first);
    argv.insert(argv.end(), launch->second.begin(), launch->second.end());
  }
  std::error_code ec;
  const fs::path program = fs::absolute(fs::path(argv[0]), ec);
  // A program named without a folder is the file in the working folder, never a PATH search.
  if (argv[0].find('/') == std::string::npos) argv[0] = "./" + argv[0];
  // The system's text alone ("Permission denied (os error 13)") would not say what failed.
  if (auto error = ports.start(argv))
    return CommandAnswer::failure(cannot_start_text(ec ? fs::path(argv[0]) : program, *error, launch_file));
  return CommandAnswer::success(true);
}

CommandAnswer tray_status(const std::string& text, const std::optional<std::string>& finished, const ShellPorts& ports) {
  if (ports.set_tray_text) ports.set_tray_text(text);
  if (finished && ports.notify) ports.notify("Scan finished", *finished);
  return CommandAnswer::success(nullptr);
}

CommandAnswer reveal(const std::string& path, const ShellPorts& ports) {
  std::error_code ec;
  if (path.empty() || !fs::exists(fs::symlink_status(fs::path(path), ec)))
    return CommandAnswer::failure("not found: " + path);
  if (auto error = ports.reveal(fs::path(path))) return CommandAnswer::failure(*error);
  return CommandAnswer::success(nullptr);
}

std::optional<CommandAnswer> shell_command(const std::string& name, const json& args, const ShellPorts& ports) {
  auto argument_error = [&](const std::string& key, const char* kind) {
    return CommandAnswer::failure("invalid args `" + key + "` for command `" + name + "`: command " + name +
                                  " missing required key " + key + " of type " + kind);
  };
  if (name == "agent_file") return agent_file(ports);
  if (name == "start_agent") return start_agent(ports);
  if (name == "tray_status") {
    if (!args.is_object() || !args.contains("text") || !args["text"].is_string()) return argument_error("text", "string");
    std::optional<std::string> finished;
    if (args.contains("finished") && !args["finished"].is_null()) {
      if (!args["finished"].is_string()) return argument_error("finished", "string or null");
      finished = args["finished"].get<std::string>();
    }
    return tray_status(args["text"].get<std::string>(), finished, ports);
  }
  if (name == "reveal") {
    if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) return argument_error("path", "string");
    return reveal(args["path"].get<std::string>(), ports);
  }
  return std::nullopt;
}

}  // namespace reelkit::desktop
