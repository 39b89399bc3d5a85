// Ending the programs the agent's threads wait on, for the agent's end.
#pragma once

namespace reelkit::util {

// Kills (SIGKILL, whole group) every child that run_process or a ChildProcess started and has
// not reaped yet; their owners see them end as usual. For the agent's end only, when a thread
// waits on a program that no longer answers. Defined with the process runner.
void end_work_children();

// The agent's stop: from now on no program starts (run_process and ChildProcess throw
// ProgramsStopped), every one running is killed as end_work_children does, and downloads end
// at their next progress report. A stop does not wait for a scan's ffmpeg or a request's cut
// to finish: what they were making is thrown away either way. There is no way back; call it
// once the process is ending.
void stop_work();
bool work_stopped();

}  // namespace reelkit::util
