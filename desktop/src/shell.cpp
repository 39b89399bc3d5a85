#include "desktop/src/shell.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/src/commands.h"
#include "desktop/src/config.h"
#include "desktop/update/detached.h"
#include "desktop/update/reopen.h"
#include "desktop/update/updates.h"

namespace reelkit::desktop {

namespace fs = std::filesystem;

namespace {

constexpr size_t STARTUP_STACK = 8u << 20;

// The context once built; read-only afterwards, shared by the UI thread and the update tasks.
ShellContext* g_context = nullptr;

// What the update tasks may ask of the shell (a notification, the program's end) for as long as
// its host exists; once the host is gone their asks are dropped instead of reaching freed memory.
class HostLink {
 public:
  explicit HostLink(webview::Host& host) : host_(&host) {}
  void notify(const std::string& title, const std::string& body) {
    std::lock_guard lock(mutex_);
    if (host_) host_->notify(title, body);
  }
  void request_exit(int code) {
    std::lock_guard lock(mutex_);
    if (host_) host_->request_exit(code);
  }
  // Before the host goes; waits for an ask already under way.
  void sever() {
    std::lock_guard lock(mutex_);
    host_ = nullptr;
  }

 private:
  std::mutex mutex_;
  webview::Host* host_;
};

// The link of the running shell; tasks take their own reference.
std::shared_ptr<HostLink> g_link;
std::function<void()> g_update_check_ended;

// The update tasks the shell started; its end stops them. A stop ends their waits at once (the
// daily task sleeps a day between checks) and joins every task that was waiting or done. A check
// or an install under way is not waited for: a quit must not hang on a server or an installer
// (an installed update opens the program again), so that task alone is let go, and it ends at
// its next wait.
class Tasks {
 public:
  void start(const char* name, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    auto state = std::make_shared<State>();
    std::thread t([this, name, state, task = std::move(task)] {
      pthread_setname_np(pthread_self(), name);
      current_ = state.get();
      try {
        task();
      } catch (const Stopped&) {
        // Woken by the stop: the task ends where it waited.
      }
      std::lock_guard lock(mutex_);
      state->idle = true;
    });
    tasks_.push_back({std::move(t), std::move(state)});
  }
  // A task's wait: `seconds`, or less when the shell stops, which ends the task.
  void sleep(double seconds) {
    std::unique_lock lock(mutex_);
    if (current_) current_->idle = true;
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
    if (current_) current_->idle = false;
    // Not a std::exception, so that the update flow's own error handling lets it through.
    if (stopping_) throw Stopped{};
  }
  void stop_and_join() {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      tasks.swap(tasks_);
      for (auto& t : tasks)
        if (!t.state->idle) t.thread.detach();
    }
    cv_.notify_all();
    for (auto& t : tasks)
      if (t.thread.joinable()) t.thread.join();
  }

 private:
  struct Stopped {};
  // Guarded by mutex_: true while the task waits in sleep() or once it has ended.
  struct State {
    bool idle = false;
  };
  struct Task {
    std::thread thread;
    std::shared_ptr<State> state;
  };
  static thread_local State* current_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Task> tasks_;
};

thread_local Tasks::State* Tasks::current_ = nullptr;

// Never destroyed: a task let go at the quit (a check or an install under way) takes the list's
// lock once more when it ends, which may be after the program's statics are gone.
Tasks& g_tasks = *new Tasks();

// Everything a task needs, by value: it may run on after the host and the context are gone.
update::UpdatePorts update_ports(std::shared_ptr<HostLink> link) {
  update::UpdatePorts ports;
  ports.updater = g_context->updater;
  ports.whats_new = g_context->whats_new;
  ports.notify = [link](const std::string& title, const std::string& body) { link->notify(title, body); };
  ports.sleep = [](double seconds) { g_tasks.sleep(seconds); };
  return ports;
}

void start_task(const char* name, std::function<void()> task) { g_tasks.start(name, std::move(task)); }

void periodic_update_task(fs::path data_dir) {
  std::shared_ptr<HostLink> link = g_link;
  if (!link) return;
  start_task("updates", [link, ports = update_ports(link), data_dir] {
    update::periodic_updates(ports, data_dir, [link] { link->request_exit(0); }, std::cerr);
  });
}

void manual_update_check() {
  std::shared_ptr<HostLink> link = g_link;
  if (!link) return;
  start_task("update-check", [link, ports = update_ports(link), ended = g_update_check_ended] {
    fs::path data_dir = resolve_data_dir(datadir::process_environment());
    auto outcome = update::run_update_flow(ports, data_dir, true);
    if (outcome.error && !outcome.shown)
      link->notify("Couldn't check for updates", *outcome.error);
    else if (outcome.installed)
      link->request_exit(0);
    if (ended) ended();
  });
}

// The file manager's ShowItems over D-Bus; when no file manager answers, the folder that holds
// the item opens with xdg-open.
std::optional<std::string> reveal_in_file_manager(const fs::path& path) {
  fs::path absolute = fs::absolute(path);
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  if (!uri) return "not found: " + path.string();
  fs::path folder = absolute.parent_path();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus) {
    const gchar* uris[] = {uri, nullptr};
    auto* fallback = new fs::path(folder);
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           +[](GObject* source, GAsyncResult* result, gpointer data) {
                             std::unique_ptr<fs::path> folder(static_cast<fs::path*>(data));
                             GError* error = nullptr;
                             GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                             if (answer) {
                               g_variant_unref(answer);
                               return;
                             }
                             g_error_free(error);
                             if (auto failed = update::start_detached({"xdg-open", folder->string()}))
                               std::cerr << "could not open " << folder->string() << ": " << *failed << "\n";
                           },
                           fallback);
    g_object_unref(bus);
    g_free(uri);
    return std::nullopt;
  }
  g_free(uri);
  return update::start_detached({"xdg-open", folder.string()});
}

ShellPorts shell_ports(webview::Host& host) {
  ShellPorts p;
  p.env = datadir::process_environment();
  p.resource_dir = program_folder();
  p.set_tray_text = [&host](const std::string& text) {
    if (host.tray().exists()) host.tray().set_tooltip(text);
  };
  p.notify = [&host](const std::string& title, const std::string& body) { host.notifier().notify(title, body); };
  p.start = [](const std::vector<std::string>& argv) { return update::start_detached_errno(argv); };
  p.reveal = reveal_in_file_manager;
  return p;
}

std::optional<std::string> setup_hook(webview::Host& host) {
  bool login = host.autostart().is_enabled().value_or(false);
  // An entry an earlier version wrote is written anew, so that it gains what this one writes.
  if (login) host.autostart().enable();
  std::vector<webview::MenuItem> items = {
      {"open", "Open", false, false},
      {"login", "Start at login", true, login},
      {"update", "Check for updates", false, false},
      {"quit", "Quit", false, false},
  };
  if (host.icon_file().empty()) return std::string("app icon");
  try {
    host.tray().create(IDENTIFIER, host.icon_file(), PRODUCT_NAME, items,
                       [&host](const std::string& id) { tray_menu_choice(host, id); },
                       [&host] { host.show_main_window(); });
  } catch (const std::exception& e) {
    return std::string("error while running the desktop app: ") + e.what();
  }
  periodic_update_task(resolve_data_dir(datadir::process_environment()));
  for (const auto& arg : host.args())
    if (arg == "--hidden") {
      host.hide_main_window();
      break;
    }
  return std::nullopt;
}

}  // namespace

void tray_menu_choice(webview::Host& host, const std::string& id) {
  if (id == "open") {
    host.show_main_window();
  } else if (id == "login") {
    auto& autostart = host.autostart();
    if (autostart.is_enabled().value_or(false))
      autostart.disable();
    else
      autostart.enable();
    host.tray().set_checked("login", autostart.is_enabled().value_or(false));
  } else if (id == "update") {
    manual_update_check();
  } else if (id == "quit") {
    host.request_exit(0);
  }
}

int run_shell(int argc, char** argv, ShellOptions options) {
  // Whatever started the shell may have ignored SIGCHLD, which lets the system reap the
  // installer unseen, so that its failure could not be read. A write into a pipe or socket
  // whose reader has gone (an update watcher that ended) must fail with EPIPE, not end the
  // shell. The programs the shell starts get both defaults back (update/detached.h).
  signal(SIGCHLD, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  // The watcher an update starts (update/reopen.h) is this program too; it never opens a window.
  if (argc >= 2 && std::string(argv[1]) == update::REOPEN_ARGUMENT)
    return update::reopen_after_update(std::vector<std::string>(argv + 2, argv + argc));
  // The context is built on a start-up thread with a large stack and only read afterwards.
  static ShellContext context;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, STARTUP_STACK);
  pthread_t thread;
  bool built = false;
  struct Job {
    ShellContext* context;
    bool* built;
  } job{&context, &built};
  if (pthread_create(&thread, &attr,
                     +[](void* p) -> void* {
                       auto* j = static_cast<Job*>(p);
                       try {
                         build_context(*j->context);
                         *j->built = true;
                       } catch (const std::exception& e) {
                         std::cerr << e.what() << "\n";
                       }
                       return nullptr;
                     },
                     &job) != 0) {
    std::cerr << "unable to create thread with 8MiB stack\n";
    return 101;
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (!built) return 101;
  take_release_server(context, std::getenv(RELEASE_SERVER_VARIABLE),
                      options.release_server_from_environment || developer_build(), std::cerr);
  // After an update the program opens again from where it runs now (the installed path).
  std::error_code self_error;
  const fs::path self = fs::read_symlink("/proc/self/exe", self_error);
  if (!self_error) {
    std::string path = self.string();
    const std::string gone = " (deleted)";
    if (path.ends_with(gone)) path.resize(path.size() - gone.size());
    context.updater.reopen_watcher = context.updater.reopen_program = path;
  }
  // The page keeps its session (results, picks, trims) in the web view's storage, and what it
  // holds names files of one index: each data folder has an index of its own, so it has a web
  // view profile of its own too. One shared profile showed another folder's results, then
  // "file not found" for them.
  context.host.profile_folder = resolve_data_dir(datadir::process_environment()) / "webview";
  if (options.configure) options.configure(context);
  g_context = &context;
  g_update_check_ended = options.update_check_ended;

  std::string program = program_folder() ? (*program_folder() / "reelkit_desktop").string() : std::string(argv[0]);
  webview::Platform platform = options.platform ? std::move(*options.platform)
                                                : webview::make_system_platform(IDENTIFIER, PRODUCT_NAME, program, {"--hidden"});
  webview::Host host(context.host, std::move(platform));
  webview::HostHooks hooks;
  hooks.setup = [&host] { return setup_hook(host); };
  hooks.commands = [&host](const std::string& name, const webview::json& args, webview::Reply& reply) {
    auto answer = shell_command(name, args, shell_ports(host));
    if (!answer) return false;
    if (answer->ok)
      reply.ok(answer->value);
    else
      reply.fail(answer->value.get<std::string>());
    return true;
  };
  hooks.second_instance = [&host](const std::vector<std::string>&, const std::string&) { host.show_main_window(); };
  if (options.prepare) hooks.prepare = [&](GtkApplication* app) { options.prepare(app, host); };
  g_link = std::make_shared<HostLink>(host);
  int code = host.run(argc, argv, std::move(hooks));
  // The host goes when this returns: the update tasks end first, while their link still holds.
  g_tasks.stop_and_join();
  g_link->sever();
  g_link.reset();
  if (code == 101) std::cerr << "error while running the desktop app\n";
  return code;
}

}  // namespace reelkit::desktop
