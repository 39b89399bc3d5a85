// Running the installer an update package is handed to, and reading how it ended.
//
// The installer ("pkexec apt-get install -y <deb>" by default) is a direct child of the shell:
// pkexec refuses a parent that has gone, and polkit asks the user for the administrator's
// password only for a parent in the user's graphical session, which the shell is. The shell
// waits for it, so that a refusal, a cancel or a failed install is known and said, and the shell
// keeps running; only an install that succeeded counts as installed.
//
// The installer's output goes to a file, never to a pipe: the package's prerm stops the running
// shell in the middle of a successful install, and an installer writing into a pipe that nobody
// reads any more would be killed by SIGPIPE half-way.
//
// The installer runs in a process group of its own (still in the shell's session, so pkexec
// sees its parent in the user's session): Ctrl-C in the terminal that started the shell goes to
// the shell's group and never reaches dpkg in the middle of unpacking. It gets the default
// dispositions of SIGPIPE and SIGCHLD whatever the shell has set.
//
// Exit 0 alone does not mean installed: apt-get says "already the newest version" and ends with
// 0 when the package it is handed is the version installed already. What counts is the version
// the package system reports afterwards (installed_version).
//
// Thread-safety: every call is independent; safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/update/updater.h"

namespace reelkit::update {

// An installer that ran and did not install: refused, cancelled or failed. Its text says why.
class InstallFailed : public UpdateError {
 public:
  using UpdateError::UpdateError;
};

struct InstallerEnd {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // the exit status, or the signal's number
  std::string output;   // what it wrote on its standard output and error
  // errno of a wait for it that failed (SIGCHLD ignored lets the system reap it unseen): how it
  // ended is then unknown, which never counts as installed.
  int wait_error = 0;
  // It stopped to read or write the terminal (pkexec's text prompt, for a shell started from a
  // terminal with no graphical agent), which its own process group may not: it was ended.
  bool wanted_terminal = false;
};

// How long an installer that stopped for the terminal has to end after SIGTERM before it is
// killed; one that stops for it again is killed at once.
inline constexpr int TERM_GRACE_SEC = 5;

// Runs argv as a child of this process (standard input from /dev/null, output into `output_file`,
// no other descriptor inherited), calls `started` with its pid once it runs, and waits for it.
// Throws UpdateError with the operating system's text when it cannot be started.
InstallerEnd run_installer(const std::vector<std::string>& argv, const std::filesystem::path& output_file,
                           const std::function<void(pid_t)>& started);

// The sentence that says why an installer that ended this way installed nothing; `version` is
// the update's, `installed` the version installed once it had ended (none when none could be
// read). pkexec ends with 126 when the user cancels or is not authorised and with 127 when it
// could not ask anyone.
std::string install_failure_text(const InstallerEnd& end, const std::string& version,
                                 const std::optional<std::string>& installed = std::nullopt);

// True when the installer ended with 0 and what is installed now is `version`.
bool counts_as_installed(const InstallerEnd& end, const std::optional<std::string>& installed, const std::string& version);

// The installed version of the program as `query` prints it (`dpkg-query -W -f=${Version}
// tavelin` by default; run as an argument list, standard input from /dev/null, at most
// QUERY_TIMEOUT_SEC): none when it cannot run, fails, prints nothing or the package is not
// installed; a query still running at the bound is killed with its process group.
inline constexpr int QUERY_TIMEOUT_SEC = 30;
std::optional<std::string> installed_version(const std::vector<std::string>& query, int timeout_sec = QUERY_TIMEOUT_SEC);

// True when two version texts name the same version (by precedence when both are semantic
// versions, else as text).
bool same_version(const std::string& a, const std::string& b);

}  // namespace reelkit::update
