// Translation of media paths between the agent's view and the editing program's view, from
// the path_map setting: "agent_prefix=host_prefix" pairs separated by ";". Both directions
// are plain text operations and never touch the disk.
//
// Prefixes of the form "X:\" or "X:/" are Windows drive prefixes (letter case ignored, "\"
// written); everything else (POSIX folders, \\server\share, a bare "D:") compares with
// letter case and is written with "/". The first matching pair wins.
//
// Thread-safety: a map is read-only after construction; any thread may translate at once.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace reelkit {

// A malformed entry of the path_map setting.
class PathMapError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class PathMap {
 public:
  // Throws PathMapError: bad RK_PATH_MAP entry '<entry>'; expected agent=host
  explicit PathMap(const std::string& mapping = "");

  explicit operator bool() const { return !pairs_.empty(); }
  // (agent prefix, host prefix), in the order of the setting.
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

  std::string to_host(const std::string& path) const;
  std::string to_agent(const std::string& path) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Remainder of `path` below `prefix` in "/" form (empty for the prefix itself); none when
// the path is not under it.
std::optional<std::string> strip_path_prefix(const std::string& path, const std::string& prefix,
                                             bool case_insensitive);
// `prefix` and `rest` joined with "\" (windows) or "/".
std::string join_path_prefix(const std::string& prefix, const std::string& rest, bool windows);
// True for a text starting with a drive letter, ":" and "\" or "/".
bool is_windows_drive_prefix(const std::string& prefix);

}  // namespace reelkit
