// reelkit_desktop: a tray program around the window "main" that shows the panel. The setup hook
// builds the tray icon and its menu (Open, Start at login, Check for updates, Quit), hides the
// window when started at login ("--hidden"), and starts the daily update task. Closing the
// window hides it; a later start of the program shows the running one's window instead.
//
// The shell never watches, stops or restarts the agent; it starts one only when the page asks.
#pragma once

#include <functional>

#include "desktop/webview/host.h"

namespace reelkit::desktop {

struct ShellContext;

struct ShellOptions {
  // Stand-ins for the tray, notifications and start at login; none uses the system's.
  std::optional<webview::Platform> platform;
  // Extra set-up once the host exists (a test driver's actions).
  std::function<void(GtkApplication*, webview::Host&)> prepare;
  // Changes to the built context before the host starts (a stand-in release server).
  std::function<void(ShellContext&)> configure;
  // Called on a manual update check's own thread when it has ended.
  std::function<void()> update_check_ended;
  // Take the release server from RK_RELEASE_SERVER even in a locked build: for the test driver
  // only (a developer build takes it anyway; the shipped program never sets this).
  bool release_server_from_environment = false;
};

// Runs the shell; answers the exit code.
int run_shell(int argc, char** argv, ShellOptions options = {});

// The tray menu's choices, by item id ("open", "login", "update", "quit").
void tray_menu_choice(webview::Host& host, const std::string& id);

}  // namespace reelkit::desktop
