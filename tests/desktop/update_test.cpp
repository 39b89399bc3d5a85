// The updater against a loopback stand-in release server, with keys and signatures made by
// minisign itself; installation goes to a stand-in installer that keeps the package it gets.
#include <httplib.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/update/installer.h"
#include "desktop/update/minisign.h"
#include "desktop/update/reopen.h"
#include "desktop/update/updates.h"
#include "reelkit/util/process.h"
#include "tests/desktop/shell_fixture.h"
#include "tests/support/support.h"
#include "tests/support/tmpfs.h"

namespace reelkit::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::Scratch;
using testing::write_text;

std::string base64(const std::string& raw) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < raw.size(); i += 3) {
    unsigned v = (unsigned char)raw[i] << 16 | (unsigned char)raw[i + 1] << 8 | (unsigned char)raw[i + 2];
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (i + 1 == raw.size()) {
    unsigned v = (unsigned char)raw[i] << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == raw.size()) {
    unsigned v = (unsigned char)raw[i] << 16 | (unsigned char)raw[i + 1] << 8;
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

void run(const std::vector<std::string>& argv) {
  auto r = util::run_process(argv, {.timeout_s = 60});
  ASSERT_EQ(r.exit_code, 0) << argv[0] << " " << argv[1] << ": " << r.err;
}

// A key pair made by minisign, and signatures made with it.
struct Keys {
  fs::path pub, sec;
  Keys(const fs::path& folder, const std::string& name) : pub(folder / (name + ".pub")), sec(folder / (name + ".key")) {
    run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
  }
  std::string public_file() const { return read_text(pub); }
  std::string sign(const fs::path& file, bool legacy = false) const {
    std::vector<std::string> argv = {"minisign", "-S", "-s", sec.string(), "-m", file.string(), "-t", "release"};
    if (legacy) argv.push_back("-l");
    run(argv);
    return read_text(file.string() + ".minisig");
  }
};

class ReleaseServer {
 public:
  ReleaseServer() : port_(testing::free_port()) {
    server_.Get("/releases/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      accepts_["manifest"] = req.get_header_value("Accept");
      res.status = manifest_status_;
      res.set_content(manifest_, "application/json");
    });
    server_.Get(R"(/pkg/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      accepts_["package"] = req.get_header_value("Accept");
      ++downloads_;
      auto it = packages_.find(req.matches[1]);
      if (it == packages_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    thread_ = std::thread([this] { server_.listen("127.0.0.1", port_); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~ReleaseServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void manifest(const json& m, int status = 200) {
    std::lock_guard lock(mutex_);
    manifest_ = m.dump();
    manifest_status_ = status;
  }
  void package(const std::string& name, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    packages_[name] = bytes;
  }
  std::string accept(const std::string& what) {
    std::lock_guard lock(mutex_);
    return accepts_[what];
  }
  int downloads() {
    std::lock_guard lock(mutex_);
    return downloads_;
  }

 private:
  int port_;
  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::string manifest_ = "{}";
  int manifest_status_ = 200;
  std::map<std::string, std::string> packages_;
  std::map<std::string, std::string> accepts_;
  int downloads_ = 0;
};

// What the attempts showed; attempts on other threads add to it too.
struct Notes {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> shown;
  void add(const std::string& t, const std::string& b) {
    std::lock_guard lock(mutex);
    shown.emplace_back(t, b);
  }
  bool has_title(const std::string& t) {
    std::lock_guard lock(mutex);
    for (const auto& [title, body] : shown)
      if (title == t) return true;
    return false;
  }
};

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = std::make_unique<Keys>(scratch_.root(), "release");
    other_ = std::make_unique<Keys>(scratch_.root(), "other");
    package_ = std::string("Tavelin 0.6.0 package \x01\x02\xff", 26);
    write_text(scratch_ / "tavelin_0.6.0_amd64.deb", package_);
    good_signature_ = keys_->sign(scratch_ / "tavelin_0.6.0_amd64.deb");
    server_.package("tavelin_0.6.0_amd64.deb", package_);
    hook_ = scratch_ / "installer";
    // The installed version is the file "version", as the stand-in query tells it; the stand-in
    // installer installs 0.6.0.
    version_ = scratch_ / "version";
    write_text(version_, "0.5.0\n");
    query_ = scratch_ / "query";
    write_text(query_, "#!/bin/sh\n[ -s '" + version_.string() + "' ] || exit 1\nexec cat '" + version_.string() + "'\n");
    fs::permissions(query_, fs::perms::owner_all);
    write_text(hook_, "#!/bin/sh\ncp \"$1\" \"" + (scratch_ / "installed.tmp").string() + "\" && mv \"" +
                          (scratch_ / "installed.tmp").string() + "\" \"" + (scratch_ / "installed").string() + "\"\n" +
                          install_version());
    fs::permissions(hook_, fs::perms::owner_all);
  }

  // The line of a stand-in installer that installs `version`.
  std::string install_version(const std::string& version = "0.6.0") {
    return "echo " + version + " > '" + version_.string() + "'\n";
  }
  fs::path data() { return scratch_ / "no-agent"; }
  // A fresh start: 0.5.0 installed, no version remembered as not installed.
  void reset() {
    write_text(version_, "0.5.0\n");
    fs::remove(data() / FAILED_FILE);
  }

  UpdatePorts ports() {
    UpdatePorts p;
    p.updater.endpoints = {server_.base() + "/releases/latest.json"};
    p.updater.public_key = base64(keys_->public_file());
    p.updater.current_version = "0.5.0";
    p.updater.install_command = {hook_.string()};
    p.updater.version_query = {query_.string()};
    p.whats_new = "tavelin.app/whatsnew.html";
    p.notify = [this](const std::string& t, const std::string& b) { notes_.add(t, b); };
    p.sleep = [](double) {};
    return p;
  }

  json manifest(const std::string& version, const std::optional<std::string>& signature,
                const std::string& platform = "linux-x86_64", const std::string& file = "tavelin_0.6.0_amd64.deb") {
    json entry = {{"url", server_.base() + "/pkg/" + file}};
    if (signature) entry["signature"] = *signature;
    return {{"version", version}, {"notes", "Faster scans."}, {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms", {{platform, entry}}}};
  }

  std::optional<std::string> installed() {
    for (int i = 0; i < 600; ++i) {
      if (fs::exists(scratch_ / "installed")) return read_text(scratch_ / "installed");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  Scratch scratch_;
  ReleaseServer server_;
  std::unique_ptr<Keys> keys_, other_;
  std::string package_, good_signature_;
  fs::path hook_, version_, query_;
  Notes notes_;
};

TEST_F(UpdateFlow, GoodSignatureInstalls) {
  server_.manifest(manifest("0.6.0", base64(good_signature_)));
  auto outcome = run_update_flow(ports(), scratch_ / "no-agent", false);
  EXPECT_FALSE(outcome.error) << *outcome.error;
  EXPECT_TRUE(outcome.installed);
  EXPECT_EQ(installed(), package_);
  ASSERT_EQ(notes_.shown.size(), 1u);
  EXPECT_EQ(notes_.shown[0].first, "Updating to Tavelin 0.6.0");
  EXPECT_EQ(notes_.shown[0].second, "Faster scans. Full list: tavelin.app/whatsnew.html");
  EXPECT_EQ(server_.accept("manifest"), "application/json");
  EXPECT_EQ(server_.accept("package"), "application/octet-stream");
}

TEST_F(UpdateFlow, LegacySignatureAndKindSpecificEntryInstall) {
  fs::path legacy_file = scratch_ / "legacy.deb";
  write_text(legacy_file, package_);
  std::string legacy = keys_->sign(legacy_file, true);
  server_.package("legacy.deb", package_);
  json m = manifest("0.6.0", base64(legacy), "linux-x86_64-deb", "legacy.deb");
  m["platforms"]["linux-x86_64"] = {{"url", server_.base() + "/pkg/missing.deb"}, {"signature", "x"}};
  server_.manifest(m);
  auto outcome = run_update_flow(ports(), scratch_ / "no-agent", true);
  EXPECT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(installed(), package_);
}

TEST_F(UpdateFlow, RefusalsSayWhy) {
  write_text(scratch_ / "other.deb", "something else");
  std::string wrong_file = keys_->sign(scratch_ / "other.deb");
  std::string other_key = other_->sign(scratch_ / "tavelin_0.6.0_amd64.deb");
  std::string edited_comment = good_signature_;
  edited_comment.replace(edited_comment.find("trusted comment: release"), 24, "trusted comment: relaxed");
  std::string wrong_algorithm = good_signature_;
  {
    // The signature line's first two bytes name the algorithm.
    auto start = wrong_algorithm.find('\n') + 1;
    std::string line = wrong_algorithm.substr(start, wrong_algorithm.find('\n', start) - start);
    std::string raw = decode_base64(line, "line");
    raw[0] = 'X';
    wrong_algorithm.replace(start, line.size(), base64(raw));
  }
  struct Case {
    const char* name;
    json manifest;
    std::string error;
  };
  const Case cases[] = {
      {"signature over other bytes", manifest("0.6.0", base64(wrong_file)), "The signature verification failed"},
      {"another key", manifest("0.6.0", base64(other_key)),
       "The signature was created with a different key than the one provided"},
      {"edited trusted comment", manifest("0.6.0", base64(edited_comment)), "The signature verification failed"},
      {"unknown algorithm", manifest("0.6.0", base64(wrong_algorithm)), "Unexpected signature algorithm"},
      {"not minisign", manifest("0.6.0", base64("hello")), "Invalid encoding in minisign data"},
      {"not base64", manifest("0.6.0", std::string("%%%")), "the update's signature is not valid base64 text"},
      {"no signature", manifest("0.6.0", std::nullopt), "the `signature` field was not set on the updater response"},
      {"no platform entry", manifest("0.6.0", base64(good_signature_), "windows-x86_64"),
       "the platform `linux-x86_64` was not found on the response `platforms` object"},
      {"package missing", manifest("0.6.0", base64(good_signature_), "linux-x86_64", "gone.deb"),
       "Download request failed with status: 404 Not Found"},
      {"not a manifest", json::array(), "Could not fetch a valid release JSON from the remote"},
      {"bad version", manifest("six", base64(good_signature_)), "Could not fetch a valid release JSON from the remote"},
  };
  for (const auto& c : cases) {
    notes_.shown.clear();
    server_.manifest(c.manifest);
    auto outcome = run_update_flow(ports(), scratch_ / "no-agent", true);
    EXPECT_FALSE(outcome.installed) << c.name;
    ASSERT_TRUE(outcome.error) << c.name;
    EXPECT_EQ(*outcome.error, c.error) << c.name;
    EXPECT_TRUE(notes_.shown.empty()) << c.name;
  }
  EXPECT_FALSE(fs::exists(scratch_ / "installed"));
}

TEST_F(UpdateFlow, NoNewerVersion) {
  for (const char* version : {"0.5.0", "0.4.9", "0.5.0-beta.1", "v0.5.0"}) {
    server_.manifest(manifest(version, base64(good_signature_)));
    notes_.shown.clear();
    auto periodic = run_update_flow(ports(), scratch_ / "no-agent", false);
    EXPECT_FALSE(periodic.installed || periodic.error) << version;
    EXPECT_TRUE(notes_.shown.empty()) << version;
    auto manual = run_update_flow(ports(), scratch_ / "no-agent", true);
    EXPECT_FALSE(manual.installed || manual.error) << version;
    ASSERT_EQ(notes_.shown.size(), 1u) << version;
    EXPECT_EQ(notes_.shown[0], std::make_pair(std::string("Tavelin is up to date"), std::string("No newer version.")));
  }
  EXPECT_FALSE(fs::exists(scratch_ / "installed"));
}

// The installer step installs a Debian package: apt-get takes a file only by a path whose name
// ends in ".deb", so the package is handed over under such a name whatever the address calls it,
// after the installer's own arguments.
TEST_F(UpdateFlow, TheInstallerGetsAPackageFileItCanInstall) {
  const fs::path record = scratch_ / "args";
  const std::string r = record.string(), got = (scratch_ / "installed").string();
  write_text(hook_, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + r + ".tmp'\ncp \"$3\" '" + got +
                        ".tmp'\nmv '" + r + ".tmp' '" + r + "'\nmv '" + got + ".tmp' '" + got + "'\n" + install_version());
  const std::pair<std::string, std::string> cases[] = {
      {"tavelin_0.6.0_amd64.deb", "tavelin_0.6.0_amd64.deb"},
      {"download?id=7", "download.deb"},
      {"latest", "latest.deb"},
  };
  for (const auto& [name, handed] : cases) {
    fs::remove(record);
    fs::remove(scratch_ / "installed");
    reset();
    server_.package(name.substr(0, name.find('?')), package_);
    server_.manifest(manifest("0.6.0", base64(good_signature_), "linux-x86_64-deb", name));
    auto p = ports();
    p.updater.install_command = {hook_.string(), "install", "-y"};
    auto outcome = run_update_flow(p, scratch_ / "no-agent", false);
    ASSERT_FALSE(outcome.error) << name << ": " << *outcome.error;
    ASSERT_EQ(installed(), package_) << name;
    std::istringstream lines(read_text(record));
    std::vector<std::string> args;
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    ASSERT_EQ(args.size(), 3u) << name;
    EXPECT_EQ(args[0], "install") << name;
    EXPECT_EQ(args[1], "-y") << name;
    EXPECT_TRUE(fs::path(args[2]).is_absolute()) << args[2];
    EXPECT_EQ(fs::path(args[2]).filename(), handed) << name;
  }
}

TEST_F(UpdateFlow, SettingsTheUpdaterRefuses) {
  auto p = ports();
  p.updater.endpoints.clear();
  EXPECT_EQ(run_update_flow(p, scratch_.root(), true).error, "Updater does not have any endpoints set.");
  p.updater.endpoints = {"http://example.invalid/releases/latest.json"};
  auto insecure = run_update_flow(p, scratch_.root(), true);
  ASSERT_TRUE(insecure.error);
  EXPECT_NE(insecure.error->find("insecure"), std::string::npos);
  // An installer that cannot be started: the install notice was shown, and so is why nothing was
  // installed, for the daily check as for the manual one.
  server_.manifest(manifest("0.6.0", base64(good_signature_)));
  p = ports();
  p.updater.install_command = {(scratch_ / "no-installer").string()};
  const std::string why =
      "Tavelin 0.6.0 was not installed: the installer could not be started (No such file or directory (os error 2)).";
  for (bool manual : {true, false}) {
    notes_.shown.clear();
    fs::remove(scratch_ / FAILED_FILE);
    auto failed = run_update_flow(p, scratch_.root(), manual);
    EXPECT_EQ(failed.error, why) << manual;
    EXPECT_TRUE(failed.shown) << manual;
    ASSERT_EQ(notes_.shown.size(), 2u) << manual;
    EXPECT_EQ(notes_.shown[0].first, "Updating to Tavelin 0.6.0");
    EXPECT_EQ(notes_.shown[1], std::make_pair(std::string("Update not installed"), why + " Tavelin 0.5.0 keeps running."));
  }
}

// The installer runs as a child the attempt waits for: only an installer that ends with 0 and
// leaves the update's version installed has installed. One that refuses (pkexec's 126 when the
// user cancels or is not authorised, 127 when no one could be asked), fails (apt's 1 and 100),
// is killed, stops for the terminal, or ends with 0 while the installed version stays another
// (apt's "already the newest version" for a package of the installed version) installs nothing:
// the attempt says so in a notification, fails without asking the shell to quit, remembers the
// version, and the downloaded package is gone from the temporary folder.
TEST_F(UpdateFlow, TheInstallersOutcomeDecides) {
  testing::EnvGuard tmp("TMPDIR", (scratch_ / "tmp").string());
  fs::create_directories(scratch_ / "tmp");
  server_.manifest(manifest("0.6.0", base64(good_signature_)));
  const std::string kept = (scratch_ / "installed").string();
  const std::string what = "Tavelin 0.6.0 was not installed: ";
  struct Case {
    const char* name;
    std::string script;  // after the package has been kept
    bool installed;
    std::string error;
  };
  const Case cases[] = {
      {"installs", install_version() + "exit 0", true, ""},
      {"exit 0, version unchanged",
       "echo 'tavelin is already the newest version (0.5.0).'\necho '0 upgraded, 0 newly installed.'\nexit 0", false,
       what + "the installer ended without error, but the installed version is 0.5.0. (0 upgraded, 0 newly installed.)"},
      {"exit 0, another version", install_version("0.5.5") + "exit 0", false,
       what + "the installer ended without error, but the installed version is 0.5.5."},
      {"exit 0, nothing installed", "rm '" + version_.string() + "'\nexit 0", false,
       what + "the installer ended without error, but no installed version of Tavelin was found."},
      {"not authorised", "echo 'Error executing command as another user: Not authorized' >&2\necho >&2\n"
                         "echo 'This incident has been reported.' >&2\nexit 126",
       false, what + "the administrator's permission was not given. (This incident has been reported.)"},
      {"apt fails", "echo 'Reading package lists...'\necho 'E: Sub-process /usr/bin/dpkg returned an error code (1)' >&2\n"
                    "echo 'done'\nexit 1",
       false, what + "the installer failed with status 1. (E: Sub-process /usr/bin/dpkg returned an error code (1))"},
      {"exit 100", "echo 'E: Could not get lock /var/lib/dpkg/lock-frontend' >&2\nexit 100", false,
       what + "the installer failed with status 100. (E: Could not get lock /var/lib/dpkg/lock-frontend)"},
      {"no one to ask", "echo 'Error getting authority: Error initializing authority: Could not connect' >&2\nexit 127",
       false,
       what + "no one could be asked for the administrator's permission. (Error getting "
              "authority: Error initializing authority: Could not connect)"},
      {"killed", "kill -KILL $$", false, what + "the installer was stopped by signal 9."},
      {"stops for the terminal", "kill -TTIN $$\n" + install_version() + "exit 0", false,
       what + "the installer stopped to ask on the terminal, where no one can answer it."},
  };
  for (const auto& c : cases) {
    fs::remove(kept);
    notes_.shown.clear();
    write_text(hook_, "#!/bin/sh\ncp \"$1\" '" + kept + "'\n" + c.script + "\n");
    for (bool manual : {true, false}) {
      reset();
      auto outcome = run_update_flow(ports(), data(), manual);
      EXPECT_EQ(outcome.installed, c.installed) << c.name;
      EXPECT_EQ(outcome.error.value_or(""), c.error) << c.name;
      EXPECT_EQ(outcome.shown, !c.installed) << c.name;
      EXPECT_EQ(remembered_failure(data()), c.installed ? std::nullopt : std::optional<std::string>("0.6.0")) << c.name;
    }
    // The installer had the package while it ran; afterwards the update's folder is gone.
    EXPECT_EQ(read_text(kept), package_) << c.name;
    EXPECT_TRUE(fs::is_empty(scratch_ / "tmp")) << c.name;
    ASSERT_EQ(notes_.shown.size(), c.installed ? 2u : 4u) << c.name;
    EXPECT_EQ(notes_.shown[0].first, "Updating to Tavelin 0.6.0") << c.name;
    if (!c.installed) {
      EXPECT_EQ(notes_.shown[1], std::make_pair(std::string("Update not installed"), c.error + " Tavelin 0.5.0 keeps running."))
          << c.name;
    }
  }
  // The daily task asks the shell to quit only after an install.
  for (const auto& [script, exits] :
       {std::pair<std::string, int>{"exit 126", 0}, {"exit 0", 0}, {install_version() + "exit 0", 1}}) {
    reset();
    write_text(hook_, "#!/bin/sh\n" + script + "\n");
    int quits = 0;
    std::ostringstream errors;
    periodic_updates(ports(), data(), [&] { ++quits; }, errors, 1);
    EXPECT_EQ(quits, exits) << script;
  }
}

// Runs `work` on a thread of its own and waits for it to end, or for `stuck` to say it never
// will; then `stop` ends what it waits for, so that the thread can be joined. True when it ended
// by itself.
bool ends_by_itself(const std::function<void()>& work, const std::function<bool()>& stuck, const std::function<void()>& stop) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  bool ended = testing::wait_until([&] { return done.load() || stuck(); }) && done.load();
  if (!ended) stop();
  worker.join();
  return ended;
}

// The process whose id a stand-in wrote into `file`, killed with its group.
void kill_written(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  pid_t pid = static_cast<pid_t>(std::stol(read_text(file)));
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

size_t lines_of(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return 0;
  std::string text = read_text(file);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// An installer that stopped for the terminal is asked to end with SIGTERM; one that ignores it is
// killed: at once when it stops for the terminal again, else once TERM_GRACE_SEC have passed.
// The attempt ends either way, so the next check is not turned away as one already under way.
TEST_F(UpdateFlow, AnInstallerThatDoesNotEndIsKilled) {
  server_.manifest(manifest("0.6.0", base64(good_signature_)));
  const fs::path pid = scratch_ / "installer-pid", stops = scratch_ / "stops";
  struct Case {
    const char* name;
    std::string script;
    size_t stops;
  };
  const Case cases[] = {
      {"stops for the terminal again", "while :; do echo stop >> '" + stops.string() + "'; kill -TTIN $$; done", 2},
      {"goes on after SIGTERM", "echo stop >> '" + stops.string() + "'\nkill -TTIN $$\nexec sleep 100000", 1},
  };
  for (const auto& c : cases) {
    reset();
    fs::remove(pid);
    fs::remove(stops);
    write_text(hook_, "#!/bin/sh\necho $$ > '" + pid.string() + "'\ntrap '' TERM\n" + c.script + "\n");
    UpdateOutcome outcome;
    EXPECT_TRUE(ends_by_itself([&] { outcome = run_update_flow(ports(), data(), true); },
                               [&] { return lines_of(stops) > 3; }, [&] { kill_written(pid); }))
        << c.name;
    EXPECT_EQ(outcome.error.value_or(""), "Tavelin 0.6.0 was not installed: the installer stopped to ask on the terminal, "
                                          "where no one can answer it.")
        << c.name;
    EXPECT_EQ(lines_of(stops), c.stops) << c.name;
    // The installer's whole group is gone.
    pid_t group = static_cast<pid_t>(std::stol(read_text(pid)));
    EXPECT_TRUE(testing::wait_until([&] { return kill(-group, 0) != 0 && errno == ESRCH; })) << c.name;
  }
  write_text(hook_, "#!/bin/sh\n" + install_version() + "exit 0\n");
  auto next = run_update_flow(ports(), data(), true);
  EXPECT_FALSE(next.busy);
  EXPECT_TRUE(next.installed) << next.error.value_or("");
}

// The query of the installed version has QUERY_TIMEOUT_SEC (here 1 s) for all of it: one that
// prints a version and then hangs, its output closed or not, is killed and reads as none.
TEST(InstalledVersion, AQueryThatHangsIsKilledAtTheBound) {
  Scratch s;
  const fs::path pid = s / "pid", query = s / "query";
  const std::pair<const char*, std::string> cases[] = {
      {"closes its output, then hangs", "echo 0.6.0\nexec >&- 2>&-\nexec sleep 100000"},
      {"hangs with its output open", "echo 0.6.0\nexec sleep 100000"},
  };
  for (const auto& [name, script] : cases) {
    fs::remove(pid);
    write_text(query, "#!/bin/sh\necho $$ > '" + pid.string() + "'\n" + script + "\n");
    fs::permissions(query, fs::perms::owner_all);
    std::optional<std::string> got = "not asked";
    EXPECT_TRUE(ends_by_itself([&] { got = installed_version({query.string()}, 1); }, [] { return false; },
                               [&] { kill_written(pid); }))
        << name;
    EXPECT_EQ(got, std::nullopt) << name;
    // Killed and reaped: no such process any more.
    pid_t was = static_cast<pid_t>(std::stol(read_text(pid)));
    EXPECT_TRUE(kill(was, 0) != 0 && errno == ESRCH) << name;
  }
  // A query that ends in time is read as before.
  write_text(query, "#!/bin/sh\necho ' 0.6.0 '\n");
  EXPECT_EQ(installed_version({query.string()}, 1), "0.6.0");
}

// The record of a version not installed is written whole or not at all: on a full disk the
// record it would replace stays as it was, and no temporary file is left.
TEST_F(UpdateFlow, ARecordThatCannotBeWrittenLeavesTheOldOne) {
  testing::Tmpfs disk(data(), "64k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system for a full disk needs root";
  write_text(data() / FAILED_FILE, R"({"version": "0.5.5", "reason": "x"})");
  disk.fill();
  server_.manifest(manifest("0.6.0", base64(good_signature_)));
  write_text(hook_, "#!/bin/sh\nexit 1\n");
  auto outcome = run_update_flow(ports(), data(), false);
  EXPECT_TRUE(outcome.shown);
  EXPECT_EQ(remembered_failure(data()), "0.5.5");
  EXPECT_FALSE(fs::exists(data() / (std::string(FAILED_FILE) + ".tmp")));
  // With room again, the new record replaces it.
  disk.empty();
  run_update_flow(ports(), data(), false);
  EXPECT_EQ(remembered_failure(data()), "0.6.0");
}

// A version that was not installed is not offered again by the daily check: no download, no
// installer, no notice, until a newer one is published. A check the user asks for tries it again.
TEST_F(UpdateFlow, AVersionNotInstalledIsNotOfferedAgainByTheDailyCheck) {
  server_.manifest(manifest("0.6.0", base64(good_signature_)));
  const fs::path runs = scratch_ / "runs";
  write_text(hook_, "#!/bin/sh\necho run >> '" + runs.string() + "'\nexit 0\n");
  auto daily = [&] {
    std::ostringstream errors;
    int quits = 0;
    periodic_updates(ports(), data(), [&] { ++quits; }, errors, 1);
    EXPECT_EQ(quits, 0);
    return errors.str();
  };
  EXPECT_EQ(daily(), "update not installed: Tavelin 0.6.0 was not installed: the installer ended without error, but the "
                     "installed version is 0.5.0.\n");
  EXPECT_EQ(server_.downloads(), 1);
  EXPECT_EQ(remembered_failure(data()), "0.6.0");
  notes_.shown.clear();
  for (int round = 0; round < 3; ++round) EXPECT_EQ(daily(), "");
  EXPECT_EQ(server_.downloads(), 1);
  EXPECT_EQ(read_text(runs), "run\n");
  EXPECT_TRUE(notes_.shown.empty());
  // A state file that cannot be read remembers nothing.
  write_text(data() / FAILED_FILE, "{not json");
  EXPECT_EQ(remembered_failure(data()), std::nullopt);
  write_text(data() / FAILED_FILE, R"({"version": "0.6.0", "reason": "x"})");

  auto manual = run_update_flow(ports(), data(), true);
  EXPECT_FALSE(manual.installed);
  EXPECT_EQ(server_.downloads(), 2);
  EXPECT_EQ(read_text(runs), "run\nrun\n");

  // A newer version is offered again, and its install clears what was remembered.
  write_text(scratch_ / "tavelin_0.6.1_amd64.deb", package_ + "1");
  server_.package("tavelin_0.6.1_amd64.deb", package_ + "1");
  server_.manifest(manifest("0.6.1", base64(keys_->sign(scratch_ / "tavelin_0.6.1_amd64.deb")), "linux-x86_64",
                            "tavelin_0.6.1_amd64.deb"));
  write_text(hook_, "#!/bin/sh\necho run >> '" + runs.string() + "'\n" + install_version("0.6.1") + "exit 0\n");
  int quits = 0;
  std::ostringstream errors;
  periodic_updates(ports(), data(), [&] { ++quits; }, errors, 1);
  EXPECT_EQ(errors.str(), "");
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(server_.downloads(), 3);
  EXPECT_EQ(remembered_failure(data()), std::nullopt);
  EXPECT_FALSE(fs::exists(data() / (std::string(FAILED_FILE) + ".tmp")));
}

// With SIGCHLD ignored (as whatever started the shell may leave it) the system reaps the
// installer unseen and waitpid fails: how it ended is unknown, so nothing counts as installed,
// even when it ended with 100.
TEST_F(UpdateFlow, AnInstallerReapedUnseenIsNotInstalled) {
  server_.manifest(manifest("0.6.0", base64(good_signature_)));
  for (const std::string& script : std::vector<std::string>{"exit 100", install_version() + "exit 0"}) {
    reset();
    write_text(hook_, "#!/bin/sh\n" + script + "\n");
    struct sigaction ignore {}, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &old);
    auto outcome = run_update_flow(ports(), data(), true);
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_FALSE(outcome.installed) << script;
    EXPECT_EQ(outcome.error, "Tavelin 0.6.0 was not installed: how the installer ended could not be read (No child "
                             "processes (os error 10)).")
        << script;
  }
}

// The watcher may have ended before the shell tells it how the install went: the write into its
// pipe fails with EPIPE and the shell lives on to say the outcome (before, SIGPIPE ended it).
TEST_F(UpdateFlow, AWatcherThatHasEndedDoesNotEndTheShell) {
  server_.manifest(manifest("0.6.0", base64(good_signature_)));
  const fs::path fifo = scratch_ / "watcher-gone";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path watcher = scratch_ / "watcher";
  // The watcher lets go of both its descriptors, tells the installer and ends.
  write_text(watcher, "#!/bin/sh\nexec 3<&- 4<&-\necho gone > '" + fifo.string() + "'\n");
  fs::permissions(watcher, fs::perms::owner_all);
  // SIGPIPE at its default, which ends a process (the shell ignores it too; the updater does not
  // count on that).
  struct sigaction deflt {}, old{};
  deflt.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &deflt, &old);
  const std::pair<std::string, bool> cases[] = {{"exit 1", false}, {install_version() + "exit 0", true}};
  for (const auto& [script, installs] : cases) {
    reset();
    write_text(hook_, "#!/bin/sh\nread gone < '" + fifo.string() + "'\n" + script + "\n");
    auto p = ports();
    p.updater.reopen_watcher = watcher.string();
    p.updater.reopen_program = "/bin/true";
    auto outcome = run_update_flow(p, data(), false);
    EXPECT_EQ(outcome.installed, installs) << script;
    EXPECT_EQ(outcome.error.has_value(), !installs) << script;
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << script;
  }
  sigaction(SIGPIPE, &old, nullptr);
}

// One update at a time: a second check while one installs starts no second download and no
// second installer; a manual one says why.
TEST_F(UpdateFlow, OneUpdateAtATime) {
  server_.manifest(manifest("0.6.0", base64(good_signature_)));
  const fs::path go = scratch_ / "go";
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  const fs::path runs = scratch_ / "runs";
  write_text(hook_, "#!/bin/sh\necho run >> '" + runs.string() + "'\nread x < '" + go.string() + "'\n" +
                        install_version() + "exit 0\n");
  UpdateOutcome first;
  std::thread installing([&] { first = run_update_flow(ports(), data(), false); });
  ASSERT_TRUE(testing::wait_until([&] { return notes_.has_title("Updating to Tavelin 0.6.0") && fs::exists(runs); }));
  auto manual = run_update_flow(ports(), data(), true);
  auto daily = run_update_flow(ports(), data(), false);
  {
    std::ofstream release(go);
    release << "go\n";
  }
  installing.join();
  EXPECT_TRUE(manual.busy);
  EXPECT_TRUE(daily.busy);
  EXPECT_FALSE(manual.error || daily.error || manual.installed || daily.installed);
  EXPECT_TRUE(first.installed) << first.error.value_or("");
  EXPECT_EQ(server_.downloads(), 1);
  EXPECT_EQ(read_text(runs), "run\n");
  std::lock_guard lock(notes_.mutex);
  ASSERT_EQ(notes_.shown.size(), 2u);
  EXPECT_EQ(notes_.shown[1], std::make_pair(std::string("Already checking for updates"),
                                            std::string("One update at a time: the check under way says how it ends.")));
}

// The installer is the shell's direct child in its session but leads a process group of its own,
// so that Ctrl-C in the shell's terminal never reaches it.
TEST_F(UpdateFlow, TheInstallerHasAProcessGroupOfItsOwn) {
  server_.manifest(manifest("0.6.0", base64(good_signature_)));
  const fs::path stat = scratch_ / "stat";
  write_text(hook_, "#!/bin/sh\ncat /proc/$$/stat > '" + stat.string() + "'\n" + install_version() + "exit 0\n");
  auto outcome = run_update_flow(ports(), data(), true);
  ASSERT_TRUE(outcome.installed) << outcome.error.value_or("");
  std::string text = read_text(stat);
  long pid = std::stol(text);
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  rest >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(ppid, getpid());
  EXPECT_EQ(pgrp, pid);
  EXPECT_NE(pgrp, getpgrp());
  EXPECT_EQ(session, getsid(0));
}

TEST(UpdateFolders, OnlyTheUpdatersOwnFolderIsRemovedByTheWatcher) {
  const std::pair<const char*, bool> cases[] = {
      {"/tmp/reelkit-update-Ab12Cd", true},   {"/tmp/reelkit-update-Ab12Cd/", true},
      {"/tmp/x/reelkit-update-Ab12Cd", false}, {"/tmp/reelkit-update-", false},
      {"/tmp/reelkit-update-Ab12Cd/..", false}, {"/home/reelkit-update-Ab12Cd", false},
      {"reelkit-update-Ab12Cd", false},       {"/tmp/../reelkit-update-Ab12Cd", false},
      {"/tmp", false},
  };
  for (auto [folder, ok] : cases) EXPECT_EQ(is_update_folder(folder, "/tmp"), ok) << folder;
}

TEST_F(UpdateFlow, DailyTaskPausesAndReports) {
  std::vector<double> pauses;
  auto p = ports();
  p.sleep = [&](double s) { pauses.push_back(s); };
  p.updater.endpoints.clear();
  std::ostringstream errors;
  int exits = 0;
  periodic_updates(p, scratch_.root(), [&] { ++exits; }, errors, 2);
  EXPECT_EQ(pauses, (std::vector<double>{60, 86400}));
  EXPECT_EQ(errors.str(), "update check failed: Updater does not have any endpoints set.\n"
                          "update check failed: Updater does not have any endpoints set.\n");
  EXPECT_EQ(exits, 0);
  EXPECT_TRUE(notes_.shown.empty());

  server_.manifest(manifest("0.6.0", base64(good_signature_)));
  p = ports();
  pauses.clear();
  p.sleep = [&](double s) { pauses.push_back(s); };
  std::ostringstream quiet;
  periodic_updates(p, scratch_.root(), [&] { ++exits; }, quiet, 1);
  EXPECT_EQ(pauses, std::vector<double>{60});
  EXPECT_EQ(quiet.str(), "");
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(installed(), package_);
}

TEST(UpdateTexts, NotesAreTrimmedAndCut) {
  std::string n160(160, 'a'), n161(161, 'a');
  std::string wide;
  for (int i = 0; i < 161; ++i) wide += "\u00e9";
  struct Case {
    std::optional<std::string> in;
    std::string out;
  };
  const Case cases[] = {
      {std::nullopt, "Fixes and improvements."},
      {"", "Fixes and improvements."},
      {" \n\t \u3000", "Fixes and improvements."},
      {"  Faster.\n", "Faster."},
      {n160, n160},
      {n161, std::string(159, 'a') + "\u2026"},
      {"\u00a0" + n160 + "\u2029", n160},
      {wide, wide.substr(0, 159 * 2) + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(notes_text(c.in), c.out) << (c.in ? *c.in : "(none)");
}

TEST(UpdateTexts, VersionsCompareByPrecedence) {
  const std::pair<const char*, const char*> ascending[] = {
      {"0.5.0", "0.5.1"}, {"0.5.9", "0.6.0"}, {"0.9.0", "0.10.0"}, {"0.6.0-alpha", "0.6.0"},
      {"0.6.0-alpha", "0.6.0-alpha.1"}, {"0.6.0-alpha.2", "0.6.0-alpha.10"}, {"0.6.0-1", "0.6.0-alpha"},
      {"1.0.0-rc.1", "1.0.0"}};
  for (auto [low, high] : ascending) {
    auto a = Version::parse(low), b = Version::parse(high);
    ASSERT_TRUE(a && b) << low << " " << high;
    EXPECT_LT(a->compare(*b), 0) << low << " < " << high;
    EXPECT_GT(b->compare(*a), 0) << high << " > " << low;
  }
  EXPECT_EQ(Version::parse("0.6.0+build.5")->compare(*Version::parse("0.6.0")), 0);
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1..3", "-1.2.3"})
    EXPECT_FALSE(Version::parse(bad)) << bad;
}

}  // namespace
}  // namespace reelkit::update
