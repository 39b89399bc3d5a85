// The platform facilities the host drives besides its window: the tray icon with its menu,
// desktop notifications and start at login. Each is an interface so that a program can run with
// stand-ins that record calls; the real ones (AppIndicator, libnotify, an XDG autostart entry)
// are made by make_system_platform().
//
// Threads: Tray and Notifier are called on the UI thread only (the host marshals to it);
// Autostart only touches one file and may be called anywhere.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace reelkit::webview {

struct MenuItem {
  std::string id;
  std::string label;
  bool check = false;    // a check item
  bool checked = false;  // its initial mark
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Makes the icon with its menu; throws std::runtime_error when it cannot. `on_menu` gets the
  // chosen item's id; `on_activate` a primary activation of the icon itself.
  virtual void create(const std::string& id, const std::filesystem::path& icon_png, const std::string& tooltip,
                      const std::vector<MenuItem>& items, std::function<void(const std::string&)> on_menu,
                      std::function<void()> on_activate) = 0;
  virtual bool exists() const = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  virtual void set_checked(const std::string& item_id, bool checked) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // False when the notification could not be shown.
  virtual bool notify(const std::string& title, const std::string& body) = 0;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  // None when the state cannot be read.
  virtual std::optional<bool> is_enabled() = 0;
  virtual bool enable() = 0;
  virtual bool disable() = 0;
};

struct Platform {
  std::unique_ptr<Tray> tray;
  std::unique_ptr<Notifier> notifier;
  std::unique_ptr<Autostart> autostart;
};

// Start at login through $XDG_CONFIG_HOME/autostart/<identifier>.desktop (else ~/.config/...),
// starting `program` with `args`, and only while `program` exists (TryExec).
std::unique_ptr<Autostart> make_xdg_autostart(const std::string& identifier, const std::string& name,
                                              const std::string& program, std::vector<std::string> args);

// AppIndicator tray, libnotify notifications (named `app_name`), XDG autostart.
Platform make_system_platform(const std::string& identifier, const std::string& app_name,
                              const std::string& program, std::vector<std::string> login_args);

// The text of one desktop-entry Exec argument, quoted when it needs to be.
std::string desktop_exec_quote(const std::string& arg);
// A desktop-entry string value (TryExec=, Name=) with its backslashes and line breaks escaped.
std::string desktop_value_escape(const std::string& value);

}  // namespace reelkit::webview
