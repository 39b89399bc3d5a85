// The agent's command line: loading it readies a windowless process, then the parser runs one
// command. Commands are registered in a fixed order; `write-launch` and `self-test` are hidden.
#pragma once

namespace reelkit::cli {

// Parses argv and runs the chosen command; returns the process's exit status (2 for usage
// errors and for no arguments at all).
int run(int argc, char** argv);

}  // namespace reelkit::cli
