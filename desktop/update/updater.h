// The application updater: reads the release manifest from the release server, decides whether
// it announces a newer version, downloads the package into memory and checks its minisign
// signature against the key compiled into the program, then hands the package to the installer.
// Nothing downloaded is written to disk or started before its signature has been checked.
//
// Addresses must be HTTPS; plain HTTP is accepted only for the loopback address, where a stand-in
// release server runs in tests (the signature check is the same).
//
// Thread-safety: an Updater holds only its configuration; each call is independent.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace reelkit::update {

class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // the manifest's addresses, tried in order
  std::string public_key;              // base64 of minisign's public-key file
  std::string current_version;
  std::string target = "linux-x86_64";
  // The package kind the release names for this platform ("linux-x86_64-deb") and the ending the
  // package file is handed to the installer with.
  std::string installer_kind = "deb";
  // The installer program and its first arguments; the package file's path is appended.
  std::vector<std::string> install_command;
  // After a successful install: `reopen_watcher` (the shell's own program) waits for the
  // installer and the shell to end, then starts `reopen_program`; either empty: nothing reopens.
  std::string reopen_watcher;
  std::string reopen_program;
  // The program and arguments that print the installed version (installer.h); an install counts
  // only when it prints the update's version afterwards.
  std::vector<std::string> version_query = {"dpkg-query", "-W", "-f=${Version}", "tavelin"};
};

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // base64 of the .minisig file
};

// A semantic version, compared by its precedence; none for a text that is not one.
struct Version {
  long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  static std::optional<Version> parse(const std::string& text);
  int compare(const Version& other) const;
};

class Updater {
 public:
  // Throws UpdateError("Updater does not have any endpoints set.").
  static Updater build(const UpdaterConfig& config);

  // An update when the manifest announces a version above the running one. Throws UpdateError.
  std::optional<Update> check() const;
  // The package, its signature checked. Throws UpdateError.
  std::string download(const Update& update) const;
  // Writes the package to a private folder, runs the installer with it and waits for it; the
  // folder is removed afterwards. Throws InstallFailed (installer.h) when the update was not
  // installed: the installer could not be started, failed, or ended with 0 while the installed
  // version stayed another.
  void install(const Update& update, const std::string& package) const;

  // The manifest's update for this platform and version; none when not newer. Throws UpdateError.
  std::optional<Update> read_manifest(const std::string& text) const;

 private:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}
  UpdaterConfig config_;
};

// True for https://, and for http:// on 127.0.0.1, [::1] or localhost.
bool allowed_address(const std::string& url);

}  // namespace reelkit::update
