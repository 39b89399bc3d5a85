// The shell's window, tray and single instance on a virtual display (tests/desktop/with_display):
// the shell runs as a child with recording stand-ins for the tray, notifications and start at
// login; the test drives it through its actions on the private session bus and reads what it
// recorded. The page's screenshot is kept as build/artifacts/desktop-shell.png.
#include <algorithm>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <atomic>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/src/config.h"
#include "desktop/webview/platform.h"
#include "reelkit/util/process.h"
#include "tests/desktop/shell_fixture.h"
#include "tests/support/support.h"

namespace reelkit::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kPatienceSeconds;
using testing::Scratch;
using testing::wait_until;
using testing::write_text;

const std::string TEST_SHELL = std::string(RK_BINARY_DIR) + "/tests/desktop_test_shell";
const std::string SHELL = std::string(RK_BINARY_DIR) + "/bin/reelkit_desktop";
constexpr const char* APP_ID = "com.reelkit.desktop";
constexpr const char* APP_PATH = "/com/reelkit/desktop";

bool activate(const std::string& action, const std::optional<std::string>& parameter = std::nullopt) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_error_free(error);
    return false;
  }
  GVariantBuilder params, data;
  g_variant_builder_init(&params, G_VARIANT_TYPE("av"));
  if (parameter) g_variant_builder_add(&params, "v", g_variant_new_string(parameter->c_str()));
  g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
  GVariant* answer = g_dbus_connection_call_sync(bus, APP_ID, APP_PATH, "org.gtk.Actions", "Activate",
                                                 g_variant_new("(sava{sv})", action.c_str(), &params, &data), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, int(kPatienceSeconds * 1000), nullptr, &error);
  g_object_unref(bus);
  if (!answer) {
    ADD_FAILURE() << "activating " << action << ": " << error->message;
    g_error_free(error);
    return false;
  }
  g_variant_unref(answer);
  return true;
}

bool name_owned() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", APP_ID),
                                                 G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, int(kPatienceSeconds * 1000), nullptr, nullptr);
  g_object_unref(bus);
  if (!answer) return false;
  gboolean owned = FALSE;
  g_variant_get(answer, "(b)", &owned);
  g_variant_unref(answer);
  return owned;
}

// One shell with its scratch folders and its record.
class Shell {
 public:
  explicit Shell(std::vector<std::string> args = {}, const std::string& program = TEST_SHELL,
                 std::map<std::string, std::string> extra_env = {})
      : extra_env_(std::move(extra_env)) {
    fs::create_directories(scratch_ / "data");
    write_text(scratch_ / "data" / "agent.json", agent_json());
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<util::ChildProcess>(argv, options());
  }
  ~Shell() {
    if (child_) child_->stop(5);
  }

  util::ChildProcess::Options options() const {
    util::ChildProcess::Options o;
    o.env_set = {{"RK_DATA_DIR", (scratch_ / "data").string()},   {"HOME", scratch_.root().string()},
                 {"XDG_CONFIG_HOME", (scratch_ / "config").string()}, {"XDG_DATA_HOME", (scratch_ / "share").string()},
                 {"XDG_CACHE_HOME", (scratch_ / "cache").string()},   {"RK_TEST_RECORD", record_file().string()}};
    for (const auto& [k, v] : extra_env_) o.env_set[k] = v;
    return o;
  }
  static std::string agent_json() { return "{\"host\": \"127.0.0.1\", \"port\": 9, \"token\": \"abc\", \"pid\": 1}"; }
  fs::path record_file() const { return scratch_ / "record.jsonl"; }
  const Scratch& scratch() const { return scratch_; }
  // Starts the program again on the same folders (after the last run ended).
  bool restart(const std::string& program = TEST_SHELL) {
    size_t before = records().size();
    child_ = std::make_unique<util::ChildProcess>(std::vector<std::string>{program}, options());
    return event("tray", before).has_value();
  }
  util::ChildProcess& child() { return *child_; }
  // The next start's environment gains (or changes) one variable.
  void set_env(const std::string& name, const std::string& value) { extra_env_[name] = value; }

  std::vector<json> records() const {
    std::vector<json> out;
    std::ifstream in(record_file());
    std::string line;
    while (std::getline(in, line)) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }
  // The first record after `skip` that matches; waits for it while the shell runs.
  std::optional<json> wait_for(const std::function<bool(const json&)>& match, size_t skip = 0) {
    std::optional<json> found;
    wait_until([&] {
      auto all = records();
      for (size_t k = skip; k < all.size() && !found; ++k)
        if (match(all[k])) found = all[k];
      return found || child_->poll();
    });
    return found;
  }
  std::optional<json> event(const std::string& name, size_t skip = 0) {
    return wait_for([&](const json& j) { return j.value("event", "") == name; }, skip);
  }
  // Runs an action and waits for the record it answers with.
  std::optional<json> ask(const std::string& action, const std::optional<std::string>& parameter,
                          const std::string& answer_event) {
    size_t before = records().size();
    if (!activate(action, parameter)) return std::nullopt;
    return event(answer_event, before);
  }
  // Runs a script function body in the page; its value, or the error text of a failed call.
  json eval(const std::string& body) {
    auto r = ask("test-eval", body, "eval");
    if (!r) return "no answer";
    return r->value("ok", false) ? (*r)["value"] : json("script failed: " + r->value("error", ""));
  }
  json call(const std::string& command, const json& args = json::object()) {
    return eval("try { return {value: await window.__TAURI__.core.invoke(" + json(command).dump() + ", " + args.dump() +
                ")}; } catch (e) { return {error: String(e)}; }");
  }
  // Takes the window into build/artifacts/NAME, kept for people to look at; the file, or none
  // (with a failure) when the shell took none.
  std::optional<fs::path> snapshot(const std::string& name) {
    fs::path shot = fs::path(RK_BINARY_DIR) / "artifacts" / name;
    fs::create_directories(shot.parent_path());
    fs::remove(shot);
    auto snap = ask("test-snapshot", shot.string(), "snapshot");
    if (!snap || (*snap)["ok"] != true) {
      ADD_FAILURE() << "no snapshot " << name << ": " << (snap ? snap->dump() : "no answer");
      return std::nullopt;
    }
    return shot;
  }
  bool visible() {
    auto s = ask("test-state", std::nullopt, "state");
    return s && s->value("visible", false);
  }
  std::optional<int> wait_exit() {
    if (!child_->wait(kPatienceSeconds)) return std::nullopt;
    return child_->exit_code();
  }
  bool started() { return event("tray").has_value(); }
  bool page_ready() {
    return wait_until(
        [&] {
          return eval("return document.readyState === 'complete' && document.querySelector('h1') ? "
                      "document.querySelector('h1').textContent : null") == "Tavelin";
        },
        kPatienceSeconds, std::chrono::milliseconds(250));
  }

 private:
  Scratch scratch_{"rk-shell"};
  std::map<std::string, std::string> extra_env_;
  std::unique_ptr<util::ChildProcess> child_;
};

TEST(DesktopShell, StartsShowsThePageAndQuits) {
  Shell shell;
  ASSERT_TRUE(shell.started());
  auto tray = shell.event("tray");
  EXPECT_EQ((*tray)["tooltip"], "Tavelin");
  EXPECT_EQ((*tray)["icon"], true);
  json ids = json::array(), labels = json::array();
  for (const auto& item : (*tray)["items"]) ids.push_back(item["id"]), labels.push_back(item["label"]);
  EXPECT_EQ(ids, json({"open", "login", "update", "quit"}));
  EXPECT_EQ(labels, json({"Open", "Start at login", "Check for updates", "Quit"}));
  EXPECT_EQ((*tray)["items"][1]["check"], true);
  EXPECT_EQ((*tray)["items"][1]["checked"], false);
  ASSERT_TRUE(shell.page_ready());
  EXPECT_TRUE(shell.visible());

  // The page's commands: through the gate to the shell, refused where the gate says so.
  EXPECT_EQ(shell.call("agent_file"), json({{"value", Shell::agent_json()}}));
  EXPECT_EQ(shell.call("plugin:updater|check"), json({{"error", "Command plugin:updater|check not allowed by ACL"}}));
  EXPECT_EQ(shell.call("plugin:autostart|enable"), json({{"error", "Command plugin:autostart|enable not allowed by ACL"}}));
  EXPECT_EQ(shell.call("plugin:window|close"), json({{"error", "Command plugin:window|close not allowed by ACL"}}));
  EXPECT_EQ(shell.call("plugin:window|is_maximized"), json({{"value", false}}));
  EXPECT_EQ(shell.call("plugin:app|name"), json({{"value", "Tavelin"}}));
  EXPECT_EQ(shell.call("reveal", {{"path", "/no/such/file"}}), json({{"error", "not found: /no/such/file"}}));
  EXPECT_EQ(shell.call("start_agent"), json({{"value", false}}));
  EXPECT_TRUE(shell.call("tray_status", json::object()).contains("error"));
  EXPECT_EQ(shell.call("no_such_command"), json({{"error", "Command no_such_command not found"}}));

  // Tray text and the "Scan finished" notification.
  size_t before = shell.records().size();
  EXPECT_EQ(shell.call("tray_status", {{"text", "Scanning: 3 of 10 files"}}), json({{"value", nullptr}}));
  EXPECT_EQ(shell.call("tray_status", {{"text", "Tavelin"}, {"finished", "Library \"Shoot\" is ready"}}),
            json({{"value", nullptr}}));
  auto all = shell.records();
  std::vector<json> effects;
  for (size_t k = before; k < all.size(); ++k)
    if (all[k]["event"] != "eval") effects.push_back(all[k]);
  EXPECT_EQ(effects, (std::vector<json>{{{"event", "tooltip"}, {"text", "Scanning: 3 of 10 files"}},
                                        {{"event", "tooltip"}, {"text", "Tavelin"}},
                                        {{"event", "notify"}, {"title", "Scan finished"}, {"body", "Library \"Shoot\" is ready"}}}));

  // The page runs under the content policy sent with it: a picture from elsewhere is refused
  // before it is asked for. The violation event decides, not a timer; a picture that loaded
  // answers at once.
  EXPECT_EQ(shell.eval("return await new Promise((done) => {"
                       "  document.addEventListener('securitypolicyviolation', (e) => done(e.effectiveDirective), {once: true});"
                       "  const img = new Image(); img.onload = () => done('loaded');"
                       "  img.src = 'http://192.0.2.1/x.png'; document.body.appendChild(img); });"),
            "img-src");

  // The screenshot, kept for people to look at.
  auto taken = shell.snapshot("desktop-shell.png");
  ASSERT_TRUE(taken);
  const fs::path shot = *taken;
  GError* error = nullptr;
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(shot.c_str(), &error);
  ASSERT_NE(picture, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(picture), 1280);
  EXPECT_EQ(gdk_pixbuf_get_height(picture), 800);
  std::set<uint32_t> colours;
  const guchar* px = gdk_pixbuf_get_pixels(picture);
  int stride = gdk_pixbuf_get_rowstride(picture), channels = gdk_pixbuf_get_n_channels(picture);
  for (int y = 0; y < gdk_pixbuf_get_height(picture); y += 4)
    for (int x = 0; x < gdk_pixbuf_get_width(picture); x += 4) {
      const guchar* p = px + y * stride + x * channels;
      colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
  g_object_unref(picture);
  EXPECT_GT(colours.size(), 8u) << "the page looks blank";
  EXPECT_TRUE(colours.count(0x232323)) << "the page's background is missing";

  ASSERT_TRUE(activate("test-menu", "quit"));
  EXPECT_EQ(shell.wait_exit(), 0);
  // The daily update task, asleep until its first check, ended with the shell.
  auto ended = shell.event("ended");
  ASSERT_TRUE(ended);
  const json& left = (*ended)["threads"];
  EXPECT_FALSE(left.empty());
  EXPECT_EQ(std::count(left.begin(), left.end(), json("updates")), 0) << left.dump();
}

// What the page keeps (its search session names files of one index) belongs to the data folder
// the shell runs on: another folder starts with nothing kept, and the first one finds its own
// again.
TEST(DesktopShell, EachDataFolderKeepsThePagesStorageApart) {
  Shell shell;
  const fs::path first = shell.scratch() / "data", second = shell.scratch() / "second";
  fs::create_directories(second);
  write_text(second / "agent.json", Shell::agent_json());
  const std::string kept = "return localStorage.getItem('rk.session');";
  auto quit = [&] {
    ASSERT_TRUE(activate("test-menu", "quit"));
    ASSERT_EQ(shell.wait_exit(), 0);
  };
  ASSERT_TRUE(shell.started());
  ASSERT_TRUE(shell.page_ready());
  EXPECT_EQ(shell.eval("localStorage.setItem('rk.session', 'results of the first index'); " + kept),
            "results of the first index");
  quit();
  shell.set_env("RK_DATA_DIR", second.string());
  ASSERT_TRUE(shell.restart());
  ASSERT_TRUE(shell.page_ready());
  EXPECT_EQ(shell.eval(kept), nullptr);
  EXPECT_TRUE(fs::is_directory(second / "webview"));
  quit();
  shell.set_env("RK_DATA_DIR", first.string());
  ASSERT_TRUE(shell.restart());
  ASSERT_TRUE(shell.page_ready());
  EXPECT_EQ(shell.eval(kept), "results of the first index");
  quit();
}

TEST(DesktopShell, ClosingHidesAndASecondStartRaisesTheFirst) {
  Shell shell;
  ASSERT_TRUE(shell.started());
  ASSERT_TRUE(shell.page_ready());
  ASSERT_TRUE(activate("test-close"));
  EXPECT_FALSE(shell.visible());
  EXPECT_TRUE(name_owned());
  for (const char* arg : {"--hidden", "--other"}) {
    util::ChildProcess second({TEST_SHELL, arg}, shell.options());
    ASSERT_TRUE(second.wait(kPatienceSeconds));
    EXPECT_EQ(second.exit_code(), 0) << arg;
    EXPECT_TRUE(shell.visible()) << arg;
    ASSERT_TRUE(activate("test-close"));
    EXPECT_FALSE(shell.visible());
  }
  ASSERT_TRUE(activate("test-menu", "open"));
  EXPECT_TRUE(shell.visible());
  size_t trays = 0;
  for (const auto& r : shell.records()) trays += r["event"] == "tray";
  EXPECT_EQ(trays, 1u);
  ASSERT_TRUE(activate("test-menu", "quit"));
  EXPECT_EQ(shell.wait_exit(), 0);
}

TEST(DesktopShell, HiddenOnlyForTheExactArgument) {
  const std::pair<const char*, bool> cases[] = {{"--hidden", false}, {"--Hidden", true}, {"--hidden=1", true}};
  for (auto [arg, visible] : cases) {
    Shell shell({arg});
    ASSERT_TRUE(shell.started()) << arg;
    EXPECT_EQ(shell.visible(), visible) << arg;
    ASSERT_TRUE(activate("test-menu", "quit"));
    EXPECT_EQ(shell.wait_exit(), 0) << arg;
  }
}

// A release server that answers every manifest request with `manifest` and keeps the request
// lines it was sent.
class ManifestServer {
 public:
  // `files`: other paths it serves ("/pkg/x.deb"), each with its bytes.
  explicit ManifestServer(std::string initial, std::map<std::string, std::string> files = {})
      : manifest_(std::move(initial)), files_(std::move(files)) {
    thread_ = std::thread([this] {
      for (int client; (client = listener_.accept_one()) >= 0; close(client)) {
        char buf[4096];
        ssize_t n = recv(client, buf, sizeof buf, 0);
        std::string head(buf, n > 0 ? static_cast<size_t>(n) : 0);
        std::string line = head.substr(0, head.find("\r\n"));
        {
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
        }
        std::string body = this->manifest();
        for (const auto& [path, bytes] : files_)
          if (line == "GET " + path + " HTTP/1.1") body = bytes;
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~ManifestServer() {
    listener_.shut();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  void set_manifest(std::string manifest) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(manifest);
  }
  std::string manifest() {
    std::lock_guard lock(mutex_);
    return manifest_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::string manifest_;
  std::map<std::string, std::string> files_;
  testing::LoopbackListener listener_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

TEST(DesktopShell, TrayMenuTogglesLoginAndChecksForUpdates) {
  // The test names its stand-in release server at run time, whatever server the build names;
  // it announces the running version, so there is nothing newer.
  ManifestServer release(json({{"version", "0.5.0"}, {"notes", ""}}).dump());
  Shell shell({}, TEST_SHELL, {{"RK_RELEASE_SERVER", release.base() + "/"}});
  ASSERT_TRUE(shell.started());
  size_t start = shell.records().size();
  ASSERT_TRUE(activate("test-menu", "update"));
  auto told = shell.event("notify", start);
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, json({{"event", "notify"}, {"title", "Tavelin is up to date"}, {"body", "No newer version."}}));
  EXPECT_EQ(release.lines(), std::vector<std::string>{"GET /releases/latest.json HTTP/1.1"});
  size_t before = shell.records().size();
  ASSERT_TRUE(activate("test-menu", "login"));
  auto on = shell.event("checked", before);
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, json({{"event", "checked"}, {"id", "login"}, {"value", true}}));
  before = shell.records().size();
  ASSERT_TRUE(activate("test-menu", "login"));
  auto off = shell.event("checked", before);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["value"], false);
  ASSERT_TRUE(activate("test-menu", "quit"));
  EXPECT_EQ(shell.wait_exit(), 0);
}

// Without a notification service, what a check for updates has to say is shown in the window,
// which opens for it (started hidden, as at login).
TEST(DesktopShell, WithoutNotificationsAnUpdateCheckSpeaksInTheWindow) {
  ManifestServer release(json({{"version", "0.5.0"}, {"notes", ""}}).dump());
  Shell shell({"--hidden"}, TEST_SHELL, {{"RK_RELEASE_SERVER", release.base() + "/"}, {"RK_TEST_NO_NOTIFICATIONS", "1"}});
  ASSERT_TRUE(shell.started());
  size_t start = shell.records().size();
  ASSERT_TRUE(activate("test-menu", "update"));
  ASSERT_TRUE(shell.event("notify", start));
  std::optional<json> seen;
  ASSERT_TRUE(wait_until([&] {
    seen = shell.ask("test-messages", std::nullopt, "messages");
    return seen && !(*seen)["shown"].empty();
  }));
  EXPECT_EQ((*seen)["shown"], json::array({{{"text", "Tavelin is up to date"}, {"secondary", "No newer version."}, {"over_window", true}}}));
  EXPECT_EQ((*seen)["window_visible"], true);
  ASSERT_TRUE(activate("test-menu", "quit"));
  EXPECT_EQ(shell.wait_exit(), 0);
}

// A signed stand-in release of 99.0.0 on a loopback server, a stand-in installer that ends as
// the file "exit" says (waiting first for a line on the FIFO "hold" when the file "hold" says so)
// and installs 99.0.0 when it ends with 0 and "keep" does not say otherwise, a stand-in query of
// the installed version (the file "version"), and a program to open after an update that
// records that it was started and runs the shell again.
struct StandInUpdate {
  Scratch s{"rk-update"};
  fs::path installer = s / "installer", reopen = s / "reopen", reopened = s / "reopened", query = s / "query";
  fs::path version = s / "version", hold = s / "hold";
  std::unique_ptr<ManifestServer> server;
  std::string key;

  static std::string b64(const std::string& raw) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), raw.size());
    std::string out(text);
    g_free(text);
    return out;
  }
  StandInUpdate() {
    auto run = [](const std::vector<std::string>& argv) {
      auto r = util::run_process(argv, {.timeout_s = 60});
      return r.exit_code == 0;
    };
    const fs::path pub = s / "release.pub", secret = s / "release.key", package = s / "tavelin_99.0.0_amd64.deb";
    EXPECT_TRUE(run({"minisign", "-G", "-W", "-p", pub.string(), "-s", secret.string()}));
    write_text(package, "the new version");
    EXPECT_TRUE(run({"minisign", "-S", "-s", secret.string(), "-m", package.string(), "-t", "release"}));
    key = b64(testing::read_text(pub));
    server = std::make_unique<ManifestServer>("", std::map<std::string, std::string>{{"/pkg/tavelin_99.0.0_amd64.deb", "the new version"}});
    server->set_manifest(json({{"version", "99.0.0"},
                               {"platforms",
                                {{"linux-x86_64",
                                  {{"url", server->base() + "/pkg/tavelin_99.0.0_amd64.deb"},
                                   {"signature", b64(testing::read_text(package.string() + ".minisig"))}}}}}})
                             .dump());
    const std::string d = s.root().string();
    write_text(installer, "#!/bin/sh\ncat \"$1\" > '" + d + "/handed'\n"
                          "if [ \"$(cat '" + d + "/hold' 2>/dev/null)\" = yes ]; then read x < '" + d + "/hold-fifo'; fi\n"
                          "code=$(cat '" + d + "/exit')\n"
                          "if [ \"$code\" = 0 ] && [ \"$(cat '" + d + "/keep' 2>/dev/null)\" != yes ]; then echo 99.0.0 > '" +
                              version.string() + "'; fi\n"
                          "exit $code\n");
    write_text(query, "#!/bin/sh\n[ -s '" + version.string() + "' ] || exit 1\nexec cat '" + version.string() + "'\n");
    write_text(reopen, "#!/bin/sh\necho started >> '" + reopened.string() + "'\nexec '" + TEST_SHELL + "'\n");
    for (const auto& f : {installer, reopen, query}) fs::permissions(f, fs::perms::owner_all);
    write_text(version, std::string(VERSION) + "\n");
    EXPECT_EQ(mkfifo((s / "hold-fifo").c_str(), 0600), 0);
  }
  std::map<std::string, std::string> env() const {
    return {{"RK_RELEASE_SERVER", server->base()}, {"RK_TEST_UPDATE_KEY", key}, {"RK_TEST_INSTALLER", installer.string()},
            {"RK_TEST_REOPEN", reopen.string()}, {"RK_TEST_VERSION_QUERY", query.string()}};
  }
  void release_hold() {
    std::ofstream out(s / "hold-fifo");
    out << "go\n";
  }
  // The update watcher this release's shell started (the program's own, with the reopen
  // argument and this release's reopen program), if it runs.
  std::optional<pid_t> watcher() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process may end while it is read: its file then fails to read.
      std::string all;
      try {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } catch (const std::exception&) {
        continue;
      }
      std::vector<std::string> args;
      for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(at, end - at));
        at = end + 1;
      }
      if (args.size() >= 3 && args[1] == "--reopen-after-update" && args[2] == reopen.string()) return std::stoi(name);
    }
    return std::nullopt;
  }
};

// Waits until process `pid` has ended (it is no child of ours: its pidfd says so).
bool process_ends(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int ready;
  while ((ready = poll(&p, 1, int(kPatienceSeconds * 1000))) < 0 && errno == EINTR) {
  }
  close(fd);
  return ready == 1;
}

// An update the installer does not install (the user cancels the password prompt: pkexec's 126)
// leaves the shell running and says why; one it installs ends the shell, and the program opens
// again once the installer and the old shell have ended.
TEST(DesktopShell, AFailedInstallKeepsTheShellAndAnInstalledOneOpensItAgain) {
  StandInUpdate u;
  const fs::path& s = u.s.root();
  Shell shell({}, TEST_SHELL, u.env());
  ASSERT_TRUE(shell.started());

  write_text(s / "exit", "126");
  size_t before = shell.records().size();
  ASSERT_TRUE(activate("test-menu", "update"));
  auto refused = shell.wait_for([](const json& j) { return j.value("title", "") == "Update not installed"; }, before);
  ASSERT_TRUE(refused) << "the shell ended or said nothing";
  EXPECT_EQ((*refused)["body"], std::string("Tavelin 99.0.0 was not installed: the administrator's permission was not "
                                            "given. Tavelin ") + VERSION + " keeps running.");
  EXPECT_EQ(testing::read_text(s / "handed"), "the new version");
  EXPECT_TRUE(shell.visible()) << "the shell quit after a refused install";
  EXPECT_FALSE(shell.child().poll());
  for (const auto& r : shell.records())
    EXPECT_NE(r.value("title", ""), "Couldn't check for updates") << r.dump();

  write_text(s / "exit", "0");
  before = shell.records().size();
  ASSERT_TRUE(activate("test-menu", "update"));
  EXPECT_EQ(shell.wait_exit(), 0);
  // The watcher opens the program again: the new shell announces its tray in the same record.
  auto trays_after = [&] {
    auto all = shell.records();
    size_t n = 0;
    for (size_t k = before; k < all.size(); ++k) n += all[k].value("event", "") == "tray";
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return trays_after() > 0; })) << "the program was not opened again";
  EXPECT_EQ(testing::read_text(u.reopened), "started\n") << "opened again more than once, or after the refusal";
  ASSERT_TRUE(wait_until([] { return name_owned(); }));
  ASSERT_TRUE(activate("test-menu", "quit"));
  EXPECT_TRUE(wait_until([] { return !name_owned(); }));
}

// Stand-in updates that are not installed, as a user meets them: an installer that ends with 0
// without changing the installed version (apt's "already the newest version"), one that ends
// with 100 in a shell started with SIGCHLD ignored, and a cancelled password prompt. Each time
// the shell keeps running and says why, nothing opens the program again, and the version is
// remembered so that the daily check does not download it and ask for the password again.
TEST(DesktopShell, StandInUpdatesThatAreNotInstalledNeverLoop) {
  struct Case {
    const char* name;
    std::string exit_code;
    bool keep_version;
    bool ignore_sigchld;
    std::string why;
  };
  const std::string v = VERSION;
  const Case cases[] = {
      {"exit 0, version unchanged", "0", true, false,
       "the installer ended without error, but the installed version is " + v + "."},
      {"exit 100, SIGCHLD ignored", "100", false, true, "the installer failed with status 100."},
      {"cancelled", "126", false, false, "the administrator's permission was not given."},
  };
  for (const auto& c : cases) {
    StandInUpdate u;
    const fs::path& s = u.s.root();
    write_text(s / "exit", c.exit_code);
    write_text(s / "keep", c.keep_version ? "yes" : "no");
    std::vector<std::string> args;
    std::string program = TEST_SHELL;
    if (c.ignore_sigchld) {
      args = {"--ignore-signal=CHLD", TEST_SHELL};
      program = "env";
    }
    Shell shell(args, program, u.env());
    ASSERT_TRUE(shell.started()) << c.name;
    size_t before = shell.records().size();
    ASSERT_TRUE(activate("test-menu", "update")) << c.name;
    auto said = shell.wait_for([](const json& j) { return j.value("title", "") == "Update not installed"; }, before);
    ASSERT_TRUE(said) << c.name << ": the shell ended or said nothing";
    EXPECT_EQ((*said)["body"], "Tavelin 99.0.0 was not installed: " + c.why + " Tavelin " + v + " keeps running.") << c.name;
    EXPECT_TRUE(shell.visible()) << c.name;
    EXPECT_FALSE(shell.child().poll()) << c.name;
    // The watcher was told; it ends without opening the program.
    if (auto w = u.watcher()) {
      EXPECT_TRUE(process_ends(*w)) << c.name;
    }
    EXPECT_FALSE(fs::exists(u.reopened)) << c.name;
    auto remembered = json::parse(testing::read_text(shell.scratch() / "data" / "update-not-installed.json"), nullptr, false);
    EXPECT_EQ(remembered.value("version", ""), "99.0.0") << c.name;
    ASSERT_TRUE(activate("test-menu", "quit")) << c.name;
    EXPECT_EQ(shell.wait_exit(), 0) << c.name;
  }
}

// Quit while the installer waits (at the password prompt, or installing): the program opens
// again only when the installed version changed, never after a cancel. A second check meanwhile
// says one is under way and starts no second installer.
TEST(DesktopShell, QuitDuringAnUpdateReopensOnlyWhenItInstalled) {
  const std::pair<const char*, bool> cases[] = {{"126", false}, {"0", true}};
  for (const auto& [code, installs] : cases) {
    StandInUpdate u;
    const fs::path& s = u.s.root();
    write_text(s / "exit", code);
    write_text(s / "hold", "yes");
    Shell shell({}, TEST_SHELL, u.env());
    ASSERT_TRUE(shell.started()) << code;
    ASSERT_TRUE(activate("test-menu", "update")) << code;
    ASSERT_TRUE(wait_until([&] { return fs::exists(s / "handed") && u.watcher().has_value(); })) << code;
    size_t before = shell.records().size();
    ASSERT_TRUE(activate("test-menu", "update")) << code;
    auto busy = shell.wait_for([](const json& j) { return j.value("event", "") == "notify"; }, before);
    ASSERT_TRUE(busy) << code;
    EXPECT_EQ((*busy)["title"], "Already checking for updates") << code;
    const pid_t watcher = *u.watcher();
    before = shell.records().size();
    ASSERT_TRUE(activate("test-menu", "quit")) << code;
    EXPECT_EQ(shell.wait_exit(), 0) << code;
    u.release_hold();
    if (!installs) {
      EXPECT_TRUE(process_ends(watcher)) << "the watcher did not end";
      EXPECT_FALSE(fs::exists(u.reopened)) << "opened again after a cancel";
      if (fs::exists(u.reopened) && wait_until([] { return name_owned(); })) {
        activate("test-menu", "quit");
        wait_until([] { return !name_owned(); });
      }
      continue;
    }
    // The old shell has ended: the new one's tray is read from the record as it comes.
    auto tray_after = [&] {
      auto all = shell.records();
      for (size_t k = before; k < all.size(); ++k)
        if (all[k].value("event", "") == "tray") return true;
      return false;
    };
    ASSERT_TRUE(wait_until(tray_after)) << "the program was not opened again";
    EXPECT_EQ(testing::read_text(u.reopened), "started\n");
    ASSERT_TRUE(wait_until([] { return name_owned(); }));
    ASSERT_TRUE(activate("test-menu", "quit"));
    EXPECT_TRUE(wait_until([] { return !name_owned(); }));
  }
}

TEST(DesktopShell, APageThatIsNotOursIsRefused) {
  Shell shell;
  ASSERT_TRUE(shell.started());
  ASSERT_TRUE(shell.page_ready());
  ASSERT_TRUE(shell.ask("test-load", "data:text/html,<h1>Tavelin</h1>", "loaded"));
  ASSERT_EQ(shell.eval("return location.protocol"), "data:");
  EXPECT_EQ(shell.call("agent_file"), json({{"error", "Command agent_file not allowed by ACL"}}));
  EXPECT_EQ(shell.call("plugin:dialog|open"), json({{"error", "Command plugin:dialog|open not allowed by ACL"}}));
  ASSERT_TRUE(activate("test-menu", "quit"));
  EXPECT_EQ(shell.wait_exit(), 0);
}

// What the window shows before a page has drawn anything is the panel's background, not the web
// view's white: an empty page leaves only that to see.
TEST(DesktopShell, BeforeAPageDrawsTheWindowHasThePanelsBackground) {
  Shell shell;
  ASSERT_TRUE(shell.started());
  ASSERT_TRUE(shell.page_ready());
  ASSERT_TRUE(shell.ask("test-load", "data:text/html,", "loaded"));
  auto taken = shell.snapshot("desktop-before-the-page.png");
  ASSERT_TRUE(taken);
  const fs::path shot = *taken;
  GError* error = nullptr;
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(shot.c_str(), &error);
  ASSERT_NE(picture, nullptr) << (error ? error->message : "");
  std::set<uint32_t> colours;
  const guchar* px = gdk_pixbuf_get_pixels(picture);
  int stride = gdk_pixbuf_get_rowstride(picture), channels = gdk_pixbuf_get_n_channels(picture);
  for (int y = 0; y < gdk_pixbuf_get_height(picture); y += 8)
    for (int x = 0; x < gdk_pixbuf_get_width(picture); x += 8) {
      const guchar* p = px + y * stride + x * channels;
      colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
  g_object_unref(picture);
  EXPECT_EQ(colours, std::set<uint32_t>{0x232323});
  ASSERT_TRUE(activate("test-menu", "quit"));
  EXPECT_EQ(shell.wait_exit(), 0);
}

// A right-click opens none of the web view's own menu (Back, Forward, Stop, Reload, which would
// throw the panel away): over the page nothing opens, in a text field only editing does. The
// clicks are real pointer events on the display; the screen is kept as
// build/artifacts/desktop-right-click.png.
TEST(DesktopShell, ARightClickOpensNoBrowserMenu) {
  Shell shell;
  ASSERT_TRUE(shell.started());
  ASSERT_TRUE(shell.page_ready());
  ASSERT_EQ(shell.eval("const f = document.createElement('input'); f.value = 'some words';"
                       "f.style.cssText = 'position: fixed; left: 0; top: 0; width: 300px; height: 40px';"
                       "document.body.appendChild(f); return true;"),
            true);
  auto state = shell.ask("test-state", std::nullopt, "state");
  ASSERT_TRUE(state);
  const int left = (*state)["origin"][0], top = (*state)["origin"][1];
  struct Case {
    std::string name;
    int x, y;
    json menus;
  };
  const std::vector<Case> cases = {
      {"over the page", 640, 500, json::array()},
      {"in a text field", 20, 20, json::array({json::array({"Cu_t", "_Copy", "_Paste", "_Delete", "Select _All"})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = shell.records().size();
    auto clicked = util::run_process({"xdotool", "mousemove", std::to_string(left + c.x), std::to_string(top + c.y), "click", "3"},
                                     {.timeout_s = kPatienceSeconds});
    ASSERT_EQ(clicked.exit_code, 0) << clicked.err;
    // The web view was asked for its menu; what its handlers made of it shows at the next turn
    // of the window's loop, which answers the action below.
    ASSERT_TRUE(shell.event("context-menu", before));
    auto shown = shell.ask("test-popups", "", "popups");
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["menus"], c.menus);
    if (c.name == "over the page") {
      fs::path shot = fs::path(RK_BINARY_DIR) / "artifacts" / "desktop-right-click.png";
      fs::create_directories(shot.parent_path());
      fs::remove(shot);
      auto taken = util::run_process({"import", "-window", "root", shot.string()}, {.timeout_s = kPatienceSeconds});
      EXPECT_EQ(taken.exit_code, 0) << taken.err;
    }
    ASSERT_TRUE(shell.ask("test-popups", "close", "popups"));
  }
  ASSERT_TRUE(activate("test-menu", "quit"));
  EXPECT_EQ(shell.wait_exit(), 0);
}

const std::string AGENT = std::string(RK_BINARY_DIR) + "/bin/reelkit-agent";

// As a user meets it: the page asks the shell to start the agent (named in launch.json, which
// the agent writes), then calls it across origins with its token; quitting the shell leaves the
// agent running; what the page stored is there again at the next start.
TEST(DesktopShell, ThePageStartsTheRealAgentAndCallsIt) {
  int port = testing::free_port();
  Shell shell({}, TEST_SHELL, {{"RK_PORT", std::to_string(port)}, {"RK_WATCHDOG", "0"}});
  fs::path data = shell.scratch() / "data";
  fs::remove(data / "agent.json");
  auto wrote = util::run_process({AGENT, "write-launch"}, {.timeout_s = 60, .env_set = {{"RK_DATA_DIR", data.string()}}});
  ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
  ASSERT_TRUE(shell.started());
  ASSERT_TRUE(shell.page_ready());
  EXPECT_EQ(shell.call("start_agent"), json({{"value", true}}));
  const std::optional<json> file = testing::wait_for_agent_file(data);
  ASSERT_TRUE(file) << "the agent did not start";
  const int agent_pid = (*file)["pid"].get<int>();
  EXPECT_EQ((*file)["port"], port);

  // The panel's way in: agent.json through the shell, then the API with the token, across origins.
  json answer = shell.eval(
      "const info = JSON.parse(await window.__TAURI__.core.invoke('agent_file'));"
      "const r = await fetch('http://127.0.0.1:' + info.port + '/api/jobs', {headers: {'X-RK-Token': info.token}});"
      "const health = await (await fetch('http://127.0.0.1:' + info.port + '/health')).json();"
      "localStorage.setItem('rk.kept', 'yes');"
      "return [r.status, await r.json(), health.version];");
  EXPECT_EQ(answer, json({200, json::array(), "0.5.0"}));
  // The page asks the agent on its own schedule; its line changes once the answer is in.
  wait_until(
      [&] {
        const json text = shell.eval("return document.getElementById('agent').textContent");
        return text.is_string() && text.get<std::string>().rfind("Agent ", 0) == 0;
      },
      kPatienceSeconds, std::chrono::milliseconds(200));
  EXPECT_EQ(shell.eval("return document.getElementById('agent').textContent"),
            "Agent 0.5.0 answers on port " + std::to_string(port));

  ASSERT_TRUE(activate("test-menu", "quit"));
  EXPECT_EQ(shell.wait_exit(), 0);
  EXPECT_TRUE(util::pid_alive(agent_pid)) << "quitting the shell stopped the agent";

  ASSERT_TRUE(shell.restart());
  ASSERT_TRUE(shell.page_ready());
  EXPECT_EQ(shell.eval("return localStorage.getItem('rk.kept')"), "yes");
  ASSERT_TRUE(activate("test-menu", "quit"));
  EXPECT_EQ(shell.wait_exit(), 0);
  kill(agent_pid, SIGTERM);
  wait_until([&] { return !util::pid_alive(agent_pid); });
}

const std::string PANEL_SHELL = std::string(RK_BINARY_DIR) + "/tests/desktop_test_panel_shell";

// `curl` against the agent with its token; the answer's body.
json agent_call(const fs::path& data, const std::string& method, const std::string& path, const json& body = nullptr) {
  json info = json::parse(testing::read_text(data / "agent.json"));
  std::vector<std::string> argv = {"curl", "-sS", "-X", method, "-H", "X-RK-Token: " + info["token"].get<std::string>(),
                                   "http://127.0.0.1:" + std::to_string(info["port"].get<int>()) + path};
  if (!body.is_null()) {
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
  }
  auto r = util::run_process(argv, {.timeout_s = kPatienceSeconds});
  return json::parse(r.out, nullptr, false);
}

// The real panel inside the shell, against a real agent on a scratch data folder: the page
// loads under the shell's origin and content policy, reaches the agent through the bridge
// (agent_file) and sends its tray line back through it (tray_status), lists the library and
// answers a search with the line a subtitle file holds. The screenshot is kept as
// build/artifacts/desktop-panel.png.
TEST(DesktopShell, TheRealPanelListsALibraryAndAnswersASearch) {
  std::string page_source;
  std::getline(*std::make_unique<std::ifstream>(fs::path(RK_BINARY_DIR) / "generated" / "desktop" / "rk_desktop_page.cpp"),
               page_source);
  ASSERT_NE(page_source.find("/panel/dist"), std::string::npos)
      << "the shell embeds no panel (" << page_source << "): build it first (scripts/build does)";
  int port = testing::free_port();
  Shell shell({}, PANEL_SHELL, {{"RK_PORT", std::to_string(port)}, {"RK_WATCHDOG", "0"}});
  // The driver starts at once on a placeholder agent.json; quit it and set up the real agent.
  ASSERT_TRUE(shell.started());
  ASSERT_TRUE(activate("test-menu", "quit"));
  ASSERT_EQ(shell.wait_exit(), 0);
  fs::path data = shell.scratch() / "data";
  fs::remove(data / "agent.json");
  fs::path footage = shell.scratch() / "Harbour Show";
  fs::create_directories(footage);
  auto made = util::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f",
                                 "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "4", "-c:v", "libx264",
                                 "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", (footage / "Episode 1.mp4").string()},
                                {.timeout_s = 120});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  write_text(footage / "Episode 1.srt", "1\n00:00:01,500 --> 00:00:03,000\nThe harbor lights are on tonight\n\n");

  util::ChildProcess::Options o = shell.options();
  util::ChildProcess agent({AGENT, "serve"}, o);
  ASSERT_TRUE(testing::wait_for_agent_file(data, [&] { return agent.poll(); })) << "the agent did not start";
  json terms = agent_call(data, "GET", "/api/terms");
  ASSERT_TRUE(terms.contains("version")) << terms.dump();
  agent_call(data, "POST", "/api/terms", {{"version", terms["version"]}});
  json added = agent_call(data, "POST", "/api/libraries", {{"path", footage.string()}});
  ASSERT_TRUE(added.is_object() && !added.contains("detail")) << added.dump();
  const bool done = wait_until(
      [&] {
        json jobs = agent_call(data, "GET", "/api/jobs");
        bool ended = jobs.is_array() && !jobs.empty();
        for (const auto& j : jobs) ended = ended && j.value("status", "") != "queued" && j.value("status", "") != "running";
        return ended;
      },
      kPatienceSeconds, std::chrono::milliseconds(100));
  ASSERT_TRUE(done) << "the scan did not end";

  ASSERT_TRUE(shell.restart(PANEL_SHELL));
  // Until the panel has loaded and connected (its tabs show only then); a script sent while the
  // page is still being replaced never answers, so ask again.
  const bool connected = wait_until(
      [&] { return shell.eval("return document.readyState === 'complete' && !!document.querySelector('nav.tabs')") == true; },
      kPatienceSeconds, std::chrono::milliseconds(250));
  ASSERT_TRUE(connected) << "the panel did not connect to the agent";
  // The page waits for what it needs itself, by the clock and inside the test's own bound on an
  // answer; each step answers a text saying what it found.
  const std::string wait_for =
      "const until = async (test, what) => { const end = Date.now() + " + std::to_string(int(kPatienceSeconds * 800)) +
      "; for (;;) { const v = test(); if (v) return v; if (Date.now() > end) throw new Error('no ' + what);"
      " await new Promise((r) => setTimeout(r, 100)); } };";
  json tabs = shell.eval(wait_for +
                         "await until(() => document.querySelector('nav.tabs'), 'tabs');"
                         "return [location.protocol, [...document.querySelectorAll('nav.tabs .tab-label')].map((t) => t.textContent)];");
  EXPECT_EQ(tabs, json({"reelkit:", {"Search", "Characters", "Library", "Settings"}}));
  json library = shell.eval(wait_for +
                            "[...document.querySelectorAll('nav.tabs button')].find((b) => b.textContent.includes('Library')).click();"
                            "const card = await until(() => document.querySelector('.library-card'), 'library card');"
                            "return card.innerText;");
  ASSERT_TRUE(library.is_string()) << library.dump();
  EXPECT_NE(library.get<std::string>().find("Harbour Show"), std::string::npos) << library.dump();
  json found = shell.eval(
      wait_for +
      "[...document.querySelectorAll('nav.tabs button')].find((b) => b.textContent.includes('Search')).click();"
      "const box = await until(() => document.querySelector('input[placeholder^=\"Search dialogue\"]'), 'search box');"
      "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Dialogue').click();"
      "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(box, 'harbor lights');"
      "box.dispatchEvent(new Event('input', {bubbles: true}));"
      "box.form.requestSubmit();"
      "await until(() => document.body.innerText.includes('The harbor lights are on tonight'), 'the line');"
      "return document.querySelector('.count-line') ? document.querySelector('.count-line').innerText : document.body.innerText;");
  ASSERT_TRUE(found.is_string()) << found.dump();
  EXPECT_EQ(found.get<std::string>().rfind("1 result for \u201charbor lights\u201d", 0), 0u) << found.dump();
  // The panel's tray line came back through the bridge.
  EXPECT_TRUE(shell.event("tooltip").has_value());

  EXPECT_TRUE(shell.snapshot("desktop-panel.png"));
  ASSERT_TRUE(activate("test-menu", "quit"));
  EXPECT_EQ(shell.wait_exit(), 0);
  agent.stop(10);
}

// The real panel in the shell when the agent program it starts cannot run (a file without its
// program bit): the window says which file could not run and why in plain words, and asks only
// for Retry, not to open Tavelin, which the user has open. The screenshot is kept as
// build/artifacts/desktop-agent-cannot-run.png.
TEST(DesktopShell, TheRealPanelSaysWhyTheAgentCouldNotRun) {
  Shell shell({}, PANEL_SHELL);
  ASSERT_TRUE(shell.started());
  ASSERT_TRUE(activate("test-menu", "quit"));
  ASSERT_EQ(shell.wait_exit(), 0);
  fs::path data = shell.scratch() / "data";
  fs::remove(data / "agent.json");
  fs::path program = shell.scratch() / "agent" / "reelkit-agent";
  write_text(program, "#!/bin/sh\nexit 0\n");
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  write_text(data / "launch.json", json({{"command", program.string()}, {"args", {"serve"}}}).dump(2));

  ASSERT_TRUE(shell.restart(PANEL_SHELL));
  const bool shown = wait_until(
      [&] { return shell.eval("return document.readyState === 'complete' && !!document.querySelector('.panel.center .error')") == true; },
      kPatienceSeconds, std::chrono::milliseconds(250));
  ASSERT_TRUE(shown) << "the panel showed no error";
  json screen = shell.eval(
      "return [document.querySelector('.panel.center .error').innerText,"
      " document.querySelector('.panel.center .muted.small').innerText];");
  EXPECT_EQ(screen, json({"Tavelin couldn't run the agent program that " + (data / "launch.json").string() + " names, " +
                              program.string() +
                              ": permission denied. Start the agent once with \"reelkit-agent serve\", or install the "
                              "Tavelin package.",
                          "Click Retry to try again. Help"}));

  EXPECT_TRUE(shell.snapshot("desktop-agent-cannot-run.png"));
  ASSERT_TRUE(activate("test-menu", "quit"));
  EXPECT_EQ(shell.wait_exit(), 0);
}

// The program itself (with the system's tray and notifications): it starts, owns its name on
// the session bus, and a second start hands over and ends at once.
TEST(DesktopShell, TheRealProgramKeepsOneInstance) {
  Shell shell({}, SHELL);
  bool owned = false;
  wait_until([&] { return (owned = name_owned()) || shell.child().poll(); }, kPatienceSeconds,
             std::chrono::milliseconds(100));
  ASSERT_TRUE(owned) << (shell.child().poll() ? "the shell ended at start-up" : "the shell never owned its name");
  util::ChildProcess second({SHELL}, shell.options());
  ASSERT_TRUE(second.wait(kPatienceSeconds));
  EXPECT_EQ(second.exit_code(), 0);
  EXPECT_FALSE(shell.child().poll());
}

// The shipped (locked) program takes its release server from its build alone: named one in its
// environment, it says it ignores it (the second start says so before it hands over and ends).
TEST(DesktopShell, TheRealProgramIgnoresAReleaseServerFromTheEnvironment) {
  if (developer_build()) GTEST_SKIP() << "a developer build takes RK_RELEASE_SERVER";
  Shell shell({}, SHELL);
  bool owned = false;
  wait_until([&] { return (owned = name_owned()) || shell.child().poll(); }, kPatienceSeconds,
             std::chrono::milliseconds(100));
  ASSERT_TRUE(owned) << (shell.child().poll() ? "the shell ended at start-up" : "the shell never owned its name");
  auto o = shell.options();
  o.env_set["RK_RELEASE_SERVER"] = "http://127.0.0.1:9";
  o.pipe_stderr = true;
  util::ChildProcess second({SHELL}, o);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = read(second.stderr_fd(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ASSERT_TRUE(second.wait(kPatienceSeconds));
  EXPECT_EQ(second.exit_code(), 0);
  EXPECT_NE(said.find("release build: ignoring RK_RELEASE_SERVER\n"), std::string::npos) << said;
}

}  // namespace
}  // namespace reelkit::desktop

namespace reelkit::desktop {
namespace {

// A stand-in notification server on the session bus (its own thread and main loop) that keeps
// what it is asked to show.
class NotificationServer {
 public:
  NotificationServer() {
    thread_ = std::thread([this] {
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      loop_ = g_main_loop_new(context, FALSE);
      static const char* xml =
          "<node><interface name='org.freedesktop.Notifications'>"
          "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
          "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
          "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
          "<arg type='u' direction='out'/></method>"
          "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
          "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
          "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
          "</interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
              GDBusMethodInvocation* invocation, gpointer self) {
            auto* server = static_cast<NotificationServer*>(self);
            if (g_strcmp0(method, "Notify") == 0) {
              const gchar *app, *icon, *summary, *body;
              guint32 replaces;
              g_variant_get_child(params, 0, "&s", &app);
              g_variant_get_child(params, 1, "u", &replaces);
              g_variant_get_child(params, 2, "&s", &icon);
              g_variant_get_child(params, 3, "&s", &summary);
              g_variant_get_child(params, 4, "&s", &body);
              {
                std::lock_guard lock(server->mutex_);
                server->shown_.push_back({app, summary, body});
              }
              g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
            } else if (g_strcmp0(method, "GetServerInformation") == 0) {
              g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "tests", "1", "1.2"));
            } else {
              const gchar* none[] = {"body", nullptr};
              g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", none));
            }
          },
          nullptr, nullptr, {}};
      if (!bus) given_up_ = true;
      if (bus) {
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        owner_ = g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
                                              +[](GDBusConnection*, const gchar*, gpointer self) {
                                                static_cast<NotificationServer*>(self)->ready_ = true;
                                              },
                                              nullptr, this, nullptr);
      }
      g_main_loop_run(loop_);
      if (owner_) g_bus_unown_name(owner_);
      if (bus) g_object_unref(bus);
      g_dbus_node_info_unref(info);
      g_main_context_pop_thread_default(context);
      g_main_loop_unref(loop_);
      g_main_context_unref(context);
    });
    wait_until([this] { return ready_ || given_up_; }, kPatienceSeconds, std::chrono::milliseconds(20));
  }
  ~NotificationServer() {
    while (!loop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ready() const { return ready_; }
  std::vector<std::vector<std::string>> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  std::thread thread_;
  std::atomic<GMainLoop*> loop_{nullptr};
  std::atomic<bool> ready_{false}, given_up_{false};
  guint owner_ = 0;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> shown_;
};

// The system notifier reaches the desktop's notification service under the product's name.
TEST(SystemNotifier, ShowsThroughTheNotificationService) {
  NotificationServer server;
  ASSERT_TRUE(server.ready());
  auto platform = webview::make_system_platform("com.reelkit.desktop.test", "Tavelin", "/bin/true", {"--hidden"});
  EXPECT_TRUE(platform.notifier->notify("Scan finished", "Library \"Shoot\" is ready"));
  EXPECT_TRUE(platform.notifier->notify("Scan finished", ""));
  EXPECT_EQ(server.shown(), (std::vector<std::vector<std::string>>{{"Tavelin", "Scan finished", "Library \"Shoot\" is ready"},
                                                                   {"Tavelin", "Scan finished", ""}}));
}

// With no status-notifier host (none runs here) the indicator falls back to a status icon and
// looks for the icon's folder on the icon theme's path, reading past the end of the list when
// the folder is not there. The tray puts it there first, resolved as the indicator resolves it
// (given here through a link), and only once.
TEST(SystemTray, ItsIconFolderIsOnTheIconThemesPathBeforeTheIndicatorLooks) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Scratch dir("rk-tray");
  fs::create_directories(dir / "icons");
  fs::create_directory_symlink(dir / "icons", dir / "link");
  const fs::path real = fs::canonical(dir / "icons");
  std::ofstream(dir / "icons/tray.png") << "not read here";
  auto on_path = [&] {
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &count);
    int found = 0;
    for (gint i = 0; i < count; ++i) found += real.string() == path[i];
    g_strfreev(path);
    return found;
  };
  ASSERT_EQ(on_path(), 0);
  auto first = webview::make_system_platform("com.reelkit.desktop.test", "Tavelin", "/bin/true", {});
  first.tray->create("com.reelkit.desktop.test", dir / "link/tray.png", "Tavelin", {{"open", "Open"}},
                     [](const std::string&) {}, [] {});
  EXPECT_EQ(on_path(), 1);
  auto second = webview::make_system_platform("com.reelkit.desktop.test2", "Tavelin", "/bin/true", {});
  second.tray->create("com.reelkit.desktop.test2", dir / "icons/tray.png", "Tavelin", {{"open", "Open"}},
                      [](const std::string&) {}, [] {});
  for (int i = 0; i < 50; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(on_path(), 1);
}

}  // namespace
}  // namespace reelkit::desktop

#include <sys/socket.h>

#include <condition_variable>

#include "desktop/src/config.h"
#include "desktop/src/shell.h"

namespace reelkit::desktop {
namespace {

// A release server that takes one request and answers it (500) only when told to.
class HeldRelease {
 public:
  HeldRelease() {
    thread_ = std::thread([this] {
      int client = listener_.accept_one();
      if (client < 0) return;
      char buf[4096];
      (void)!recv(client, buf, sizeof buf, 0);
      {
        std::unique_lock lock(mutex_);
        asked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
      const char answer[] = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!send(client, answer, sizeof answer - 1, MSG_NOSIGNAL);
      close(client);
    });
  }
  ~HeldRelease() {
    release();
    listener_.shut();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/releases/latest.json"; }
  bool asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  testing::LoopbackListener listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false, released_ = false;
};

struct Shown {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> titles;
  bool check_ended = false;
};

class KeptNotifier : public webview::Notifier {
 public:
  explicit KeptNotifier(std::shared_ptr<Shown> shown) : shown_(std::move(shown)) {}
  bool notify(const std::string& title, const std::string&) override {
    std::lock_guard lock(shown_->mutex);
    shown_->titles.push_back(title);
    return true;
  }

 private:
  std::shared_ptr<Shown> shown_;
};

class QuietTray : public webview::Tray {
 public:
  void create(const std::string&, const std::filesystem::path&, const std::string&, const std::vector<webview::MenuItem>&,
              std::function<void(const std::string&)>, std::function<void()>) override {
    made_ = true;
  }
  bool exists() const override { return made_; }
  void set_tooltip(const std::string&) override {}
  void set_checked(const std::string&, bool) override {}

 private:
  bool made_ = false;
};

class NoAutostart : public webview::Autostart {
 public:
  std::optional<bool> is_enabled() override { return false; }
  bool enable() override { return false; }
  bool disable() override { return true; }
};

// Quit while a manual update check waits on the release server: the shell's host is gone when
// the check ends, and what the check then has to say goes nowhere (it used to reach the freed
// host). Runs the shell in this process, so it is the last test of the program.
TEST(DesktopShellQuit, AnUpdateCheckEndingAfterQuitTouchesNothing) {
  Scratch s("rk-quit");
  testing::EnvGuard env;
  env.set("RK_DATA_DIR", (s / "data").string());
  env.set("XDG_CONFIG_HOME", (s / "config").string());
  env.set("XDG_DATA_HOME", (s / "share").string());
  env.set("XDG_CACHE_HOME", (s / "cache").string());
  HeldRelease release;
  auto shown = std::make_shared<Shown>();
  ShellOptions options;
  webview::Platform platform;
  platform.tray = std::make_unique<QuietTray>();
  platform.notifier = std::make_unique<KeptNotifier>(shown);
  platform.autostart = std::make_unique<NoAutostart>();
  options.platform = std::move(platform);
  options.configure = [&](ShellContext& context) { context.updater.endpoints = {release.url()}; };
  options.update_check_ended = [shown] {
    std::lock_guard lock(shown->mutex);
    shown->check_ended = true;
    shown->changed.notify_all();
  };
  struct Driver {
    webview::Host* host;
    HeldRelease* release;
    bool asked_for_update = false;
  } driver{nullptr, &release};
  options.prepare = [&driver](GtkApplication*, webview::Host& host) {
    driver.host = &host;
    // Once the loop runs: check for updates, and quit as soon as the check is waiting on the server.
    g_timeout_add(20, +[](gpointer p) -> gboolean {
      auto* d = static_cast<Driver*>(p);
      if (!d->asked_for_update) {
        tray_menu_choice(*d->host, "update");
        d->asked_for_update = true;
        return G_SOURCE_CONTINUE;
      }
      if (!d->release->asked()) return G_SOURCE_CONTINUE;
      tray_menu_choice(*d->host, "quit");
      return G_SOURCE_REMOVE;
    }, &driver);
  };
  char name[] = "reelkit_desktop";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(run_shell(1, argv, std::move(options)), 0);
  ASSERT_TRUE(release.asked());
  release.release();
  std::unique_lock lock(shown->mutex);
  ASSERT_TRUE(shown->changed.wait_for(lock, std::chrono::duration<double>(kPatienceSeconds), [&] { return shown->check_ended; }));
  EXPECT_EQ(shown->titles, std::vector<std::string>{});
}

}  // namespace
}  // namespace reelkit::desktop
