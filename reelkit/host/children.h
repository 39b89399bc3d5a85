// Child programs that must end with the agent however it ends (a crash, a kill, the restart's
// immediate exit): the local model servers and whisper.cpp's program hold gigabytes of
// graphics memory that a leftover process would keep.
//
// On this platform a child is tied with the parent-death signal (SIGKILL), which the kernel
// sends when the *thread* that started the child ends, so every tied child is started from
// one thread that lives as long as the process ("children"). Tied children also get their own
// process group, so stopping one stops what it started. Thread-safe.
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
