// Starting a program that outlives its starter: the shell neither waits for, watches nor
// remembers what it starts (the agent, the file manager, an installer). The child runs in a
// session of its own, re-parented to the system by a double fork so no zombie is left behind,
// with standard streams on /dev/null unless asked otherwise and no inherited descriptors.
//
// Thread-safety: every call is independent; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace reelkit::update {

// The operating system's message for an error number, without the number ("Permission denied").
std::string os_message(int error_number);

// "<message> (os error <n>)", the form operating-system failures reach the page in.
std::string os_error_text(int error_number);

// Starts argv[0] (searched in PATH when it has no "/") with argv; none on success, else the
// operating system's error text. `quiet`: standard streams on /dev/null. `pass`: descriptors
// of the caller the program gets as 3, 4, ... (in that order); none other is inherited.
// In a child between fork and exec (async-signal-safe): SIGPIPE and SIGCHLD back to their
// default dispositions and no signal blocked. The shell ignores SIGPIPE, and whatever started
// the shell may have ignored SIGCHLD; an ignored signal stays ignored across exec, and programs
// such as apt, dpkg and their maintainer scripts expect the defaults.
void child_signal_defaults();

std::optional<std::string> start_detached(const std::vector<std::string>& argv, bool quiet = true,
                                          const std::vector<int>& pass = {});

// The same start, failing with the error number (errno) instead, for a caller that words the
// failure itself.
std::optional<int> start_detached_errno(const std::vector<std::string>& argv, bool quiet = true,
                                        const std::vector<int>& pass = {});

}  // namespace reelkit::update
