// Ending the programs the agent's threads wait on, for the agent's end.
#pragma once

namespace reelkit::util {

// Kills (SIGKILL, whole group) every child that run_process or a ChildProcess started and has
// not reaped yet; their owners see them end as usual. For the agent's end only, when a thread
// waits on a program that no longer answers. Defined with the process runner.
void end_work_children();

}  // namespace reelkit::util
