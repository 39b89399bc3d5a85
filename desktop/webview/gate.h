// The permission gate: which commands a page may call. Built once from the program's
// capability (a fixed list of plug-in commands, one window, local content only) and read-only
// afterwards, so calls are decided on any thread without a lock.
//
// A plug-in command ("plugin:<plug-in>|<command>") needs an entry for exactly its name whose
// window matches the caller's and whose content rule admits the page. Any other name is one of
// the program's own commands: open to the program's own page, refused to any other page.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace reelkit::webview {

class PermissionGate {
 public:
  PermissionGate() = default;
  // `allowed`: the plug-in commands granted to `window` for local content.
  PermissionGate(std::vector<std::string> allowed, std::string window);

  // None when the call may run; otherwise the text the page's call fails with.
  std::optional<std::string> decide(const std::string& command, const std::string& window_label,
                                    bool local_content) const;

  std::size_t entries() const { return allowed_.size(); }
  bool has_entry(const std::string& command) const { return allowed_.count(command) > 0; }

 private:
  std::set<std::string> allowed_;
  std::string window_;
};

}  // namespace reelkit::webview
