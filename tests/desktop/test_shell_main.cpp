// The shell with recording stand-ins for the tray, notifications and start at login, and a few
// actions a test drives over the session bus (org.gtk.Actions on the application's path):
// test-menu(s) chooses a tray menu item, test-close asks the window to close, test-state
// records whether it is visible, test-snapshot(s) writes the page as a PNG, test-eval(s) runs a
// script function body in the page (awaiting its promise) and records the answer, test-load(s)
// loads another address and records when it has loaded, test-popups(s) records the menus open
// over the window and their items (and closes them when s is "close"). Each time the web view
// is asked for a context menu it records "context-menu", before the shell's own handler runs.
// Every call and answer is one JSON line in $RK_TEST_RECORD.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "desktop/src/config.h"
#include "desktop/src/shell.h"

namespace {

using reelkit::webview::json;
namespace wv = reelkit::webview;

void record(const json& line) {
  const char* file = std::getenv("RK_TEST_RECORD");
  if (!file) return;
  std::ofstream out(file, std::ios::app);
  out << line.dump() << "\n";
}

class RecordingTray : public wv::Tray {
 public:
  void create(const std::string& id, const std::filesystem::path& icon, const std::string& tooltip,
              const std::vector<wv::MenuItem>& items, std::function<void(const std::string&)>,
              std::function<void()>) override {
    json list = json::array();
    for (const auto& i : items) list.push_back({{"id", i.id}, {"label", i.label}, {"check", i.check}, {"checked", i.checked}});
    record({{"event", "tray"}, {"id", id}, {"icon", std::filesystem::exists(icon)}, {"tooltip", tooltip}, {"items", list}});
    made_ = true;
  }
  bool exists() const override { return made_; }
  void set_tooltip(const std::string& text) override { record({{"event", "tooltip"}, {"text", text}}); }
  void set_checked(const std::string& id, bool checked) override {
    record({{"event", "checked"}, {"id", id}, {"value", checked}});
  }

 private:
  bool made_ = false;
};

class RecordingNotifier : public wv::Notifier {
 public:
  // RK_TEST_NO_NOTIFICATIONS: a desktop without a notification service, where none can be shown.
  bool notify(const std::string& title, const std::string& body) override {
    record({{"event", "notify"}, {"title", title}, {"body", body}});
    return std::getenv("RK_TEST_NO_NOTIFICATIONS") == nullptr;
  }
};

class MemoryAutostart : public wv::Autostart {
 public:
  std::optional<bool> is_enabled() override { return on_; }
  bool enable() override { return on_ = true; }
  bool disable() override {
    on_ = false;
    return true;
  }

 private:
  bool on_ = false;
};

std::string string_parameter(GVariant* p) { return p && g_variant_is_of_type(p, G_VARIANT_TYPE_STRING) ? g_variant_get_string(p, nullptr) : ""; }

void add_action(GtkApplication* app, const char* name, const GVariantType* type,
                std::function<void(const std::string&)> run) {
  GSimpleAction* action = g_simple_action_new(name, type);
  auto* held = new std::function<void(const std::string&)>(std::move(run));
  g_signal_connect_data(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* p, gpointer f) {
                          (*static_cast<std::function<void(const std::string&)>*>(f))(string_parameter(p));
                        }),
                        held, [](gpointer f, GClosure*) { delete static_cast<std::function<void(const std::string&)>*>(f); },
                        GConnectFlags(0));
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  g_object_unref(action);
}

}  // namespace

int main(int argc, char** argv) {
  reelkit::desktop::ShellOptions options;
  wv::Platform platform;
  platform.tray = std::make_unique<RecordingTray>();
  platform.notifier = std::make_unique<RecordingNotifier>();
  platform.autostart = std::make_unique<MemoryAutostart>();
  options.platform = std::move(platform);
  // A test names its stand-in release server (the tests' start-up points it at a dead loopback
  // port otherwise).
  options.release_server_from_environment = true;
  // A test's stand-ins for the update key, the installer, the program opened after an update and
  // the query of the installed version.
  options.configure = [](reelkit::desktop::ShellContext& context) {
    if (const char* key = std::getenv("RK_TEST_UPDATE_KEY")) context.updater.public_key = key;
    if (const char* installer = std::getenv("RK_TEST_INSTALLER")) context.updater.install_command = {installer};
    if (const char* reopen = std::getenv("RK_TEST_REOPEN")) context.updater.reopen_program = reopen;
    if (const char* query = std::getenv("RK_TEST_VERSION_QUERY")) context.updater.version_query = {query};
  };
  options.prepare = [](GtkApplication* app, wv::Host& host) {
    // An emission hook runs ahead of every handler, so the request is seen whatever they do.
    g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
    g_signal_add_emission_hook(g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), 0,
                               +[](GSignalInvocationHint*, guint, const GValue*, gpointer) -> gboolean {
                                 record({{"event", "context-menu"}});
                                 return TRUE;
                               },
                               nullptr, nullptr);
    add_action(app, "test-popups", G_VARIANT_TYPE_STRING, [](const std::string& what) {
      json menus = json::array();
      GList* all = gtk_window_list_toplevels();
      for (GList* w = all; w; w = w->next) {
        GtkWindow* window = GTK_WINDOW(w->data);
        if (gtk_window_get_window_type(window) != GTK_WINDOW_POPUP || !gtk_widget_get_visible(GTK_WIDGET(window))) continue;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        if (!child || !GTK_IS_MENU(child)) continue;
        json items = json::array();
        GList* entries = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList* e = entries; e; e = e->next) {
          if (GTK_IS_SEPARATOR_MENU_ITEM(e->data) || !GTK_IS_MENU_ITEM(e->data)) continue;
          const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(e->data));
          items.push_back(label ? label : "");
        }
        g_list_free(entries);
        menus.push_back(items);
        if (what == "close") gtk_menu_popdown(GTK_MENU(child));
      }
      g_list_free(all);
      record({{"event", "popups"}, {"menus", menus}});
    });
    add_action(app, "test-menu", G_VARIANT_TYPE_STRING, [&host](const std::string& id) {
      record({{"event", "menu"}, {"id", id}});
      reelkit::desktop::tray_menu_choice(host, id);
    });
    // The message boxes open over the window: their main and secondary texts.
    add_action(app, "test-messages", nullptr, [&host](const std::string&) {
      json shown = json::array();
      GList* all = gtk_window_list_toplevels();
      for (GList* w = all; w; w = w->next) {
        if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
        gchar *text = nullptr, *secondary = nullptr;
        g_object_get(w->data, "text", &text, "secondary-text", &secondary, nullptr);
        shown.push_back({{"text", text ? text : ""}, {"secondary", secondary ? secondary : ""},
                         {"over_window", gtk_window_get_transient_for(GTK_WINDOW(w->data)) == host.main_window()}});
        g_free(text);
        g_free(secondary);
      }
      g_list_free(all);
      GtkWindow* main = host.main_window();
      record({{"event", "messages"}, {"shown", shown}, {"window_visible", main && gtk_widget_get_visible(GTK_WIDGET(main))}});
    });
    add_action(app, "test-close", nullptr, [&host](const std::string&) { gtk_window_close(host.main_window()); });
    add_action(app, "test-state", nullptr, [&host](const std::string&) {
      GtkWindow* w = host.main_window();
      // Where the page is on the screen, for clicks made as a user makes them.
      gint x = 0, y = 0;
      if (GdkWindow* drawn = host.view() ? gtk_widget_get_window(GTK_WIDGET(host.view())) : nullptr)
        gdk_window_get_origin(drawn, &x, &y);
      record({{"event", "state"}, {"visible", w && gtk_widget_get_visible(GTK_WIDGET(w))}, {"pid", getpid()},
              {"local", host.local_content()}, {"origin", {x, y}}});
    });
    add_action(app, "test-load", G_VARIANT_TYPE_STRING, [&host](const std::string& uri) {
      auto* handler = new gulong(0);
      *handler = g_signal_connect(host.view(), "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent e, gpointer h) {
                                    if (e != WEBKIT_LOAD_FINISHED) return;
                                    std::unique_ptr<gulong> id(static_cast<gulong*>(h));
                                    record({{"event", "loaded"}, {"uri", webkit_web_view_get_uri(view)}});
                                    g_signal_handler_disconnect(view, *id);
                                  }),
                                  handler);
      webkit_web_view_load_uri(host.view(), uri.c_str());
    });
    add_action(app, "test-snapshot", G_VARIANT_TYPE_STRING, [&host](const std::string& path) {
      auto* target = new std::string(path);
      webkit_web_view_get_snapshot(
          host.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::string> path(static_cast<std::string*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
            bool ok = surface && cairo_surface_write_to_png(surface, path->c_str()) == CAIRO_STATUS_SUCCESS;
            if (surface) cairo_surface_destroy(surface);
            record({{"event", "snapshot"}, {"ok", ok}, {"error", error ? error->message : ""}});
            if (error) g_error_free(error);
          },
          target);
    });
    add_action(app, "test-eval", G_VARIANT_TYPE_STRING, [&host](const std::string& body) {
      webkit_web_view_call_async_javascript_function(
          host.view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          +[](GObject* view, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (!value) {
              record({{"event", "eval"}, {"ok", false}, {"error", error ? error->message : ""}});
              if (error) g_error_free(error);
              return;
            }
            char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            record({{"event", "eval"}, {"ok", true}, {"value", text ? json::parse(text, nullptr, false) : json(nullptr)}});
            g_free(text);
            g_object_unref(value);
          },
          nullptr);
    });
  };
  int code = reelkit::desktop::run_shell(argc, argv, std::move(options));
  // The threads still there once the shell has ended, by name.
  json left = json::array();
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    left.push_back(name);
  }
  record({{"event", "ended"}, {"threads", left}});
  std::fflush(nullptr);
  _exit(code);
}
