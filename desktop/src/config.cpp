/*
 * Gathers compile-time settings and the embedded page files into the one context that the shell's
 * window and update tasks run on. The macros below hold fallbacks that a build can override with
 * its own definitions. run_shell first has build_context fill the context on a start-up thread,
 * then lets take_release_server replace the update address. That order matters, because
 * build_context sets the endpoints itself and would undo an earlier replacement. Update tasks copy
 * the updater settings when they start, so later changes don't reach a running task.
 */
#include "desktop/src/config.h"

#include "desktop/src/embedded.h"

#ifndef RK_RELEASE_SERVER
#define RK_RELEASE_SERVER ""
#endif
#ifndef RK_UPDATE_PUBLIC_KEY
#define RK_UPDATE_PUBLIC_KEY ""
#endif
#ifndef RK_UPDATE_INSTALLER
// Split at blanks only, with no quoting, so a program path that contains a blank cannot be given
// here.
#define RK_UPDATE_INSTALLER "pkexec apt-get install -y"
#endif
#ifndef RK_WEBSITE_HOST
#define RK_WEBSITE_HOST "tavelin.app"
#endif
#ifndef RK_DEVELOPER_BUILD
#define RK_DEVELOPER_BUILD 0
#endif

namespace reelkit::desktop {

// Adjacent literals join into one string, so each piece but the last ends with a blank. Inline
// styles are allowed, inline scripts only by hash.
const char* const CONTENT_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost "
    "http://127.0.0.1:* http://localhost:*; object-src 'none'; base-uri 'self'; form-action 'none'; "
    "frame-ancestors 'none'";

namespace {

// Builds the full command name from both parts: "app" and "version" become "plugin:app|version".
void add(std::vector<std::string>& out, const std::string& plugin, std::initializer_list<const char*> commands) {
  for (const char* c : commands) out.push_back("plugin:" + plugin + "|" + c);
}

}  // namespace

const std::vector<std::string>& allowed_plugin_commands() {
  // Filled on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> list = [] {
    std::vector<std::string> l;
    add(l, "app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                   "supports_multiple_windows", "version", "framework_version"});
    add(l, "dialog", {"message", "open", "save"});
    add(l, "drag", {"start_drag"});
    add(l, "event", {"emit", "emit_to", "listen", "unlisten"});
    add(l, "image", {"from_bytes", "from_path", "new", "rgba", "size"});
    add(l, "menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                    "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                    "set_text", "text"});
    add(l, "notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                            "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                            "register_action_types", "register_listener", "remove_active", "remove_listener",
                            "request_permission", "show"});
    add(l, "path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
    add(l, "resources", {"close"});
    add(l, "tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                    "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                    "set_visible"});
    add(l, "webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
    add(l, "window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                      "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                      "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                      "title"});
    return l;
  }();
  return list;
}

std::string content_policy_with_hashes(const std::string& hashes) {
  std::string policy = CONTENT_POLICY;
  if (hashes.empty()) return policy;
  // This exact text must stay in CONTENT_POLICY, since the position found is used as it is. The
  // hashes land right after 'self', before the semicolon, and so belong to script-src alone.
  const std::string key = "script-src 'self'";
  auto at = policy.find(key);
  policy.insert(at + key.size(), " " + hashes);
  return policy;
}

void build_context(ShellContext& out) {
  out.gate = webview::PermissionGate(allowed_plugin_commands(), MAIN_WINDOW);
  webview::HostConfig& h = out.host;
  h.identifier = IDENTIFIER;
  h.product_name = PRODUCT_NAME;
  h.version = VERSION;
  h.window.label = MAIN_WINDOW;
  h.window.title = PRODUCT_NAME;
  h.window.width = 1280;
  h.window.height = 800;
  h.window.min_width = 720;
  h.window.min_height = 480;
  h.window.visible = true;
  // The panel's background (--bg in panel/src/styles.css).
  h.window.background = "#232323";
  h.scheme = "reelkit";
  h.start_page = "index.html";
  h.content_policy = content_policy_with_hashes(EMBEDDED_SCRIPT_HASHES);
  h.assets = &EMBEDDED_ASSETS;
  // Points into the same object, so a copied context would still refer to the first one's gate.
  h.gate = &out.gate;
  // Copied by length, because PNG data contains zero bytes.
  h.icon_png.assign(reinterpret_cast<const char*>(EMBEDDED_ICON_PNG), EMBEDDED_ICON_PNG_SIZE);

  out.updater.endpoints = release_endpoints(RK_RELEASE_SERVER);
  out.updater.public_key = RK_UPDATE_PUBLIC_KEY;
  out.updater.current_version = VERSION;
  // The installer and its first arguments, separated by blanks; the package's path goes last.
  out.updater.install_command.clear();
  std::string word;
  // The added blank ends the last word, which would otherwise be lost. "pkexec apt-get install -y"
  // gives four entries, and repeated blanks add no empty ones.
  for (char c : std::string(RK_UPDATE_INSTALLER) + " ") {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      out.updater.install_command.push_back(word);
      word.clear();
    }
  }
  out.whats_new = std::string(RK_WEBSITE_HOST) + "/whatsnew.html";
}

std::vector<std::string> release_endpoints(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Reached with an empty base or one made only of slashes; the updater then gets an empty list
  // instead of a bare path.
  if (base.empty()) return {};
  return {base + "/releases/latest.json"};
}

bool developer_build() { return RK_DEVELOPER_BUILD != 0; }

void take_release_server(ShellContext& context, const char* requested, bool may_take, std::ostream& warnings) {
  // getenv gives null for an unset variable, so the pointer is tested before its first character.
  if (!requested || !*requested) return;
  if (!may_take) {
    warnings << "release build: ignoring " << RELEASE_SERVER_VARIABLE << "\n";
    return;
  }
  // Replaces the build's list instead of adding to it; the public key and install command stay the
  // build's own.
  context.updater.endpoints = release_endpoints(requested);
}

}  // namespace reelkit::desktop
