// Stacks of the agent's threads: written by the fault handler when the process dies of a fatal
// signal, and captured on demand for the stuck-thread dump.
//
// Both walk every thread of the process (/proc/self/task), names taken from the thread
// registry of reelkit/util/threads.h where known, else from the kernel. Each other thread is
// asked for its own stack with a real-time signal whose handler records it (backtrace) and,
// while a fault is being written, writes it straight into the fault file.
//
// The fault handler runs in signal context: it only makes async-signal-safe calls (write,
// open, getdents64, tgkill, nanosleep, backtrace_symbols_fd; backtrace is loaded ahead so that
// it allocates nothing). It is process-wide: arm_fault_handler / disarm_fault_handler are
// called from one thread at a time (the start-up path). capture_thread_stacks is thread-safe
// (one capture at a time).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace reelkit {

// From now on, a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) writes every thread's
// stack into `fd`, then the process dies of that signal as it would have. The descriptor stays
// the caller's. Arming again replaces the descriptor.
void arm_fault_handler(int fd);
// Restores the handlers that were in place before arming.
void disarm_fault_handler();
bool fault_handler_armed();

struct StackFrame {
  std::uintptr_t address = 0;
  std::string function;             // demangled; "??" when unknown
  std::string module;               // the file holding the code
  std::optional<std::string> file;  // source file and line, when the debug information tells
  std::optional<int> line;
};

struct ThreadStack {
  pid_t tid = 0;
  std::string name;
  bool current = false;   // the thread that captured the stacks
  bool answered = true;   // false: the thread did not answer in time (no frames)
  std::vector<StackFrame> frames;  // most recent call first
};

// Every thread's stack now; threads that do not answer within `wait_s` are listed unanswered.
std::vector<ThreadStack> capture_thread_stacks(double wait_s = 2.0);
// One block per thread, blocks separated by an empty line:
//   Thread "watchdog" (tid 1234, current thread), most recent call first:
//     File "reelkit/watchdog.cpp", line 87, in reelkit::dump_threads(...)
std::string format_thread_stacks(const std::vector<ThreadStack>& stacks);

}  // namespace reelkit
