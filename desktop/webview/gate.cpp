/*
 * Answers each call from two fields set at construction, returning no value for permission and the
 * refusal text otherwise.
 */
#include "desktop/webview/gate.h"

namespace reelkit::webview {

PermissionGate::PermissionGate(std::vector<std::string> allowed, std::string window)
    : allowed_(allowed.begin(), allowed.end()), window_(std::move(window)) {}

std::optional<std::string> PermissionGate::decide(const std::string& command, const std::string& window_label,
                                                  bool local_content) const {
  const std::string refused = "Command " + command + " not allowed by ACL";
  if (command.rfind("plugin:", 0) == 0) {
    if (local_content && window_label == window_ && allowed_.count(command)) return std::nullopt;
    return refused;
  }
  // The window label is not compared here: for the program's own commands local_content alone
  // decides.
  if (!local_content) return refused;
  return std::nullopt;
}

}  // namespace reelkit::webview
