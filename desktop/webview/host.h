// The web-view host: one GTK application with one window holding a WebKit view of the page
// files compiled into the program, served on a scheme of ours under a content security policy;
// a bridge from the page (a script message handler) through the permission gate to the
// program's commands and the host's own plug-in commands; single instance over D-Bus.
//
// Threads: run() owns the calling thread as the UI thread; every hook, command and platform
// call happens there. post() and request_exit() may be called from any thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/webview/assets.h"
#include "desktop/webview/gate.h"
#include "desktop/webview/platform.h"

namespace reelkit::webview {

using json = nlohmann::json;

struct WindowSettings {
  std::string label = "main";
  std::string title;
  int width = 1280, height = 800;
  int min_width = 720, min_height = 480;
  bool visible = true;
  // What the window shows before the page has drawn anything ("#rrggbb"; empty: the web view's
  // own white). The page's own background, so that the first frame is not a white flash.
  std::string background;
};

struct HostConfig {
  std::string identifier;  // the application id; the single-instance names come from it
  std::string product_name;
  std::string version;
  WindowSettings window;
  std::string scheme = "reelkit";
  std::string start_page = "index.html";
  std::string content_policy;  // sent with every HTML page, script hashes included
  const AssetTable* assets = nullptr;
  const PermissionGate* gate = nullptr;
  std::string icon_png;  // the default window icon (PNG bytes); empty for none
  // Where the web view keeps the page's storage and cache; empty: WebKit's own default, one
  // place for the user whatever the program serves.
  std::filesystem::path profile_folder;
};

// Answers a call of the page: ok with a JSON value, or failed with an error text.
class Reply {
 public:
  explicit Reply(std::function<void(bool, const json&)> send) : send_(std::move(send)) {}
  void ok(const json& value) { send(true, value); }
  void fail(const std::string& error) { send(false, error); }
  bool sent() const { return sent_; }

 private:
  void send(bool ok, const json& v) {
    if (sent_) return;
    sent_ = true;
    send_(ok, v);
  }
  std::function<void(bool, const json&)> send_;
  bool sent_ = false;
};

struct HostHooks {
  // Runs once the window exists; an error text stops start-up.
  std::function<std::optional<std::string>()> setup;
  // The program's own commands; false when the name is none of them.
  std::function<bool(const std::string& name, const json& args, Reply& reply)> commands;
  // A later start of the program while this one runs: its arguments and working folder.
  std::function<void(const std::vector<std::string>& args, const std::string& cwd)> second_instance;
  // Extra set-up of the GTK application before it runs (actions of a test driver).
  std::function<void(GtkApplication*)> prepare;
};

class Host {
 public:
  Host(HostConfig config, Platform platform);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Runs the application; answers the process's exit code.
  int run(int argc, char** argv, HostHooks hooks);

  // UI thread.
  void show_main_window();
  void hide_main_window();
  GtkWindow* main_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const std::vector<std::string>& args() const { return args_; }
  std::filesystem::path icon_file() const { return icon_file_; }
  Tray& tray() { return *platform_.tray; }
  Notifier& notifier() { return *platform_.notifier; }
  Autostart& autostart() { return *platform_.autostart; }
  const HostConfig& config() const { return config_; }
  // True while the view shows our own page files.
  bool local_content() const;

  // Any thread.
  void post(std::function<void()> task);
  void request_exit(int code);
  // A notification, shown on the UI thread. Where the desktop has no notification service, the
  // message is shown in the window instead, which opens for it: what a check for updates found
  // must reach the user somewhere.
  void notify(const std::string& title, const std::string& body);

  // The host's own plug-in commands; false for a name it does not serve.
  bool plugin_command(const std::string& name, const json& args, Reply& reply);
  void dispatch(const std::string& name, const json& args, Reply& reply);

 private:
  void startup(GtkApplication* app);
  void serve(WebKitURISchemeRequest* request);
  void write_icon_file();

  HostConfig config_;
  Platform platform_;
  HostHooks hooks_;
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* own_context_ = nullptr;  // with a profile folder of its own; else the default
  std::vector<std::string> args_;
  std::filesystem::path icon_file_;
  std::atomic<int> exit_code_{0};
  bool started_ = false;
  std::optional<std::string> startup_error_;
};

// The script that makes the host's global object in every page.
const std::string& bridge_script();

}  // namespace reelkit::webview
