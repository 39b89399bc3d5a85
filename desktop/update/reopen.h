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
// is still running and has said why. A shell stopped in the middle of an install (it never got
// to say) is opened again too, whichever version is installed once the installer has ended.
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
  // shell's own), `program` what it starts afterwards, `update_folder` the folder it removes.
  // None when this system cannot watch the installer (no pidfd) or the watcher cannot start;
  // `error` then says why.
  static std::optional<Reopener> start(pid_t installer, const std::string& watcher, const std::string& program,
                                       const std::filesystem::path& update_folder, std::string* error = nullptr);
  Reopener(Reopener&& other) noexcept;
  Reopener& operator=(Reopener&& other) noexcept;
  ~Reopener();

  // Tells the watcher how the install ended; the first call counts.
  void outcome(bool installed);

 private:
  explicit Reopener(int tell) : tell_(tell) {}
  int tell_ = -1;
};

// The watcher's own program: `args` are what follows REOPEN_ARGUMENT (the program, the update
// folder). Answers the exit code when it does not start the program.
int reopen_after_update(const std::vector<std::string>& args);

// True when `folder` is one the updater makes: "reelkit-update-XXXXXX" right inside `temp`.
bool is_update_folder(const std::filesystem::path& folder, const std::filesystem::path& temp);

}  // namespace reelkit::update
