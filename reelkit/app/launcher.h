// One agent per data folder: the single-instance check, the port choice, the launch file that
// tells panels and the desktop shell how to start this build, the self-restart, and the
// `serve` command that puts them together around the HTTP application.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/api/http.h"
#include "reelkit/settings/settings.h"

namespace reelkit::launcher {

// True when something at the address in agent.json answers /health with 200 as an agent does
// ({"status": "ok", ...}), and the process agent.json names is alive. Never throws.
bool agent_running(const Settings& settings, double timeout_s = 1.0);
// One agent per data folder: an exclusive flock() on "agent.lock" in the data folder, held by
// the serving process for its whole life (the descriptor is close-on-exec, so children and a
// restarted agent never inherit it). Taking it is the first thing `serve` does to the folder.
class InstanceLock {
 public:
  enum class State { Held, Busy, Failed };
  // Tries once, without waiting. Creates the data folder (owner-only) when it is missing.
  // `phase` is what the holder records once it takes the lock: "starting" for an agent,
  // "indexing" for the foreground index command.
  explicit InstanceLock(const std::filesystem::path& data_dir, std::string phase = "starting");
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Tries again when not held yet; true once held. Taking it records this process in the
  // lock file, in the phase given to the constructor.
  bool retry();
  // The holder's record in the lock file, for a `serve` that finds the lock taken: "serving"
  // once the agent answers at host:port, "stopping" from its stop signal on.
  void record(const std::string& phase, const std::string& host = "", int port = 0);
  State state() const { return state_; }
  const std::filesystem::path& path() const { return path_; }
  // Why it failed (State::Failed): the system's words.
  const std::string& error() const { return error_; }
  // A sentence for the log when something other than a lock file of its own stood at its name
  // and was set aside as the lock was taken (before the log is set up); empty otherwise. One set
  // aside later, as a record is written, is logged then.
  const std::string& note() const { return note_; }

 private:
  // Holding the lock on a file that has another name too (a hard link a copy or a backup of
  // the data folder made after it was opened): a fresh lock file of its own takes its name in
  // one exchange, locked before it is named, so the folder is never unlocked; the old file is set
  // aside. Called with mutex_ held. Nothing when the file has no other name.
  void replace_if_linked();

  std::filesystem::path path_;
  std::string phase_;
  std::mutex mutex_;  // fd_ and note_, between the main thread and the stop signal's
  int fd_ = -1;
  State state_ = State::Failed;
  std::string error_;
  std::string note_;
};

// True when some process holds the data folder's instance lock now (an agent serves or is
// starting there). Never creates anything.
bool instance_lock_held(const std::filesystem::path& data_dir);

// What the holder of the instance lock wrote about itself; none when the file is missing or
// holds no record.
struct LockRecord {
  pid_t pid = 0;
  std::string phase;  // "starting", "serving", "stopping", or "indexing" (the index command)
  std::string host;
  int port = 0;
};
std::optional<LockRecord> read_lock_record(const std::filesystem::path& data_dir);

// Who holds the data folder's instance lock, as the system tells it rather than as the lock
// file's record says: a record may name a process that ended long ago, whose id another program
// now has, or any process at all if the file was written by hand.
struct LockHolder {
  enum class Kind {
    agent,          // a reelkit-agent process that holds this folder's lock
    other_program,  // the lock is held by a process that is not a reelkit-agent
    unknown,        // the holder cannot be seen (another user's process, another pid namespace)
  };
  Kind kind = Kind::unknown;
  pid_t pid = 0;          // an agent's process id; 0 for the other kinds
  bool indexing = false;  // an agent that runs the index command rather than `serve`
};
// Looks the holder up now (Linux: /proc/locks, then the process's open files and program).
// Never throws.
LockHolder find_lock_holder(const std::filesystem::path& data_dir);

// True when a TCP socket can be bound to host:port right now.
bool port_free(const std::string& host, int port);
// The first free port of preferred+1 .. preferred+tries, or none.
std::optional<int> free_port(const std::string& host, int preferred, int tries = 50);

// How this same build is started again: this program, "serve".
std::vector<std::string> launch_command();
// Writes launch.json ({"command", "args"}, indent 2) through launch.tmp beside it.
void write_launch_file(const Settings& settings);
// Marks this run stopped cleanly, starts `serve --wait` detached, removes agent.json and ends
// this process with status 0 `delay_s` later (no shutdown code runs). Returns at once.
// Throws util::ProgramNotFound when the fresh agent cannot be started (nothing else happens).
void restart_agent(const Settings& settings, double delay_s = 0.5);
// Ends this process with status 0 `delay_s` later, the logs flushed, and returns at once: on a
// thread of its own, or through a timer signal when no thread can be had (the logs are then
// flushed now), so that a machine at its limit of threads still sees the process end.
void exit_after(double delay_s);

struct ServeOptions {
  bool verbose = false;
  // A restart: the agent that holds the data folder when this one starts is ending; wait for
  // it to let go and serve, whatever its agent.json still says.
  bool wait = false;
  bool reload = false;  // accepted; a built program has no source to reload
  // How long requests under way may hold up a stop before the process ends anyway.
  double request_stop_wait_s = 10.0;
  // Routes added under /api (test programs that drive a restart through the real path).
  std::vector<api::Router> extra_routers;
};
// The `serve` command; returns the process's exit status.
int serve(const ServeOptions& options);

}  // namespace reelkit::launcher
