// Opening the shell again after an update has installed.
//
// A successful install replaces the program, and the package's prerm stops the running shell
// on the way, so the shell cannot open the new version itself. Before it waits for the
// installer it starts a watcher: the shell's own program with REOPEN_ARGUMENT, in a session of
// its own but still in the user's graphical session, holding
//   3: a pidfd of the installer (readable once the installer has ended), and
//   4: the read end of a pipe from the shell, which the shell writes one byte to when it knows
//      the outcome ('I' installed, 'N' not installed) and which ends when the shell ends.
// The watcher waits for the installer to end and the shell to be gone, then removes the update's
// folder and starts the program again. It does nothing more when the shell says 'N': the shell
// is still running and has said why. A shell that ended in the middle of an install without
// saying (stopped by the package's prerm, or quit by the user at the password prompt) is opened
// again only when the installed version has changed: after a cancel nothing is installed, and
// the user who quit meant it.
//
// The shell writes to a watcher that may have ended: the write's EPIPE is an answer, and its
// SIGPIPE is kept from the shell.
//
// The package's prerm leaves a process whose first argument is REOPEN_ARGUMENT running.
//
// Thread-safety: a Reopener belongs to the one update attempt that starts it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace reelkit::update {

inline constexpr const char* REOPEN_ARGUMENT = "--reopen-after-update";

class Reopener {
 public:
  // Starts the watcher of installer `installer`: `watcher` is the program that runs it (the
  // shell's own), `program` what it starts afterwards, `update_folder` the folder it removes,
  // `installed_before` the version installed when the installer started ("" for none) and
  // `version_query` the program that tells the installed version (installer.h).
  // None when this system cannot watch the installer (no pidfd) or the watcher cannot start;
  // `error` then says why.
  static std::optional<Reopener> start(pid_t installer, const std::string& watcher, const std::string& program,
                                       const std::filesystem::path& update_folder,
                                       const std::string& installed_before,
                                       const std::vector<std::string>& version_query, std::string* error = nullptr);
  Reopener(Reopener&& other) noexcept;
  Reopener& operator=(Reopener&& other) noexcept;
  ~Reopener();

  // Tells the watcher how the install ended; the first call counts. False when the watcher had
  // ended already (nothing opens the program again).
  bool outcome(bool installed);

 private:
  explicit Reopener(int tell) : tell_(tell) {}
  int tell_ = -1;
};

// The watcher's own program: `args` are what follows REOPEN_ARGUMENT (the program, the update
// folder, the version installed before, the version query's argument list). Answers the exit
// code when it does not start the program.
int reopen_after_update(const std::vector<std::string>& args);

// True when `folder` is one the updater makes: "reelkit-update-XXXXXX" right inside `temp`.
bool is_update_folder(const std::filesystem::path& folder, const std::filesystem::path& temp);

}  // namespace reelkit::update
