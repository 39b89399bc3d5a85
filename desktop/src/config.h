// What the shell is, compiled in as one read-only value: identity, the window "main", the
// content policy, the embedded page files, the permission gate's capability and the updater's
// settings. Built once at start-up and only read afterwards.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "desktop/update/updater.h"
#include "desktop/webview/gate.h"
#include "desktop/webview/host.h"
#include "reelkit/util/version.h"

namespace reelkit::desktop {

inline constexpr const char* PRODUCT_NAME = "Tavelin";
inline constexpr const char* VERSION = ::reelkit::VERSION;
inline constexpr const char* IDENTIFIER = "com.reelkit.desktop";
inline constexpr const char* PACKAGE_NAME = "reelkit-desktop";
inline constexpr const char* MAIN_WINDOW = "main";

// The content security policy without the script hashes.
extern const char* const CONTENT_POLICY;

// The plug-in commands the page may call in the window "main" (the core's, the dialog's, the
// drag's and the notification's default sets; nothing of the updater or start at login).
const std::vector<std::string>& allowed_plugin_commands();

// The policy with every embedded script's hash added to script-src.
std::string content_policy_with_hashes(const std::string& hashes);

struct ShellContext {
  webview::HostConfig host;
  webview::PermissionGate gate;
  update::UpdaterConfig updater;
  std::string whats_new;
};

// Builds the context; the host's gate pointer refers to the returned object's gate, so keep
// the object where it is built.
void build_context(ShellContext& out);

// The release server the updater asks is the build's own (REELKIT_RELEASE_SERVER). Only where
// `may_take` (a developer build, or the shell's test driver, which is never shipped) does
// RK_RELEASE_SERVER name another (a stand-in release server on the loopback address); the
// shipped build takes the address from nothing outside itself, and says once on `warnings`
// that it ignored the variable. An empty variable counts as unset.
inline constexpr const char* RELEASE_SERVER_VARIABLE = "RK_RELEASE_SERVER";
void take_release_server(ShellContext& context, const char* requested, bool may_take, std::ostream& warnings);
// The manifest's address on the release server at `base`; none for an empty base.
std::vector<std::string> release_endpoints(std::string base);
// True in a build configured with -DREELKIT_DEVELOPER_BUILD=ON.
bool developer_build();

}  // namespace reelkit::desktop
