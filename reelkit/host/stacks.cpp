#include "reelkit/host/stacks.h"
#include "reelkit/util/log.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "reelkit/util/process.h"
#include "reelkit/util/threads.h"

namespace reelkit {

namespace {

// Design notes.
// - One slot per thread asked. A slot moves REQUESTED -> CAPTURING -> DONE in the thread's
//   signal handler, or REQUESTED -> ABANDONED when the asker stops waiting; the compare-and-swap
//   on the state means a late answer never writes into a slot that is being read or reused.
// - During a fault the faulting thread asks the others one at a time (fault_target) and each
//   writes its own block into the fault file, so blocks never interleave.

constexpr int MAX_FRAMES = 64;
constexpr int MAX_SLOTS = 512;
enum SlotState : int { IDLE = 0, REQUESTED, CAPTURING, DONE, ABANDONED };

struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<int> state{IDLE};
  void* frames[MAX_FRAMES];
  int count = 0;
};

Slot slots[MAX_SLOTS];
std::mutex capture_mutex;
std::once_flag stack_handler_once;

std::atomic<int> fault_fd{-1};
std::atomic<bool> fault_armed{false};
std::atomic<bool> fault_in_progress{false};
std::atomic<pid_t> fault_target{0};
std::atomic<int> fault_answered{0};

const int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction previous_actions[5];

int stack_signal() { return SIGRTMIN + 4; }

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// ---- async-signal-safe writing --------------------------------------------------------------

void put(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void put(int fd, const char* s) { put(fd, s, std::strlen(s)); }
void put_int(int fd, long v) {
  char buf[24];
  int i = sizeof(buf);
  bool neg = v < 0;
  unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && i > 1);
  if (neg) buf[--i] = '-';
  put(fd, buf + i, sizeof(buf) - static_cast<size_t>(i));
}

// The thread's kernel name into `out` (NUL-terminated, newline removed).
void read_comm(pid_t tid, char* out, size_t size) {
  char path[64] = "/proc/self/task/";
  size_t len = std::strlen(path);
  char digits[24];
  int i = sizeof(digits);
  unsigned long u = static_cast<unsigned long>(tid);
  digits[--i] = '\0';
  do {
    digits[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && i > 0);
  std::strcpy(path + len, digits + i);
  std::strcat(path, "/comm");
  out[0] = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = ::read(fd, out, size - 1);
  ::close(fd);
  if (n <= 0) return;
  out[n] = '\0';
  if (n > 0 && out[n - 1] == '\n') out[n - 1] = '\0';
}

void write_block_header(int fd, pid_t tid, bool current) {
  char name[32];
  read_comm(tid, name, sizeof(name));
  put(fd, "Thread \"");
  put(fd, name);
  put(fd, "\" (tid ");
  put_int(fd, tid);
  if (current) put(fd, ", current thread");
  put(fd, "), most recent call first:\n");
}

// `skip` frames of the handler itself are left out. Never inlined, so that the count of frames
// to skip holds.
__attribute__((noinline)) void write_own_stack(int fd, bool current, int skip) {
  void* frames[MAX_FRAMES];
  int n = ::backtrace(frames, MAX_FRAMES);
  write_block_header(fd, current_tid(), current);
  if (n > skip) ::backtrace_symbols_fd(frames + skip, n - skip, fd);
  put(fd, "\n");
}

void sleep_ms(long ms) {
  struct timespec ts {0, ms * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---- handlers ----------------------------------------------------------------------------

void on_stack_signal(int, siginfo_t*, void*) {
  int saved = errno;
  pid_t me = current_tid();
  if (fault_in_progress.load() && fault_target.load() == me) {
    int fd = fault_fd.load();
    if (fd >= 0) write_own_stack(fd, false, 3);  // this, the handler, the signal return
    fault_answered.store(1);
  } else {
    for (auto& slot : slots) {
      if (slot.tid.load() != me) continue;
      int expected = REQUESTED;
      if (slot.state.compare_exchange_strong(expected, CAPTURING)) {
        slot.count = ::backtrace(slot.frames, MAX_FRAMES);
        slot.state.store(DONE);
        break;
      }
    }
  }
  errno = saved;
}

void install_stack_handler() {
  std::call_once(stack_handler_once, [] {
    void* warm[4];
    ::backtrace(warm, 4);  // loads the unwinder now, outside any signal handler
    struct sigaction sa {};
    sa.sa_sigaction = on_stack_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(stack_signal(), &sa, nullptr);
  });
}

// getdents64 records: inode (8 bytes), offset (8), record length (2), type (1), then the name.
constexpr size_t DIRENT_RECLEN_AT = 16;
constexpr size_t DIRENT_NAME_AT = 19;

void dump_other_threads_in_fault(int fd, pid_t me) {
  int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[4096];
  pid_t pid = ::getpid();
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof(buf));
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      unsigned short reclen;
      std::memcpy(&reclen, buf + off + DIRENT_RECLEN_AT, sizeof(reclen));
      const char* d_name = buf + off + DIRENT_NAME_AT;
      off += reclen;
      long tid = 0;
      bool numeric = d_name[0] != '\0';
      for (const char* c = d_name; *c; ++c) {
        if (*c < '0' || *c > '9') {
          numeric = false;
          break;
        }
        tid = tid * 10 + (*c - '0');
      }
      if (!numeric || tid == me) continue;
      fault_answered.store(0);
      fault_target.store(static_cast<pid_t>(tid));
      if (::syscall(SYS_tgkill, pid, tid, stack_signal()) != 0) continue;
      for (int waited = 0; waited < 200 && !fault_answered.load(); ++waited) sleep_ms(1);
      if (!fault_answered.load()) {
        write_block_header(fd, static_cast<pid_t>(tid), false);
        put(fd, "  (no answer)\n\n");
      }
    }
  }
  fault_target.store(0);
  ::close(dir);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void on_fault(int sig, siginfo_t*, void*) {
  int fd = fault_fd.load();
  if (fd >= 0 && !fault_in_progress.exchange(true)) {
    put(fd, "Fatal signal ");
    put_int(fd, sig);
    put(fd, " (");
    put(fd, signal_name(sig));
    put(fd, ")\n\n");
    write_own_stack(fd, true, 3);
    dump_other_threads_in_fault(fd, current_tid());
    ::fsync(fd);
  }
  // Die of the same signal, as without the handler.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

// ---- symbols ------------------------------------------------------------------------------

struct ModuleHit {
  std::uintptr_t address;
  std::string path;
  std::uintptr_t bias = 0;
  bool found = false;
};

int find_module(struct dl_phdr_info* info, size_t, void* data) {
  auto* hit = static_cast<ModuleHit*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    if (hit->address >= lo && hit->address < lo + ph.p_memsz) {
      hit->found = true;
      hit->bias = info->dlpi_addr;
      hit->path = info->dlpi_name ? info->dlpi_name : "";
      return 1;
    }
  }
  return 0;
}


std::string self_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Fills function, file and line of frames: file and line from the debug information through
// binutils' addr2line when it is installed, one run per module; names from the dynamic symbols
// otherwise.
void symbolize(std::vector<ThreadStack>& stacks) {
  struct Ref {
    StackFrame* frame;
    std::uintptr_t offset;
  };
  std::map<std::string, std::vector<Ref>> by_module;
  std::string exe = self_exe();
  for (auto& st : stacks) {
    for (auto& f : st.frames) {
      f.function = "??";
      Dl_info info{};
      if (::dladdr(reinterpret_cast<void*>(f.address), &info) && info.dli_sname)
        f.function = util::demangle(info.dli_sname);
      ModuleHit hit{f.address};
      ::dl_iterate_phdr(find_module, &hit);
      if (!hit.found) continue;
      f.module = hit.path.empty() ? exe : hit.path;
      // A return address points after the call; the line of the call is one byte earlier.
      if (!f.module.empty()) by_module[f.module].push_back({&f, f.address - hit.bias - 1});
    }
  }
  auto addr2line = util::which("addr2line");
  if (!addr2line) return;
  // The dump comes just before a restart of a struggling agent: symbols get a fixed budget,
  // and frames past it keep their module and address.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (auto& [module, refs] : by_module) {
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0.5) break;
    std::vector<std::string> argv = {*addr2line, "-f", "-C", "-e", module};
    for (const auto& r : refs) {
      std::ostringstream hex;
      hex << "0x" << std::hex << r.offset;
      argv.push_back(hex.str());
    }
    util::ProcessOptions opts;
    opts.timeout_s = left;
    util::ProcessResult res;
    try {
      res = util::run_process(argv, opts);
    } catch (const std::exception&) {
      return;
    }
    if (res.timed_out || res.exit_code != 0) continue;
    std::istringstream out(res.out);
    for (const auto& r : refs) {
      std::string fn, loc;
      if (!std::getline(out, fn) || !std::getline(out, loc)) break;
      // The dynamic symbol table only knows exported names, and its nearest one is often
      // wrong for internal code; the debug information's answer wins, unknown included.
      r.frame->function = fn.empty() ? "??" : fn;
      auto disc = loc.find(" (discriminator");
      if (disc != std::string::npos) loc.resize(disc);
      auto colon = loc.rfind(':');
      if (colon == std::string::npos) continue;
      std::string file = loc.substr(0, colon);
      std::string line = loc.substr(colon + 1);
      if (file == "??" || line.empty() || line == "?" || line == "0") continue;
      try {
        r.frame->line = std::stoi(line);
        r.frame->file = file;
      } catch (const std::exception&) {
      }
    }
  }
}

std::map<pid_t, std::string> registered_names() {
  std::map<pid_t, std::string> names;
  for (const auto& t : util::registered_threads()) names[t.tid] = t.name;
  return names;
}

std::vector<pid_t> thread_ids() {
  std::vector<pid_t> tids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    try {
      tids.push_back(static_cast<pid_t>(std::stol(it->path().filename().string())));
    } catch (const std::exception&) {
    }
  }
  return tids;
}

std::string kernel_name(pid_t tid) {
  char name[32];
  read_comm(tid, name, sizeof(name));
  return name;
}

// A stack overflow leaves no room to run the handler on the faulting stack: give the arming
// thread (the main thread, in the agent) a separate signal stack. It is never freed, as the
// thread may use it until the process ends.
void ensure_signal_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  constexpr size_t SIZE = 256 * 1024;
  stack_t ss{};
  ss.ss_sp = new char[SIZE];
  ss.ss_size = SIZE;
  ss.ss_flags = 0;
  ::sigaltstack(&ss, nullptr);
}

}  // namespace

void arm_fault_handler(int fd) {
  install_stack_handler();
  ensure_signal_stack();
  fault_fd.store(fd);
  if (fault_armed.exchange(true)) return;
  struct sigaction sa {};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(FAULT_SIGNALS); ++i)
    ::sigaction(FAULT_SIGNALS[i], &sa, &previous_actions[i]);
}

void disarm_fault_handler() {
  if (!fault_armed.exchange(false)) return;
  for (size_t i = 0; i < std::size(FAULT_SIGNALS); ++i)
    ::sigaction(FAULT_SIGNALS[i], &previous_actions[i], nullptr);
  fault_fd.store(-1);
}

bool fault_handler_armed() { return fault_armed.load(); }

std::vector<ThreadStack> capture_thread_stacks(double wait_s) {
  install_stack_handler();
  std::lock_guard lock(capture_mutex);
  pid_t me = current_tid();
  pid_t pid = ::getpid();
  auto names = registered_names();
  std::vector<ThreadStack> stacks;
  std::vector<int> slot_of;

  for (pid_t tid : thread_ids()) {
    ThreadStack st;
    st.tid = tid;
    auto it = names.find(tid);
    st.name = it != names.end() ? it->second : kernel_name(tid);
    st.current = tid == me;
    stacks.push_back(std::move(st));
  }
  if (stacks.empty() || std::none_of(stacks.begin(), stacks.end(), [](auto& s) { return s.current; })) {
    ThreadStack st;
    st.tid = me;
    st.name = kernel_name(me);
    st.current = true;
    stacks.insert(stacks.begin(), std::move(st));
  }

  // A slot whose thread never finished its capture (stuck inside the unwinder) stays out of use
  // for good; every other slot is free again.
  for (auto& slot : slots) {
    int st = slot.state.load();
    if (st == DONE || st == ABANDONED) {
      slot.tid.store(0);
      slot.state.store(IDLE);
    }
  }
  std::vector<int> used;
  slot_of.assign(stacks.size(), -1);
  int free_at = 0;
  for (size_t i = 0; i < stacks.size(); ++i) {
    if (stacks[i].current) continue;
    while (free_at < MAX_SLOTS && slots[free_at].state.load() != IDLE) ++free_at;
    if (free_at >= MAX_SLOTS) break;
    Slot& s = slots[free_at];
    s.count = 0;
    s.tid.store(stacks[i].tid);
    s.state.store(REQUESTED);
    slot_of[i] = free_at;
    used.push_back(free_at++);
  }
  for (size_t i = 0; i < stacks.size(); ++i) {
    if (slot_of[i] < 0) continue;
    if (::syscall(SYS_tgkill, pid, stacks[i].tid, stack_signal()) != 0) {
      int expected = REQUESTED;
      slots[slot_of[i]].state.compare_exchange_strong(expected, ABANDONED);
    }
  }

  void* own[MAX_FRAMES];
  int own_count = ::backtrace(own, MAX_FRAMES);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
  for (;;) {
    bool waiting = false;
    for (int k : used) {
      int st = slots[k].state.load();
      if (st == REQUESTED || st == CAPTURING) waiting = true;
    }
    if (!waiting || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int k : used) {
    int expected = REQUESTED;
    slots[k].state.compare_exchange_strong(expected, ABANDONED);
  }

  for (size_t i = 0; i < stacks.size(); ++i) {
    void* const* frames = nullptr;
    int count = 0, skip = 0;
    if (stacks[i].current) {
      frames = own;
      count = own_count;
      skip = 1;  // this function
    } else if (slot_of[i] >= 0 && slots[slot_of[i]].state.load() == DONE) {
      frames = slots[slot_of[i]].frames;
      count = slots[slot_of[i]].count;
      skip = 2;  // the signal handler and the kernel's return trampoline
    } else {
      stacks[i].answered = false;
    }
    for (int f = skip; f < count; ++f) {
      StackFrame frame;
      frame.address = reinterpret_cast<std::uintptr_t>(frames[f]);
      stacks[i].frames.push_back(std::move(frame));
    }
  }
  symbolize(stacks);
  return stacks;
}

std::string format_thread_stacks(const std::vector<ThreadStack>& stacks) {
  std::ostringstream out;
  bool first = true;
  for (const auto& st : stacks) {
    if (!first) out << "\n";
    first = false;
    out << "Thread \"" << st.name << "\" (tid " << st.tid << (st.current ? ", current thread" : "")
        << "), most recent call first:\n";
    if (!st.answered) out << "  (no answer)\n";
    for (const auto& f : st.frames) {
      if (f.file)
        out << "  File \"" << *f.file << "\", line " << *f.line << ", in " << f.function << "\n";
      else
        out << "  File \"" << (f.module.empty() ? "??" : f.module) << "\", line ?, in " << f.function
            << " [0x" << std::hex << f.address << std::dec << "]\n";
    }
  }
  return out.str();
}

}  // namespace reelkit
