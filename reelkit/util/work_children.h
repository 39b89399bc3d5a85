// Ending the programs the agent's threads wait on, for the agent's end.
#pragma once

#include <string>

namespace reelkit::util {

// Kills (SIGKILL, whole group) every child that run_process or a ChildProcess started and has
// not reaped yet; their owners see them end as usual. For the agent's end only, when a thread
// waits on a program that no longer answers. Defined with the process runner.
void end_work_children();

// Whose work a thread does: every program started on the thread while a WorkOwner lives belongs
// to `owner` (a scan job's id), so that ending one job ends its programs and no one else's. The
// scan runner's pools hand the owner of the thread that submits a task to the thread that runs
// it. Scopes nest; an empty owner is nobody's.
class WorkOwner {
 public:
  explicit WorkOwner(std::string owner);
  ~WorkOwner();
  WorkOwner(const WorkOwner&) = delete;
  WorkOwner& operator=(const WorkOwner&) = delete;
  static const std::string& current();

 private:
  std::string previous_;
};

// A job stopped: kills (SIGKILL, whole group) every running program of `owner`, and any it
// starts from now on, until release_owner. Returns how many it killed.
int end_owner_children(const std::string& owner);
// Takes back end_owner_children: true when it killed none of the owner's programs (the owner's
// work can go on as if never stopped), false when it did. Also forgets the owner of a job that
// ended.
bool release_owner(const std::string& owner);

// The agent's stop: from now on no program starts (run_process and ChildProcess throw
// ProgramsStopped), every one running is killed as end_work_children does, and downloads end
// at their next progress report. A stop does not wait for a scan's ffmpeg or a request's cut
// to finish: what they were making is thrown away either way. There is no way back; call it
// once the process is ending.
void stop_work();
bool work_stopped();

// Ends and joins the thread every ChildProcess is started from (see process.cpp), for the
// agent's shutdown once the owners of its programs have stopped them: one still running gets
// SIGKILL from the kernel as the thread ends. The next ChildProcess starts the thread again.
void stop_child_starter();

}  // namespace reelkit::util
