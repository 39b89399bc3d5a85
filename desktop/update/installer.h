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
// Thread-safety: every call is independent; safe from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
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
};

// Runs argv as a child of this process (standard input from /dev/null, output into `output_file`,
// no other descriptor inherited), calls `started` with its pid once it runs, and waits for it.
// Throws UpdateError with the operating system's text when it cannot be started.
InstallerEnd run_installer(const std::vector<std::string>& argv, const std::filesystem::path& output_file,
                           const std::function<void(pid_t)>& started);

// The sentence that says why an installer that ended this way installed nothing; `version` is
// the update's. pkexec ends with 126 when the user cancels or is not authorised and with 127
// when it could not ask anyone.
std::string install_failure_text(const InstallerEnd& end, const std::string& version);

}  // namespace reelkit::update
