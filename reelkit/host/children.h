// Child programs that must end with the agent however it ends (a crash, a kill, the restart's
// immediate exit): the local model servers and whisper.cpp's program hold gigabytes of
// graphics memory that a leftover process would keep.
//
// Every program the process runner starts is tied to the agent (see util/process.h: the
// parent-death signal, from a thread that lives until the agent's shutdown, and the child's own
// process group, so stopping one stops what it started); this is the name the long-running
// services start theirs under. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "reelkit/util/process.h"

namespace reelkit::children {

// Starts the program tied to the agent's process. Throws util::ProgramNotFound and the
// start's other errors, like util::ChildProcess.
std::unique_ptr<util::ChildProcess> start_tied(const std::vector<std::string>& argv,
                                               util::ChildProcess::Options options = {});

}  // namespace reelkit::children
