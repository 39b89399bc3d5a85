#include "desktop/webview/platform.h"

#include <libayatana-appindicator/app-indicator.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace reelkit::webview {

namespace fs = std::filesystem;

namespace {

// The folder as the indicator keeps it (it resolves the path it is given), so the two compare equal.
std::string icon_folder(const fs::path& icon_png) {
  std::error_code ec;
  fs::path folder = fs::canonical(fs::absolute(icon_png.parent_path(), ec), ec);
  return ec ? icon_png.parent_path().string() : folder.string();
}

// With no status-notifier host the indicator falls back to a status icon, and each time it
// sets that icon it looks for its folder on the icon theme's path; its search reads past the
// end of the list when the folder is not there, which can crash the program. The folder put on
// the path beforehand is found inside the list, and the indicator adds nothing of its own.
void put_on_icon_theme_path(const std::string& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = path[i] && folder == path[i];
  g_strfreev(path);
  if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

class IndicatorTray : public Tray {
 public:
  ~IndicatorTray() override {
    if (indicator_) g_object_unref(indicator_);
  }

  void create(const std::string& id, const fs::path& icon_png, const std::string& tooltip,
              const std::vector<MenuItem>& items, std::function<void(const std::string&)> on_menu,
              std::function<void()> on_activate) override {
    on_menu_ = std::move(on_menu);
    on_activate_ = std::move(on_activate);
    GtkWidget* menu = gtk_menu_new();
    if (!menu) throw std::runtime_error("could not make the tray menu");
    for (const auto& item : items) {
      GtkWidget* w = item.check ? gtk_check_menu_item_new_with_label(item.label.c_str())
                                : gtk_menu_item_new_with_label(item.label.c_str());
      if (!w) throw std::runtime_error("could not make the tray menu item " + item.id);
      if (item.check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
      auto* key = new std::string(item.id);
      g_object_set_data_full(G_OBJECT(w), "rk-id", key, [](gpointer p) { delete static_cast<std::string*>(p); });
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         auto* tray = static_cast<IndicatorTray*>(self);
                         if (tray->updating_) return;
                         auto* key = static_cast<std::string*>(g_object_get_data(G_OBJECT(mi), "rk-id"));
                         if (key && tray->on_menu_) tray->on_menu_(*key);
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
      items_[item.id] = w;
    }
    gtk_widget_show_all(menu);
    // AppIndicator finds its icon by name in a folder of ours.
    std::string name = icon_png.stem().string();
    std::string folder = icon_folder(icon_png);
    put_on_icon_theme_path(folder);
    indicator_ = app_indicator_new_with_path(id.c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             folder.c_str());
    if (!indicator_) throw std::runtime_error("could not make the tray icon");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_title(indicator_, tooltip.c_str());
    // Status-notifier hosts open the menu on a click; the secondary activation (middle click)
    // is the one click an indicator can pass on, so it opens the window.
    auto open = items_.find("open");
    if (open != items_.end()) app_indicator_set_secondary_activate_target(indicator_, open->second);
  }

  bool exists() const override { return indicator_ != nullptr; }

  void set_tooltip(const std::string& text) override {
    if (indicator_) app_indicator_set_title(indicator_, text.c_str());
  }

  void set_checked(const std::string& item_id, bool checked) override {
    auto it = items_.find(item_id);
    if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return;
    updating_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked);
    updating_ = false;
  }

 private:
  AppIndicator* indicator_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
  std::function<void(const std::string&)> on_menu_;
  std::function<void()> on_activate_;
  bool updating_ = false;
};

class LibnotifyNotifier : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}
  ~LibnotifyNotifier() override {
    if (notify_is_initted()) notify_uninit();
  }
  bool notify(const std::string& title, const std::string& body) override {
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) return false;
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    if (!n) return false;
    GError* error = nullptr;
    bool ok = notify_notification_show(n, &error);
    if (error) g_error_free(error);
    g_object_unref(n);
    return ok;
  }

 private:
  std::string app_name_;
};

class XdgAutostart : public Autostart {
 public:
  XdgAutostart(std::string identifier, std::string name, std::string program, std::vector<std::string> args)
      : identifier_(std::move(identifier)), name_(std::move(name)), program_(std::move(program)),
        args_(std::move(args)) {}

  std::optional<bool> is_enabled() override {
    auto file = entry_path();
    if (!file) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(*file, ec)) return ec ? std::nullopt : std::optional<bool>(false);
    std::ifstream in(*file);
    if (!in) return std::nullopt;
    std::string line;
    while (std::getline(in, line))
      if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    return true;
  }

  bool enable() override {
    auto file = entry_path();
    if (!file) return false;
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    if (ec) return false;
    std::string exec = desktop_exec_quote(program_);
    for (const auto& a : args_) exec += " " + desktop_exec_quote(a);
    std::ostringstream text;
    // TryExec: the entry lives in the user's folder, which removing the package never reaches;
    // a session skips an entry whose program is gone instead of trying to start it.
    text << "[Desktop Entry]\nType=Application\nName=" << name_ << "\nTryExec=" << desktop_value_escape(program_)
         << "\nExec=" << exec << "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
    fs::path tmp = *file;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << text.str();
      if (!out) return false;
    }
    fs::rename(tmp, *file, ec);
    return !ec;
  }

  bool disable() override {
    auto file = entry_path();
    if (!file) return false;
    std::error_code ec;
    fs::remove(*file, ec);
    return !ec;
  }

 private:
  std::optional<fs::path> entry_path() const {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    if (xdg && *xdg) {
      base = xdg;
    } else {
      const char* home = std::getenv("HOME");
      if (!home || !*home) return std::nullopt;
      base = fs::path(home) / ".config";
    }
    return base / "autostart" / (identifier_ + ".desktop");
  }

  std::string identifier_, name_, program_;
  std::vector<std::string> args_;
};

}  // namespace

std::string desktop_exec_quote(const std::string& arg) {
  bool plain = !arg.empty();
  for (char c : arg)
    if (!(g_ascii_isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '+' || c == ',' || c == ':'))
      plain = false;
  if (plain) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  // A literal percent sign is written twice in an Exec line.
  std::string escaped;
  for (char c : out) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

std::string desktop_value_escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::unique_ptr<Autostart> make_xdg_autostart(const std::string& identifier, const std::string& name,
                                              const std::string& program, std::vector<std::string> args) {
  return std::make_unique<XdgAutostart>(identifier, name, program, std::move(args));
}

Platform make_system_platform(const std::string& identifier, const std::string& app_name, const std::string& program,
                              std::vector<std::string> login_args) {
  Platform p;
  p.tray = std::make_unique<IndicatorTray>();
  p.notifier = std::make_unique<LibnotifyNotifier>(app_name);
  p.autostart = make_xdg_autostart(identifier, app_name, program, std::move(login_args));
  return p;
}

}  // namespace reelkit::webview
